/*
 * Builds a recording's timeline by connecting the callbacks of a JsonlReader to methods that
 * append to a JsonlTimeline. Gyroscope and accelerometer samples first pass through the
 * synchronizer, which pairs them at the gyroscope's times; poses and frame lines are recorded
 * directly. Apart from the recorded frame times, times become nanoseconds from a shared origin,
 * t0, set by the first item that reaches a recording method. Each new frame time also triggers
 * onNewFrame in the middle of the read.
 */
#include "orvanta/calibration/jsonl_timeline.h"

#include "orvanta/calibration/imu_sample_synchronizer.h"
#include "orvanta/calibration/jsonl_reader.h"
#include "util/base/error.h"

#include <Eigen/Geometry>

#include <cmath>
#include <cstdio>
#include <optional>

namespace orvanta {
namespace calibration {
namespace {

// Reference orientations shorter than this cannot be normalised.
constexpr double MIN_QUATERNION_NORM = 1e-9;

// Truncated toward zero. The reader's time limit and the shift limit keep
// every value passed here well inside the 64-bit range.
std::int64_t secondsToNs(double seconds) { return static_cast<std::int64_t>(seconds * 1e9); }

// Keeps references to the settings, timeline and callback, which must outlive it. The connected
// lambdas capture `this`, so a builder must stay where it was constructed.
class TimelineBuilder {
public:
    TimelineBuilder(const JsonlTimelineSettings &settings, JsonlTimeline &timeline, const NewFrameCallback &onNewFrame)
        : settings(settings), timeline(timeline), onNewFrame(onNewFrame) {
        // The negated comparison also refuses NaN.
        if (!(std::abs(settings.shiftFrameTimestampsSeconds) <= MAX_SHIFT_SECONDS)) {
            util::throwReportedError("shift_frame_timestamps_seconds %g is out of range (at most %g seconds "
                                     "either way).",
                                     settings.shiftFrameTimestampsSeconds, MAX_SHIFT_SECONDS);
        }
        // Indexing creates an empty list for each camera, so one without images can still be
        // looked up.
        for (std::size_t j = 0; j < settings.cameraCount; ++j) timeline.cameraTimes[int(j)];
        synchronizer.onSample = [this](double t, double gx, double gy, double gz, double ax, double ay, double az) {
            recordImuSample(t, Eigen::Vector3d(gx, gy, gz), Eigen::Vector3d(ax, ay, az));
        };
        reader.onGyroscope = [this](double t, double x, double y, double z) { synchronizer.addGyroscope(t, x, y, z); };
        reader.onAccelerometer = [this](double t, double x, double y, double z) {
            synchronizer.addAccelerometer(t, x, y, z);
        };
        reader.onPose = [this](JsonlReader::Pose pose) { recordPose(pose); };
        reader.onFrames = [this](std::vector<JsonlReader::FrameParameters> frames) { recordFramesLine(frames); };
    }

    JsonlReader reader;

private:
    // The first call sets the origin. IMU samples arrive here only once paired, so a frame at
    // 10.01 s can set t0 before a gyroscope sample from 10.00 s comes through, and that sample
    // then gets a time of about -10 ms.
    double relativeTo(double time) {
        // A flag rather than a sentinel time: a first item at exactly -1 s
        // would otherwise leave t0 open for the next item, and times
        // delivered so far would lose their common origin.
        if (!t0) t0 = time;
        return time - *t0;
    }

    // Both lists get an entry with the same timestamp, so equal indices belong together.
    void recordImuSample(double time, const Eigen::Vector3d &gyro, const Eigen::Vector3d &accel) {
        const std::int64_t timestamp = secondsToNs(relativeTo(time));
        calibcore::AccelData a;
        a.timestamp_ns = timestamp;
        a.data = accel;
        timeline.accelerometer.push_back(a);
        calibcore::GyroData g;
        g.timestamp_ns = timestamp;
        g.data = gyro;
        timeline.gyroscope.push_back(g);
    }

    void recordPose(const JsonlReader::Pose &pose) {
        // Runs before the checks below, so even a pose that is then skipped can set the origin.
        const std::int64_t timestamp = secondsToNs(relativeTo(pose.time));
        const Eigen::Quaterniond orientation(pose.orientationW, pose.orientationX, pose.orientationY,
                                             pose.orientationZ);
        // The negated comparison catches NaN as well as short quaternions; an infinite norm passes
        // it and needs the second test.
        if (!(orientation.norm() >= MIN_QUATERNION_NORM) || !std::isfinite(orientation.norm())) {
            std::fprintf(stderr, "Warning: reference pose at %.9f s has no usable orientation, skipped\n", pose.time);
            return;
        }
        // Earlier times are dropped as well as equal ones, which keeps poseTimes strictly rising.
        if (!timeline.poseTimes.empty() && timeline.poseTimes.back() >= timestamp) {
            std::fprintf(stderr, "Warning: duplicate timestamp in pose data\n");
            return;
        }
        timeline.poseTimes.push_back(timestamp);
        timeline.poses.push_back(util::SE3<double>::fromTranslationQuaternion(
            Eigen::Vector3d(pose.positionX, pose.positionY, pose.positionZ), orientation.normalized()));
    }

    void recordFramesLine(const std::vector<JsonlReader::FrameParameters> &frames) {
        // The reader delivers no empty list, and all frames of a line carry the same time.
        const double time = frames[0].time;
        relativeTo(time);
        // The shift moves only the timeline's time. With t0 = 10.0, a line at 10.5 and a shift of
        // -0.25, the timestamp is 250000000 while the recorded time stays 10500000000.
        const std::int64_t timestamp = secondsToNs(time - *t0 + settings.shiftFrameTimestampsSeconds);
        const std::int64_t recorded = secondsToNs(time);
        // A line listing fewer cameras than the recording has: the others
        // carry no image in it.
        std::vector<bool> mask(settings.cameraCount, false);
        for (std::size_t j = 0; j < settings.cameraCount && j < frames.size(); ++j) {
            mask[j] = frames[j].hasBitmap;
            if (mask[j]) timeline.cameraTimes[int(j)].push_back(timestamp);
        }
        // emplace() keeps the first mask of a repeated timestamp, while the line lists below keep
        // every line.
        timeline.cameraMasks.emplace(timestamp, mask);
        timeline.lineTimestamps.push_back(timestamp);
        timeline.lineMasks.push_back(mask);
        // frameTimes stays strictly rising, but a repeated or earlier line remains in the line
        // lists because its video frames still have to be skipped. Lines at 0, 100 and 100 give
        // three line entries and two frame times.
        if (timeline.frameTimes.empty() || timestamp > timeline.frameTimes.back()) {
            timeline.frameTimes.push_back(timestamp);
            timeline.recordedFrameTimes.push_back(recorded);
            // Must come after the line's entries are appended: a preloading callback looks up this
            // timestamp and its mask at once.
            if (onNewFrame) onNewFrame(timestamp);
        }
    }

    const JsonlTimelineSettings &settings;
    JsonlTimeline &timeline;
    const NewFrameCallback &onNewFrame;
    ImuSampleSynchronizer synchronizer;
    std::optional<double> t0;
};

} // namespace

void readJsonlTimeline(const std::string &path, const JsonlTimelineSettings &settings, JsonlTimeline &timeline,
                       const NewFrameCallback &onNewFrame) {
    TimelineBuilder builder(settings, timeline, onNewFrame);
    builder.reader.read(path, settings.poseName);
}

// The name is used only in messages about the stream's lines.
void readJsonlTimeline(std::istream &stream, const std::string &name, const JsonlTimelineSettings &settings,
                       JsonlTimeline &timeline, const NewFrameCallback &onNewFrame) {
    TimelineBuilder builder(settings, timeline, onNewFrame);
    builder.reader.read(stream, name, settings.poseName);
}

} // namespace calibration
} // namespace orvanta
