/*
 * Turns odometry results, which describe the IMU, into pooled public outputs in the output frame
 * and hands them on. A conversion acquires its objects under a lock, fills them without it, then
 * takes the lock again to update the travelled distance and the extras JSON and to call the sinks.
 * The frame class does the geometry: poses go through a matrix product, while velocity and
 * acceleration get a lever arm correction. The global output is filled from the already converted
 * one, so that order matters.
 */
#include "api/outputs/output_conversion.h"

#include "api/outputs/camera_cache.h"
#include "api/outputs/gnss_vio_output.h"
#include "api/outputs/output_processor.h"
#include "api/outputs/vio_output_json.h"
#include "api/public/public_conversions.h"
#include "odometry/records/output.h"
#include "parameters/parameters.h"
#include "recorder/recorder.h"
#include "util/base/error.h"
#include "util/math/pose_math.h"

#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include <cmath>
#include <mutex>
#include <stdexcept>

namespace api {
namespace {

orvanta::Vector3d widen(const Eigen::Vector3f &v) { return {v.x(), v.y(), v.z()}; }

bool anyNan(const Eigen::Vector3d &p, const util::QuaternionWxyz &q) { return p.hasNaN() || q.hasNaN(); }

// Two conversions may fill their objects at the same time, since an acquired object belongs to one
// call until it is delivered. Sinks therefore see outputs in the order in which calls reach the
// second lock, which need not be the order in which they started.
class VioOutputConverterImpl : public VioOutputConverter {
public:
    // The map reads the 16 matrix values in Eigen's default column-major order, and the frame
    // keeps its own copy of them.
    VioOutputConverterImpl(const odometry::Parameters &parameters, const CameraCache &cameraCache,
                           VioOutputPool &outputPool, GnssVioOutputPool &gnssOutputPool)
        : parameters(parameters), cameraCache(cameraCache), outputPool(outputPool), gnssOutputPool(gnssOutputPool),
          frame(Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data())), imuForward{parameters.imuForward[0],
                                                                                              parameters.imuForward[1],
                                                                                              parameters.imuForward[2]},
          outputExtrasDocument(createOutputExtrasDocument()) {}

    void setSinks(const Sinks &newSinks) override {
        std::lock_guard<std::mutex> lock(outputMutex);
        sinks = newSinks;
    }

    TravelledDistance travelledDistance() const override {
        std::lock_guard<std::mutex> lock(outputMutex);
        return distance;
    }

    // Needs no lock because the frame is const from construction on.
    const OutputFrame &outputFrame() const override { return frame; }

    std::uint64_t droppedOutputCount() const override {
        std::lock_guard<std::mutex> lock(outputMutex);
        return droppedOutputs;
    }

    void convertOutput(const odometry::Output &odometryOutput) override {
        // An origin alone is not enough: until the alignment is done the output goes out without a
        // global pose.
        const bool global = odometryOutput.globalOrigin.has_value() && odometryOutput.globallyAligned;
        std::shared_ptr<VioOutputImpl> output;
        std::shared_ptr<GnssVioOutputImpl> globalOutput;
        {
            // The pools are not thread-safe and conversions may run on two
            // threads, so both acquisitions happen here.
            std::lock_guard<std::mutex> lock(outputMutex);
            output = outputPool.tryAcquire();
            if (!output) {
                util::printError("Out of output objects. Do not store VioOutput! This output was dropped.");
                // A dropped result also skips the distance update below, so the next accepted
                // sample measures a straight line from the last one that was counted.
                ++droppedOutputs;
                return;
            }
            if (global) {
                globalOutput = gnssOutputPool.tryAcquire();
                // The output still goes out, only without its global pose.
                if (!globalOutput) util::printError("Out of output objects. Do not store GnssVioOutput!");
            }
        }
        // Has to come before the global fill, which copies pose, velocities, covariances and
        // camera lists out of this object.
        fill(*output, odometryOutput);
        // A reused object must not show the global pose of an earlier output.
        output->globalPose.reset();
        if (globalOutput) {
            // The orientation passed here is the IMU's and not the output frame's, because the
            // forward vector it will rotate is given in IMU coordinates.
            globalOutput->fill(*output, *odometryOutput.globalOrigin,
                               odometry::toApiGnssStatus(odometryOutput.globalStatus), odometryOutput.orientation(),
                               imuForward);
            output->globalPose = std::move(globalOutput);
        }

        // Held to the end of the function, so the sinks run under it. The mutex is not recursive:
        // a debug hook must not call setSinks, travelledDistance or droppedOutputCount on this
        // converter, or it would lock the mutex its own thread already holds.
        std::lock_guard<std::mutex> lock(outputMutex);
        const Eigen::Vector3d &imuPosition = odometryOutput.position();
        // The distance follows the IMU position, not the output frame's origin, and is updated
        // first because the extras below take it as input.
        distance.update(odometryOutput.time, {imuPosition.x(), imuPosition.y(), imuPosition.z()});
        if (parameters.core.outputExtraJson) {
            // One document serves all outputs, so its update and its dump must stay under the same
            // lock; otherwise another conversion could change it in between. The text must be in
            // place before the recorder gets the output.
            updateOutputExtras(outputExtrasDocument, odometryOutput, distance,
                               parameters.core.outputPoseTrailJson ? &output->poseTrail : nullptr);
            output->extraJson = outputExtrasDocument.dump();
        }
        // From here on the object is const and shared by the recorder, the processor and the hook,
        // so no field may be written after this line.
        std::shared_ptr<const orvanta::VioOutput> finished = std::move(output);
        if (sinks.recorder) sinks.recorder->recordVioOutput(finished);
        // Suppressing delivery affects just the processor; the recorder and the debug hook still
        // get the output.
        if (!parameters.core.suppressOutputDelivery && sinks.outputProcessor) {
            sinks.outputProcessor->addOutput(finished);
        }
        if (sinks.debugHook) sinks.debugHook(finished);
    }

private:
    // Writes over what a reused object held before. Clearing the vectors keeps their capacity, so
    // a steady stream of outputs needs few allocations. The global pose and the extras JSON are
    // left to convertOutput.
    void fill(VioOutputImpl &output, const odometry::Output &odometryOutput) const {
        output.tag = odometryOutput.number;
        cameraCache.copyOutputCameras(output.cameraToOutput, output.cameras);

        const std::size_t trailSize = odometryOutput.poseTrailSize();
        output.poseTrail.clear();
        output.poseTrail.reserve(trailSize);
        for (std::size_t i = 0; i < trailSize; ++i) {
            // Trail poses take the same path as the current pose, so both are in the output frame.
            output.poseTrail.push_back(frame.toOutputPose(odometryOutput.poseTrailTime(i),
                                                          odometryOutput.poseTrailPosition(i),
                                                          odometryOutput.poseTrailOrientation(i)));
        }
        output.pose = frame.toOutputPose(odometryOutput.time, odometryOutput.position(), odometryOutput.orientation());

        output.featurePoints.clear();
        // Without a point cloud the list stays empty, having been cleared above.
        if (odometryOutput.pointCloud) {
            output.featurePoints.reserve(odometryOutput.pointCloud->size());
            for (const odometry::PointFeature &point : *odometryOutput.pointCloud) {
                orvanta::FeaturePoint featurePoint;
                featurePoint.id = point.id;
                featurePoint.pixelCoordinates = {point.pixelX, point.pixelY};
                featurePoint.position = util::copyVector3d(point.position);
                featurePoint.auxiliary = point.status;
                output.featurePoints.push_back(featurePoint);
            }
        }

        output.status = odometry::toApiTrackingStatus(odometryOutput.status);
        // A rigid body turns at one rate at every point, so the angular velocity needs no lever
        // arm correction.
        output.angularVelocity = widen(odometryOutput.angularVelocity);
        frame.toOutputMotion(odometryOutput.position(), odometryOutput.orientation(), odometryOutput.velocity(),
                             odometryOutput.angularVelocity.cast<double>(), odometryOutput.acceleration.cast<double>(),
                             output.velocity, output.acceleration);
        output.positionCovariance = util::matrix3ToArray(odometryOutput.positionCovariance());
        output.velocityCovariance = util::matrix3ToArray(odometryOutput.velocityCovariance());
    }

    const odometry::Parameters parameters;
    const CameraCache &cameraCache;
    VioOutputPool &outputPool;
    GnssVioOutputPool &gnssOutputPool;
    const OutputFrame frame;
    const orvanta::Vector3d imuForward;

    // Guards the pools' acquisition, the distance, the extras and delivery.
    mutable std::mutex outputMutex;
    Sinks sinks;
    TravelledDistance distance;
    std::uint64_t droppedOutputs = 0;
    nlohmann::json outputExtrasDocument;
};

} // namespace

orvanta::CameraPose VioOutputImpl::getCameraPose(int cameraIndex) const {
    // Both lists are tested because indexing a vector does no bounds check and the two may differ
    // in length.
    if (cameraIndex < 0 || static_cast<std::size_t>(cameraIndex) >= cameraToOutput.size() ||
        static_cast<std::size_t>(cameraIndex) >= cameras.size()) {
        throw std::out_of_range("camera index out of range");
    }
    return orvanta::CameraPose::fromOutputPose(pose, velocity, angularVelocity, cameras[cameraIndex],
                                               cameraToOutput[cameraIndex]);
}

void TravelledDistance::update(double time, const orvanta::Vector3d &position) {
    // Written as a negated test so that a NaN time is skipped as well, like a time that runs
    // backwards. After a sample at 1.0, one at 1.3 is ignored and one at 1.6 is counted.
    if (!(time - lastTime > 0.5)) return;
    const double dx = position.x - lastPosition.x;
    const double dy = position.y - lastPosition.y;
    const double dz = position.z - lastPosition.z;
    // Each step is a straight line between accepted samples. A move of (3, 4, 12) adds 13 to the
    // full distance and 5 to the horizontal one.
    travelledDistance += std::sqrt(dx * dx + dy * dy + dz * dz);
    travelledDistanceXY += std::sqrt(dx * dx + dy * dy);
    lastPosition = position;
    lastTime = time;
}

// The comparison is exact, so a matrix that is off by one rounding step takes the full
// computation.
OutputFrame::OutputFrame(const Eigen::Matrix4d &imuToOutput)
    : imuToOutput(imuToOutput), identity(imuToOutput == Eigen::Matrix4d::Identity()) {}

orvanta::Pose OutputFrame::toOutputPose(double time, const Eigen::Vector3d &position,
                                        const util::QuaternionWxyz &q) const {
    if (identity) return util::makePose(time, position, q);
    // World to IMU, then IMU to output; its inverse is the output's pose.
    const Eigen::Matrix3d r = util::quaternionToRotationMatrix(q);
    Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
    worldToImu.topLeftCorner<3, 3>() = r;
    // A world point x maps to r * (x - position), which makes the translation -r * position. With
    // no rotation, position (1,2,3) and an imuToOutput translation of (0,0,1), the output origin
    // ends up at (1,2,2).
    worldToImu.topRightCorner<3, 1>() = -r * position;
    const Eigen::Matrix4d outputToWorld = (imuToOutput * worldToImu).inverse();
    const Eigen::Vector3d outputPosition = outputToWorld.topRightCorner<3, 1>();
    // The pose helper expects a world-to-local quaternion, as the identity branch passes q
    // unchanged, so the rotation is transposed before it is converted.
    const util::QuaternionWxyz outputOrientation =
        util::rotationMatrixToQuaternion(outputToWorld.topLeftCorner<3, 3>().transpose());
    ORVANTA_ASSERT(!anyNan(outputPosition, outputOrientation), 1907);
    return util::makePose(time, outputPosition, outputOrientation);
}

void OutputFrame::toOutputMotion(const Eigen::Vector3d &position, const util::QuaternionWxyz &q,
                                 const Eigen::Vector3d &velocity, const Eigen::Vector3d &angularVelocity,
                                 const Eigen::Vector3d &acceleration, orvanta::Vector3d &outputVelocity,
                                 orvanta::Vector3d &outputAcceleration) const {
    const Eigen::Vector3d t = imuToOutput.topRightCorner<3, 1>();
    // Offsets shorter than 1e-6 count as none. A pure rotation changes nothing here because the
    // vectors are in world axes, and returning early keeps the division by the squared lever
    // length below away from zero.
    if (t.squaredNorm() < 1e-12) {
        outputVelocity = util::copyVector3d(velocity);
        outputAcceleration = util::copyVector3d(acceleration);
        return;
    }
    // The output origin in IMU coordinates, then as a lever arm in world.
    const Eigen::Vector3d lever = -imuToOutput.topLeftCorner<3, 3>().transpose() * t;
    const Eigen::Matrix3d imuToWorld =
        util::composePoseMatrix(position, q, Eigen::Matrix4d::Identity()).topLeftCorner<3, 3>();
    const Eigen::Vector3d r = imuToWorld * lever;
    // Velocity that the rotation adds at the end of the lever. With angular velocity (0,0,2) and r
    // = (1,0,0), c is (0,2,0), and the acceleration changes by -(4 / 1) * r = (-4,0,0), pointing
    // back to the IMU.
    const Eigen::Vector3d c = angularVelocity.cross(r);
    outputVelocity = util::copyVector3d(velocity + c);
    // Centripetal acceleration of the lever arm's end.
    outputAcceleration = util::copyVector3d(acceleration - (c.squaredNorm() / r.squaredNorm()) * r);
}

VioOutputConverter::~VioOutputConverter() = default;

std::unique_ptr<VioOutputConverter> VioOutputConverter::create(const odometry::Parameters &parameters,
                                                               const CameraCache &cameraCache,
                                                               VioOutputPool &outputPool,
                                                               GnssVioOutputPool &gnssOutputPool) {
    return std::make_unique<VioOutputConverterImpl>(parameters, cameraCache, outputPool, gnssOutputPool);
}

std::unique_ptr<VioOutputPool> createVioOutputPool() {
    return std::make_unique<VioOutputPool>([] { return std::make_unique<VioOutputImpl>(); }, "API output store", 0);
}

// Defined here because the header merely forward-declares the global output type, and making one
// needs the complete type.
std::unique_ptr<GnssVioOutputPool> createGnssVioOutputPool() {
    return std::make_unique<GnssVioOutputPool>([] { return std::make_unique<GnssVioOutputImpl>(); },
                                               "GNSS VIO output store", 0);
}

} // namespace api
