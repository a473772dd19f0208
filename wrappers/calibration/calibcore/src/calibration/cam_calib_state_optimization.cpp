/*
 * Turns the initial poses and detected corners into the optimiser's state, runs its steps and
 * keeps the target's projections up to date. initOptimization must run after the intrinsics,
 * initial poses and extrinsics exist, since it combines all three. Each call of optimizeIteration
 * then takes one step and recomputes the projections, so projected_corners follows the current
 * estimate.
 */
#include "calibcore/calibration/corner_projection.h"
#include "calibcore/optimization/poses_optimize.h"
#include "calibration/cam_calib_state.h"
#include "util/base/error.h"

#include <chrono>
#include <cstdio>
#include <iostream>
#include <unordered_set>

namespace calibcore {

void CamCalibState::initOptimization() {
    PosesOptimization &opt = *poses_opt;
    opt.calib_corner_pos_3d = pattern->corners3d;
    const std::uint64_t numCams = opt.calib->T_i_c.size();

    std::unordered_set<std::int64_t> validFrames;
    for (std::int64_t t : dataset->frameTimestamps()) {
        std::int32_t best = -1;
        std::uint64_t bestCamera = 0;
        const InitialPose *bestPose = nullptr;
        for (std::uint64_t k = 0; k < numCams; ++k) {
            const auto it = initial_poses.find(FrameCameraKey{t, k});
            if (it == initial_poses.end()) continue;
            // The first pose found is taken whatever its count; later ones must have strictly more
            // inliers, so a tie goes to the lower camera index.
            if (!bestPose || inlierCount(it->second) > best) {
                best = inlierCount(it->second);
                bestCamera = k;
                bestPose = &it->second;
            }
        }
        // With a minimum of 5, inlier counts of 4 and 7 give the frame the second camera's pose.
        // With 4 and 4 the frame is left out, and so are all its images in the loop below.
        if (bestPose && best >= min_pose_inliers) {
            // T_a_c equals the frame pose times T_i_c, so the camera's own offset is taken off on
            // the right. computeProjections multiplies it back on for each camera.
            opt.poses[t] = bestPose->T_a_c * opt.calib->T_i_c[bestCamera].inverse();
            validFrames.insert(t);
        }
    }

    // Only images of frames with a pose, of cameras the calibration has: an
    // observation of anything else has no state to refer to.
    std::size_t observations = 0;
    for (const auto &[key, record] : corners) {
        // A valid frame contributes the corners of all its calibrated cameras, not just those of
        // the camera that gave the pose.
        if (!validFrames.count(key.timestamp_ns) || key.cam_id >= numCams) continue;
        CornerFrameData frame;
        frame.timestamp_ns = key.timestamp_ns;
        frame.cam_id = static_cast<std::int32_t>(key.cam_id);
        frame.corners = record.corners;
        frame.corner_ids = record.corner_ids;
        observations += frame.corners.size();
        opt.corner_frames.push_back(std::move(frame));
    }
    if (observations == 0) util::throwReportedError("Initializing optimization failed: Only invalid frames.");

    opt.prev_mean_reprojection_error = 0;
    opt.num_rejected = 0;
    // From here on the poses and corner frames of this set-up are complete; computeProjections
    // below reads the poses.
    opt.computeStateIndices();
    opt.attachCommonData();
    computeProjections();
    std::cout << "\nInitialized optimization." << std::endl;
}

bool CamCalibState::optimizeIteration(const OptimizationOptions &options, std::int32_t verbose, const char *prefix) {
    // Reporting convergence ends a loop that repeats until converged.
    if (!poses_opt) return true;
    double error = 0, reprojectionError = 0;
    int numPoints = 0;
    const auto start = std::chrono::steady_clock::now();
    const bool converged = poses_opt->optimizeStep(options.optimize_intrinsics, options.use_poses,
                                                   options.huber_threshold, options.convergence_threshold, error,
                                                   numPoints, reprojectionError, verbose != 0);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    const double count = double(numPoints);
    // This is the parameter, which hides the member of the same name.
    if (verbose) {
        const Calibration<double> &calib = *poses_opt->calib;
        std::cout << "==================================" << std::endl;
        // The at() calls below throw if the calibration has fewer cameras than the dataset.
        for (std::size_t i = 0; i < dataset->cameraCount(); ++i) {
            std::cout << "Intrinsics camera" << i << ": " << cameraParams(calib.intrinsics.at(i)).transpose()
                      << std::endl;
            std::cout << "IMU-to-camera" << i << ":\n" << calib.T_i_c.at(i).matrix() << std::endl;
        }
        std::cout << "Current error: " << error << " num points " << numPoints << " mean error " << error / count
                  << " reprojection error " << reprojectionError << " mean reprojection " << reprojectionError / count
                  << " opt time " << std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count() << "ms."
                  << std::endl;
        if (converged) {
            std::cout << "\n==================================" << std::endl;
            std::cout << "Optimization Converged !!" << std::endl;
        }
        std::cout << "==================================" << std::endl << std::endl;
    } else {
        // The carriage return overwrites the previous progress line. No newline follows, so the
        // output has to be flushed by hand.
        std::printf("\r%sMean reprojection error: %.8f", prefix, reprojectionError / count);
        std::fflush(stdout);
    }
    // Runs after the last step too, so the projections match the final estimate.
    computeProjections();
    return converged;
}

void CamCalibState::computeProjections() {
    // Cleared before the early return, so without an optimiser or a dataset the map is empty
    // rather than out of date.
    projected_corners.clear();
    if (!poses_opt || !dataset) return;
    const Calibration<double> &calib = *poses_opt->calib;
    for (std::int64_t t : dataset->frameTimestamps()) {
        const auto pose = poses_opt->poses.find(t);
        for (std::uint64_t k = 0; k < calib.intrinsics.size(); ++k) {
            ProjectedCorners projected;
            // A frame without a pose still gets an entry for each camera, with empty lists.
            // Readers must check the sizes before indexing by target corner.
            if (pose != poses_opt->poses.end()) {
                // Frame pose times T_i_c places the camera in the target's frame; the inverse
                // takes target corners into the camera's frame, as the projection needs.
                const Eigen::Matrix4d T_c_a = (pose->second * calib.T_i_c.at(k)).inverse().matrix();
                projectCornersWithAngles(pattern->corners3d, T_c_a, calib.intrinsics[k].camera, projected.points,
                                         projected.valid, projected.view_angles);
            }
            projected_corners.emplace(FrameCameraKey{t, k}, std::move(projected));
        }
    }
}

} // namespace calibcore
