#ifndef ORVANTA_TRACKER_DESCRIPTORS_STEERED_BRIEF_H
#define ORVANTA_TRACKER_DESCRIPTORS_STEERED_BRIEF_H

// The pieces of an ORB descriptor: the orientation of a corner from the
// intensity centroid of a disc of radius 15 around it, and 256 binary
// intensity tests at point pairs rotated by that orientation.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>

namespace tracker {

// One binary test: bit set when the pixel at `first` is darker than the one
// at `second` (offsets from the key point, before rotation).
struct BinaryTest {
    std::int8_t firstX, firstY, secondX, secondY;
};
using SamplingPattern = std::array<BinaryTest, 256>;

// The 256 tests of OpenCV's ORB, read out of the installed library on first
// use by probing its descriptor computation with crafted images.
const SamplingPattern &orbSamplingPattern();

// The smoothed image that OpenCV's ORB samples for level-0 key points: its
// 7 x 7 Gaussian (sigma 2) run in place on a bordered copy, which rounds some
// pixels differently from the same blur into a separate image.
void blurLikeOpenCvOrb(const cv::Mat &image, cv::Mat &blurred);

// How rotated test offsets become pixel offsets.
enum class OffsetRounding {
    // Half added, then truncated: negative offsets move toward zero. The
    // system's own descriptors use this.
    HALF_UP_TRUNCATED,
    // Rounded to nearest, as OpenCV's ORB does.
    NEAREST,
};

constexpr int ORB_PATCH_RADIUS = 15;
constexpr int ORB_DESCRIPTOR_BYTES = 32;

// For each row offset v of the disc of radius 15, its largest column offset
// (entry 16 stays 0).
std::array<int, 17> orbOrientationTable();

// Intensity-centroid orientation in degrees [0, 360) of the disc around
// (cx, cy) of an 8-bit image; the disc must lie inside the image.
float intensityCentroidAngle(const cv::Mat &image, int cx, int cy, const std::array<int, 17> &table);

// 32 descriptor bytes of the key point at (x, y) (pixels of `blurred`) with
// orientation `angleDegrees`; every test pixel must lie inside the image.
void computeSteeredBrief(const cv::Mat &blurred, float x, float y, float angleDegrees, const SamplingPattern &pattern,
                         OffsetRounding rounding, std::uint8_t *descriptor);

} // namespace tracker

#endif
