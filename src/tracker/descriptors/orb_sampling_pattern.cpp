// Reads the 256 binary tests of OpenCV's ORB out of the installed library.
// OpenCV keeps its test table private, so it is probed: descriptors of
// upright key points on crafted images, whose blurred pixels are known, tell
// which two pixels each bit compares. Images that vary along one axis only
// give the column and the row offsets of each pair separately; images of
// random pixels settle the pairs whose two points share a column or a row.

#include "tracker/descriptors/steered_brief.h"

#include "util/base/error.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <random>
#include <vector>

namespace tracker {
namespace {

constexpr int SEARCH = 15; // offsets searched on each axis: [-SEARCH, SEARCH]
constexpr int SPAN = 2 * SEARCH + 1;
constexpr int MARGIN = 48; // key point distance from the probe image border
constexpr int SPACING = 2 * SEARCH + 2; // key points far enough apart to see disjoint pixels
constexpr int PROBES_PER_IMAGE = 64;
constexpr int BITS = 8 * ORB_DESCRIPTOR_BYTES;
constexpr int MAX_RANDOM_IMAGES = 16;

struct Offsets {
    int first, second;
};

struct Probe {
    cv::Mat blurred;
    cv::Mat descriptors;
    std::vector<cv::Point> centres;

    bool bit(std::size_t probe, int k) const {
        return (descriptors.at<std::uint8_t>(int(probe), k / 8) >> (k % 8)) & 1;
    }
    int pixel(std::size_t probe, int dx, int dy) const {
        const cv::Point &c = centres[probe];
        return blurred.at<std::uint8_t>(c.y + dy, c.x + dx);
    }
};

// OpenCV's ORB descriptors of upright key points at the centres of `image`,
// with the blurred image they were sampled from.
Probe describe(const cv::Mat &image, const std::vector<cv::Point> &centres) {
    cv::Ptr<cv::ORB> orb = cv::ORB::create(500, 1.2f, 1, 31, 0, 2, cv::ORB::HARRIS_SCORE, 31, 20);
    std::vector<cv::KeyPoint> keyPoints;
    for (const cv::Point &c : centres)
        keyPoints.emplace_back(cv::Point2f(float(c.x), float(c.y)), 31.0f, 0.0f, 0.0f, 0);
    Probe probe;
    orb->compute(image, keyPoints, probe.descriptors);
    ORVANTA_ASSERT(keyPoints.size() == centres.size() && probe.descriptors.rows == int(centres.size()) &&
                       probe.descriptors.cols == ORB_DESCRIPTOR_BYTES && probe.descriptors.type() == CV_8UC1,
                   52);
    for (std::size_t i = 0; i < centres.size(); ++i)
        ORVANTA_ASSERT(keyPoints[i].pt == cv::Point2f(float(centres[i].x), float(centres[i].y)), 54);
    blurLikeOpenCvOrb(image, probe.blurred);
    probe.centres = centres;
    return probe;
}

std::vector<cv::Point> probeCentres(bool alongX) {
    std::vector<cv::Point> centres;
    for (int k = 0; k < PROBES_PER_IMAGE; ++k) {
        const int along = MARGIN + SPACING * k;
        centres.push_back(alongX ? cv::Point(along, MARGIN) : cv::Point(MARGIN, along));
    }
    return centres;
}

cv::Size probeSize(bool alongX) {
    const int length = 2 * MARGIN + SPACING * (PROBES_PER_IMAGE - 1);
    return alongX ? cv::Size(length, 2 * MARGIN) : cv::Size(2 * MARGIN, length);
}

// For every bit, the offset pairs along one axis that agree with every probe.
std::vector<std::vector<Offsets>> offsetsAlongAxis(bool alongX, std::mt19937 &engine) {
    std::vector<std::vector<char>> alive(BITS, std::vector<char>(SPAN * SPAN, 1));
    const cv::Size size = probeSize(alongX);
    const std::vector<cv::Point> centres = probeCentres(alongX);
    for (int round = 0; round < 2; ++round) {
        cv::Mat image(size, CV_8UC1);
        for (int along = 0; along < (alongX ? size.width : size.height); ++along) {
            const auto value = static_cast<std::uint8_t>(engine() & 0xff);
            if (alongX)
                image.col(along).setTo(value);
            else
                image.row(along).setTo(value);
        }
        const Probe probe = describe(image, centres);
        for (std::size_t p = 0; p < centres.size(); ++p) {
            int profile[SPAN];
            for (int o = -SEARCH; o <= SEARCH; ++o)
                profile[o + SEARCH] = alongX ? probe.pixel(p, o, 0) : probe.pixel(p, 0, o);
            for (int k = 0; k < BITS; ++k) {
                const bool bit = probe.bit(p, k);
                std::vector<char> &candidates = alive[std::size_t(k)];
                for (int a = 0; a < SPAN; ++a)
                    for (int b = 0; b < SPAN; ++b)
                        if ((profile[a] < profile[b]) != bit) candidates[std::size_t(a * SPAN + b)] = 0;
            }
        }
    }
    std::vector<std::vector<Offsets>> result(BITS);
    for (int k = 0; k < BITS; ++k)
        for (int a = 0; a < SPAN; ++a)
            for (int b = 0; b < SPAN; ++b)
                if (alive[std::size_t(k)][std::size_t(a * SPAN + b)])
                    result[std::size_t(k)].push_back({a - SEARCH, b - SEARCH});
    return result;
}

SamplingPattern recoverPattern() {
    std::mt19937 engine(20240607u);
    const auto columns = offsetsAlongAxis(true, engine);
    const auto rows = offsetsAlongAxis(false, engine);

    std::vector<std::vector<BinaryTest>> candidates(BITS);
    for (int k = 0; k < BITS; ++k)
        for (const Offsets &x : columns[std::size_t(k)])
            for (const Offsets &y : rows[std::size_t(k)])
                candidates[std::size_t(k)].push_back(
                    {std::int8_t(x.first), std::int8_t(y.first), std::int8_t(x.second), std::int8_t(y.second)});

    auto settled = [&] {
        for (const auto &c : candidates)
            if (c.size() != 1) return false;
        return true;
    };
    const std::vector<cv::Point> centres = probeCentres(true);
    for (int round = 0; round < MAX_RANDOM_IMAGES && !settled(); ++round) {
        cv::Mat image(probeSize(true), CV_8UC1);
        for (int r = 0; r < image.rows; ++r)
            for (int c = 0; c < image.cols; ++c)
                image.at<std::uint8_t>(r, c) = static_cast<std::uint8_t>(engine() & 0xff);
        const Probe probe = describe(image, centres);
        for (int k = 0; k < BITS; ++k) {
            auto &list = candidates[std::size_t(k)];
            if (list.size() < 2) continue;
            std::vector<BinaryTest> kept;
            for (const BinaryTest &t : list) {
                bool agrees = true;
                for (std::size_t p = 0; p < centres.size() && agrees; ++p)
                    agrees = (probe.pixel(p, t.firstX, t.firstY) < probe.pixel(p, t.secondX, t.secondY)) ==
                             probe.bit(p, k);
                if (agrees) kept.push_back(t);
            }
            list.swap(kept);
        }
    }
    SamplingPattern pattern{};
    for (int k = 0; k < BITS; ++k) {
        // No single pair explains the library's bits: its descriptor is not
        // the binary-test kind this code knows.
        ORVANTA_ASSERT(candidates[std::size_t(k)].size() == 1, 138);
        pattern[std::size_t(k)] = candidates[std::size_t(k)].front();
    }
    return pattern;
}

} // namespace

void blurLikeOpenCvOrb(const cv::Mat &image, cv::Mat &blurred) {
    constexpr int border = 32;
    cv::Mat bordered;
    cv::copyMakeBorder(image, bordered, border, border, border, border, cv::BORDER_REFLECT_101);
    cv::Mat inner = bordered(cv::Rect(border, border, image.cols, image.rows));
    cv::GaussianBlur(inner, inner, cv::Size(7, 7), 2, 2, cv::BORDER_REFLECT_101);
    inner.copyTo(blurred);
}

const SamplingPattern &orbSamplingPattern() {
    static const SamplingPattern pattern = recoverPattern();
    return pattern;
}

} // namespace tracker
