#ifndef ORVANTA_CALIBRATION_CALIBRATION_RUN_H
#define ORVANTA_CALIBRATION_CALIBRATION_RUN_H

// The steps of a calibration run.

#include "calibcore/io/dataset_io.h"
#include "orvanta/calibration/args.h"
#include "orvanta/calibration/calibration_phases.h"

#include <functional>
#include <memory>
#include <string>

namespace orvanta {
namespace calibration {

// Completes the arguments: base calibration path, visual-only for a video,
// the cache folder ending in "/" and created. False (after a notice on
// standard error) only when the dataset path does not exist.
bool checkArgs(Args &args);

// A video file as a one-camera dataset, anything else as a recording folder.
std::shared_ptr<calibcore::VioDataset> loadDataset(const calibcore::LoadDatasetArgs &args);

using DatasetLoader = std::function<std::shared_ptr<calibcore::VioDataset>(const calibcore::LoadDatasetArgs &)>;

// The run on the dataset `load` opens and the state `createPhases` builds.
std::string run(Args &args, const DatasetLoader &load, const CalibrationPhasesFactory &createPhases);

} // namespace calibration
} // namespace orvanta

#endif
