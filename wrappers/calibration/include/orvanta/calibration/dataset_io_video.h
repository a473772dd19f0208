#ifndef ORVANTA_CALIBRATION_DATASET_IO_VIDEO_H
#define ORVANTA_CALIBRATION_DATASET_IO_VIDEO_H

// A single video file as a calibration dataset: one camera, no IMU, frames
// 0.1 s apart from 0, decoded on request (forward only unless preloaded) by
// an ffmpeg started when the dataset is made.

#include "calibcore/io/dataset_io.h"

#include <memory>

namespace orvanta {
namespace calibration {

// Fails with "Failed to determine input video resolution." or "Failed to
// count frames in input video.".
std::shared_ptr<calibcore::VioDataset> load_video(const calibcore::LoadDatasetArgs &args);

} // namespace calibration
} // namespace orvanta

#endif
