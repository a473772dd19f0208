// The whole camera phase on the synthetic calibration recording of
// tools/synthetic/calibration.py (two cameras: pinhole-radtan8 and kb4, a 6×6
// AprilGrid; 40 frames rendered with 4×4 samples per pixel, made once under
// build/synthetic) as the tool's driver runs it, and its errors against the
// recording's ground truth. The CTest suite checks the phase on perfect
// corners; this run includes the detector's own error.

#include "calibcore/optimization/poses_optimize.h"
#include "calibration/cam_calib_state.h"
#include "orvanta/calibration/dataset_io_jsonl.h"
#include "util/io/process.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>

namespace bench_calibration_camera_phase_recording {

namespace {

// Writes a recording of `frames` frames of the default two-camera rig
// (pinhole-radtan8 and kb4, 6×6 AprilGrid) into `folder`.
void generateCalibrationRecording(const std::string &folder, int frames, int supersampling) {
    auto generator = util::ChildProcess::start(
        {"/usr/bin/python3", std::string(ORVANTA_SOURCE_DIR) + "/tools/synthetic/calibration.py", "--out", folder,
         "--frames", std::to_string(frames), "--supersampling", std::to_string(supersampling)},
        {});
    if (generator->wait() != 0) throw std::runtime_error("generating " + folder + " failed");
}

struct CameraPhaseFigures {
    bool converged = false;
    int iterations = 0;
    double mean_reprojection_error = 0; // px, the last iteration's
    double focal_relative_error[2][2] = {}; // camera, (fx, fy)
    double principal_point_error[2][2] = {}; // camera, (cx, cy), px
    // Largest distance between the true and the estimated projection of the
    // rays through the true corner pixels inside the image, and through a
    // grid over the whole image.
    double projection_error_observed[2] = {};
    double projection_error_image[2] = {};
    double extrinsic_translation_error = 0; // m
    double extrinsic_rotation_error = 0; // degrees
};

calibcore::CameraVariant trueCamera(const nlohmann::json &camera) {
    const std::vector<double> k = camera.at("intrinsics").get<std::vector<double>>();
    const std::vector<double> d = camera.at("distortionCoefficients").get<std::vector<double>>();
    if (camera.at("model") == "pinhole-radtan8") {
        calibcore::PinholeRadtan8Camera<double>::VecN p;
        p << k[0], k[1], k[2], k[3], d[0], d[1], d[2], d[3], d[4], d[5], d[6], d[7];
        return calibcore::PinholeRadtan8Camera<double>(p, -1.0);
    }
    calibcore::KannalaBrandtCamera4<double>::VecN p;
    p << k[0], k[1], k[2], k[3], d[0], d[1], d[2], d[3];
    return calibcore::KannalaBrandtCamera4<double>(p);
}

util::SE3d imuToCamera(const nlohmann::json &camera) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = camera.at("imuToCamera")[r][c].get<double>();
    }
    return util::SE3d::fromMatrix(m);
}

// Distance between the estimate's projection of the true ray through the
// pixel and the pixel; negative when the ray does not exist or projects
// invalidly.
double reprojectionOfTrueRay(const calibcore::CameraVariant &truth, const calibcore::CameraVariant &estimate,
                             const Eigen::Vector2d &pixel) {
    Eigen::Vector4d ray;
    if (!calibcore::cameraUnproject(truth, pixel, ray)) return -1;
    ray[3] = 1.0;
    calibcore::Vector2dList projected;
    std::vector<bool> valid;
    calibcore::cameraProjectPoints(estimate, Eigen::Matrix4d::Identity(), {ray}, projected, valid);
    return valid[0] ? (projected[0] - pixel).norm() : -1;
}

// Detection, intrinsics, poses, extrinsics and up to `max_iterations`
// optimiser iterations with the tool's camera-phase options.
// The recording's true corner pixels inside the image, as a detector would
// report them, keyed by the dataset's frame times.
void trueCorners(const nlohmann::json &truth, calibcore::VioDataset &dataset, calibcore::CornerMap &corners) {
    corners.clear();
    int width = 0, height = 0;
    dataset.resolution(width, height);
    const auto &times = dataset.frameTimestamps();
    for (std::size_t f = 0; f < times.size() && f < truth["frames"].size(); ++f) {
        for (std::size_t c = 0; c < dataset.cameraCount(); ++c) {
            calibcore::ImageCorners &record = corners[{times[f], c}];
            const auto &pixels = truth["frames"][f]["corners"][c];
            for (std::size_t id = 0; id < pixels.size(); ++id) {
                if (pixels[id].is_null()) continue;
                const Eigen::Vector2d p(pixels[id][0], pixels[id][1]);
                if (p.x() < 0 || p.y() < 0 || p.x() > width - 1 || p.y() > height - 1) continue;
                record.corners.push_back(p);
                record.corner_ids.push_back(std::int32_t(id));
                record.radii.push_back(2.0);
            }
        }
    }
}

// With detect false the true corners replace the detector's.
CameraPhaseFigures runCameraPhase(const std::string &folder, bool detect, int max_iterations = 70) {
    nlohmann::json truth;
    std::ifstream(folder + "/calibration_truth.json") >> truth;
    calibcore::LoadDatasetArgs args;
    args.dataset_path = folder;
    calibcore::CamCalibState state(0, 5, "", truth.at("target").dump(), "pinhole-radtan8,kb4");
    CameraPhaseFigures figures;
    std::ostringstream printed;
    auto *previous = std::cout.rdbuf(printed.rdbuf());
    state.setDataset(orvanta::calibration::load_jsonl(args));
    if (!detect) trueCorners(truth, *state.dataset, state.corners);
    if (detect && state.detectCorners() == 0) {
        std::cout.rdbuf(previous);
        throw std::runtime_error("no corners in " + folder);
    }
    state.initCamIntrinsics();
    state.initCamPoses(state.poses_opt->calib);
    state.initCamExtrinsics();
    state.initOptimization();
    std::cout.rdbuf(previous);
    const calibcore::OptimizationOptions options;
    for (; figures.iterations < max_iterations && !figures.converged; ++figures.iterations) {
        double error = 0, reprojection = 0;
        int points = 0;
        figures.converged = state.poses_opt->optimizeStep(options.optimize_intrinsics, options.use_poses,
                                                          options.huber_threshold, options.convergence_threshold, error,
                                                          points, reprojection, false);
        figures.mean_reprojection_error = reprojection / double(points);
    }

    const calibcore::Calibration<double> &calib = *state.poses_opt->calib;
    int width = 0, height = 0;
    state.dataset->resolution(width, height);
    for (std::size_t c = 0; c < 2; ++c) {
        const calibcore::CameraVariant expected = trueCamera(truth["cameras"][c]);
        const calibcore::CameraVariant &estimate = calib.intrinsics[c].camera;
        const Eigen::VectorXd t = calibcore::cameraParams(expected);
        const Eigen::VectorXd e = calibcore::cameraParams(estimate);
        for (int k = 0; k < 2; ++k) {
            figures.focal_relative_error[c][k] = e[k] / t[k] - 1.0;
            figures.principal_point_error[c][k] = e[2 + k] - t[2 + k];
        }
        for (const auto &frame : truth["frames"]) {
            for (const auto &pixel : frame["corners"][c]) {
                if (pixel.is_null()) continue;
                const Eigen::Vector2d p(pixel[0], pixel[1]);
                if (p.x() < 0 || p.y() < 0 || p.x() > width - 1 || p.y() > height - 1) continue;
                const double d = reprojectionOfTrueRay(expected, estimate, p);
                figures.projection_error_observed[c] = std::max(figures.projection_error_observed[c], d);
            }
        }
        for (int v = 0; v < height; v += 16) {
            for (int u = 0; u < width; u += 16) {
                const double d = reprojectionOfTrueRay(expected, estimate, Eigen::Vector2d(u, v));
                figures.projection_error_image[c] = std::max(figures.projection_error_image[c], d);
            }
        }
    }
    const util::SE3d T_c0_c1 = imuToCamera(truth["cameras"][0]) * imuToCamera(truth["cameras"][1]).inverse();
    figures.extrinsic_translation_error = (calib.T_i_c[1].translation() - T_c0_c1.translation()).norm();
    figures.extrinsic_rotation_error = calib.T_i_c[1].rotation().angularDistance(T_c0_c1.rotation()) * 180.0 / M_PI;
    return figures;
}

void cameraPhaseOnRecording(benchmark::State &state, bool detect) {
    const std::string folder = std::string(ORVANTA_BUILD_DIR) + "/synthetic/calibration-aprilgrid";
    if (!std::filesystem::exists(folder + "/data.jsonl")) {
        std::filesystem::remove_all(folder);
        generateCalibrationRecording(folder, 40, 4);
    }
    CameraPhaseFigures figures;
    for (auto _ : state) figures = runCameraPhase(folder, detect);
    state.counters["converged"] = figures.converged;
    state.counters["iterations"] = figures.iterations;
    state.counters["mean_reprojection_px"] = figures.mean_reprojection_error;
    for (int c = 0; c < 2; ++c) {
        const std::string cam = "cam" + std::to_string(c) + "_";
        state.counters[cam + "fx_rel"] = figures.focal_relative_error[c][0];
        state.counters[cam + "fy_rel"] = figures.focal_relative_error[c][1];
        state.counters[cam + "cx_px"] = figures.principal_point_error[c][0];
        state.counters[cam + "cy_px"] = figures.principal_point_error[c][1];
        state.counters[cam + "proj_seen_px"] = figures.projection_error_observed[c];
        state.counters[cam + "proj_image_px"] = figures.projection_error_image[c];
    }
    state.counters["extr_mm"] = figures.extrinsic_translation_error * 1e3;
    state.counters["extr_deg"] = figures.extrinsic_rotation_error;
}

// Detected corners: what the tool gets.
void BM_CameraPhaseOnRecording(benchmark::State &state) { cameraPhaseOnRecording(state, true); }
// The recording's true corner pixels: the phase without the detector's error.
void BM_CameraPhaseOnTrueCorners(benchmark::State &state) { cameraPhaseOnRecording(state, false); }

BENCHMARK(BM_CameraPhaseOnRecording)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_CameraPhaseOnTrueCorners)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

} // namespace bench_calibration_camera_phase_recording
