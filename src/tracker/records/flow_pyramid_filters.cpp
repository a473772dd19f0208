#include "tracker/records/flow_pyramid_filters.h"

#include <opencv2/core/base.hpp>
#include <opencv2/core/hal/intrin.hpp>

#include <algorithm>
#include <cstdint>

namespace tracker {
namespace {

// Index of a pixel outside [0, length) reflected without repeating the edge.
inline int reflect101(int index, int length) { return cv::borderInterpolate(index, length, cv::BORDER_REFLECT_101); }

#if CV_SIMD128
// OpenCV's 16-bit vector + and * saturate (a widening multiply and a pack);
// these sums never reach the limits, so the plain wrapping forms give the
// same values at a fraction of the cost.
template <typename V>
V add(const V &a, const V &b) {
    return cv::v_add_wrap(a, b);
}
template <typename V>
V mul(const V &a, const V &b) {
    return cv::v_mul_wrap(a, b);
}
#endif

template <typename T>
T *grow(std::vector<T> &scratch, size_t size) {
    if (scratch.size() < size) scratch.resize(size);
    return scratch.data();
}

} // namespace

void pyramidDownInto(const cv::Mat &src, cv::Mat &dst, std::vector<uint16_t> &scratch) {
    CV_Assert(src.type() == CV_8UC1 && dst.type() == CV_8UC1);
    CV_Assert(dst.cols == (src.cols + 1) / 2 && dst.rows == (src.rows + 1) / 2);
    // Sizes in locals: the 8-bit writes below could alias the matrices' fields.
    const int width = src.cols, dstWidth = dst.cols, dstHeight = dst.rows;
    // Vertical sums first (contiguous, so they vectorise), then horizontal
    // ones at every other column. Both fit 16 bits: 16 * 255 after the first
    // pass, 256 * 255 + 128 after the second; integer sums do not depend on
    // the order, so the result is the same as filtering rows first.
    uint16_t *column = grow(scratch, static_cast<size_t>(width) + 4) + 2;
    for (int y = 0; y < dstHeight; ++y) {
        const uint8_t *a0 = src.ptr<uint8_t>(reflect101(2 * y - 2, src.rows));
        const uint8_t *a1 = src.ptr<uint8_t>(reflect101(2 * y - 1, src.rows));
        const uint8_t *a2 = src.ptr<uint8_t>(reflect101(2 * y, src.rows));
        const uint8_t *a3 = src.ptr<uint8_t>(reflect101(2 * y + 1, src.rows));
        const uint8_t *a4 = src.ptr<uint8_t>(reflect101(2 * y + 2, src.rows));
        for (int x = 0; x < width; ++x) {
            column[x] = static_cast<uint16_t>(a2[x] * 6 + (a1[x] + a3[x]) * 4 + a0[x] + a4[x]);
        }
        for (int x : {-2, -1, width, width + 1}) column[x] = column[reflect101(x, width)];
        const uint16_t *c = column;
        uint8_t *out = dst.ptr<uint8_t>(y);
        int x = 0;
#if CV_SIMD128
        // Eight outputs from the even and odd columns around them.
        const cv::v_uint16x8 six = cv::v_setall_u16(6), four = cv::v_setall_u16(4), half = cv::v_setall_u16(128);
        for (; x + 8 <= dstWidth && 2 * x + 18 <= width + 2; x += 8) {
            cv::v_uint16x8 left2, left1, centre, right1, right2, unused;
            cv::v_load_deinterleave(c + 2 * x - 2, left2, left1);
            cv::v_load_deinterleave(c + 2 * x, centre, right1);
            cv::v_load_deinterleave(c + 2 * x + 2, right2, unused);
            const cv::v_uint16x8 sum =
                add(add(add(mul(centre, six), mul(add(left1, right1), four)), add(left2, right2)), half);
            cv::v_pack_store(out + x, sum >> 8);
        }
#endif
        for (; x < dstWidth; ++x) {
            const uint16_t *t = c + 2 * x;
            const uint16_t sum = static_cast<uint16_t>(t[0] * 6 + (t[-1] + t[1]) * 4 + t[-2] + t[2] + 128);
            out[x] = static_cast<uint8_t>(sum >> 8);
        }
    }
}

void scharrDerivativesInto(const cv::Mat &src, cv::Mat &dst, std::vector<short> &scratch) {
    CV_Assert(src.type() == CV_8UC1 && dst.type() == CV_16SC2 && dst.size() == src.size());
    const int rows = src.rows, cols = src.cols;
    // Two vertically filtered rows with one reflected column on each side.
    short *smooth = grow(scratch, 2 * static_cast<size_t>(cols + 2)) + 1;
    short *difference = smooth + cols + 2;
    for (int y = 0; y < rows; ++y) {
        const uint8_t *above = src.ptr<uint8_t>(y > 0 ? y - 1 : rows > 1 ? 1 : 0);
        const uint8_t *row = src.ptr<uint8_t>(y);
        const uint8_t *below = src.ptr<uint8_t>(y < rows - 1 ? y + 1 : rows > 1 ? rows - 2 : 0);
        int x = 0;
#if CV_SIMD128
        const cv::v_int16x8 three = cv::v_setall_s16(3), ten = cv::v_setall_s16(10);
        for (; x + 8 <= cols; x += 8) {
            const cv::v_int16x8 a = cv::v_reinterpret_as_s16(cv::v_load_expand(above + x));
            const cv::v_int16x8 b = cv::v_reinterpret_as_s16(cv::v_load_expand(row + x));
            const cv::v_int16x8 c = cv::v_reinterpret_as_s16(cv::v_load_expand(below + x));
            cv::v_store(smooth + x, add(mul(add(a, c), three), mul(b, ten)));
            cv::v_store(difference + x, cv::v_sub_wrap(c, a));
        }
#endif
        for (; x < cols; ++x) {
            smooth[x] = static_cast<short>((above[x] + below[x]) * 3 + row[x] * 10);
            difference[x] = static_cast<short>(below[x] - above[x]);
        }
        const int left = cols > 1 ? 1 : 0, right = cols > 1 ? cols - 2 : 0;
        smooth[-1] = smooth[left];
        smooth[cols] = smooth[right];
        difference[-1] = difference[left];
        difference[cols] = difference[right];
        short *out = dst.ptr<short>(y);
        x = 0;
#if CV_SIMD128
        for (; x + 8 <= cols; x += 8) {
            const cv::v_int16x8 dx = cv::v_sub_wrap(cv::v_load(smooth + x + 1), cv::v_load(smooth + x - 1));
            const cv::v_int16x8 dy =
                add(mul(add(cv::v_load(difference + x + 1), cv::v_load(difference + x - 1)), three),
                    mul(cv::v_load(difference + x), ten));
            cv::v_store_interleave(out + 2 * x, dx, dy);
        }
#endif
        for (; x < cols; ++x) {
            out[2 * x] = static_cast<short>(smooth[x + 1] - smooth[x - 1]);
            out[2 * x + 1] = static_cast<short>((difference[x + 1] + difference[x - 1]) * 3 + difference[x] * 10);
        }
    }
}

} // namespace tracker
