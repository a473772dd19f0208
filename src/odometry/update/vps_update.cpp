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

} // namespace

std::uint8_t VisualUpdateImplementation::vpsUpdate(EKF &ekf, const PoseTrailTracks &trackStore,
                                                   const CameraFrameList &frames, const VpsSample &sample,
                                                   std::vector<VpsPointDebug> *debugOutput) {
    const auto &core = parameters.core;
    const int k = trackStore.nearestFrameIndex(sample.time);
    const double difference = std::abs(sample.time - trackStore.frameTime(k));
    const double age = trackStore.frameTime(0) - sample.time;
    const auto &matches = sample.matchesTo3D;
    if (matches.empty()) {
        util::warn("Discarding VPS sample that has no points (age %.2fs, diff to frame %.5fs).", age, difference);
        return VPS_APPLIED;
    }
    if (difference > MAX_VPS_TIME_DIFFERENCE) {
        util::warn("Discarding too old VPS sample (age %.2fs, diff to frame %.5fs).", age, difference);
        return VPS_TOO_OLD;
    }
    const tracker::Frame *first = firstVpsFrame(frames);
    if (!first) return VPS_NO_FRAME;
    const double f = first->camera->focalLength();
    const std::size_t n = matches.size();
    const int noiseStep = core.vpsNoisePointCount;
    const double r = noiseStep > 0 && n > std::size_t(noiseStep) ? double(n) / noiseStep : 1.0;
    double gateNoise = core.vpsOutlierThresholdPixels / f;
    const double baseNoise = core.vpsPixelStd * std::sqrt(r) / f;

    work.pointOrder.resize(n);
    std::iota(work.pointOrder.begin(), work.pointOrder.end(), std::size_t(0));
    shuffleWithGenerator(work.pointOrder, generator);

    // Every match of the sample comes from the sample's camera.
    const std::int32_t camera = sample.cameraIndex;
    const bool validCamera = camera >= 0 && std::size_t(camera) < frames.size();
    const tracker::Frame *frame = validCamera ? frames[std::size_t(camera)] : nullptr;
    const PoseCameraPair observation{k, std::uint64_t(std::max(camera, 0))};
    auto rayOf = [&](std::size_t i) {
        const orvanta::Vector3d &ray = matches[i].ray;
        return Eigen::Vector3d(ray.x, ray.y, ray.z);
    };
    auto worldOf = [&](std::size_t i) {
        const orvanta::Vector3d &p = matches[i].point;
        return Eigen::Vector3d(p.x, p.y, p.z);
    };
    const std::size_t firstDebug = debugOutput ? debugOutput->size() : 0;
    if (debugOutput && frame && frame->camera) {
        for (std::size_t i : work.pointOrder) {
            if (rayOf(i).z() <= 0.0) continue;
            VpsPointDebug &d = debugOutput->emplace_back();
            d.measured = toPixel(*frame->camera, rayOf(i));
            d.predictedBefore = predictPixel(ekf, frames, observation, worldOf(i));
            d.cameraIndex = camera;
        }
    }

    work.imageVelocities.assign(1, Eigen::Vector2d::Zero());
    work.point.positionJacobians.clear();
    work.point.orientationJacobians.clear();
    int processed = 0, applied = 0;
    std::size_t debugIndex = firstDebug;
    for (std::size_t i : work.pointOrder) {
        if (processed >= core.vpsMaxPointsPerSample) break;
        if (!validCamera) {
            util::warn("VPS per-sample camera index %d is not valid, skipping.", camera);
            continue;
        }
        const Eigen::Vector3d ray = rayOf(i);
        if (!frame || !frame->camera || ray.z() <= 0.0) continue;
        work.observations.assign(1, observation);
        work.z = ray.head<2>() / ray.z();
        collectCameraPoses(ekf, frames, work.observations, work.cameraPoses);
        work.point.position = worldOf(i);
        const ProjectionJacobianInput input{
            work.point, work.imageVelocities, work.cameraPoses, work.observations, ekf.stateSize(), true, -1, false};
        const std::int32_t buildStatus = computeProjectionJacobian(input, work.H, work.h, ekf.stateIndex());
        ++processed;
        std::int32_t status = 0;
        if (buildStatus != PROJECTION_VALID) {
            status = 1;
        } else if (!(work.z - work.h).allFinite() || ekf.measurementTest(work.H, work.h, work.z, gateNoise, -1.0)) {
            gateNoise *= core.vpsOutlierThresholdGrowth;
            status = 2;
        } else {
            ekf.measurementUpdate(work.H, work.h, work.z, baseNoise);
            ++applied;
        }
        if (debugOutput) (*debugOutput)[debugIndex].status = status;
        ++debugIndex;
    }
    ekf.symmetrizeCovariance();
    if (debugOutput && frame && frame->camera) {
        std::size_t j = firstDebug;
        for (std::size_t i : work.pointOrder) {
            if (rayOf(i).z() <= 0.0) continue;
            (*debugOutput)[j++].predictedAfter = predictPixel(ekf, frames, observation, worldOf(i));
        }
    }
    return applied == 0 ? VPS_NOTHING_APPLIED : VPS_APPLIED;
}

} // namespace odometry
