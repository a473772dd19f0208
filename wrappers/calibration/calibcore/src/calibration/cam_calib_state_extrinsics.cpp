/*
 * Estimates the starting camera extrinsics from the initial target poses, unless the dataset has a
 * base calibration, whose values then stay. It writes into the optimiser's calibration, so
 * initCamIntrinsics and initCamPoses have to come first.
 */
#include "calibcore/optimization/poses_optimize.h"
#include "calibration/cam_calib_state.h"
#include "calibration/init/extrinsics_init.h"

#include <iostream>

namespace calibcore {

void CamCalibState::initCamExtrinsics() {
    std::cout << std::endl;
    if (dataset->baseCalibration()) {
        std::cout << "Using initial extrinsics from base calibration." << std::endl;
        return;
    }
    std::cout << "Estimating initial extrinsics." << std::endl;
    Calibration<double> &calib = *poses_opt->calib;
    const std::size_t numCams = dataset->cameraCount();
    initCameraExtrinsics(initial_poses, dataset->frameTimestamps(), numCams, min_pose_inliers, calib.T_i_c);
    if (verbose) {
        std::cout << "Done camera extrinsics initialization:" << std::endl;
        // Bounded by both sizes, so a shorter T_i_c is not read past its end.
        for (std::size_t l = 0; l < numCams && l < calib.T_i_c.size(); ++l) {
            std::cout << "T_c0_c" << l << ":\n" << calib.T_i_c[l].matrix() << std::endl;
        }
    }
}

} // namespace calibcore
