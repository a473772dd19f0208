#ifndef ORVANTA_CALIBRATION_DATASET_IO_JSONL_H
#define ORVANTA_CALIBRATION_DATASET_IO_JSONL_H

// A recording folder (data.jsonl plus one video per camera, data.<ext>,
// data2.<ext>, ...) as a calibration dataset. data.jsonl is read once while
// opening; images are decoded later, in file order, one ffmpeg per camera
// (started while opening: its stream header tells the video's size).

#include "calibcore/io/dataset_io.h"

#include <memory>
#include <string>

namespace orvanta {
namespace calibration {

// The first of <basePath>.ts, .mov, .avi, .mp4, .mkv that can be opened for
// reading, or "" when none can.
std::string findVideoFile(const std::string &basePath);

std::shared_ptr<calibcore::VioDataset> load_jsonl(const calibcore::LoadDatasetArgs &args);

} // namespace calibration
} // namespace orvanta

#endif
