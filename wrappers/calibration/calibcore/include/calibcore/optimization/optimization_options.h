#ifndef ORVANTA_CALIBCORE_OPTIMIZATION_OPTIMIZATION_OPTIONS_H
#define ORVANTA_CALIBCORE_OPTIMIZATION_OPTIMIZATION_OPTIONS_H

// The switches and thresholds the tool passes to every optimisation
// iteration of both calibration phases.

namespace calibcore {

struct OptimizationOptions {
    bool optimize_intrinsics = true;
    // Camera phase: the extrinsic translations are optimised as well as the
    // rotations. Camera-IMU phase: the pose terms are used.
    bool use_poses = true;
    // Camera-IMU phase only, from here to use_mocap.
    bool use_corners = false;
    bool optimize_cam_time_offset = false;
    bool optimize_imu_scale = false;
    bool use_mocap = false;
    double huber_threshold = 4.0; // pixels
    // On the change of the mean reprojection error, pixels.
    double convergence_threshold = 1e-8;
};

} // namespace calibcore

#endif
