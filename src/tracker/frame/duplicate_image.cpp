/*
 * Decides whether an image pyramid differs from the previous one, and adjusts the brightness or
 * orientation of single images. isNewImage compares a coarse level and then the full resolution
 * through imagesEqual, and may also ask for enough texture. matchImageIntensities only measures
 * the reference and leaves the pixel work to adjustImageIntensities. Nothing is remembered between
 * calls.
 */
#include "tracker/frame/duplicate_image.h"

#include "util/base/checked_access.h"
#include "util/io/file_util.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace tracker {
namespace {

// The index is signed so that size() - 2 of a pyramid with fewer than two entries arrives as a
// negative number and throws.
const cv::Mat &entry(const std::vector<cv::Mat> &levels, std::ptrdiff_t index) {
    if (index < 0) throw std::out_of_range("invalid vector subscript");
    return util::at(levels, std::size_t(index));
}

// Adds both absolute derivatives of a pixel and averages over the pixels: (3, -4) and (0, 1) give
// (7 + 1) / 2 = 4.
double meanAbsoluteGradient(const cv::Mat &derivatives) {
    CV_Assert(derivatives.type() == CV_16SC2);
    double sum = 0.0;
    for (int y = 0; y < derivatives.rows; ++y) {
        const cv::Vec2s *row = derivatives.ptr<cv::Vec2s>(y);
        for (int x = 0; x < derivatives.cols; ++x) sum += std::abs(int(row[x][0])) + std::abs(int(row[x][1]));
    }
    return sum / double(derivatives.rows * derivatives.cols);
}

} // namespace

bool imagesEqual(const cv::Mat &a, const cv::Mat &b, double tolerance) {
    if (a.rows != b.rows || a.cols != b.cols) return false;
    if (a.data == b.data) return true;
    // The negated test also sends NaN here. The comparison yields a mask that is non-zero wherever
    // elements differ, so a zero sum in every channel means equality.
    if (!(tolerance > 0.0)) {
        const cv::Scalar differing = cv::sum(a != b);
        return differing == cv::Scalar::all(0);
    }
    return cv::norm(a, b, cv::NORM_L1) < double(a.rows) * double(a.cols) * tolerance;
}

bool isNewImage(const std::vector<cv::Mat> &previous, const std::vector<cv::Mat> &current, double tolerance,
                double minMeanGradient, bool gradientTest) {
    // Images and derivatives alternate, so with 8 entries index 6 is the coarsest image and index
    // 7, read by current.back(), its derivatives.
    const std::ptrdiff_t coarsePrevious = std::ptrdiff_t(previous.size()) - 2;
    const std::ptrdiff_t coarseCurrent = std::ptrdiff_t(current.size()) - 2;
    if (imagesEqual(entry(previous, coarsePrevious), entry(current, coarseCurrent), tolerance) &&
        imagesEqual(entry(previous, 0), entry(current, 0), tolerance))
        return false;
    if (gradientTest && minMeanGradient > meanAbsoluteGradient(current.back())) return false;
    return true;
}

void matchImageIntensities(const cv::Mat &reference, cv::Mat &image, double blend) {
    cv::Scalar mean, deviation;
    cv::meanStdDev(reference, mean, deviation);
    adjustImageIntensities(image, image, mean[0], deviation[0], blend);
}

void adjustImageIntensities(const cv::Mat &source, cv::Mat &target, double targetMean, double targetStdDev,
                            double blend) {
    CV_Assert(source.type() == CV_8UC1);
    cv::Scalar unusedMean, deviation;
    cv::meanStdDev(source, unusedMean, deviation);
    const double s = deviation[0];
    const double m = cv::sum(source)[0] / double(source.rows * source.cols);
    // A blend of 0 gives gain 1 and offset 0, which changes nothing. A blend of 1 with s = 10, m =
    // 100 and targets of mean 120 and deviation 20 gives gain 2 and offset -80, so 100 becomes
    // 120.
    const double gain = (s + blend * (targetStdDev - s)) / s;
    const double offset = blend * (targetMean - m * gain);
    if (target.data != source.data) target.create(source.rows, source.cols, CV_8UC1);
    for (int y = 0; y < source.rows; ++y) {
        const std::uint8_t *in = source.ptr<std::uint8_t>(y);
        std::uint8_t *out = target.ptr<std::uint8_t>(y);
        for (int x = 0; x < source.cols; ++x) {
            const double value = std::round(double(in[x]) * gain + offset);
            // NaN (a flat source) falls through both tests and becomes 0.
            out[x] = value >= 255.0 ? 255 : value > 0.0 ? std::uint8_t(value) : 0;
        }
    }
}

void rotateImage(const cv::Mat &source, cv::Mat &target, int quarterTurns) {
    // Negative turns wrap around: -1 becomes 3, one turn counterclockwise.
    switch (util::positiveModulo(quarterTurns, 4)) {
    case 1: cv::rotate(source, target, cv::ROTATE_90_CLOCKWISE); break;
    case 2: cv::rotate(source, target, cv::ROTATE_180); break;
    case 3: cv::rotate(source, target, cv::ROTATE_90_COUNTERCLOCKWISE); break;
    default:
        if (source.data != target.data) source.copyTo(target);
    }
}

} // namespace tracker
