#ifndef ORVANTA_SLAM_RELOCALIZATION_RE_RECOGNITION_H
#define ORVANTA_SLAM_RELOCALIZATION_RE_RECOGNITION_H

// Finds old parts of the map that a new key frame sees again: loop-closure
// candidates while tracking, the whole map when relocalising. Candidate map
// points (neither local nor recent, possibly visible) are matched against
// the key frame by reprojection from a guessed pose, the guess being the key
// frame's own pose or one from descriptor matching checked by RANSAC; an
// accepted result names the old key frame most matched points belong to.

#include "slam/relocalization/loop_closure_ransac.h"
#include "util/math/se3.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class DebugPublisher;
struct KeyFrame;
struct Camera;

class ReRecognition {
public:
    // Where an attempt stopped, reported to the debug publisher.
    enum Stage : std::int32_t {
        NO_CANDIDATES = 1,
        TOO_FEW_DESCRIPTOR_MATCHES = 2,
        TOO_FEW_REPROJECTION_MATCHES = 3,
        TOO_FEW_RANSAC_INLIERS = 4,
        TOO_FEW_VOTES = 5,
    };

    // Filled only when a debug publisher exists.
    struct Statistics {
        std::uint64_t mapPointsWithDescriptors = 0;
        std::uint64_t candidates = 0;
        std::uint64_t descriptorMatches = 0;
        std::uint64_t descriptorMatchesAfterRansac = 0;
        std::uint64_t reprojectionMatches = 0;
        std::uint64_t bestVotes = 0;
        std::uint64_t finalRansacMatches = 0;
        double bestKeyFrameDistance = 0.0;
        bool pnpRefined = false;
        bool pointAligned = false;
    };

    struct Result {
        // The accepted old key frame, or null.
        const KeyFrame *matchedKeyFrame = nullptr;
        // queryIdx: a map point of the query key frame; trainIdx: the matched
        // candidate map point; distance: the descriptor distance.
        std::vector<cv::DMatch> matches;
        LoopClosureRansac::Result finalRansac;
        LoopClosureRansac::Result workingRansac;
        bool foundWithPosePrior = false;
        // The query camera's camera-to-world pose in the map.
        util::SE3d pose;
        Statistics statistics;
    };

    // Keeps its own copy of the settings it reads.
    static std::unique_ptr<ReRecognition> build(const odometry::Parameters &parameters, DebugPublisher *debugPublisher);
    virtual ~ReRecognition();

    // Loop-closure search among map points that are neither in the key
    // frame's local map nor recent. True when accepted.
    virtual bool matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                               bool tryPosePrior, bool tryDescriptors, Result &result) = 0;
    // Relocalisation: every map point with descriptors is a candidate, the
    // pose comes from descriptor matching.
    virtual bool matchAllMapPoints(const Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) = 0;
    // Key frames with ids up to `largestId` came with a loaded map: their
    // times are on an earlier recording's clock, so they are never recent.
    virtual void setLoadedKeyFrames(int largestId) = 0;
    // Never a false query; kept for the reprojection search's interface.
    virtual bool falseQuery(int a, int b, int c) const = 0;
    // A copy of the image: nothing is drawn.
    virtual cv::Mat debugImage(const cv::Mat &image) const = 0;
};

} // namespace slam

#endif
