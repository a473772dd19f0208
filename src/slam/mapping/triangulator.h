#ifndef ORVANTA_SLAM_MAPPING_TRIANGULATOR_H
#define ORVANTA_SLAM_MAPPING_TRIANGULATOR_H

// Creates the map points of a new key frame from its key points: inside one
// frame set by stereo optical flow or a depth image, or between two key
// frames of one camera by a reprojection search over depth hypotheses along
// the previous key frame's rays. New points take their ids from the SLAM
// core's counter.

#include "slam/mapping/reprojection_search.h"
#include "util/math/se3.h"

#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class Map;
class KeyPointsWithDescriptors;
struct Camera;
struct KeyFrame;

struct TriangulatorSettings {
    // Metres: points must lie in minDistance < |X| <= maxDistance.
    double minDistance = 0.25;
    double maxDistance = 1000000.0;
    // Bound on the error of a point in either view, normalised units.
    double maxError = 0.005;
    // Ignore depth images; a stereo point keeps both views as measurements.
    bool stereoAsTwoViews = false;
    // Either switch sends the key points that stereo or depth cannot place
    // to the leftover list (for the local-map search or monocular
    // triangulation that the map-point creator runs on them).
    bool leftoverForLocalMapSearch = false;
    bool leftoverForMonoTriangulation = false;
    // Start the stereo flow where a point at priorStereoDepth would appear.
    bool predictStereoFlow = false;
    double priorStereoDepth = 3.0;
    float orbScaleFactor = 1.2f;
    // The monocular search's own search; its angle is set to 10 degrees.
    ReprojectionSearchSettings search;

    static TriangulatorSettings fromParameters(const odometry::Parameters &parameters);
};

class Triangulator {
public:
    virtual ~Triangulator();

    // Matches key points of the previous key frame to those of key frame
    // keyFrameId (stored or pending) and adds a map point for each consistent
    // pair, observed by the new key frame and, when previousKeyFrameId >= 0,
    // by the previous one. previousToCurrent maps the previous key frame's
    // coordinates into the new one's; focalLength is the camera's mean focal
    // length in pixels. Returns the number of points added; 0 without
    // a baseline.
    virtual int triangulateMono(Map &map, const Camera &camera, float focalLength, int previousKeyFrameId,
                                unsigned keyFrameId, const KeyPointsWithDescriptors &previousKeyPoints,
                                const KeyPointsWithDescriptors &keyPoints, const util::SE3d &previousToCurrent) = 0;

    // Adds a map point in keyFrame for each key point of camera0's image that
    // the depth image or the stereo flow into camera1's image places. With a
    // leftover switch on, key points without depth (or outside the stereo
    // overlap) go to `leftover` untried. Returns the number of new points,
    // whose ids replace `newMapPointIds`.
    virtual int triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &camera0,
                                  const Camera &camera1, float focalLength, const KeyPointsWithDescriptors &keyPoints,
                                  KeyPointsWithDescriptors &leftover, std::vector<int> &newMapPointIds,
                                  KeyFrame &keyFrame) = 0;

    // The triangulation debug view: a copy of the first image, nothing drawn.
    virtual cv::Mat debugImage(const cv::Mat &image0, const cv::Mat &image1) const = 0;

    // The stereo overlap comes from `layout` and stays; the stereo flow is
    // built from the parameters' tracker block. The counter is shared: it
    // must outlive the triangulator.
    static std::unique_ptr<Triangulator> build(const tracker::FrameSet &layout, unsigned &nextMapPointId,
                                               const TriangulatorSettings &settings,
                                               const odometry::Parameters &parameters);
};

} // namespace slam

#endif
