/*
 * Turns key points of a new key frame into map points, from two key frames of one camera or from
 * one frame set. The first path searches for candidate pairs, thins them to one-to-one matches,
 * triangulates them and keeps those with a small error in both views. The second collects key
 * points into parallel lists, reads their depth or tracks them into the second image, and places
 * what was found. Both pass the position to createMapPoint and complete the observation it
 * returns. The working lists are members, so one object must not run two calls at once.
 */
#include "slam/mapping/triangulator.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "slam/mapping/create_map_point.h"
#include "slam/mapping/mono_epipolar_search.h"
#include "slam/mapping/triangulate_rays.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "tracker/records/image_pyramid.h"
#include "tracker/records/optical_flow.h"
#include "util/base/error.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <optional>

namespace slam {
namespace {

// Monocular points may lie anywhere in front of both cameras; the error
// bound alone decides.
constexpr double MONO_MAX_DISTANCE = 1e100;
// A squared length: camera centres closer than 1e-6 count as having no baseline.
constexpr double MIN_SQUARED_BASELINE = 1e-12;
constexpr int FLOW_FOUND = 1;
// Equal to FLOW_FOUND, so points with depth pass the status test untracked; stereo points start at
// another value and need the flow to mark them.
constexpr int DEPTH_STATUS = 1;
constexpr int STEREO_STATUS = 0;

struct OverlapRectangle {
    float x0, y0, x1, y1;
    // Half-open: with x0 = 0 and x1 = 640, x = 0 is inside and x = 640 is not.
    bool contains(float x, float y) const { return x0 <= x && x < x1 && y0 <= y && y < y1; }
};

// The part of the first image that the second camera also sees, when the
// layout knows it.
std::optional<OverlapRectangle> stereoOverlap(const tracker::FrameSet &layout) {
    tracker::FrameSet::FrameList frames;
    layout.collectVioFrames(frames);
    std::vector<tracker::FramePairOverlap> pairs;
    layout.getOverlappingFramePairs(frames, pairs);
    // Only the pair with 1 as A and 0 as B is used. Without it the result is empty, and
    // triangulateStereo then accepts key points wherever they lie in the image.
    for (const tracker::FramePairOverlap &pair : pairs)
        if (pair.indexA == 1 && pair.indexB == 0) return OverlapRectangle{pair.left, pair.top, pair.right, pair.bottom};
    return std::nullopt;
}

// Divides by z, which must not be zero; (2, 1, 4) becomes (0.5, 0.25).
Eigen::Vector2d onNormalizedPlane(const Eigen::Vector3d &v) { return v.head<2>() / v.z(); }

// Depth that block matching made from the set's own rectified image pair
// (for point clouds): its distances are coarser than the pair's stereo
// triangulation, which checks every point in both views, and carry the
// matcher's outliers at depth edges. Such a pair is triangulated as if it had
// no depth, so handing point clouds on leaves the map points as they were.
bool depthIsFromTheImagePair(const tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &frames) {
    if (frameSet.images[0] || frameSet.hasAlignedDepthPair() || frameSet.hasUnalignedDepthPair()) return false;
    if (frames.size() < 2 || !frames[0] || !frames[1]) return false;
    const tracker::Frame &first = *frames[0], &second = *frames[1];
    const bool imagePair = first.bitmap && second.bitmap && !first.isDepth() && !second.isDepth();
    // With a tolerance of 0.0 isZero holds only for exact zeros, so one non-zero entry is enough
    // to mark the depth as made from the pair.
    return imagePair && first.depthFrame && !first.stereoReprojection.isZero(0.0);
}

class TriangulatorImpl : public Triangulator {
public:
    // The search gets the distance limits of the settings, while triangulateMono itself
    // triangulates with 0 and MONO_MAX_DISTANCE.
    TriangulatorImpl(const tracker::FrameSet &layout, unsigned &nextMapPointId, const TriangulatorSettings &settings,
                     const odometry::Parameters &parameters)
        : settings(settings), nextMapPointId(nextMapPointId),
          pyramidFactory(tracker::ImagePyramid::Factory::build(parameters.tracker)),
          flow(tracker::OpticalFlow::build(parameters.tracker)), overlap(stereoOverlap(layout)),
          monoSearch(MonoEpiploarReprojectionErrorSearch::Settings{settings.minDistance, settings.maxDistance,
                                                                   settings.orbScaleFactor, settings.search}) {}

    // The current camera is the first view, so x is in its frame, and xPrevious is the same point
    // in the previous camera's frame. A pair that fails a test is dropped alone and the loop goes
    // on.
    int triangulateMono(Map &map, const Camera &camera, float focalLength, int previousKeyFrameId, unsigned keyFrameId,
                        const KeyPointsWithDescriptors &previousKeyPoints, const KeyPointsWithDescriptors &keyPoints,
                        const util::SE3d &previousToCurrent) override {
        const double maxSquaredError = settings.maxError * settings.maxError;
        // Read from the right: previous camera to body, previous body to current body, body to
        // current camera, since camera.pose takes body coordinates to the camera.
        const util::SE3d previousToCurrentCamera = camera.pose * previousToCurrent * camera.pose.inverse();
        if (previousToCurrentCamera.translation().squaredNorm() < MIN_SQUARED_BASELINE) return 0;
        const util::SE3d currentToPreviousCamera = previousToCurrentCamera.inverse();
        const Eigen::Matrix4d previousToCurrentMatrix = previousToCurrentCamera.matrix();

        const std::vector<cv::DMatch> &candidates = monoSearch.computeMatches(
            map, int(keyFrameId), previousKeyPoints, keyPoints, camera, focalLength, previousToCurrent);
        selectOneToOne(candidates);

        const KeyFrame &keyFrame = map.keyFrame(int(keyFrameId), true);
        int created = 0;
        for (const cv::DMatch &match : selected) {
            const auto &current = keyPoints.keyPoint(std::size_t(match.queryIdx));
            const auto &previous = previousKeyPoints.keyPoint(std::size_t(match.trainIdx));
            Eigen::Vector3d currentRay, previousRay, x;
            Eigen::Vector2f currentUndistorted, previousUndistorted, pixel;
            if (!camera.model->pixelToRay({current.x, current.y}, currentRay, &currentUndistorted) ||
                !camera.model->pixelToRay({previous.x, previous.y}, previousRay, &previousUndistorted))
                continue;
            if (!triangulateRays(currentRay, previousRay, previousToCurrentMatrix, x, 0.0, MONO_MAX_DISTANCE)) continue;
            const Eigen::Vector3d xPrevious = currentToPreviousCamera * x;
            // The pixels are thrown away; what counts is that both views can image the point.
            if (!camera.model->projectToPixel(x, pixel) || !camera.model->projectToPixel(xPrevious, pixel)) continue;
            const double previousError = (onNormalizedPlane(previousRay) - onNormalizedPlane(xPrevious)).squaredNorm();
            const double currentError = (onNormalizedPlane(currentRay) - onNormalizedPlane(x)).squaredNorm();
            // The worse view decides. With maxError 0.005 the squared bound is 0.000025, so errors
            // of 0.004 and 0.006 fail, as 0.000036 exceeds it.
            if (std::max(previousError, currentError) > maxSquaredError) continue;

            Observation &observation = createMapPoint(map, nextMapPointId, settings.orbScaleFactor, keyFrame,
                                                      camera.pose, x, keyPoints, std::size_t(match.queryIdx),
                                                      focalLength);
            observation.useDepth = false;
            observation.depth = float(x.norm());
            observation.measurements.push_back({camera.id, currentUndistorted.x(), currentUndistorted.y()});
            if (previousKeyFrameId >= 0) {
                // The point id is read before this call and `observation` is not used after it;
                // keep that order in case adding an observation moves stored ones.
                Observation &previousObservation = map.addObservation(previousKeyFrameId, observation.mapPointId);
                previousObservation.useDepth = false;
                previousObservation.depth = float(xPrevious.norm());
                previousObservation.measurements.push_back(
                    {camera.id, previousUndistorted.x(), previousUndistorted.y()});
            }
            ++created;
        }
        return created;
    }

    // Key points held back before tracking go to leftover; those lost later, to a failed
    // prediction, flow, distance or error test, are dropped and end up in neither list.
    int triangulateStereo(Map &map, const tracker::FrameSet &frameSet, const Camera &camera0, const Camera &camera1,
                          float focalLength, const KeyPointsWithDescriptors &keyPoints,
                          KeyPointsWithDescriptors &leftover, std::vector<int> &newMapPointIds,
                          KeyFrame &keyFrame) override {
        const double maxSquaredError = settings.maxError * settings.maxError;
        const util::SE3d camera0ToCamera1 = camera1.pose * camera0.pose.inverse();
        const Eigen::Matrix4d camera1ToCamera0 = camera0ToCamera1.inverse().matrix();
        // The order of the tests matters: hasDepthData is handed the frames list first, and
        // depthIsFromTheImagePair then reads that list.
        const bool depthMode = !settings.stereoAsTwoViews && frameSet.hasDepthData(frames) &&
                               !depthIsFromTheImagePair(frameSet, frames);
        const std::shared_ptr<tracker::DepthFrame> depth = depthMode ? frameSet.depthSourceFrame(frames) : nullptr;
        // The loops below dereference depth whenever depthMode is set, so a missing frame has to
        // stop here.
        if (depthMode && !depth) util::throwError("The frame set has depth data but no depth frame.");
        const bool useLeftover = settings.leftoverForLocalMapSearch || settings.leftoverForMonoTriangulation;

        leftover.clear();
        newMapPointIds.clear();
        firstPoints.clear();
        secondPoints.clear();
        statuses.clear();
        pointKeyPoints.clear();
        bool predicted = false;
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            const KeyPointsWithDescriptors::KeyPoint &keyPoint = keyPoints.keyPoint(i);
            const tracker::Feature::Point pixel{keyPoint.x, keyPoint.y};
            if (useLeftover) {
                // Any positive depth passes here. The distance limits are tested later, so a
                // reading outside them gives neither a point nor a leftover.
                const bool placeable = depthMode ? depth->getDistance(pixel) > 0.0f
                                                 : !overlap || overlap->contains(keyPoint.x, keyPoint.y);
                if (!placeable) {
                    leftover.appendFrom(keyPoints, i);
                    continue;
                }
            }
            // The flow's start is the key point's ray followed to priorStereoDepth, moved into
            // camera 1 and projected. Both failures leave before anything is pushed, which keeps
            // the lists equally long.
            if (!depthMode && settings.predictStereoFlow) {
                Eigen::Vector3d ray;
                Eigen::Vector2f start;
                if (!camera0.model->pixelToRay({keyPoint.x, keyPoint.y}, ray)) continue;
                if (!camera1.model->projectToPixel(camera0ToCamera1 * (settings.priorStereoDepth * ray), start))
                    continue;
                secondPoints.push_back({start.x(), start.y()});
                predicted = true;
            }
            // These lists grow together. If key point 1 of 0, 1, 2 goes to leftover,
            // pointKeyPoints is {0, 2}, and k = 1 below leads back to key point 2.
            firstPoints.push_back(pixel);
            statuses.push_back(depthMode ? DEPTH_STATUS : STEREO_STATUS);
            pointKeyPoints.push_back(i);
        }
        if (depthMode)
            secondPoints = firstPoints;
        else
            trackIntoSecondImage(frameSet, predicted);

        for (std::size_t k = 0; k < firstPoints.size(); ++k) {
            if (statuses[k] != FLOW_FOUND) continue;
            Eigen::Vector3d ray0, x;
            Eigen::Vector2f u0, u1;
            if (!camera0.model->pixelToRay({firstPoints[k].x, firstPoints[k].y}, ray0, &u0)) continue;
            if (depthMode) {
                // A distance along the ray, not the image's z value.
                const double distance = depth->getDistance(firstPoints[k]);
                // Written as a negated range so that a NaN distance fails too.
                if (!(settings.minDistance < distance && distance <= settings.maxDistance)) continue;
                x = distance * ray0;
            } else {
                Eigen::Vector3d ray1;
                if (!camera1.model->pixelToRay({secondPoints[k].x, secondPoints[k].y}, ray1, &u1)) continue;
                if (!triangulateRays(ray0, ray1, camera1ToCamera0, x, settings.minDistance, settings.maxDistance))
                    continue;
                const Eigen::Vector3d y = camera0ToCamera1 * x;
                // The difference of two unit vectors is, when small, their angle in radians: 0.005
                // is about 0.29 degrees. triangulateMono measures on the plane z = 1 instead.
                const double error0 = (x.normalized() - ray0).squaredNorm();
                const double error1 = (y.normalized() - ray1).squaredNorm();
                if (std::max(error0, error1) > maxSquaredError) continue;
            }
            Observation &observation = createMapPoint(map, nextMapPointId, settings.orbScaleFactor, keyFrame,
                                                      camera0.pose, x, keyPoints, pointKeyPoints[k], focalLength);
            observation.depth = float(x.norm());
            observation.measurements.push_back({camera0.id, u0.x(), u0.y()});
            // depthMode implies that stereoAsTwoViews is off, so a point has either a depth to use
            // or a second view, never both.
            observation.useDepth = depthMode || !settings.stereoAsTwoViews;
            if (!depthMode && settings.stereoAsTwoViews)
                observation.measurements.push_back({camera1.id, u1.x(), u1.y()});
            newMapPointIds.push_back(observation.mapPointId);
        }
        return int(newMapPointIds.size());
    }

    cv::Mat debugImage(const cv::Mat &image0, const cv::Mat &) const override { return image0.clone(); }

private:
    // Stable by distance; each query and train key point used once, the
    // earlier of two equal distances kept.
    void selectOneToOne(const std::vector<cv::DMatch> &candidates) {
        selected.assign(candidates.begin(), candidates.end());
        std::stable_sort(selected.begin(), selected.end(),
                         [](const cv::DMatch &a, const cv::DMatch &b) { return a.distance < b.distance; });
        usedQueries.clear();
        usedTrains.clear();
        std::size_t kept = 0;
        // Greedy from the smallest distance: of (q0, t0, 5), (q1, t0, 3) and (q0, t1, 7) it keeps
        // q1 with t0, skips q0 with t0 because t0 is taken, and keeps q0 with t1.
        for (const cv::DMatch &m : selected) {
            if (usedTrains.contains(m.trainIdx) || usedQueries.contains(m.queryIdx)) continue;
            usedTrains.insert(m.trainIdx);
            usedQueries.insert(m.queryIdx);
            // Compacts in place; kept never passes the reading position, so no unread match is
            // overwritten.
            selected[kept++] = m;
        }
        selected.resize(kept);
    }

    // Lucas-Kanade flow between the first two multi-camera images, or the
    // two images of an external frame source.
    void trackIntoSecondImage(const tracker::FrameSet &frameSet, bool predicted) {
        if (frameSet.images[0] && frameSet.images[1]) {
            frameSet.images[1]->track(*frameSet.images[0], firstPoints, secondPoints, statuses, predicted, 0);
            return;
        }
        frameSet.getMultiCameraFrames(frames);
        if (frames.size() < 2 || !frames[0] || !frames[1])
            util::throwError("Stereo triangulation needs a frame set with two camera frames.");
        // With predicted set, secondPoints holds a start for each first point. Otherwise it goes
        // in empty and the flow has to fill it, as the caller reads it by the same index.
        flow->track(pyramidOf(*frames[0], firstPyramid), pyramidOf(*frames[1], secondPyramid), firstPoints,
                    secondPoints, statuses, predicted, 0);
    }

    // The frame's own pyramid, or one built here from its image (the frame
    // set is read-only to this class).
    const tracker::ImagePyramid &pyramidOf(const tracker::Frame &frame, std::shared_ptr<tracker::ImagePyramid> &own) {
        if (frame.pyramid) return *frame.pyramid;
        if (!frame.bitmap) util::throwError("Stereo triangulation needs the images of both cameras.");
        // Held in a member so that the returned reference stays valid during tracking. The two
        // images need separate slots, or building the second pyramid could free the first.
        own = pyramidFactory->build(*frame.bitmap);
        return *own;
    }

    const TriangulatorSettings settings;
    unsigned &nextMapPointId;
    const std::unique_ptr<tracker::ImagePyramid::Factory> pyramidFactory;
    const std::unique_ptr<tracker::OpticalFlow> flow;
    const std::optional<OverlapRectangle> overlap;
    MonoEpiploarReprojectionErrorSearch monoSearch;
    // The members from here on are working storage, refilled by the calls that use them; no result
    // is carried from one call to the next.
    tracker::FrameSet::FrameList frames;
    std::shared_ptr<tracker::ImagePyramid> firstPyramid, secondPyramid;
    std::vector<cv::DMatch> selected;
    absl::flat_hash_set<int> usedQueries, usedTrains;
    std::vector<tracker::Feature::Point> firstPoints, secondPoints;
    std::vector<int> statuses;
    std::vector<std::size_t> pointKeyPoints;
};

} // namespace

TriangulatorSettings TriangulatorSettings::fromParameters(const odometry::Parameters &parameters) {
    TriangulatorSettings settings;
    // The copy comes first; search is then replaced as a whole by values from the slam block.
    parameters::copyTriangulatorSettings(settings, parameters);
    settings.search = ReprojectionSearchSettings::fromParameters(parameters.slam);
    return settings;
}

Triangulator::~Triangulator() = default;

// layout is read only while the overlap is computed, so unlike the counter it need not outlive the
// triangulator.
std::unique_ptr<Triangulator> Triangulator::build(const tracker::FrameSet &layout, unsigned &nextMapPointId,
                                                  const TriangulatorSettings &settings,
                                                  const odometry::Parameters &parameters) {
    return std::make_unique<TriangulatorImpl>(layout, nextMapPointId, settings, parameters);
}

} // namespace slam
