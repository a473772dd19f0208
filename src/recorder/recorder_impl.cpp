/*
 * Turns sensor samples, poses and JSON into the lines of one data file, and calibration and
 * configuration texts into side files. Most record methods wrap their arguments by value in a
 * lambda for postLine, which builds the text on the writer thread and hands it to writeLine. Write
 * errors go to the shared status; once it holds a failure, stopped() makes later calls drop their
 * input and has the data file closed. The constructor writes the header before a caller can queue
 * a line, and the destructor ends the videos, then the writer, then the data file.
 */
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
        // Entry i of points belongs to entry i of rays. The triple here is latitude, longitude,
        // altitude, not x, y, z as above, and the list does not tell which, so each kind needs its
        // own line builder.
        lists.points.push_back({match.point.latitude, match.point.longitude, match.point.altitude});
    }
    return lists;
}

} // namespace

// Members are initialised in the order the class declares them: status comes first because
// frameLines and videoRecorder receive its reporter, and cpuInterval precedes the cpuRecorder that
// tests it. An interval of zero or less leaves cpuRecorder null, and recordGyro then queues no CPU
// lines.
RecorderImpl::RecorderImpl(const std::string &folder, const odometry::Parameters &parameters,
                           const std::string &fileName)
    : status(RecordingStatus::create(folder)), settings(RecordingSettings::fromParameters(parameters)), folder(folder),
      dataFileName(fileName), dataFile(OutputFile::open(folder + "/" + fileName, OutputFile::Mode::TRUNCATE)),
      cpuInterval(parameters.core.cpuRecordingInterval),
      cpuRecorder(cpuInterval > 0 ? CpuRecorder::createStub() : nullptr),
      defaultVpsCamera(parameters.core.vpsCameraIndex), frameLines(folder, status->reporter()),
      writer(util::createThreadPool(1)),
      videoRecorder(VideoRecorder::create(folder, settings, parameters.core.recordingRawFrames,
                                          parameters.core.recordingOnlyFlaggedFrames, status->reporter())) {
    writer->enqueue([] { util::setThreadName("RecJSONL"); });
    if (!dataFile->isOpen()) {
        util::printError("Couldn't open file in " + folder);
        // Reported just now; nothing of the recording is written.
        status->failQuietly("cannot open " + fileName + ": " + dataFile->error());
        return;
    }
    // Written directly from the constructing thread: the writer has only its naming task so far,
    // so nothing else touches the file and the header becomes its first line.
    writeLine(DataLines::header());
}

RecorderImpl::~RecorderImpl() {
    encodedWriters.clear();
    videoRecorder.reset();
    // A recording keeps its tail: the queued lines are written before the
    // writer stops.
    writer->enqueue([] {}).wait();
    // The pool has a single thread, so the wait for the empty task covers the tasks queued before
    // it. With the writer gone, no task can use the data file while it is closed below.
    writer.reset();
    closeDataFile();
}

std::string RecorderImpl::failure() const { return status->failure(); }

bool RecorderImpl::stopped() {
    if (!status->failed()) return false;
    // exchange returns the old value, so one close task is queued however many threads notice the
    // failure. It goes through the writer because that thread may still be using the file.
    if (!closeRequested.exchange(true)) writer->enqueue([this] { closeDataFile(); });
    return true;
}

bool RecorderImpl::framesStopped() {
    if (!stopped()) return false;
    // Finishing a video waits for its encoder: done once, here, rather than
    // on whichever thread found the failure.
    encodedWriters.clear();
    videoRecorder.reset();
    return true;
}

void RecorderImpl::post(std::function<void()> task) {
    if (!stopped()) writer->enqueue(task);
}

void RecorderImpl::writeLine(const std::string &line) {
    if (status->failed() || !dataFile->isOpen()) return;
    // One write per line; a line the disk takes only in part is cut off
    // again, so that the file ends in a whole line.
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line).push_back('\n');
    if (!dataFile->write(text.data(), text.size())) {
        status->fail("cannot write " + dataFileName + ": " + dataFile->error());
    }
}

void RecorderImpl::closeDataFile() {
    // Closing can be the first call to report a write error, so its result counts as a failure
    // too. A file that is no longer open is skipped, which lets the destructor call this after the
    // task from stopped().
    if (dataFile->isOpen() && !dataFile->close()) {
        status->fail("cannot write " + dataFileName + ": " + dataFile->error());
    }
}

// Bypasses the queue, so the file has no fixed order relative to data lines still waiting for the
// writer.
void RecorderImpl::writeSideFile(const std::string &name, const std::string &text) {
    if (stopped()) return;
    const std::string error = writeWholeFile(folder + "/" + name, text + "\n");
    if (!error.empty()) status->fail("cannot write " + name + ": " + error);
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
        post([this, time] {
            const std::string line = cpuRecorder->line(time);
            if (!line.empty()) writeLine(line);
        });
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
    // Any negative index selects the configured default camera; 0 is a real camera and is kept.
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
    // Checked before asJson() runs, so that a stopped recording does not pay for the conversion.
    // The text is built on the calling thread and the task holds only the string.
    if (!output || stopped()) return;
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
        // Each record must fill exactly one line. Text without a line end is written unchanged.
        // For {"a":1} plus a line end, the size is 8 and lineEnd is 7, so the first 7 characters
        // are kept and writeLine adds the line end back.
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
    writeSideFile("calibration.json", calibrationJson);
}

void RecorderImpl::recordCalibrationJson(const std::string &calibrationJson) { recordCalibration(calibrationJson); }

void RecorderImpl::recordConfiguration(const std::string &configurationJson) {
    writeSideFile("configuration.json", configurationJson);
}

void RecorderImpl::recordVioConfig(const std::string &configurationYaml) {
    writeSideFile("vio_config.yaml", configurationYaml);
}

// Queued like the other data lines, so that the drop keeps its place among the samples recorded
// around it.
void RecorderImpl::frameDrop(double time) {
    postLine([this, time] { return dataLines.droppedFrame(time); });
}

} // namespace recorder
