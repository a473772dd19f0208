#ifndef ORVANTA_CALIBRATION_JSONL_READER_H
#define ORVANTA_CALIBRATION_JSONL_READER_H

// Reads the parts of a recording's data.jsonl that calibration needs (IMU
// samples, frame sets, reference poses) and hands each to a callback, in file
// order. Keeps no state between lines.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace orvanta {
namespace calibration {

class JsonlReader {
public:
    // One camera's entry of a frames line.
    struct FrameParameters {
        double time = 0.0;
        double focalLengthX = -1.0;
        double focalLengthY = -1.0;
        double principalPointX = -1.0;
        double principalPointY = -1.0;
        std::int32_t number = -1;
        bool hasBitmap = true;
        std::int32_t cameraInd = 0;
    };

    // The orientation is as written, not normalised.
    struct Pose {
        double time = 0.0;
        double orientationW = 1.0;
        double orientationX = 0.0;
        double orientationY = 0.0;
        double orientationZ = 0.0;
        double positionX = 0.0;
        double positionY = 0.0;
        double positionZ = 0.0;
    };

    // Seconds either side of zero (about 127 years) that a delivered time
    // may lie: any two such times differ by less than 2^63 nanoseconds, so
    // times relative to each other convert to 64-bit nanoseconds safely.
    static constexpr double MAX_TIME_SECONDS = 4e9;

    using SampleCallback = std::function<void(double time, double x, double y, double z)>;

    // An empty callback means its content is not delivered; without onFrames
    // a frames line is skipped whole (its poses too).
    SampleCallback onGyroscope;
    SampleCallback onAccelerometer;
    std::function<void(std::vector<FrameParameters>)> onFrames;
    std::function<void(Pose)> onPose;

    // Reads the whole file, calling the callbacks on this thread. A missing
    // file fails with "data.jsonl file not found". A non-empty pose name
    // keeps only "pose" entries of that "name" ("groundTruth" entries are
    // always kept).
    //
    // A line whose delivered numbers cannot be converted (a "time" beyond
    // MAX_TIME_SECONDS, a "cameraInd" or "number" outside the 32-bit range, a
    // negative "cameraInd") is skipped as a whole with the warning
    // "<path> line N: <field> out of range". A line that is not JSON (an
    // empty line, a number beyond the double range), a value of the wrong
    // kind, too few "values" and frames that leave out a camera index end the
    // read with "Orvanta error: <path> line N: <reason>", after the earlier
    // lines were delivered.
    void read(const std::string &path, const std::string &poseName) const;

    // The same from a stream; `name` stands for the file in the messages.
    void read(std::istream &stream, const std::string &name, const std::string &poseName) const;
};

} // namespace calibration
} // namespace orvanta

#endif
