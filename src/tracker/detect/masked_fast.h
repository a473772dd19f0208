#ifndef ORVANTA_TRACKER_DETECT_MASKED_FAST_H
#define ORVANTA_TRACKER_DETECT_MASKED_FAST_H

// FAST-9/16 corners with non-maximum suppression where a mask is non-zero:
// the key points, order and responses that cv::FastFeatureDetector gives for
// the whole image filtered by the mask, with corner scores computed only next
// to the mask's non-zero pixels. The tracker's detection masks blank squares
// around the features it already has, which leaves a small part of the image
// open. A corner's score is the largest t for which 9 contiguous pixels of the
// radius-3 circle are all brighter than the centre plus t or all darker than
// the centre minus t, less 1; a corner is kept where its score beats those of
// its 8 neighbours (0 for pixels that are not corners). Corners lie at least
// 3 pixels inside the image. A threshold outside 0 .. 255 takes OpenCV's own
// search, whose results for such thresholds follow no such rule.

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <vector>

namespace tracker {

class MaskedFast {
public:
    // Above this share of open mask pixels OpenCV's vectorised search of the
    // whole image, filtered afterwards, costs less; the results are the same.
    static constexpr double WHOLE_IMAGE_SHARE = 0.25;

    explicit MaskedFast(double wholeImageShare = WHOLE_IMAGE_SHARE) : wholeImageShare(wholeImageShare) {}

    // `image` and `mask` are 8-bit, one channel, of one size.
    void detect(const cv::Mat &image, const cv::Mat &mask, int threshold, std::vector<cv::KeyPoint> &keyPoints);

private:
    // The scores of one image row in [from, to) where `needed` is set.
    void scoreRow(const std::uint8_t *pixels, int from, int to, const std::array<std::ptrdiff_t, 16> &offsets,
                  int threshold, std::vector<int> &rowScores) const;

    double wholeImageShare;
    std::array<std::vector<int>, 3> scores;
    std::vector<std::uint8_t> neighbourRows;
    std::vector<std::uint8_t> needed;
    std::vector<int> openFirst;
    std::vector<int> openEnd;
};

} // namespace tracker

#endif
