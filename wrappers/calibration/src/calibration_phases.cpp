#include "orvanta/calibration/calibration_phases.h"

#include "calibcore/optimization/optimization_options.h"
#include "calibcore/optimization/poses_optimize.h"
#include "calibration/cam_calib_state.h"

#include "util/error.h"

namespace orvanta {
namespace calibration {

namespace {

// The calibration library's state behind the run's view of it.
class StatePhases : public CalibrationPhases {
public:
    explicit StatePhases(const Args &args)
        : settings(args),
          state(args.verbose ? 1 : 0, args.min_pose_inliers, args.cache_folder, args.pattern_json, args.cam_model) {}

    void setDataset(const std::shared_ptr<calibcore::VioDataset> &dataset) override { state.setDataset(dataset); }
    std::size_t detectCorners() override { return static_cast<std::size_t>(state.detectCorners()); }

    void initCameraPhase() override {
        state.initCamIntrinsics();
        state.initCamPoses(state.poses_opt->calib);
        state.initCamExtrinsics();
        state.initOptimization();
    }

    bool optimizeCameraIteration(const std::string &prefix) override {
        calibcore::OptimizationOptions options;
        options.optimize_intrinsics = true;
        options.use_poses = true;
        options.huber_threshold = settings.huber_threshold;
        options.convergence_threshold = settings.stop_threshold;
        return state.optimizeIteration(options, settings.verbose ? 1 : 0, prefix.c_str());
    }

    void initImuPhase() override { util::throwReportedError("Camera-IMU calibration is not available in this build."); }
    bool optimizeImuIteration(const std::string &) override { return true; }

    const calibcore::Calibration<double> &cameraCalibration() const override { return *state.poses_opt->calib; }
    const calibcore::Calibration<double> &imuCalibration() const override { return *state.poses_opt->calib; }
    const calibcore::Calibration<double> *keptCameraCalibration() const override { return nullptr; }

    void forEachAcceptedCorners(const CornerVisitor &visit) const override {
        for (const auto &[key, found] : state.corners) visit(key, found);
    }
    const calibcore::Vector2dList *projections(const calibcore::FrameCameraKey &key) const override {
        const auto it = state.projected_corners.find(key);
        return it == state.projected_corners.end() ? nullptr : &it->second.points;
    }

private:
    const Args settings;
    calibcore::CamCalibState state;
};

} // namespace

std::unique_ptr<CalibrationPhases> createCalibrationPhases(const Args &args) {
    return std::make_unique<StatePhases>(args);
}

} // namespace calibration
} // namespace orvanta
