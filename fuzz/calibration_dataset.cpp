// A recording folder's data.jsonl as the calibration tool reads it into a
// dataset: every line through the reader, the IMU pairing, the reference
// poses and the frames lines with their camera masks. The first byte chooses
// the camera count, the frame-time shift (up to its limits) and the pose-name
// filter; the rest is the file. Only "Orvanta error: ..." may come out, and
// the timelines must keep their order.

#include "fuzz_input.h"
#include "orvanta/calibration/jsonl_timeline.h"

#include <sstream>

namespace {

using orvanta::calibration::JsonlTimeline;

const double SHIFTS[] = {0.0, 0.25, -orvanta::calibration::MAX_SHIFT_SECONDS, orvanta::calibration::MAX_SHIFT_SECONDS};

template <class Times>
bool increasing(const Times &times, bool strictly) {
    for (std::size_t i = 1; i < times.size(); ++i) {
        if (strictly ? !(times[i - 1] < times[i]) : times[i] < times[i - 1]) return false;
    }
    return true;
}

void check(bool condition, const char *what) {
    if (condition) return;
    std::fprintf(stderr, "broken timeline: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 1) return 0;
    orvanta::calibration::JsonlTimelineSettings settings;
    settings.cameraCount = 1 + (data[0] & 7);
    settings.shiftFrameTimestampsSeconds = SHIFTS[(data[0] >> 3) & 3];
    if (data[0] & 0x20) settings.poseName = "mocap";
    std::istringstream text(fuzz::textOf(data + 1, size - 1));
    JsonlTimeline timeline;
    std::vector<std::int64_t> announced;
    fuzz::expectOwnErrorsOnly([&] {
        orvanta::calibration::readJsonlTimeline(text, "data.jsonl", settings, timeline,
                                                [&](std::int64_t timestamp) { announced.push_back(timestamp); });
    });
    check(announced == timeline.frameTimes, "announced frames");
    check(increasing(timeline.frameTimes, true), "frame times");
    check(timeline.recordedFrameTimes.size() == timeline.frameTimes.size(), "recorded frame times");
    check(increasing(timeline.poseTimes, true) && timeline.poses.size() == timeline.poseTimes.size(), "poses");
    check(timeline.accelerometer.size() == timeline.gyroscope.size(), "IMU pairs");
    std::vector<std::int64_t> imuTimes;
    for (const auto &sample : timeline.gyroscope) imuTimes.push_back(sample.timestamp_ns);
    check(increasing(imuTimes, false), "IMU times");
    check(timeline.lineMasks.size() == timeline.lineTimestamps.size(), "line masks");
    for (const auto &mask : timeline.lineMasks) check(mask.size() == settings.cameraCount, "mask size");
    check(timeline.cameraTimes.size() == settings.cameraCount, "cameras");
    for (const auto &pose : timeline.poses) check(pose.translation().allFinite(), "pose translation");
    return 0;
}
