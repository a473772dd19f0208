#ifndef ORVANTA_CALIBRATION_CALIBRATION_PHASES_H
#define ORVANTA_CALIBRATION_CALIBRATION_PHASES_H

// The calibration state as the run drives it: the camera phase, then the
// camera-IMU phase, on one object that lives for one run.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/corner_records.h"
#include "calibcore/io/dataset_io.h"
#include "orvanta/calibration/args.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvanta {
namespace calibration {

class CalibrationPhases {
public:
    using CornerVisitor = std::function<void(const calibcore::FrameCameraKey &, const calibcore::DetectedCorners &)>;

    virtual ~CalibrationPhases() = default;

    virtual void setDataset(const std::shared_ptr<calibcore::VioDataset> &dataset) = 0;
    // Total number of detected corners over all images; 0 when none.
    virtual std::size_t detectCorners() = 0;
    // Intrinsics, initial target poses, extrinsics, then the camera
    // optimisation's first projections.
    virtual void initCameraPhase() = 0;
    // One camera-phase step; true when converged or nothing is left to do.
    virtual bool optimizeCameraIteration(const std::string &prefix) = 0;
    // The intrinsic parameters the last camera-phase step still moved by a
    // noticeable share of their uncertainty ("camera <i> <name>").
    virtual std::vector<std::string> cameraParametersStillMoving() const = 0;
    // Hands the camera-phase calibration to the camera-IMU phase and sets
    // that phase up; the camera-phase projections are dropped.
    virtual void initImuPhase() = 0;
    virtual bool optimizeImuIteration(const std::string &prefix) = 0;

    // The camera phase's result; valid until initImuPhase.
    virtual const calibcore::Calibration<double> &cameraCalibration() const = 0;
    // The camera-IMU phase's result; valid after initImuPhase.
    virtual const calibcore::Calibration<double> &imuCalibration() const = 0;
    // The camera phase's calibration kept for its camera-to-camera geometry;
    // null unless the arguments ask to keep it.
    virtual const calibcore::Calibration<double> *keptCameraCalibration() const = 0;

    // The accepted corners of every image, in the state's own order.
    virtual void forEachAcceptedCorners(const CornerVisitor &visit) const = 0;
    // The projections of every target corner (by id) into the image, as of
    // the last step; null when the image has none.
    virtual const calibcore::Vector2dList *projections(const calibcore::FrameCameraKey &key) const = 0;
    // The view angles of the same corners (polar, azimuth; radians); null
    // when the image has none.
    virtual const calibcore::Vector2dList *viewAngles(const calibcore::FrameCameraKey &key) const = 0;
};

using CalibrationPhasesFactory = std::function<std::unique_ptr<CalibrationPhases>(const Args &)>;

// The state of the calibration library, built from the completed arguments
// (the target from `pattern_json`).
std::unique_ptr<CalibrationPhases> createCalibrationPhases(const Args &args);

} // namespace calibration
} // namespace orvanta

#endif
