/*
 * Follows image features from one frame set to the next by optical flow and derives each second
 * view by geometry from the depth frame instead of by matching. Tracking and detection both fill
 * points and statuses of the two views in parallel member vectors, apply the single-view policy
 * and let `writeBack` copy the result into the feature list. Position i means the same feature in
 * these vectors and in the list, so no step in between may drop or reorder entries. The vectors
 * are scratch space shared by both calls.
 */
#include "tracker/tracking/rgbd_tracker.h"

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/flow/optical_flow_task.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "tracker/records/feature_detector.h"
#include "tracker/records/frame_visualization.h"
#include "tracker/records/image_pyramid.h"
#include "tracker/records/optical_flow.h"
#include "tracker/records/sub_pixel_adjuster.h"
#include "tracker/tracking/sub_tracker_common.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace tracker {
namespace {

using Points = std::vector<Feature::Point>;

class TrackerRgbdImpl final : public TrackerRgbd {
public:
    TrackerRgbdImpl(const odometry::Parameters &parameters, bool aligned)
        : parameters(parameters), opticalFlow(OpticalFlow::build(parameters.tracker)),
          pyramidFactory(ImagePyramid::Factory::build(parameters.tracker)),
          subPixelAdjuster(parameters.tracker.subPixelIterations > 0 ? SubPixelAdjuster::build(parameters.tracker)
                                                                     : nullptr),
          aligned(aligned) {}

    void track(const Tracker::Input &input, const std::shared_ptr<FrameSet> &previousSet,
               const std::vector<Feature> &previousFeatures, std::vector<Feature> &features,
               odometry::FrameVisualization *visualization) override {
        const FrameSet &previousFrameSet = *previousSet;
        const odometry::ParametersTracker &t = parameters.tracker;
        trackIds.clear();
        previousPoints0.clear();
        previousPoints1.clear();
        // Features with an invalid view are passed along as well, which keeps index i of the flow
        // result equal to index i of `previousFeatures` and `features`.
        for (const Feature &feature : previousFeatures) {
            trackIds.push_back(feature.id);
            previousPoints0.push_back(feature.point[0]);
            previousPoints1.push_back(feature.point[1]);
        }
        const FrameSet::FramePair previous = pairOf(previousFrameSet);
        const FrameSet::FramePair current = pairOf(*input.frameSet);
        ensurePyramid(*previous.first, *pyramidFactory);
        ensurePyramid(*current.first, *pyramidFactory);
        OpticalFlowTask{previousPoints0, points0,         trackIds, status0,
                        previous.first,  current.first,   1,        0,
                        *opticalFlow,    input.predictor, t,        OpticalFlowTask::TEMPORAL,
                        visualization}
            .run();
        trackIds.clear();
        for (const Feature &feature : features) trackIds.push_back(feature.id);
        // The second view is computed for every flow result, lost ones included; the status rules
        // below and `writeViews` sort those out.
        projectToDepthView(current, points0, points1, status1);
        // The policy needs both statuses, so it runs after the projection and before anything is
        // written to the features.
        if (t.keepSingleViewFeatures)
            promoteRefoundSecondViews(t, previousFeatures, status0, status1);
        else
            killWithSecondView(status0, status1);
        writeBack(features, true);
    }

    void detect(const Tracker::Input &input, const std::vector<Feature> &existingFeatures,
                std::vector<Feature> &newFeatures, int minDistance,
                odometry::FrameVisualization *visualization) override {
        const FrameSet::FramePair current = pairOf(*input.frameSet);
        const Frame &image = *current.first;
        newFeatures.clear();
        previousPoints0.clear();
        // Here `previousPoints0` holds the points that new corners must keep clear of, not flow
        // input.
        for (const Feature &feature : existingFeatures)
            if (feature.isValidView(0)) previousPoints0.push_back(feature.point[0]);
        if (visualization) visualization->detectionMasks.resize(2);
        // Built on the first detection, when the image size is known, and reused afterwards, so
        // later images are expected to have the same size.
        if (!detector) detector = FeatureDetector::build(image.width(), image.height(), parameters.tracker, nullptr, 0);
        if (!image.bitmap) util::throwError("RGB-D tracking needs an image bitmap.");
        detector->detect(*image.bitmap, points0, previousPoints0, minDistance, visualization);
        // Refinement moves the corners before they are copied and projected, so both views start
        // from the refined position.
        if (subPixelAdjuster) subPixelAdjuster->adjust(image.bitmap->getMat(), points0);
        status0.assign(points0.size(), Feature::TRACKED);
        newFeatures.resize(points0.size());
        for (std::size_t i = 0; i < points0.size(); ++i) newFeatures[i].point[0] = points0[i];
        if (points0.empty()) return;
        projectToDepthView(current, points0, points1, status1);
        for (std::size_t i = 0; i < newFeatures.size(); ++i) {
            newFeatures[i].point[1] = points1[i];
            // Without single-view features a corner with no usable depth is marked lost. It stays
            // in the list, and a caller that checks for a valid first view skips it.
            if (!parameters.tracker.keepSingleViewFeatures && !Feature::isValidStatus(status1[i]))
                status0[i] = Feature::LOST;
        }
        writeBack(newFeatures, false);
    }

private:
    // The kind of pair is fixed at construction, so later frame sets must carry the same kind; a
    // missing frame of the pair throws.
    FrameSet::FramePair pairOf(const FrameSet &frameSet) const {
        FrameSet::FramePair pair = aligned ? frameSet.getAlignedDepthPair() : frameSet.getUnalignedDepthPair();
        if (!pair.first || !pair.second) util::throwError("RGB-D tracking needs an image and a depth frame.");
        return pair;
    }

    // The same points in the depth frame: status 1 where the depth is known
    // and the point projects into the depth camera, else 3 and the image pixel.
    static void projectToDepthView(const FrameSet::FramePair &pair, const Points &imagePoints, Points &depthPoints,
                                   std::vector<int> &statuses) {
        depthPoints.clear();
        statuses.clear();
        const Frame &image = *pair.first, &depth = *pair.second;
        const DepthFrame *depthFrame = depth.depthFrame.get();
        // Read right to left: image camera to IMU by the inverse, then IMU to depth camera.
        const Eigen::Matrix4d imageToDepth = depth.imuToCamera() * image.imuToCamera().inverse();
        for (const Feature::Point &p : imagePoints) {
            Feature::Point result = p;
            int status = Feature::LOST;
            Eigen::Vector3d point;
            // The depth image, a camera model and a positive depth are all required before `point`
            // is used.
            if (depthFrame && depth.camera && depthFrame->getPoint(p, point) > 0.0f) {
                // For instance, with the depth camera shifted 0.05 along x from the image camera
                // and no rotation, the point (0.1, 0, 2) becomes (0.05, 0, 2) before projection.
                const Eigen::Vector4d moved = imageToDepth * point.homogeneous();
                Eigen::Vector2d pixel;
                if (depth.camera->rayToPixel(moved.head<3>() / moved.w(), pixel)) {
                    status = Feature::TRACKED;
                    result = {float(pixel.x()), float(pixel.y())};
                }
            }
            // One entry is pushed per input point, also on failure, which keeps the outputs
            // parallel to the input.
            depthPoints.push_back(result);
            statuses.push_back(status);
        }
    }

    // `withPoints`: also write the first view's point (tracking); detection
    // has set the points already.
    void writeBack(std::vector<Feature> &features, bool withPoints) {
        // `status0` sets the number of entries written, so the feature list must be at least that
        // long.
        for (std::size_t i = 0; i < status0.size(); ++i) {
            Feature &feature = util::at(features, i);
            if (withPoints) feature.point[0] = points0[i];
            writeViews(feature, status0[i], status1[i], points1[i], true);
        }
    }

    const odometry::Parameters parameters;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<FeatureDetector> detector;
    const bool aligned;
    std::vector<int> trackIds;
    std::vector<int> status0;
    std::vector<int> status1;
    Points previousPoints0;
    Points previousPoints1;
    Points points0;
    Points points1;
};

} // namespace

TrackerRgbd::~TrackerRgbd() = default;

std::unique_ptr<TrackerRgbd> TrackerRgbd::build(const odometry::Parameters &parameters, bool aligned) {
    return std::make_unique<TrackerRgbdImpl>(parameters, aligned);
}

} // namespace tracker
