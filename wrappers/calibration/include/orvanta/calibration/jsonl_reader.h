#ifndef ORVANTA_CALIBRATION_JSONL_READER_H
#define ORVANTA_CALIBRATION_JSONL_READER_H

// Reads the parts of a recording's data.jsonl that calibration needs (IMU
// samples, frame sets, reference poses) and hands each to a callback, in file
// order. Keeps no state between lines.

#include <cstdint>
#include <functional>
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

    using SampleCallback = std::function<void(double time, double x, double y, double z)>;

    // An empty callback means its content is not delivered; without onFrames
    // a frames line is skipped whole (its poses too).
    SampleCallback onGyroscope;
    SampleCallback onAccelerometer;
    std::function<void(std::vector<FrameParameters>)> onFrames;
    std::function<void(Pose)> onPose;

    // Reads the whole file, calling the callbacks on this thread. A missing
    // file fails with "data.jsonl file not found"; JSON errors (an empty line
    // is one) and std::out_of_range propagate, after the earlier lines were
    // delivered. A non-empty pose name keeps only "pose" entries of that
    // "name" ("groundTruth" entries are always kept).
    void read(const std::string &path, const std::string &poseName) const;
};

} // namespace calibration
} // namespace orvanta

#endif
