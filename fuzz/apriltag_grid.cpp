// AprilGrid corner detection, as the calibration tool runs it on every image
// of a dataset, on small grey images: byte 0 gives the width (64 + b % 97,
// up to 160), byte 1 the height (64 + b % 57, up to 120), the rest the
// pixels row by row, repeated when short. The grid is 3 x 3 tags, so that
// whole grids fit the images; the seeds are such grids rendered from several
// views. Every corner found must belong to the grid and lie in the image.

#include "calibcore/calibration/calibration_pattern.h"
#include "fuzz_input.h"

#include <cmath>
#include <memory>

namespace {

constexpr int TAGS = 9;

calibcore::AbstractCalibrationPattern &grid() {
    static calibcore::CalibrationPattern pattern(
        R"({"type": "aprilgrid", "tagCols": 3, "tagRows": 3, "tagSize": 0.05, "tagSpacing": 0.3})");
    static std::unique_ptr<calibcore::AbstractCalibrationPattern> detector = pattern.makePattern();
    return *detector;
}

void checkCorners(const calibcore::DetectedCorners &corners, int width, int height) {
    const std::size_t count = corners.corner_ids.size();
    bool valid = corners.corners.size() == count && corners.radii.size() == count;
    for (std::size_t i = 0; valid && i < count; ++i) {
        const Eigen::Vector2d &p = corners.corners[i];
        valid = corners.corner_ids[i] >= 0 && corners.corner_ids[i] < 4 * TAGS && p.allFinite() && p.x() >= -1.0 &&
                p.y() >= -1.0 && p.x() <= width && p.y() <= height && corners.radii[i] > 0.0;
    }
    if (valid) return;
    std::fprintf(stderr, "corner records that do not fit the grid or the %dx%d image\n", width, height);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    if (size < 3) return 0;
    const int width = 64 + data[0] % 97;
    const int height = 64 + data[1] % 57;
    const std::size_t pixelBytes = size - 2;
    std::vector<std::uint8_t> pixels(std::size_t(width * height));
    for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = data[2 + i % pixelBytes];
    const auto image = calibcore::widenGrayImage(pixels.data(), std::size_t(width), std::size_t(height));
    calibcore::DetectedCorners accepted, rejected;
    fuzz::expectOwnErrorsOnly([&] { grid().detectCorners(image, accepted, rejected, 0, 0); });
    checkCorners(accepted, width, height);
    checkCorners(rejected, width, height);
    return 0;
}
