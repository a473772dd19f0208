// Non-camera inputs of the session: check the caller's numbers, record the
// input as given, then hand it to the odometry control unless the session
// only records or the input is switched off.

#include "api/public/public_conversions.h"
#include "api/session/input_checks.h"
#include "api/session/internal_api_implementation.h"
#include "odometry/records/vps_sample.h"
#include "recorder/recorder.h"
#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <optional>

namespace api {
namespace {

Eigen::Vector3d toEigen(const orvanta::Vector3d &v) { return {v.x, v.y, v.z}; }

// Copies by row and column index, so the result does not depend on how either type lays out its
// storage; Eigen's default is column-major.
Eigen::Matrix3d toEigen(const orvanta::Matrix3d &m) {
    Eigen::Matrix3d result;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) result(r, c) = m[r][c];
    return result;
}

double norm(const orvanta::Quaternion &q) { return std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w); }

// Compares exactly, because four zeros are the mark for "no orientation" that addGnss passes. A
// tiny but non-zero quaternion does not count and has to pass the unit check instead.
bool isZero(const orvanta::Quaternion &q) { return q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0; }

// Warns and returns false for an orientation that is not a unit quaternion.
bool isUnitOrWarn(const orvanta::Quaternion &q, const char *what) {
    // The test is on the length, not its square, with a tolerance of 0.001: a norm of 1.0005
    // passes, while 1.002 is warned about and refused. An all-zero quaternion has norm 0 and fails
    // too, so callers that allow a missing orientation must test isZero first.
    const double length = norm(q);
    if (std::isfinite(length) && std::abs(length - 1.0) < 0.001) return true;
    util::warn("Discarding %s with invalid quaternion [%.3f, %.3f %.3f %.3f], norm %.3f (should be 1)", what, q.x, q.y,
               q.z, q.w, length);
    return false;
}

// The `api::` is needed here and in the helpers below: inside this unnamed namespace an
// unqualified name would find these local overloads first and stop there. The session methods
// further down sit outside it and see both sets.
void checkFinite(const char *name, const orvanta::WgsCoordinates &c) {
    for (double v : {c.latitude, c.longitude, c.altitude}) api::checkFinite(name, v, INPUT_BOUND);
}

// Finite values first, then the shape of a covariance.
void checkCovarianceInput(const char *name, const orvanta::Matrix3d &covariance) {
    api::checkFinite(name, covariance, INPUT_BOUND);
    checkCovariance(name, covariance);
}

void checkFinite(const char *name, const orvanta::Vector3d &v) { api::checkFinite(name, v, INPUT_BOUND); }

} // namespace

// Shared by accelerometer and gyroscope; the two member pointers select the recorder method and
// the odometry method, so a caller must pass a matching pair.
void InternalAPIImplementation::addInertial(double time, const orvanta::Vector3d &value,
                                            void (recorder::Recorder::*record)(double, const orvanta::Vector3d &),
                                            void (odometry::Control::*add)(double, const Eigen::Vector3d &)) {
    // Recording comes before the recordingOnly return, or a recording-only session would store
    // nothing. The same order holds in the other inputs that record.
    if (recorder && debugParameters.recordInputs) ((*recorder).*record)(time, value);
    if (debugParameters.recordingOnly) return;
    odometry::Control &odometry = requireControl();
    (odometry.*add)(time, toEigen(value));
    // Inertial samples and triggers are the inputs in this file that also flush the front-end
    // outputs; the others only add their sample.
    odometry.flushFrontEndOutputs();
}

void InternalAPIImplementation::addAcc(double time, const orvanta::Vector3d &acceleration) {
    // Time and value are both checked before the sample can reach the recorder or the odometry.
    checkFinite("addAcc", time, INPUT_BOUND);
    checkFinite("addAcc", acceleration);
    addInertial(time, acceleration, &recorder::Recorder::recordAcc, &odometry::Control::addAcc);
}

void InternalAPIImplementation::addGyro(double time, const orvanta::Vector3d &angularVelocity) {
    checkFinite("addGyro", time, INPUT_BOUND);
    checkFinite("addGyro", angularVelocity);
    addInertial(time, angularVelocity, &recorder::Recorder::recordGyro, &odometry::Control::addGyro);
}

void InternalAPIImplementation::addBarometer(double time, double pressure, double temperature) {
    checkFinite("addBarometer", time, INPUT_BOUND);
    checkFinite("addBarometer", pressure, INPUT_BOUND);
    checkFinite("addBarometer", temperature, INPUT_BOUND);
    // A positive configured temperature overrides the caller's, and the caller's counts only when
    // it is positive. With 288 configured and 293 given the result is 288; with 0 configured it is
    // 293; with 0 for both it stays empty. The recording receives this chosen value too, not the
    // caller's original one.
    const double configuredTemperature = parameters().core.barometerTemperature;
    std::optional<double> kelvins;
    if (configuredTemperature > 0)
        kelvins = configuredTemperature;
    else if (temperature > 0)
        kelvins = temperature;
    if (recorder && debugParameters.recordInputs) recorder->recordBarometer(time, pressure, kelvins);
    // The input switch is read only after recording, so a session that ignores its barometer still
    // records it. The magnetometer, altitude and heading inputs follow the same pattern.
    if (debugParameters.recordingOnly || !parameters().core.useBarometer) return;
    requireControl().addBarometer(time, pressure, kelvins);
}

void InternalAPIImplementation::addMagnetometer(double time, const orvanta::Vector3d &field) {
    checkFinite("addMagnetometer", time, INPUT_BOUND);
    checkFinite("addMagnetometer", field);
    if (recorder && debugParameters.recordInputs) recorder->recordMagnetometer(time, field);
    if (debugParameters.recordingOnly || !parameters().core.useMagnetometer) return;
    requireControl().addMagnetometer(time, toEigen(field));
}

void InternalAPIImplementation::addWorldMagneticField(double time, const orvanta::Vector3d &field) {
    checkFinite("addWorldMagneticField", time, INPUT_BOUND);
    checkFinite("addWorldMagneticField", field);
    if (recorder && debugParameters.recordInputs) recorder->recordWorldMagneticField(time, field);
    // There is no separate switch for the world field: it follows useMagnetometer, like the
    // magnetometer samples themselves.
    if (debugParameters.recordingOnly || !parameters().core.useMagnetometer) return;
    requireControl().addWorldMagneticField(time, toEigen(field));
}

void InternalAPIImplementation::addAltitude(double time, float altitude) {
    checkFinite("addAltitude", time, INPUT_BOUND);
    checkFinite("addAltitude", altitude, static_cast<float>(INPUT_BOUND));
    if (recorder && debugParameters.recordInputs) recorder->recordAltitude(time, altitude);
    if (debugParameters.recordingOnly || !parameters().core.useAltitude) return;
    requireControl().addAltitude(time, altitude);
}

void InternalAPIImplementation::addHeading(double time, float heading) {
    checkFinite("addHeading", time, INPUT_BOUND);
    checkFinite("addHeading", heading, static_cast<float>(INPUT_BOUND));
    if (recorder && debugParameters.recordInputs) recorder->recordHeading(time, heading);
    if (debugParameters.recordingOnly || !parameters().core.useHeading) return;
    bool forwardGiven = false;
    // The forward direction counts as given once one component exceeds 1e-12 in magnitude: {0, 0,
    // 1} is given, {0, 0, 0} is not. Without it a heading is dropped here, although it has already
    // been recorded.
    for (double component : parameters().imuForward) forwardGiven = forwardGiven || std::abs(component) > 1e-12;
    if (!forwardGiven) {
        // The flag limits the warning to once per session, as headings may arrive as a steady
        // stream; later ones are dropped silently.
        if (headingWarningPending)
            util::warn("addHeading() requires 'imuForward' in calibration. Heading inputs are ignored!");
        headingWarningPending = false;
        return;
    }
    requireControl().addHeading(time, heading);
}

// Packs the arguments into a pose of kind 0 (GNSS), so useGnss decides whether it is used, even
// when an orientation comes with it. The checks happen in addGlobalPose, and their messages carry
// that name.
void InternalAPIImplementation::addGlobalPoseWgs(double time, const orvanta::WgsCoordinates &coordinates,
                                                 const orvanta::Quaternion &orientation,
                                                 const orvanta::Matrix3d &positionCovariance,
                                                 double orientationVariance) {
    orvanta::InputGlobalPose pose;
    pose.time = time;
    pose.coordinates = coordinates;
    pose.positionCovariance = positionCovariance;
    pose.orientation = orientation;
    pose.orientationVariance = orientationVariance;
    pose.kind = 0;
    addGlobalPose(pose);
}

void InternalAPIImplementation::addGnss(double time, const orvanta::WgsCoordinates &coordinates,
                                        const orvanta::Matrix3d &positionCovariance) {
    // The all-zero quaternion says that there is no orientation, which lets the pose past the unit
    // check in addGlobalPose; the variance of -1 accompanies it.
    addGlobalPoseWgs(time, coordinates, orvanta::Quaternion{0, 0, 0, 0}, positionCovariance, -1.0);
}

void InternalAPIImplementation::addGlobalPose(const orvanta::InputGlobalPose &pose) {
    const char *name = "addGlobalPose";
    checkFinite(name, pose.time, INPUT_BOUND);
    checkFinite(name, pose.coordinates);
    checkFinite(name, pose.orientation, INPUT_BOUND);
    checkFinite(name, pose.positionCovariance, INPUT_BOUND);
    checkFinite(name, pose.orientationVariance, INPUT_BOUND);
    checkCovariance(name, pose.positionCovariance);
    // An unknown kind would otherwise slip past both input switches.
    if (pose.kind < 0 || pose.kind > 2)
        util::throwError("Unknown global pose kind %d, expected 0 (GNSS), 1 (external) or 2 (recorded only) (%s).",
                         static_cast<int>(pose.kind), name);
    // A pose is recorded whenever there is a recorder, whatever recordInputs says, and before the
    // orientation is examined. A pose discarded below for a bad quaternion is therefore still in
    // the recording.
    if (recorder) recorder->recordGlobalPose(pose);

    const odometry::ParametersCore &core = parameters().core;
    // Kind 2 ends here, once it has been recorded.
    if (debugParameters.recordingOnly || pose.kind == 2) return;
    const bool external = pose.kind == 1;
    // Each remaining kind has its own switch: kind 1 needs useExternalPose, kind 0 needs useGnss.
    if (external ? !core.useExternalPose : !core.useGnss) return;
    if (!isZero(pose.orientation) && !isUnitOrWarn(pose.orientation, "global pose")) return;
    // The control is missing only in recording-only mode, which has already returned above.
    ORVANTA_ASSERT(control, 1543);

    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    if (core.useExternalPose && core.useExternalPoseOrientation)
        sample.orientation = util::quaternionToScalarFirst(pose.orientation);
    sample.positionCovariance = toEigen(pose.positionCovariance);
    sample.orientationVariance = pose.orientationVariance;
    sample.kind = external ? slam::PoseSample::EXTERNAL : slam::PoseSample::GNSS;
    // The location travels as WGS coordinates and `position` is not filled in; addAbsolutePose
    // does the reverse.
    sample.hasWgs = true;
    sample.wgs = pose.coordinates;
    control->addPoseSample(sample);
}

// Serves both kinds of camera-ray match. `list` points at the VpsSample member that takes the
// matches, and the sample's other list is left as constructed. An empty match vector is not
// filtered out: it is recorded and passed on like any other.
template <class Match>
void InternalAPIImplementation::addCameraRays(const char *name, double time, const std::vector<Match> &matches,
                                              int cameraIndex, std::vector<Match> odometry::VpsSample::*list) {
    for (const Match &match : matches) {
        checkFinite(name, match.ray, INPUT_BOUND);
        // The overload is chosen by the type of the match's point, which is what lets one template
        // cover local and WGS points.
        checkFinite(name, match.point);
    }
    if (recorder && debugParameters.recordInputs) recorder->recordVps(time, matches, cameraIndex);
    if (debugParameters.recordingOnly || !parameters().core.useVps) return;
    odometry::VpsSample sample;
    sample.time = time;
    sample.*list = matches;
    sample.cameraIndex = cameraIndex;
    requireControl().addVpsSample(sample);
}

void InternalAPIImplementation::addFrameCameraRaysTo3D(double time,
                                                       const std::vector<orvanta::CameraRayTo3DMatch> &matches,
                                                       int cameraIndex) {
    addCameraRays("addFrameCameraRaysTo3D", time, matches, cameraIndex, &odometry::VpsSample::matchesTo3D);
}

void InternalAPIImplementation::addFrameCameraRaysToWgs(double time,
                                                        const std::vector<orvanta::CameraRayToWgsMatch> &matches,
                                                        int cameraIndex) {
    addCameraRays("addFrameCameraRaysToWgs", time, matches, cameraIndex, &odometry::VpsSample::matchesToWgs);
}

void InternalAPIImplementation::addTrigger(double time, int tag) {
    checkFinite("addTrigger", time, INPUT_BOUND);
    // The inner double braces matter: they make an object, as in {"time": 1.5, "trigger": {"tag":
    // 7}}. With single braces nlohmann::json would build the array ["tag", 7] instead.
    if (recorder) recorder->recordJson(nlohmann::json{{"time", time}, {"trigger", {{"tag", tag}}}});
    if (debugParameters.recordingOnly) return;
    odometry::Control &odometry = requireControl();
    odometry.addTrigger(time, tag);
    odometry.flushFrontEndOutputs();
}

// Takes a pose in local coordinates, as an external pose sample. It is recorded whenever there is
// a recorder, even if useExternalPose is off.
void InternalAPIImplementation::addAbsolutePose(const orvanta::Pose &pose, const orvanta::Matrix3d &positionCovariance,
                                                double orientationVariance) {
    const char *name = "addAbsolutePose";
    checkFinite(name, pose, INPUT_BOUND);
    checkFinite(name, positionCovariance, INPUT_BOUND);
    checkFinite(name, orientationVariance, INPUT_BOUND);
    checkCovariance(name, positionCovariance);
    if (recorder) recorder->recordExternalPose(pose, positionCovariance, orientationVariance);

    // Stricter than addGlobalPose: an all-zero orientation is not exempt and drops the whole pose,
    // even if the orientation would go unused. The test also precedes the switches, so the warning
    // appears in recording-only sessions as well.
    if (!isUnitOrWarn(pose.orientation, "absolute pose")) return;
    const odometry::ParametersCore &core = parameters().core;
    if (!core.useExternalPose || debugParameters.recordingOnly) return;
    slam::PoseSampleMaybeWgs sample;
    sample.time = pose.time;
    sample.position = toEigen(pose.position);
    // With the switch off the sample's orientation is left unset, and only the position constrains
    // the odometry.
    if (core.useExternalPoseOrientation) sample.orientation = util::quaternionToScalarFirst(pose.orientation);
    sample.positionCovariance = toEigen(positionCovariance);
    sample.orientationVariance = orientationVariance;
    sample.kind = slam::PoseSample::EXTERNAL;
    requireControl().addPoseSample(sample);
}

void InternalAPIImplementation::addVelocity(double time, const orvanta::Vector3d &velocity,
                                            const orvanta::Matrix3d &covariance) {
    const char *name = "addVelocity";
    checkFinite(name, time, INPUT_BOUND);
    checkFinite(name, velocity, INPUT_BOUND);
    // Finite entries are established before the covariance's shape is judged, and both before
    // anything is recorded.
    checkCovarianceInput(name, covariance);
    if (recorder) recorder->recordVelocity(time, velocity, covariance);
    if (debugParameters.recordingOnly || !parameters().core.useVelocity) return;
    requireControl().addVelocity(time, toEigen(velocity), toEigen(covariance));
}

void InternalAPIImplementation::addSpeed(double time, double speed, double variance) {
    const char *name = "addSpeed";
    checkFinite(name, time, INPUT_BOUND);
    checkFinite(name, speed, INPUT_BOUND);
    checkFinite(name, variance, INPUT_BOUND);
    // A negative variance must stop here, since its square root below would be NaN. Zero is
    // accepted and gives a deviation of 0; 0.04 gives 0.2.
    if (variance < 0.0) util::throwError("Got negative speed variance `%f` (%s).", variance, name);
    if (recorder) recorder->recordSpeed(time, speed, variance);
    if (debugParameters.recordingOnly || !parameters().core.useSpeed) return;
    // Callers give a variance; the odometry takes the speed's standard deviation.
    requireControl().addSpeed(time, speed, std::sqrt(variance));
}

// Refuses every type with an error; no visualization can be requested through this call.
void InternalAPIImplementation::visualization(const std::string &type) {
    util::throwError("Unsupported visualization type: %s.", type.c_str());
}

void InternalAPIImplementation::addLidar(const util::LidarSample &sample) {
    // Nothing is recorded for lidar, so both reasons to drop a sample are tested first, before a
    // pool entry is taken.
    if (!parameters().core.useLidar || debugParameters.recordingOnly) return;
    // The caller lends the sample only for this call, so the odometry is given shared ownership of
    // a pooled copy.
    std::shared_ptr<util::LidarSample> pooled = lidarSamplePool.acquire();
    *pooled = sample;
    requireControl().addLidar(std::move(pooled));
}

// A null argument leaves an earlier connection in place; it does not disconnect. The session keeps
// a plain pointer and does not own the object, so the caller has to keep it alive while it is
// connected. In recording-only mode the pointer is not even stored.
void InternalAPIImplementation::connectDebugAPI(odometry::DebugAPI *api) {
    if (debugParameters.recordingOnly) return;
    if (api) debugApi = api;
    ORVANTA_ASSERT(control, 1228);
    if (api) control->connectDebugAPI(*api);
}

} // namespace api
