/*
 * Turns a key point into an angle and then into a 32-byte binary descriptor. The table of row
 * half-widths bounds the disc summed by the angle routine, and the resulting degrees rotate the
 * test pairs of the descriptor routine. No state is kept between calls, and pixels are read
 * through raw pointers, so the caller must keep the disc and the rotated pattern inside the image.
 */
#include "tracker/descriptors/steered_brief.h"

#include <cmath>

namespace tracker {
namespace {

inline int halfUpTruncated(float value) { return static_cast<int>(static_cast<double>(value) + 0.5); }

} // namespace

std::array<int, 17> orbOrientationTable() {
    std::array<int, 17> table{};
    constexpr int radius = ORB_PATCH_RADIUS;
    // Up to the diagonal from the circle itself, beyond it mirrored from the
    // first rows so that the disc is symmetric about the diagonal.
    constexpr int diagonal = 11;
    for (int v = 0; v <= diagonal; ++v)
        table[v] = static_cast<int>(std::nearbyint(std::sqrt(double(radius * radius - v * v))));
    // The rows above hold 15 15 15 15 14 14 14 13 13 12 11 10. Each row here takes the last index
    // of the next run of equal widths, so rows 15, 14, 13 and 12 get 3, 6, 8 and 9.
    for (int v = radius, c = 0; v >= diagonal; --v) {
        while (table[c] == table[c + 1]) ++c;
        table[v] = c;
        ++c;
    }
    return table;
}

float intensityCentroidAngle(const cv::Mat &image, int cx, int cy, const std::array<int, 17> &table) {
    const std::uint8_t *center = image.ptr<std::uint8_t>(cy) + cx;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(image.step1());
    int m10 = 0, m01 = 0;
    for (int u = -ORB_PATCH_RADIUS; u <= ORB_PATCH_RADIUS; ++u) m10 += u * center[u];
    // Rows v and -v are read together: their sum feeds the x moment and their difference the y
    // moment. Row 0 has no weight in y and is summed separately above.
    for (int v = 1; v <= ORB_PATCH_RADIUS; ++v) {
        int vSum = 0;
        const int extent = table[v];
        for (int u = -extent; u <= extent; ++u) {
            const int below = center[u + v * step];
            const int above = center[u - v * step];
            m10 += u * (below + above);
            vSum += below - above;
        }
        m01 += v * vSum;
    }
    return cv::fastAtan2(float(m01), float(m10));
}

void computeSteeredBrief(const cv::Mat &blurred, float x, float y, float angleDegrees, const SamplingPattern &pattern,
                         OffsetRounding rounding, std::uint8_t *descriptor) {
    const float theta = angleDegrees * 0.017453292f;
    const float c = static_cast<float>(std::cos(theta));
    const float s = static_cast<float>(std::sin(theta));
    const bool nearest = rounding == OffsetRounding::NEAREST;
    const int cx = nearest ? cvRound(x) : halfUpTruncated(x);
    const int cy = nearest ? cvRound(y) : halfUpTruncated(y);
    const std::uint8_t *center = blurred.ptr<std::uint8_t>(cy) + cx;
    const std::ptrdiff_t step = static_cast<std::ptrdiff_t>(blurred.step1());
    auto sample = [&](int px, int py) {
        // The rotated offset is rounded on its own and added to the already rounded centre, so the
        // fractions of x and y do not reach the pattern.
        const float row = float(px) * s + float(py) * c;
        const float column = float(px) * c - float(py) * s;
        const int iy = nearest ? cvRound(row) : halfUpTruncated(row);
        const int ix = nearest ? cvRound(column) : halfUpTruncated(column);
        return center[iy * step + ix];
    };
    for (int byte = 0; byte < ORB_DESCRIPTOR_BYTES; ++byte) {
        int value = 0;
        for (int bit = 0; bit < 8; ++bit) {
            // Test 10 lands in bit 2 of byte 1; equal pixels leave the bit at 0.
            const BinaryTest &test = pattern[std::size_t(8 * byte + bit)];
            if (sample(test.firstX, test.firstY) < sample(test.secondX, test.secondY)) value |= 1 << bit;
        }
        descriptor[byte] = static_cast<std::uint8_t>(value);
    }
}

} // namespace tracker
