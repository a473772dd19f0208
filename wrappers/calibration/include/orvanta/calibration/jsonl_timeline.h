#ifndef ORVANTA_CALIBRATION_JSONL_TIMELINE_H
#define ORVANTA_CALIBRATION_JSONL_TIMELINE_H

// What a recording's data.jsonl tells a calibration dataset: the IMU samples
// paired at the gyroscope times, the reference poses, and every frames line
// with the cameras that carried an image in it. Times are nanoseconds
// relative to t0, the time of the first item delivered.

#include "calibcore/io/dataset_io.h"

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <unordered_map>
#include <vector>

namespace orvanta {
namespace calibration {

struct JsonlTimelineSettings {
    // Cameras of the recording; frames entries beyond them are ignored.
    std::size_t cameraCount = 1;
    // Added to every frame time before it becomes a frame timestamp; at most
    // MAX_SHIFT_SECONDS either way.
    double shiftFrameTimestampsSeconds = 0.0;
    // Non-empty: only "pose" entries of this "name".
    std::string poseName;
};

// With the reader's time limit, keeps every frame timestamp inside 64 bits.
constexpr double MAX_SHIFT_SECONDS = 1e9;

struct JsonlTimeline {
    calibcore::AccelDataList accelerometer;
    calibcore::GyroDataList gyroscope;
    // Strictly increasing; the poses in the same order.
    std::vector<std::int64_t> poseTimes;
    calibcore::PoseList poses;
    // One per frames line whose timestamp is later than every earlier one.
    std::vector<std::int64_t> frameTimes;
    // The same lines' times as written, in nanoseconds.
    std::vector<std::int64_t> recordedFrameTimes;
    // Per camera: the frame timestamps at which it carried an image.
    std::unordered_map<int, std::vector<std::int64_t>> cameraTimes;
    // Every frames line in file order with the cameras that carried an image:
    // this indexes the video frames.
    std::vector<std::int64_t> lineTimestamps;
    std::vector<std::vector<bool>> lineMasks;
    // The first line's mask of each timestamp.
    std::unordered_map<std::int64_t, std::vector<bool>> cameraMasks;
};

using NewFrameCallback = std::function<void(std::int64_t timestamp)>;

// Reads the data file at `path` into the timeline. onNewFrame, when set, is
// called with each timestamp as it joins frameTimes. The reader's failures
// propagate (JsonlReader::read); a shift beyond MAX_SHIFT_SECONDS fails
// before anything is read.
void readJsonlTimeline(const std::string &path, const JsonlTimelineSettings &settings, JsonlTimeline &timeline,
                       const NewFrameCallback &onNewFrame);

// The same from a stream; `name` stands for the file in the messages.
void readJsonlTimeline(std::istream &stream, const std::string &name, const JsonlTimelineSettings &settings,
                       JsonlTimeline &timeline, const NewFrameCallback &onNewFrame);

} // namespace calibration
} // namespace orvanta

#endif
