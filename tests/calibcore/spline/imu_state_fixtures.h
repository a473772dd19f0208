#ifndef ORVANTA_TESTS_CALIBCORE_SPLINE_IMU_STATE_FIXTURES_H
#define ORVANTA_TESTS_CALIBCORE_SPLINE_IMU_STATE_FIXTURES_H

// The camera-IMU phase's inputs without images: a dataset that only carries
// times, IMU and motion-capture samples, and a state whose corners and
// initial poses come from the noise-free spline problem, as the camera phase
// would leave them (camera-to-camera-0 transforms, poses at the image times).

#include "calibcore/io/dataset_io.h"
#include "calibration/cam_imu_calib_state.h"
#include "spline_problem.h"
#include "support/fake_vio_dataset.h"

#include <memory>
#include <string>
#include <vector>

namespace imu_state {

inline const std::string GRID_PATTERN = R"({"tagCols": 6, "tagRows": 6, "tagSize": 0.04, "tagSpacing": 0.25})";

using ImuDataset = fake_vio::FakeVioDataset;

struct ImuStateSetup {
    spline_problem::SplineProblem problem;
    std::shared_ptr<ImuDataset> dataset;
    std::unique_ptr<calibcore::CamImuCalibState> state;
    calibcore::Calibration<double> camera_phase; // T_i_c relative to camera 0
};

inline std::unique_ptr<calibcore::CamImuCalibState> emptyImuState() {
    return std::make_unique<calibcore::CamImuCalibState>(0, 5, "", GRID_PATTERN, "pinhole");
}

inline ImuStateSetup imuStateSetup(const spline_problem::ProblemShape &shape = {}) {
    ImuStateSetup setup{spline_problem::makeSplineProblem(shape), std::make_shared<ImuDataset>(), emptyImuState(), {}};
    const auto &problem = setup.problem;
    ImuDataset &dataset = *setup.dataset;
    dataset.times = problem.frame_times;
    for (const auto &sample : problem.accel) dataset.accel.push_back(sample);
    for (const auto &sample : problem.gyro) dataset.gyro.push_back(sample);

    calibcore::CamImuCalibState &state = *setup.state;
    state.dataset = setup.dataset;
    state.pattern->corners3d = problem.corners_3d;
    for (const auto &frame : problem.frames) {
        calibcore::ImageCorners &image = state.corners[{frame.timestamp_ns, std::uint64_t(frame.cam_id)}];
        image.corners = frame.corners;
        image.corner_ids = frame.corner_ids;
        image.radii.assign(frame.corners.size(), 2.0);
        // The camera phase's pose of the camera in the target frame; the
        // image time is taken as the pose time, as that phase knows no offset.
        calibcore::InitialPose &pose = state.initial_poses[{frame.timestamp_ns, std::uint64_t(frame.cam_id)}];
        pose.T_a_c = problem.truth.pose(frame.timestamp_ns + problem.calibration.camera_time_offset_ns) *
                     problem.calibration.T_i_c[frame.cam_id];
        pose.num_inliers = frame.corners.size();
    }
    setup.camera_phase = problem.calibration;
    setup.camera_phase.camera_time_offset_ns = 0;
    setup.camera_phase.accel_calibration_bias.setZero();
    setup.camera_phase.gyro_calibration_bias.setZero();
    const calibcore::SE3d T_c0_i = problem.calibration.T_i_c[0].inverse();
    for (auto &T : setup.camera_phase.T_i_c) T = T_c0_i * T;
    return setup;
}

} // namespace imu_state

#endif
