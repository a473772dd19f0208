/*
 * Turns the sensor data of one frame set into depth and point clouds, holding calibrations,
 * settings and reusable buffers across calls. A lidar sweep goes through pruning and a calibration
 * lookup into the compensated cloud, and leaves the caller's list once used. Depth comes from the
 * set's own images or from a builder made on first need, and feature depths are read from the
 * result. Depth colouring and track collection are passed to helpers that borrow the buffers here,
 * so calls on one handler must not overlap.
 */
#include "odometry/pointcloud/point_cloud_handler.h"

#include "odometry/pointcloud/depth_cloud_coloring.h"
#include "odometry/pointcloud/lidar_processing.h"
#include "odometry/pointcloud/lidar_settings.h"
#include "odometry/pointcloud/track_point_collection.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/depth_frame_factory.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "util/base/error.h"
#include "util/math/pose_math.h"

#include <Eigen/Dense>

#include <algorithm>
#include <cstdint>
#include <set>
#include <tuple>
#include <vector>

namespace odometry {

PointCloudVisualization::~PointCloudVisualization() = default;
PointCloudHandler::~PointCloudHandler() = default;

namespace {

class PointCloudHandlerImpl final : public PointCloudHandler {
public:
    // Throws when the lidar settings are invalid, so no handler exists then. Inside this
    // constructor `parameters` means the argument; the member of that name is a pointer to the
    // copy made from it.
    explicit PointCloudHandlerImpl(const Parameters &parameters)
        : settings(LidarSettings::fromParameters(parameters)), parameters(std::make_unique<Parameters>(parameters)) {
        for (const Parameters::Lidar &lidar : parameters.lidars) {
            LidarCalibration calibration;
            calibration.model = lidar.model;
            // Eigen reads the mapped values column by column, its default order, and the
            // assignment copies them, so the calibration does not refer to the argument.
            calibration.imuToLidar = Eigen::Map<const Eigen::Matrix4d>(lidar.imuToLidar.data());
            calibrations.push_back(calibration);
        }
    }

    void processLidar(const PoseTrailView &trail, LidarSampleList &samples, util::PointCloud &out, int frameNumber,
                      double frameTime, const Eigen::Matrix4d &reference) override {
        // Emptied before any early return, so a call that processes nothing leaves an empty cloud
        // and not the one of the previous frame.
        out.positions.clear();
        out.normals.clear();
        out.colors.clear();
        pruneOlderSweeps(samples, frameTime);
        if (samples.empty()) return;
        const util::LidarSample &sweep = *samples.front();
        // The sweep stays at the front here. An empty one is pruned by a later call once a newer
        // sweep is queued and the frame time has passed it.
        if (sweep.points.empty() || trail.poseTrailSize() <= 0) return;

        const LidarCalibration *calibration = findCalibration(sweep.kind);
        if (!calibration) {
            // Dropped rather than left at the front, where it would block every
            // later sweep and fail again on every frame.
            if (reportedMissingModels.insert(sweep.kind).second) {
                // `insert` reports true only for a model not yet in the set, which limits the
                // warning to one per model.
                util::warn("Missing `imuToLidar` matrix (kind %d). Include it in `calibration.json`.", int(sweep.kind));
            }
            samples.pop_front();
            return;
        }

        processLidarSample(sweep, reference, out, *calibration, trail, settings, keptPoints);
        if (visualization) {
            visualization->addPointCloud(frameNumber, out, &out.colors, false);
            publishRawSweep(trail, sweep, *calibration, frameNumber, frameTime, reference);
        }
        // `sweep` refers to the object held by the front pointer, so the removal has to follow its
        // last use, including the raw display above.
        samples.pop_front();
    }

    void colorDepthPointCloud(tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &frames) override {
        if (!parameters->tracker.depthPointCloudColoringEnabled) return;
        colorDepthCloud(frameSet, frames, scratchCloud, vioFrames, visualization);
    }

    void collectTrackPoints(EKFVioAdapter &adapter, const PoseTrailTracks &tracks,
                            const tracker::FrameSet::FrameList &frames, const tracker::FrameSet &frameSet,
                            std::vector<TrackPoint> &out) override {
        collectTrackPointsOf(adapter, tracks, frames, frameSet, *parameters, visualization, trackPointScratch, out);
    }

    void computeDepth(tracker::FrameSet &frameSet) override {
        const std::shared_ptr<tracker::Image> &source = frameSet.images[0];
        if (source) {
            // With a first image but no second one nothing is computed, and the builder below is
            // not tried either.
            if (frameSet.images[1]) source->computeStereoDepth(*frameSet.images[1]);
            return;
        }
        frameSet.getVioFrames(vioFrames);
        // The set owns its frames; the builder writes depth into the first.
        mutableFrames.clear();
        // The VIO frames come as const pointers, so each is matched by address to the frame the
        // set owns to get write access. The outer loop follows the VIO order, which keeps the
        // first VIO frame first for the builder; a frame the set does not own is left out.
        for (const tracker::Frame *frame : vioFrames) {
            for (const std::unique_ptr<tracker::Frame> &owned : frameSet.frames) {
                if (owned.get() == frame) mutableFrames.push_back(owned.get());
            }
        }
        if (!depthFrameFactory) depthFrameFactory = tracker::DepthFrameFactory::create(*parameters);
        depthFrameFactory->attachStereoDepth(mutableFrames);
    }

    void attachFeatureDepths(tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &frames,
                             std::vector<tracker::Feature> &features) override {
        const ParametersTracker &tracker = parameters->tracker;
        // Both checks come before the depth computation, so a set that cannot use depths costs
        // nothing and its features stay as they were.
        if (!tracker.featureDepthEnabled || frames.size() < 2) return;
        if (!tracker.stereoDepthEnabled && !tracker.depthPointCloudEnabled) return;
        computeDepth(frameSet);
        const std::shared_ptr<tracker::DepthFrame> depth = frameSet.depthSourceFrame(vioFrames);
        // No depth could be made for this set: the features keep theirs.
        if (!depth) return;
        for (tracker::Feature &feature : features) {
            if (feature.frameIndex[0] == 0) feature.depth = depth->getDistance(feature.point[0]);
        }
    }

    void connectDebugVisualization(PointCloudVisualization *v) override { visualization = v; }

private:
    // Leaves at the front the first sweep not older than the frame, or the newest.
    static void pruneOlderSweeps(LidarSampleList &samples, double frameTime) {
        // A negative frame time matches no sweep in particular, so only the newest is kept.
        // Otherwise, with sweeps at 1.0, 1.1 and 1.2 s, a frame at 1.05 s leaves 1.1 in front and
        // a frame at 1.3 s leaves 1.2, as the last sweep is not removed. A sweep at exactly the
        // frame time stays.
        if (frameTime < 0.0) {
            while (samples.size() > 1) samples.pop_front();
            return;
        }
        while (samples.size() >= 2 && frameTime > samples.front()->time) samples.pop_front();
    }

    // The pointer stays valid for the handler's life because the list is filled only in the
    // constructor. If two lidars share a model, the first one listed wins.
    const LidarCalibration *findCalibration(int model) const {
        for (const LidarCalibration &c : calibrations) {
            if (c.model == model) return &c;
        }
        return nullptr;
    }

    // Must be called only with a visualisation connected, as it is used here without a check. It
    // overwrites the scratch cloud.
    void publishRawSweep(const PoseTrailView &trail, const util::LidarSample &sweep,
                         const LidarCalibration &calibration, int frameNumber, double frameTime,
                         const Eigen::Matrix4d &reference) {
        // A frame time of zero or less skips the search and uses trail index 0.
        int index = 0;
        if (frameTime > 0.0) {
            bool found = false;
            std::tie(found, index) = trail.nearestPoseIndex(frameTime, 0.0);
            if (!found) return;
        }
        const Eigen::Matrix4d pose = util::composePoseMatrix(trail.posePosition(index), trail.poseOrientation(index),
                                                             Eigen::Matrix4d::Identity());
        // Read from right to left: lidar to IMU, IMU to world at the chosen pose, then world to
        // the reference camera. This one pose moves the whole sweep, so the raw cloud shows no
        // motion compensation.
        const Eigen::Matrix4f transform =
            (reference * pose * util::invertTransform(calibration.imuToLidar)).cast<float>();
        scratchCloud.positions.clear();
        scratchCloud.normals.clear();
        scratchCloud.colors.clear();
        for (const util::LidarSample::Point &p : sweep.points) {
            scratchCloud.positions.push_back((transform * Eigen::Vector4f(p.x, p.y, p.z, 1.0f)).head<3>());
            if (settings.intensityColors) {
                // Keeps the low eight bits of the integer part, so an intensity of 300 becomes
                // grey level 44 and not 255.
                scratchCloud.colors.addGray(std::uint8_t(std::int64_t(p.intensity) & 0xff));
            }
        }
        visualization->addPointCloud(frameNumber, scratchCloud, &scratchCloud.colors, true);
    }

    const LidarSettings settings;
    // Own copy: the depth-frame builder refers to it for its life.
    const std::unique_ptr<const Parameters> parameters;
    // Declared after the parameters it refers to, so it is destroyed before them; keep this order.
    std::unique_ptr<tracker::DepthFrameFactory> depthFrameFactory;
    tracker::FrameSet::FrameList vioFrames;
    std::vector<tracker::Frame *> mutableFrames;
    std::vector<LidarCalibration> calibrations;
    // Not owned: it has to outlive its connection. Null while none is connected.
    PointCloudVisualization *visualization = nullptr;
    std::vector<LidarKeptPoint> keptPoints;
    // Shared by the raw sweep display and the depth colouring, so its content does not last from
    // one call to the next.
    util::PointCloud scratchCloud;
    TrackPointScratch trackPointScratch;
    std::set<int> reportedMissingModels;
};

} // namespace

void projectPointsToFrames(const PoseTrailView &trail, const std::vector<const tracker::Frame *> &frames,
                           const std::vector<Eigen::Vector3d> &points,
                           std::vector<std::vector<Eigen::Vector2f>> &pixels) {
    // Resizing keeps the inner lists and their memory from the last call, which is why each is
    // cleared in the loop, also for a null frame.
    pixels.resize(frames.size());
    const Eigen::Matrix4d imuToWorld =
        util::composePoseMatrix(trail.posePosition(-1), trail.poseOrientation(-1), Eigen::Matrix4d::Identity());
    for (std::size_t f = 0; f < frames.size(); ++f) {
        pixels[f].clear();
        const tracker::Frame *frame = frames[f];
        if (!frame) continue;
        if (!frame->camera) util::throwError("A frame without a camera cannot take projected points.");
        const Eigen::Matrix4d worldToCamera = frame->imuToCamera() * util::invertTransform(imuToWorld);
        for (const Eigen::Vector3d &point : points) {
            const Eigen::Vector3d ray = (worldToCamera * point.homogeneous()).head<3>();
            Eigen::Vector2d pixel;
            if (frame->camera->rayToPixel(ray, pixel)) {
                pixels[f].push_back(pixel.cast<float>());
            } else {
                // The placeholder keeps the lists aligned: entry i of each non-null frame belongs
                // to point i.
                pixels[f].emplace_back(-1.0f, -1.0f);
            }
        }
    }
}

std::unique_ptr<PointCloudHandler> PointCloudHandler::build(const Parameters &parameters) {
    return std::make_unique<PointCloudHandlerImpl>(parameters);
}

} // namespace odometry
