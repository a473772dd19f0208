#include "recorder/recorder_impl.h"

#include "orvanta/vio_output.h"
#include "parameters/parameters.h"
#include "util/base/error.h"
#include "util/threads/thread_name.h"

namespace recorder {
namespace {

VpsLists vpsLists(const std::vector<orvanta::CameraRayTo3DMatch> &matches) {
    VpsLists lists;
    for (const auto &match : matches) {
        lists.rays.push_back({match.ray.x, match.ray.y, match.ray.z});
        lists.points.push_back({match.point.x, match.point.y, match.point.z});
    }
    return lists;
}

VpsLists vpsLists(const std::vector<orvanta::CameraRayToWgsMatch> &matches) {
    VpsLists lists;
    for (const auto &match : matches) {
        lists.rays.push_back({match.ray.x, match.ray.y, match.ray.z});
        lists.points.push_back({match.point.latitude, match.point.longitude, match.point.altitude});
    }
    return lists;
}

} // namespace

void writeTextFile(const std::string &path, const std::string &text) {
    std::ofstream file(path, std::ios::trunc);
    file << text << "\n";
}

RecorderImpl::RecorderImpl(const std::string &folder, const odometry::Parameters &parameters,
                           const std::string &fileName)
    : settings(RecordingSettings::fromParameters(parameters)), folder(folder),
      dataFile(folder + "/" + fileName, std::ios::trunc), cpuInterval(parameters.core.cpuRecordingInterval),
      cpuRecorder(cpuInterval > 0 ? CpuRecorder::createStub() : nullptr),
      defaultVpsCamera(parameters.core.vpsCameraIndex), frameLines(folder), writer(util::createThreadPool(1)),
      videoRecorder(VideoRecorder::create(folder, settings, parameters.core.recordingRawFrames,
                                          parameters.core.recordingOnlyFlaggedFrames)) {
    post([] { util::setThreadName("RecJSONL"); });
    if (!dataFile.is_open()) util::printError("Couldn't open file in " + folder);
    writeLine(DataLines::header());
}

RecorderImpl::~RecorderImpl() {
    encodedWriters.clear();
    videoRecorder.reset();
    // A recording keeps its tail: the queued lines are written before the
    // writer stops.
    writer->enqueue([] {}).wait();
    writer.reset();
}

void RecorderImpl::post(std::function<void()> task) { writer->enqueue(task); }

void RecorderImpl::writeLine(const std::string &line) {
    // One write per line, so that the file never ends inside a line we wrote.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    dataFile.write(text.data(), std::streamsize(text.size()));
    dataFile.flush();
}

void RecorderImpl::recordAcc(double time, const orvanta::Vector3d &acceleration) {
    postLine([this, time, acceleration] { return dataLines.accelerometer(time, acceleration); });
}

void RecorderImpl::recordGyro(double time, const orvanta::Vector3d &angularVelocity) {
    postLine([this, time, angularVelocity] { return dataLines.gyroscope(time, angularVelocity); });
    if (!cpuRecorder) return;
    // Paced by sensor time, so that a replayed recording samples alike.
    if (!cpuSampleTaken || time > lastCpuSampleTime + cpuInterval) {
        cpuSampleTaken = true;
        lastCpuSampleTime = time;
        post([this, time] { cpuRecorder->record(time, dataFile); });
    }
}

void RecorderImpl::recordMagnetometer(double time, const orvanta::Vector3d &field) {
    postLine([this, time, field] { return dataLines.magnetometer(time, field); });
}

void RecorderImpl::recordWorldMagneticField(double time, const orvanta::Vector3d &field) {
    postLine([this, time, field] { return dataLines.worldMagneticField(time, field); });
}

void RecorderImpl::recordGlobalPose(const orvanta::InputGlobalPose &pose) {
    postLine([pose] { return DataLines::globalPose(pose); });
}

void RecorderImpl::recordAltitude(double time, float altitude) {
    postLine([this, time, altitude] { return dataLines.altitude(time, altitude); });
}

void RecorderImpl::recordHeading(double time, float heading) {
    postLine([this, time, heading] { return dataLines.heading(time, heading); });
}

void RecorderImpl::recordVps(double time, const std::vector<orvanta::CameraRayToWgsMatch> &matches, int cameraIndex) {
    const int camera = cameraIndex < 0 ? defaultVpsCamera : cameraIndex;
    postLine([this, time, camera, lists = vpsLists(matches)] { return dataLines.vpsWgs(time, camera, lists); });
}

void RecorderImpl::recordVps(double time, const std::vector<orvanta::CameraRayTo3DMatch> &matches, int cameraIndex) {
    const int camera = cameraIndex < 0 ? defaultVpsCamera : cameraIndex;
    postLine([this, time, camera, lists = vpsLists(matches)] { return dataLines.vps3d(time, camera, lists); });
}

void RecorderImpl::recordBarometer(double time, double pressure, std::optional<double> temperature) {
    postLine([this, time, pressure, temperature] { return dataLines.barometer(time, pressure, temperature); });
}

void RecorderImpl::recordVioOutput(const std::shared_ptr<const orvanta::VioOutput> &output) {
    if (!output) return;
    postLine([text = output->asJson()] { return text; });
}

void RecorderImpl::recordPose(std::string name, orvanta::Pose pose) {
    postLine([this, name = std::move(name), pose] { return dataLines.namedPose(name, pose); });
}

void RecorderImpl::recordPoseWgs(std::string name, double time, const orvanta::WgsCoordinates &coordinates,
                                 const orvanta::Quaternion &orientation) {
    postLine([this, name = std::move(name), time, coordinates, orientation] {
        return dataLines.namedWgsPose(name, time, coordinates, orientation);
    });
}

void RecorderImpl::recordExternalPose(const orvanta::Pose &pose, const Matrix3d &positionCovariance,
                                      double orientationVariance) {
    postLine([this, pose, positionCovariance, orientationVariance] {
        return dataLines.externalPose(pose, positionCovariance, orientationVariance);
    });
}

void RecorderImpl::recordVelocity(double time, const orvanta::Vector3d &velocity, const Matrix3d &covariance) {
    postLine([this, time, velocity, covariance] { return dataLines.externalVelocity(time, velocity, covariance); });
}

void RecorderImpl::recordSpeed(double time, double speed, double variance) {
    postLine([this, time, speed, variance] { return dataLines.speed(time, speed, variance); });
}

void RecorderImpl::recordJsonString(const std::string &json) {
    post([this, json] {
        const nlohmann::json value = nlohmann::json::parse(json);
        const std::size_t lineEnd = json.find('\n');
        if (lineEnd == std::string::npos) {
            writeLine(json);
        } else if (lineEnd + 1 == json.size()) {
            writeLine(json.substr(0, lineEnd));
        } else {
            // Spread over several lines: one compact line instead.
            writeLine(dumpLine(value));
        }
    });
}

void RecorderImpl::recordJson(const nlohmann::json &json) {
    postLine([json] { return dumpLine(json); });
}

void RecorderImpl::recordCalibration(const std::string &calibrationJson) {
    writeTextFile(folder + "/calibration.json", calibrationJson);
}

void RecorderImpl::recordCalibrationJson(const std::string &calibrationJson) { recordCalibration(calibrationJson); }

void RecorderImpl::recordConfiguration(const std::string &configurationJson) {
    writeTextFile(folder + "/configuration.json", configurationJson);
}

void RecorderImpl::recordVioConfig(const std::string &configurationYaml) {
    writeTextFile(folder + "/vio_config.yaml", configurationYaml);
}

void RecorderImpl::frameDrop(double time) {
    postLine([this, time] { return dataLines.droppedFrame(time); });
}

} // namespace recorder
