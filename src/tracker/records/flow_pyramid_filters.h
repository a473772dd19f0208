#ifndef ORVANTA_TRACKER_RECORDS_FLOW_PYRAMID_FILTERS_H
#define ORVANTA_TRACKER_RECORDS_FLOW_PYRAMID_FILTERS_H

// The two filters of a Lucas-Kanade pyramid, with the integer arithmetic of
// OpenCV's pyramid builder (so results are identical to it) but working in
// caller-owned scratch rows, so a steady stream of same-sized frames builds
// its pyramids without touching the heap.

#include <opencv2/core.hpp>

#include <cstdint>
#include <vector>

namespace tracker {

// 5x5 binomial blur and 2x decimation of an 8-bit single-channel image into
// `dst`, which must already have the size ((cols + 1) / 2, (rows + 1) / 2) and
// type CV_8UC1 (it may be a region of a larger matrix). Borders reflect
// without repeating the edge pixel.
void pyramidDownInto(const cv::Mat &src, cv::Mat &dst, std::vector<uint16_t> &scratch);

// Scharr derivatives (x then y, interleaved, CV_16SC2) of an 8-bit
// single-channel image into `dst`, which must already have src's size.
void scharrDerivativesInto(const cv::Mat &src, cv::Mat &dst, std::vector<short> &scratch);

} // namespace tracker

#endif
