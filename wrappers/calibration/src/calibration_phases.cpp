/*
 * Adapts the calibration library's combined camera-IMU state to the CalibrationPhases interface
 * that run() drives. The dataset is set first, corners are detected, and the camera phase is
 * initialised and iterated; initImuPhase then passes the camera result on, and the IMU phase is
 * iterated in the same way. Both phases share one state object, so the order of calls matters and
 * the projection lookups reflect the phase that ran last.
 */
#include "orvanta/calibration/calibration_phases.h"

#include "calibcore/optimization/optimization_options.h"
#include "calibcore/optimization/poses_optimize.h"
#include "calibcore/optimization/spline_optimization.h"
#include "calibration/cam_imu_calib_state.h"

namespace orvanta {
namespace calibration {

namespace {

// The calibration library's state behind the run's view of it: one camera-IMU
// state whose camera-phase part runs first.
class StatePhases : public CalibrationPhases {
public:
    explicit StatePhases(const Args &args)
        : settings(args),
          state(args.verbose ? 1 : 0, args.min_pose_inliers, args.cache_folder, args.pattern_json, args.cam_model) {
        // These settings are not constructor parameters of the state, so they are assigned here,
        // before a dataset or a phase can make use of them.
        state.min_corners_per_frame = args.min_corners_imu;
        state.imu_noise = {args.accel_noise_std, args.gyro_noise_std, args.accel_bias_std, args.gyro_bias_std};
        state.use_first_camera_correction = args.keep_camera_extrinsics;
    }

    void setDataset(const std::shared_ptr<calibcore::VioDataset> &dataset) override { state.setDataset(dataset); }
    std::size_t detectCorners() override { return static_cast<std::size_t>(state.detectCorners()); }

    void initCameraPhase() override {
        state.initCamIntrinsics();
        // poses_opt is dereferenced without a check, so it must exist by the time
        // initCamIntrinsics returns.
        state.initCamPoses(state.poses_opt->calib);
        state.initCamExtrinsics();
        // The qualified name selects the base class version for the camera phase. The unqualified
        // call in initImuPhase runs the camera-IMU one.
        state.CamCalibState::initOptimization();
    }

    bool optimizeCameraIteration(const std::string &prefix) override {
        calibcore::OptimizationOptions options;
        options.optimize_intrinsics = true;
        options.use_poses = true;
        options.huber_threshold = settings.huber_threshold;
        options.convergence_threshold = settings.stop_threshold;
        // The returned flag means converged: runIterations stops at the first true.
        return state.CamCalibState::optimizeIteration(options, verbosity(), prefix.c_str());
    }

    std::vector<std::string> cameraParametersStillMoving() const override {
        // With no camera optimiser the list is empty, and the warning in run() then names no
        // parameters.
        return state.poses_opt ? state.poses_opt->movingIntrinsics() : std::vector<std::string>();
    }

    void initImuPhase() override {
        // The camera-phase optimiser goes with the camera phase; its result
        // stays readable.
        cameraResult = state.poses_opt->calib;
        state.prepareImuPhase(*cameraResult);
        // Same pose initialisation as in the camera phase, but against calib_opt->calib, the
        // calibration that imuCalibration() returns.
        state.initCamPoses(state.calib_opt->calib);
        state.initCamImuTransform(false);
        state.initOptimization();
        if (settings.use_mocap) state.initMocap();
    }

    bool optimizeImuIteration(const std::string &prefix) override {
        calibcore::OptimizationOptions options;
        // Intrinsics were solved in the camera phase and are not optimised again; this phase works
        // from corners instead of the per-frame poses.
        options.optimize_intrinsics = false;
        options.use_poses = false;
        options.use_corners = true;
        options.optimize_cam_time_offset = settings.opt_cam_time_offset;
        options.optimize_imu_scale = settings.opt_imu_scale;
        options.use_mocap = settings.use_mocap;
        options.huber_threshold = settings.huber_threshold;
        options.convergence_threshold = settings.stop_threshold;
        return state.optimizeIteration(options, verbosity(), prefix.c_str());
    }

    const calibcore::Calibration<double> &cameraCalibration() const override {
        // Before initImuPhase this reads the optimiser's live calibration, so initCameraPhase must
        // already have run.
        return cameraResult ? *cameraResult : *state.poses_opt->calib;
    }
    // Valid only after initImuPhase, since calib_opt is dereferenced unchecked.
    const calibcore::Calibration<double> &imuCalibration() const override { return *state.calib_opt->calib; }
    const calibcore::Calibration<double> *keptCameraCalibration() const override {
        // May be null. calibrationToJson then takes the extrinsics from the calibration it is
        // writing.
        return state.camera_phase_calib.get();
    }

    void forEachAcceptedCorners(const CornerVisitor &visit) const override {
        for (const auto &[key, found] : state.corners) visit(key, found);
    }
    const calibcore::Vector2dList *projections(const calibcore::FrameCameraKey &key) const override {
        // The pointer refers into the state's own map, so callers copy the list if they need it
        // after further iterations.
        const auto it = state.projected_corners.find(key);
        return it == state.projected_corners.end() ? nullptr : &it->second.points;
    }
    const calibcore::Vector2dList *viewAngles(const calibcore::FrameCameraKey &key) const override {
        const auto it = state.projected_corners.find(key);
        return it == state.projected_corners.end() ? nullptr : &it->second.view_angles;
    }

private:
    std::int32_t verbosity() const { return settings.verbose ? 1 : 0; }

    // A copy taken at construction. Changes to the arguments, such as the slash checkArgs adds to
    // cache_folder, have to be made before the phases are created.
    const Args settings;
    calibcore::CamImuCalibState state;
    std::shared_ptr<calibcore::Calibration<double>> cameraResult;
};

} // namespace

std::unique_ptr<CalibrationPhases> createCalibrationPhases(const Args &args) {
    return std::make_unique<StatePhases>(args);
}

} // namespace calibration
} // namespace orvanta
