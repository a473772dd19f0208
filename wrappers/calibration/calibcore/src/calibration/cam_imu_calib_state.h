#ifndef ORVANTA_CALIBCORE_CALIBRATION_CAM_IMU_CALIB_STATE_H
#define ORVANTA_CALIBCORE_CALIBRATION_CAM_IMU_CALIB_STATE_H

// The calibration state of the camera-IMU phase: the camera phase's state
// plus the spline optimiser that continues from its calibration, the IMU
// noise settings, the corner count a frame needs, and the option of one
// IMU-to-camera rotation correction for all cameras.

#include "calibcore/calibration/calibration.h"
#include "calibcore/optimization/optimization_options.h"
#include "calibcore/optimization/spline_optimization.h"
#include "calibration/cam_calib_state.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace calibcore {

class CamImuCalibState : public CamCalibState {
public:
    using CamCalibState::CamCalibState;

    // A fresh spline optimiser holding a copy of the camera phase's
    // calibration with the IMU noise settings; the camera-phase optimiser and
    // the projections are released.
    void prepareImuPhase(const Calibration<double> &calib);
    void createSplineOptimization(const Calibration<double> &calib);

    // Fills the optimiser from the frames with corners and starts the spline.
    void initOptimization();
    void initSplineOptimization(std::int64_t t_begin, std::int64_t t_end);

    // One spline step with its console report; true when converged or when
    // there is no optimiser.
    bool optimizeIteration(const OptimizationOptions &options, std::int32_t print, const char *prefix);
    // The target projected into every image with the spline's poses.
    void computeProjections();

    // Camera-to-IMU starting values: from the base calibration, or the
    // camera-phase transforms turned by the rotation that matches camera and
    // gyroscope rates.
    void initCamImuTransform(bool print);
    SE3d computeCamImuCorrection(std::uint64_t cam);

    // Starting values of the motion-capture alignment.
    void initMocap();

    std::int32_t min_corners_per_frame = 4;
    // Accelerometer and gyroscope noise, accelerometer and gyroscope bias
    // standard deviations.
    std::vector<double> imu_noise{0.016, 0.000282, 0.001, 0.0001};
    std::shared_ptr<SplineOptimization<5, double>> calib_opt;
    std::shared_ptr<Calibration<double>> camera_phase_calib;
    bool use_first_camera_correction = false;
};

} // namespace calibcore

#endif
