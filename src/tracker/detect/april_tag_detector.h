#ifndef ORVANTA_TRACKER_DETECT_APRIL_TAG_DETECTOR_H
#define ORVANTA_TRACKER_DETECT_APRIL_TAG_DETECTOR_H

// The AprilTag C library's detector for one tag family: created with the
// family and its corrected-bit limit, run on 8-bit grey images of any row
// stride, destroyed with its detections. The family object stays the
// caller's (the library ships some, others lay out their own codes).

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>

struct apriltag_family;
struct apriltag_detection;

namespace tracker {

struct AprilTagDetectorSettings {
    // Most bits a code may need corrected to count as a tag.
    int maxCorrectedBits = 2;
    int threadCount = 1;
    bool refineEdges = true;
    // 0 keeps the library's own decimation.
    float quadDecimate = 0.0f;
};

// An 8-bit grey image; `stride` is the distance between rows in bytes.
struct GrayImageView {
    int width = 0;
    int height = 0;
    int stride = 0;
    const std::uint8_t *pixels = nullptr;
};

// Corners and centre are in the tracker's pixel convention (pixel (0, 0) is
// the centre of the top-left pixel). The library puts pixel centres at
// +0.5: its own record, and its pose estimation on that record, need a
// principal point shifted by LIBRARY_PIXEL_OFFSET.
struct DetectedAprilTag {
    static constexpr double LIBRARY_PIXEL_OFFSET = 0.5;

    int id = 0;
    int hamming = 0;
    // In the library's corner order.
    std::array<Eigen::Vector2d, 4> corners;
    Eigen::Vector2d centre = Eigen::Vector2d::Zero();
    // The library's record; valid during the call.
    apriltag_detection *library = nullptr;
};

class AprilTagDetector {
public:
    using Visitor = std::function<void(const DetectedAprilTag &)>;

    // Throws "Orvanta error: April tag: Unable to add family to detector ..."
    // when the library runs out of memory for the family's decoding table.
    static std::unique_ptr<AprilTagDetector> build(apriltag_family &family, const AprilTagDetectorSettings &settings);
    virtual ~AprilTagDetector() = default;

    // Calls `visit` for each tag in the library's order; the detections are
    // freed when it returns or throws. An image of fewer than three rows or
    // columns, at full size or shrunk by quadDecimate, holds no tag (the
    // library would crash on it). Throws when the
    // library cannot start its threads or the stride is shorter than a row.
    virtual void detect(const GrayImageView &image, const Visitor &visit) = 0;
};

} // namespace tracker

#endif
