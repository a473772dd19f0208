/*
 * Turns a decoded frame into a widened gray image, blanking repeats. A tolerance of zero or more
 * compares it with the caller's `previous`: a match becomes an all-zero image and leaves
 * `previous` as it was, otherwise a copy of the frame replaces it.
 */
#include "orvanta/calibration/dataset_frame.h"

#include "tracker/frame/duplicate_image.h"

#include <opencv2/imgproc.hpp>

namespace orvanta {
namespace calibration {

std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> datasetImageFromFrame(const cv::Mat &frame, cv::Mat &previous,
                                                                              double tolerance) {
    cv::Mat gray;
    if (frame.type() == CV_8UC3) {
        cv::cvtColor(frame, gray, cv::COLOR_RGB2GRAY);
    } else {
        // widenGrayImage gets just a pointer, a width and a height, so the rows must lie back to
        // back.
        gray = frame.isContinuous() ? frame : frame.clone();
    }
    if (tolerance >= 0.0) {
        if (tracker::imagesEqual(gray, previous, tolerance)) {
            gray = cv::Mat::zeros(gray.rows, gray.cols, CV_8UC1);
        } else {
            previous = gray.clone();
        }
    }
    return calibcore::widenGrayImage(gray.ptr<std::uint8_t>(), static_cast<std::size_t>(gray.cols),
                                     static_cast<std::size_t>(gray.rows));
}

} // namespace calibration
} // namespace orvanta
