#include "tracker/detect/masked_fast.h"

#include "util/base/error.h"

#include <opencv2/features2d.hpp>

#include <algorithm>
#include <array>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace tracker {
namespace {

// The 16 pixels of the radius-3 circle, in order around it.
constexpr std::array<std::array<int, 2>, 16> CIRCLE = {{{0, 3},
                                                        {1, 3},
                                                        {2, 2},
                                                        {3, 1},
                                                        {3, 0},
                                                        {3, -1},
                                                        {2, -2},
                                                        {1, -3},
                                                        {0, -3},
                                                        {-1, -3},
                                                        {-2, -2},
                                                        {-3, -1},
                                                        {-3, 0},
                                                        {-3, 1},
                                                        {-2, 2},
                                                        {-1, 3}}};
constexpr int ARC = 9;
constexpr int BORDER = 3;

// True when the 16-bit circular mask holds 9 contiguous set bits.
bool hasArc(std::uint32_t bits) {
    const auto rotate = [](std::uint32_t m, int n) { return ((m << n) | (m >> (16 - n))) & 0xffffu; };
    const std::uint32_t two = bits & rotate(bits, 1);
    const std::uint32_t four = two & rotate(two, 2);
    const std::uint32_t eight = four & rotate(four, 4);
    return (eight & rotate(bits, 8)) != 0;
}

// The largest t for which 9 contiguous circle pixels are all brighter than
// the centre plus t, or all darker than the centre minus t, less 1; 0 when
// that t is below the threshold (not a corner). Every 9-arc holds at least
// two of the four pixels at quarter turns, which rejects most pixels early;
// the arc test on bit masks rejects most of the rest before any score.
bool passesQuarterTest(const std::uint8_t *centre, const std::array<std::ptrdiff_t, 16> &offsets, int threshold) {
    const int v = centre[0];
    int bright = 0, dark = 0;
    for (std::size_t k = 0; k < 16; k += 4) {
        const int d = v - centre[offsets[k]];
        bright += d < -threshold;
        dark += d > threshold;
    }
    return bright >= 2 || dark >= 2;
}

// cornerScore for a pixel that passes the quarter test.
int arcScore(const std::uint8_t *centre, const std::array<std::ptrdiff_t, 16> &offsets, int threshold) {
    const int v = centre[0];
    std::array<int, 16 + ARC - 1> d{};
    std::uint32_t brighter = 0, darker = 0;
    for (std::size_t k = 0; k < 16; ++k) {
        d[k] = v - centre[offsets[k]];
        brighter |= std::uint32_t(d[k] < -threshold) << k;
        darker |= std::uint32_t(d[k] > threshold) << k;
    }
    if (!hasArc(brighter) && !hasArc(darker)) return 0;
    for (std::size_t k = 16; k < d.size(); ++k) d[k] = d[k - 16];
    // Over every arc: the smallest difference (darker circle) and the
    // smallest negated difference (brighter circle).
    int best = 0;
    for (std::size_t start = 0; start < 16; ++start) {
        int low = d[start], high = d[start];
        for (std::size_t k = start + 1; k < start + ARC; ++k) {
            low = std::min(low, d[k]);
            high = std::max(high, d[k]);
        }
        best = std::max(best, std::max(low, -high));
    }
    return best - 1;
}

int cornerScore(const std::uint8_t *centre, const std::array<std::ptrdiff_t, 16> &offsets, int threshold) {
    return passesQuarterTest(centre, offsets, threshold) ? arcScore(centre, offsets, threshold) : 0;
}

#if defined(__SSE2__)
// Bit i set when pixel i of the 16 from `centre` passes the quarter test.
unsigned quarterTest16(const std::uint8_t *centre, const std::array<std::ptrdiff_t, 16> &offsets, __m128i threshold) {
    const auto load = [](const std::uint8_t *p) { return _mm_loadu_si128(reinterpret_cast<const __m128i *>(p)); };
    const __m128i v = load(centre);
    // Saturated at 255 and 0, where no pixel can be brighter or darker.
    const __m128i high = _mm_adds_epu8(v, threshold), low = _mm_subs_epu8(v, threshold);
    const __m128i zero = _mm_setzero_si128(), ones = _mm_set1_epi8(-1);
    __m128i bright = zero, dark = zero;
    for (std::size_t k = 0; k < 16; k += 4) {
        const __m128i p = load(centre + offsets[k]);
        // Each comparison is 0 or -1 per pixel; subtracting counts.
        bright = _mm_sub_epi8(bright, _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(p, high), zero), ones));
        dark = _mm_sub_epi8(dark, _mm_xor_si128(_mm_cmpeq_epi8(_mm_subs_epu8(low, p), zero), ones));
    }
    const __m128i one = _mm_set1_epi8(1);
    return unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpgt_epi8(bright, one), _mm_cmpgt_epi8(dark, one))));
}
#endif

// out[i] = a[i] | b[i] | c[i]; `out` overlaps none of the inputs, so the loop
// runs on whole vectors.
void orRows(const std::uint8_t *a, const std::uint8_t *b, const std::uint8_t *c, std::uint8_t *__restrict out, int n) {
    for (int i = 0; i < n; ++i) out[i] = std::uint8_t(a[i] | b[i] | c[i]);
}

// The next x in [x, end) whose byte is non-zero, or end; skips zero runs a
// word at a time.
int nextSet(const std::uint8_t *row, int x, int end) {
    while (x < end && (reinterpret_cast<std::uintptr_t>(row + x) & 7u) != 0 && !row[x]) ++x;
    while (x + 8 <= end) {
        std::uint64_t word;
        std::memcpy(&word, row + x, 8);
        if (word) break;
        x += 8;
    }
    while (x < end && !row[x]) ++x;
    return x;
}

} // namespace

void MaskedFast::scoreRow(const std::uint8_t *pixels, int from, int to, const std::array<std::ptrdiff_t, 16> &offsets,
                          int threshold, std::vector<int> &rowScores) const {
    int x = from;
#if defined(__SSE2__)
    // Sixteen pixels at a time through the quarter test, most of which fail.
    const __m128i thresholds = _mm_set1_epi8(static_cast<char>(threshold));
    for (; x + 16 <= to; x += 16) {
        const __m128i flags = _mm_loadu_si128(reinterpret_cast<const __m128i *>(needed.data() + x));
        const unsigned need = unsigned(_mm_movemask_epi8(_mm_cmpeq_epi8(flags, _mm_setzero_si128()))) ^ 0xffffu;
        if (!need) continue;
        const unsigned pass = quarterTest16(pixels + x, offsets, thresholds);
        for (unsigned bits = need; bits; bits &= bits - 1) {
            const int i = __builtin_ctz(bits);
            rowScores[std::size_t(x + i)] = (pass >> i & 1u) ? arcScore(pixels + x + i, offsets, threshold) : 0;
        }
    }
#endif
    for (x = nextSet(needed.data(), x, to); x < to; x = nextSet(needed.data(), x + 1, to))
        rowScores[std::size_t(x)] = cornerScore(pixels + x, offsets, threshold);
}

void MaskedFast::detect(const cv::Mat &image, const cv::Mat &mask, int threshold,
                        std::vector<cv::KeyPoint> &keyPoints) {
    if (image.type() != CV_8UC1 || mask.type() != CV_8UC1 || image.size() != mask.size())
        util::throwError("Masked FAST needs an 8-bit grey image and a mask of its size.");
    keyPoints.clear();
    // OpenCV clamps a threshold outside 0 .. 255 for the corner test but not
    // for the scores; its own search keeps those results.
    if (threshold < 0 || threshold > 255 || double(cv::countNonZero(mask)) > wholeImageShare * double(mask.total())) {
        cv::FAST(image, keyPoints, threshold, true, cv::FastFeatureDetector::TYPE_9_16);
        keyPoints.erase(
            std::remove_if(keyPoints.begin(), keyPoints.end(),
                           [&mask](const cv::KeyPoint &k) { return !mask.at<std::uint8_t>(int(k.pt.y), int(k.pt.x)); }),
            keyPoints.end());
        return;
    }
    const int rows = image.rows, columns = image.cols;
    if (rows < 2 * BORDER + 1 || columns < 2 * BORDER + 1) return;
    std::array<std::ptrdiff_t, 16> offsets{};
    for (std::size_t k = 0; k < 16; ++k)
        offsets[k] = std::ptrdiff_t(CIRCLE[k][1]) * std::ptrdiff_t(image.step[0]) + CIRCLE[k][0];

    // Scores of three consecutive rows; row y lives in scores[y % 3]. A
    // score is computed only where an open pixel has it among its 3 x 3
    // neighbours, so any other value left in a row is never read; outside
    // the searched area (3 pixels in from the image's edges) it stays 0.
    for (std::vector<int> &row : scores) row.assign(std::size_t(columns), 0);
    neighbourRows.assign(std::size_t(columns), 0);
    needed.assign(std::size_t(columns), 0);
    // Each mask row's open columns lie in [openFirst, openEnd), empty when
    // the row is closed.
    openFirst.resize(std::size_t(rows));
    openEnd.resize(std::size_t(rows));
    for (int y = 0; y < rows; ++y) {
        const std::uint8_t *m = mask.ptr<std::uint8_t>(y);
        int first = nextSet(m, 0, columns), end = columns;
        while (end > first && !m[end - 1]) --end;
        openFirst[std::size_t(y)] = first;
        openEnd[std::size_t(y)] = end;
    }
    for (int y = BORDER; y <= rows - BORDER; ++y) {
        std::vector<int> &current = scores[std::size_t(y % 3)];
        if (y < rows - BORDER) {
            int first = columns, end = 0;
            for (int r = y - 1; r <= y + 1; ++r) {
                if (openFirst[std::size_t(r)] >= openEnd[std::size_t(r)]) continue;
                first = std::min(first, openFirst[std::size_t(r)]);
                end = std::max(end, openEnd[std::size_t(r)]);
            }
            // Columns whose 3 x 3 neighbourhood holds an open pixel.
            const int from = std::max(first - 1, BORDER), to = std::min(end + 1, columns - BORDER);
            if (from < to) {
                orRows(mask.ptr<std::uint8_t>(y - 1) + first, mask.ptr<std::uint8_t>(y) + first,
                       mask.ptr<std::uint8_t>(y + 1) + first, neighbourRows.data() + first, end - first);
                // The dilation reads up to two columns beyond the open ones.
                for (int x = std::max(first - 2, 0); x < first; ++x) neighbourRows[std::size_t(x)] = 0;
                for (int x = end; x < std::min(end + 2, columns); ++x) neighbourRows[std::size_t(x)] = 0;
                orRows(neighbourRows.data() + from - 1, neighbourRows.data() + from, neighbourRows.data() + from + 1,
                       needed.data() + from, to - from);
            }
            const std::uint8_t *pixels = image.ptr<std::uint8_t>(y);
            scoreRow(pixels, from, to, offsets, threshold, current);
        } else {
            std::fill(current.begin(), current.end(), 0);
        }
        // The corners of the row above, kept where they beat all eight
        // neighbours.
        const int y0 = y - 1;
        if (y0 < BORDER) continue;
        const std::vector<int> &above = scores[std::size_t((y0 - 1) % 3)];
        const std::vector<int> &middle = scores[std::size_t(y0 % 3)];
        const std::vector<int> &below = current;
        const std::uint8_t *m = mask.ptr<std::uint8_t>(y0);
        for (int x = nextSet(m, BORDER, columns - BORDER); x < columns - BORDER;
             x = nextSet(m, x + 1, columns - BORDER)) {
            const int s = middle[std::size_t(x)];
            if (s == 0) continue;
            const auto beats = [s, x](const std::vector<int> &row) {
                return s > row[std::size_t(x - 1)] && s > row[std::size_t(x)] && s > row[std::size_t(x + 1)];
            };
            if (s > middle[std::size_t(x - 1)] && s > middle[std::size_t(x + 1)] && beats(above) && beats(below))
                keyPoints.emplace_back(cv::Point2f(float(x), float(y0)), 7.0f, -1.0f, float(s));
        }
    }
}

} // namespace tracker
