/*
 * Gives the optimiser its calibration and starting intrinsics, either from the dataset's base
 * calibration or estimated from the detected corners. Both ways end in the same completion step.
 */
#include "calibcore/optimization/poses_optimize.h"
#include "calibration/cam_calib_state.h"
#include "calibration/init/intrinsics_init.h"

#include <iostream>

namespace calibcore {

void CamCalibState::initCamIntrinsics() {
    if (verbose) std::cout << "\nStarted camera intrinsics initialization" << std::endl;
    if (!poses_opt) poses_opt = std::make_shared<PosesOptimization>();
    int width = 0, height = 0;
    dataset->resolution(width, height);
    CALIBCORE_ASSERT(width > 0 && height > 0);
    const std::size_t numCams = dataset->cameraCount();
    const std::vector<std::string> names = parseCameraModels(cam_model, numCams);
    if (const Calibration<double> *base = dataset->baseCalibration()) {
        // A copy, so that adopting the cameras and later optimiser steps do not change the
        // dataset's own calibration.
        poses_opt->calib = std::make_shared<Calibration<double>>(*base);
        adoptBaseCameras(*poses_opt->calib, names);
    } else {
        // Sets up the cameras from their model names before the estimate, which works on this
        // calibration in place.
        poses_opt->resetCalib(numCams, names);
        estimateIntrinsicsFromCorners(*poses_opt->calib, dataset->frameTimestamps(), corners, *pattern, width, height,
                                      min_pose_corners);
    }
    completeIntrinsics(*poses_opt->calib, numCams, width, height, verbose != 0);
}

} // namespace calibcore
