#include "odometry/update/visual_update_implementation.h"

#include "odometry/filter/ekf.h"
#include "odometry/records/vps_sample.h"
#include "odometry/update/projection_jacobian.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "util/base/error.h"

#include <cmath>
#include <numeric>
#include <optional>

namespace odometry {
namespace {

constexpr double MAX_VPS_TIME_DIFFERENCE = 0.2;

const tracker::Frame *firstVpsFrame(const CameraFrameList &frames) {
    for (const tracker::Frame *frame : frames) {
        if (frame && frame->camera) return frame;
    }
    return nullptr;
}

std::array<float, 2> toPixel(const tracker::Camera &camera, const Eigen::Vector3d &ray) {
    Eigen::Vector2d pixel;
    if (ray.z() <= 0.0 || !camera.rayToPixel(ray, pixel)) return {{-1.0f, -1.0f}};
    return {{float(pixel.x()), float(pixel.y())}};
}

// Pixel of a world point in the camera of an observation at the filter's current state.
std::array<float, 2> predictPixel(const EKF &ekf, const CameraFrameList &frames, const PoseCameraPair &observation,
                                  const Eigen::Vector3d &world) {
    Eigen::Vector3d center;
    Eigen::Matrix3d rotation;
    computeCameraPose(ekf, frames, observation, center, rotation);
    return toPixel(*frames[observation.cameraIndex]->camera, rotation * (world - center));
}

// A sample and where its points are measured: the trail pose nearest in
// time, seen by the sample's camera (every match comes from that camera).
struct VpsView {
    const CameraFrameList &frames;
    const VpsSample &sample;
    PoseCameraPair observation;
    bool validCamera;
    const tracker::Frame *frame; // null when the camera index is not valid

    bool hasCamera() const { return frame && frame->camera; }
};

VpsView vpsView(const CameraFrameList &frames, const VpsSample &sample, int poseNumber) {
    const std::int32_t camera = sample.cameraIndex;
    const bool validCamera = camera >= 0 && std::size_t(camera) < frames.size();
    return {frames, sample, PoseCameraPair{poseNumber, std::uint64_t(std::max(camera, 0))}, validCamera,
            validCamera ? frames[std::size_t(camera)] : nullptr};
}

Eigen::Vector3d matchRay(const VpsSample &sample, std::size_t i) {
    const orvanta::Vector3d &ray = sample.matchesTo3D[i].ray;
    return Eigen::Vector3d(ray.x, ray.y, ray.z);
}

Eigen::Vector3d matchWorld(const VpsSample &sample, std::size_t i) {
    const orvanta::Vector3d &p = sample.matchesTo3D[i].point;
    return Eigen::Vector3d(p.x, p.y, p.z);
}

// The result of a sample that is not applied at all: one without points,
// one too far in time from every trail pose, or one without a frame.
std::optional<std::uint8_t> vpsSampleRefusal(const PoseTrailTracks &trackStore, const CameraFrameList &frames,
                                             const VpsSample &sample, int poseNumber) {
    const double difference = std::abs(sample.time - trackStore.frameTime(poseNumber));
    const double age = trackStore.frameTime(0) - sample.time;
    if (sample.matchesTo3D.empty()) {
        util::warn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age, difference);
        return VPS_APPLIED;
    }
    if (difference > MAX_VPS_TIME_DIFFERENCE) {
        util::warn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, difference);
        return VPS_TOO_OLD;
    }
    if (!firstVpsFrame(frames)) return VPS_NO_FRAME;
    return std::nullopt;
}

// Gate and update noise of a sample's points in normalized image units; the
// update noise grows with the number of points beyond the configured count.
struct VpsNoise {
    double gate;
    double update;
};

VpsNoise vpsNoise(const ParametersCore &core, double focalLength, std::size_t pointCount) {
    const int noiseStep = core.vpsNoisePointCount;
    const double r = noiseStep > 0 && pointCount > std::size_t(noiseStep) ? double(pointCount) / noiseStep : 1.0;
    return {core.vpsOutlierThresholdPixels / focalLength, core.vpsPixelStd * std::sqrt(r) / focalLength};
}

// Debug entries of the points in front of the camera, in processing order,
// with the pixels predicted before the update.
void addVpsDebugBefore(const EKF &ekf, const VpsView &view, const std::vector<std::size_t> &order,
                       std::vector<VpsPointDebug> &debugOutput) {
    for (std::size_t i : order) {
        if (matchRay(view.sample, i).z() <= 0.0) continue;
        VpsPointDebug &d = debugOutput.emplace_back();
        d.measured = toPixel(*view.frame->camera, matchRay(view.sample, i));
        d.predictedBefore = predictPixel(ekf, view.frames, view.observation, matchWorld(view.sample, i));
        d.cameraIndex = view.sample.cameraIndex;
    }
}

void addVpsDebugAfter(const EKF &ekf, const VpsView &view, const std::vector<std::size_t> &order,
                      std::size_t firstDebug, std::vector<VpsPointDebug> &debugOutput) {
    std::size_t j = firstDebug;
    for (std::size_t i : order) {
        if (matchRay(view.sample, i).z() <= 0.0) continue;
        debugOutput[j++].predictedAfter = predictPixel(ekf, view.frames, view.observation, matchWorld(view.sample, i));
    }
}

// Tests and applies one point; the gate widens after a rejection. 0 applied,
// 1 projection failed, 2 rejected by the gate.
std::int32_t applyVpsPoint(EKF &ekf, const VpsView &view, const ParametersCore &core, VisualUpdateWorkArea &work,
                           std::size_t i, VpsNoise &noise) {
    const Eigen::Vector3d ray = matchRay(view.sample, i);
    work.observations.assign(1, view.observation);
    work.z.vector(2) = ray.head<2>() / ray.z();
    collectCameraPoses(ekf, view.frames, work.observations, work.cameraPoses);
    work.point.position = matchWorld(view.sample, i);
    const ProjectionJacobianInput input{
        work.point, work.imageVelocities, work.cameraPoses, work.observations, ekf.stateSize(), true, -1, false};
    const std::int32_t buildStatus = computeProjectionJacobian(input, work.H, work.h, ekf.stateIndex());
    if (buildStatus != PROJECTION_VALID) return 1;
    if (!(work.z.vector() - work.h.vector()).allFinite() ||
        ekf.measurementTest(work.H.view(), work.h.vector(), work.z.vector(), noise.gate, -1.0)) {
        noise.gate *= core.vpsOutlierThresholdGrowth;
        return 2;
    }
    ekf.measurementUpdate(work.H.view(), work.h.vector(), work.z.vector(), noise.update);
    return 0;
}

// Applies the points in front of the camera in `order`, at most the
// configured number; their debug entries (from `firstDebug` on) take the
// statuses. The number applied.
int applyVpsPoints(EKF &ekf, const VpsView &view, const ParametersCore &core, VisualUpdateWorkArea &work,
                   VpsNoise &noise, std::vector<VpsPointDebug> *debugOutput, std::size_t firstDebug) {
    work.imageVelocities.assign(1, Eigen::Vector2d::Zero());
    work.point.positionJacobians.clear();
    work.point.orientationJacobians.clear();
    int processed = 0, applied = 0;
    std::size_t debugIndex = firstDebug;
    for (std::size_t i : work.pointOrder) {
        if (processed >= core.vpsMaxPointsPerSample) break;
        if (!view.validCamera) {
            util::warn("VPS per-sample camera index %d is not valid, skipping.", view.sample.cameraIndex);
            continue;
        }
        if (!view.hasCamera() || matchRay(view.sample, i).z() <= 0.0) continue;
        const std::int32_t status = applyVpsPoint(ekf, view, core, work, i, noise);
        ++processed;
        if (status == 0) ++applied;
        if (debugOutput) (*debugOutput)[debugIndex].status = status;
        ++debugIndex;
    }
    return applied;
}

} // namespace

std::uint8_t VisualUpdateImplementation::vpsUpdate(EKF &ekf, const PoseTrailTracks &trackStore,
                                                   const CameraFrameList &frames, const VpsSample &sample,
                                                   std::vector<VpsPointDebug> *debugOutput) {
    const auto &core = parameters.core;
    const int k = trackStore.nearestFrameIndex(sample.time);
    if (const std::optional<std::uint8_t> refusal = vpsSampleRefusal(trackStore, frames, sample, k)) return *refusal;
    const std::size_t n = sample.matchesTo3D.size();
    VpsNoise noise = vpsNoise(core, firstVpsFrame(frames)->camera->focalLength(), n);

    work.pointOrder.resize(n);
    std::iota(work.pointOrder.begin(), work.pointOrder.end(), std::size_t(0));
    shuffleWithGenerator(work.pointOrder, generator);

    const VpsView view = vpsView(frames, sample, k);
    const std::size_t firstDebug = debugOutput ? debugOutput->size() : 0;
    if (debugOutput && view.hasCamera()) addVpsDebugBefore(ekf, view, work.pointOrder, *debugOutput);
    const int applied = applyVpsPoints(ekf, view, core, work, noise, debugOutput, firstDebug);
    ekf.symmetrizeCovariance();
    if (debugOutput && view.hasCamera()) addVpsDebugAfter(ekf, view, work.pointOrder, firstDebug, *debugOutput);
    return applied == 0 ? VPS_NOTHING_APPLIED : VPS_APPLIED;
}

} // namespace odometry
