#ifndef ORVANTA_CALIBCORE_CALIBRATION_CAM_IMU_REPORT_H
#define ORVANTA_CALIBCORE_CALIBRATION_CAM_IMU_REPORT_H

// The console output of one camera-IMU iteration: the one-line progress text,
// or the full report of the estimate with the step's errors and duration.

#include "calibcore/calibration/calibration.h"
#include "calibcore/optimization/optimization_options.h"
#include "calibcore/optimization/spline_samples.h"

#include <Eigen/Core>

#include <chrono>
#include <cstddef>
#include <ostream>

namespace calibcore {

// "\r<prefix>Mean reprojection error: %.8f" on standard output, flushed.
void printImuIterationProgress(const char *prefix, double reprojection_error, int num_points);

struct ImuIterationResult {
    double error = 0;
    int num_points = 0;
    double reprojection_error = 0;
    std::chrono::steady_clock::duration duration{};
    bool converged = false;
};

// The report of one iteration; the options select the optional lines.
void writeImuIterationReport(std::ostream &out, std::size_t num_cams, const Calibration<double> &calib,
                             const MocapCalibration<double> &mocap, const Eigen::Vector3d &gravity,
                             const OptimizationOptions &options, const ImuIterationResult &result);

} // namespace calibcore

#endif
