#ifndef ORVANTA_CALIBRATION_DATASET_FRAME_H
#define ORVANTA_CALIBRATION_DATASET_FRAME_H

// The path of every decoded video frame into a dataset image: gray, the
// duplicate-image test, then 16 bits per pixel.

#include "calibcore/io/dataset_io.h"

#include <opencv2/core.hpp>

#include <memory>

namespace orvanta {
namespace calibration {

// frame: 8-bit RGB (red, green, blue) or 8-bit gray, not empty. previous: the
// camera's last kept gray frame. With a tolerance >= 0, a frame equal to
// previous comes back with every pixel 0 and previous stays; otherwise
// previous becomes a copy of the frame.
std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> datasetImageFromFrame(const cv::Mat &frame, cv::Mat &previous,
                                                                              double tolerance);

} // namespace calibration
} // namespace orvanta

#endif
