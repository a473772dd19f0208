#ifndef ORVANTA_TRACKER_FRAME_DUPLICATE_IMAGE_H
#define ORVANTA_TRACKER_FRAME_DUPLICATE_IMAGE_H

// Whether a new camera image really is new: drivers sometimes deliver the
// same picture twice, or one with almost no texture, and tracking those would
// report a standstill that did not happen. Plus two small image helpers of
// the recorded-input filters.

#include <opencv2/core.hpp>

#include <vector>

namespace tracker {

// Pyramids as the tracker builds them: per level the image, then its
// derivatives (two signed 16-bit values per pixel), full resolution first.
// False when `current` repeats `previous` (or, with the gradient test, is too
// flat). The coarsest levels are compared first; full resolution only when
// those agree.
bool isNewImage(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &current, double tolerance,
                double minMeanGradient, bool gradientTest);

// Same size and a mean absolute difference per pixel below the tolerance;
// with a tolerance of 0 or less (or NaN), no element may differ.
bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance);

// Moves the image's mean and spread towards the reference's, in place.
void matchImageIntensities(const cv::Mat &reference, cv::Mat &image, double blend);
// 8-bit single-channel images; source and target may be the same.
void adjustImageIntensities(const cv::Mat &source, cv::Mat &target, double targetMean, double targetStdDev,
                            double blend);
// Clockwise quarter turns, any integer.
void rotateImage(const cv::Mat &source, cv::Mat &target, int quarterTurns);

} // namespace tracker

#endif
