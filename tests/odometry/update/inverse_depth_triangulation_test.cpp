// The iterative inverse-depth measurement model.

#include "odometry/update/measurement_model.h"

#include "overshooting_track.h"
#include "track_scene.h"

#include <gtest/gtest.h>

namespace {

using namespace update_test;
using odometry::MeasurementModelWorkspace;

struct InverseDepthTriangulation : ::testing::Test {
    odometry::Parameters parameters;
    MeasurementModelStatus run(const MeasuredTrack &track, TriangulatedPoint &result) {
        MeasurementModelWorkspace workspace(parameters.core);
        return odometry::triangulateInverseDepthIterative(workspace, track, result);
    }
};

TEST_F(InverseDepthTriangulation, NoisyTracksConvergeNearThePoint) {
    struct Case {
        int poses;
        std::vector<int> stereo;
        double noise;
    };
    for (const Case &c : {Case{2, {}, 0.001}, Case{4, {}, 0.002}, Case{6, {0, 2, 4}, 0.002}, Case{21, {}, 0.001}}) {
        const TrackScene s(true, c.poses, c.stereo, c.noise);
        TriangulatedPoint result;
        EXPECT_EQ(run(s.track(), result), MeasurementModelStatus::VALID) << c.poses << " poses";
        EXPECT_LT((result.position - s.world).norm(), 0.3) << c.poses << " poses";
        EXPECT_EQ(result.positionJacobians.size(), s.observations.size());
    }
}

TEST_F(InverseDepthTriangulation, IterationLimitsZeroAndOneDoNotConverge) {
    const TrackScene s(true, 5, {}, 0.002);
    for (std::uint32_t limit : {0u, 1u}) {
        parameters.core.triangulationMaxIterations = limit;
        TriangulatedPoint result;
        EXPECT_EQ(run(s.track(), result), MeasurementModelStatus::NOT_CONVERGED) << limit;
    }
    parameters.core.triangulationMaxIterations = 10;
    TriangulatedPoint result;
    EXPECT_EQ(run(s.track(), result), MeasurementModelStatus::VALID);
}

TEST_F(InverseDepthTriangulation, NoiseFreeTrackKeepsImprovingAndDoesNotConverge) {
    // The cost falls by orders of magnitude at every step, so its relative
    // change never becomes small.
    const TrackScene s(true, 5, {}, 0.0);
    TriangulatedPoint result;
    EXPECT_EQ(run(s.track(), result), MeasurementModelStatus::NOT_CONVERGED);
}

TEST_F(InverseDepthTriangulation, StereoSelectionStartsFromTheFirstHalf) {
    // Six observations whose last repeats the first camera: as the partner it
    // gives no baseline, while the stereo selection pairs observation 0 with 2.
    TrackScene s(true, 5, {}, 0.002);
    s.observations.push_back(s.observations[0]);
    s.poses.push_back(s.poses[0]);
    s.viewPoints.push_back(s.viewPoints[0]);
    s.velocities.push_back(s.velocities[0]);
    MeasuredTrack track = s.track();
    TriangulatedPoint untouched;
    untouched.position = {4, 5, 6};
    TriangulatedPoint result = untouched;
    EXPECT_EQ(run(track, result), MeasurementModelStatus::NO_STARTING_POINT);
    EXPECT_EQ(result.position, untouched.position);
    EXPECT_TRUE(result.positionJacobians.empty());
    track.selectionCode = 1;
    EXPECT_EQ(run(track, result), MeasurementModelStatus::VALID);
}

TEST_F(InverseDepthTriangulation, TooFewObservationsHaveNoStartingPoint) {
    const TrackScene s(true, 3, {}, 0.002);
    struct Case {
        std::size_t observations;
        std::int32_t selectionCode;
    };
    for (const Case &c : {Case{0, 0}, Case{1, 0}, Case{1, 1}, Case{2, 1}}) {
        const std::vector<TrailCameraPose> poses(s.poses.begin(), s.poses.begin() + c.observations);
        MeasuredTrack track = s.trackWith(poses, s.viewPoints);
        track.selectionCode = c.selectionCode;
        TriangulatedPoint result;
        result.position = {1, 2, 3};
        EXPECT_EQ(run(track, result), MeasurementModelStatus::NO_STARTING_POINT) << c.observations;
        EXPECT_EQ(result.position, Eigen::Vector3d(1, 2, 3));
    }
}

TEST_F(InverseDepthTriangulation, IllConditionedNormalMatrixIsDegenerate) {
    const TrackScene s(true, 4, {}, 0.002);
    parameters.core.triangulationMinConditioning = 0.5; // no real geometry is this well conditioned
    TriangulatedPoint result;
    EXPECT_EQ(run(s.track(), result), MeasurementModelStatus::DEGENERATE);
}

TEST_F(InverseDepthTriangulation, PointBehindACameraIsReportedWithEverythingWritten) {
    TrackScene s(true, 4, {}, 0.002);
    s.scene.placePose(6, {0.3, -0.2, 8.0}, {0.3, -0.2, 20.0}); // past the point, looking away
    s.observations.insert(s.observations.begin() + 1, {6, 0});
    s.poses = s.scene.cameraPoses(s.observations);
    s.viewPoints.insert(s.viewPoints.begin() + 1, project(s.poses[1], s.world));
    s.velocities.insert(s.velocities.begin() + 1, {0, 0});
    TriangulatedPoint result;
    EXPECT_EQ(run(s.track(), result), MeasurementModelStatus::BEHIND_CAMERA);
    EXPECT_LT((result.position - s.world).norm(), 0.3);
    EXPECT_EQ(result.positionJacobians.size(), s.observations.size());
}

TEST_F(InverseDepthTriangulation, DerivativesDoNotChangeThePoint) {
    const TrackScene s(true, 6, {1, 3}, 0.002);
    MeasuredTrack track = s.track();
    track.withTimeShift = true;
    TriangulatedPoint with, without;
    without.timeShiftJacobian = {9, 9, 9};
    ASSERT_EQ(run(track, with), MeasurementModelStatus::VALID);
    track.withDerivatives = false;
    ASSERT_EQ(run(track, without), MeasurementModelStatus::VALID);
    EXPECT_EQ(with.position, without.position);
    EXPECT_TRUE(without.positionJacobians.empty());
    EXPECT_EQ(without.timeShiftJacobian, Eigen::Vector3d(9, 9, 9));
    // Derivatives without the time shift leave its column at zero.
    track.withDerivatives = true;
    track.withTimeShift = false;
    run(track, with);
    EXPECT_EQ(with.timeShiftJacobian, Eigen::Vector3d::Zero());
}

// With the cameras at the IMU every derivative is the exact derivative of the
// returned point, also when the tolerance stops the iteration after its first step. With
// offset cameras the first camera's orientation entry leaves out its centre's
// motion -(∂A_0/∂q_k)ᵀ t_0, and the other entries agree once the iteration
// has converged (the starting point holds the partner's centre fixed under
// its orientation).
TEST_F(InverseDepthTriangulation, DerivativesMatchFiniteDifferencesOfTheTrailState) {
    struct Case {
        bool offsetCameras;
        double convergence; // 1e30 stops after the first step
    };
    for (const Case c : {Case{false, 0.01}, Case{true, 0.01}, Case{false, 1e30}}) {
        const bool offsetCameras = c.offsetCameras;
        parameters.core.triangulationConvergence = c.convergence;
        parameters.core.triangulationMaxIterations = 30;
        TrackScene s(offsetCameras, 5, {0, 3}, 0.003);
        // A poor partner observation starts the iteration far from its end.
        s.viewPoints.back() += Eigen::Vector2d(0.02, -0.01);
        MeasuredTrack track = s.track();
        track.withTimeShift = true;
        TriangulatedPoint result;
        ASSERT_EQ(run(track, result), MeasurementModelStatus::VALID);
        TrailScene &scene = const_cast<TrailScene &>(s.scene);
        const std::function<Eigen::Vector3d(const Eigen::VectorXd &)> pointAt = [&](const Eigen::VectorXd &state) {
            const auto poses = scene.cameraPoses(s.observations, state);
            MeasuredTrack moved = s.trackWith(poses, s.viewPoints);
            TriangulatedPoint point;
            EXPECT_EQ(run(moved, point), MeasurementModelStatus::VALID);
            return point.position;
        };
        const double tolerance = 1e-7;
        for (int pose = 0; pose < 5; ++pose) {
            const Eigen::Matrix<double, 3, 7> analytic = poseDerivative(result, s.observations, pose);
            for (int j = 0; j < 7; ++j) {
                const int index = j < 3 ? s.scene.positionIndex(pose) + j : s.scene.orientationIndex(pose) + j - 3;
                Eigen::Vector3d expected = analytic.col(j);
                if (pose == 0 && j >= 3)
                    expected -= s.poses[0].rotationDerivatives[j - 3].transpose() * s.poses[0].imuToCameraTranslation;
                EXPECT_LT(columnError(expected, stateDerivative(s.scene.state, index, pointAt)), tolerance)
                    << "offset " << offsetCameras << " convergence " << c.convergence << " pose " << pose
                    << " parameter " << j;
            }
        }
        const double h = 1e-6;
        TriangulatedPoint plus, minus;
        run(s.trackWith(s.poses, s.shiftedViewPoints(h)), plus);
        run(s.trackWith(s.poses, s.shiftedViewPoints(-h)), minus);
        EXPECT_LT(columnError(result.timeShiftJacobian, (plus.position - minus.position) / (2 * h)), tolerance);
    }
}

// The views of one run as the track record refers to them.
struct OvershootingInputs {
    explicit OvershootingInputs(const std::vector<OvershootingView> &views) {
        for (const OvershootingView &view : views) {
            TrailCameraPose &pose = poses.emplace_back();
            pose.rotation = Eigen::Map<const Eigen::Matrix<double, 3, 3, Eigen::RowMajor>>(view.rotation.data());
            pose.center = Eigen::Vector3d(view.center[0], view.center[1], view.center[2]);
            viewPoints.emplace_back(view.viewPoint[0], view.viewPoint[1]);
            velocities.emplace_back(0.0, 0.0);
        }
    }
    MeasuredTrack track() const {
        MeasuredTrack track(viewPoints, velocities, poses);
        track.selectionCode = OVERSHOOTING_SELECTION_CODE;
        track.withDerivatives = false;
        return track;
    }
    std::vector<TrailCameraPose> poses;
    std::vector<Eigen::Vector2d> viewPoints, velocities;
};

TEST_F(InverseDepthTriangulation, PlainStepsOvershootingFromAPoorStartHingeOnTheLastDigits) {
    // What the halved steps mend: the same track, a hair apart, is rejected
    // in one replay and kept in the other.
    const auto &runs = overshootingTrackRuns();
    TriangulatedPoint first, second;
    EXPECT_EQ(run(OvershootingInputs(runs[0]).track(), first), MeasurementModelStatus::NOT_CONVERGED);
    EXPECT_EQ(run(OvershootingInputs(runs[1]).track(), second), MeasurementModelStatus::VALID);
}

TEST_F(InverseDepthTriangulation, HalvedStepsSettleBothRunsOfAnOvershootingTrackOnOnePoint) {
    parameters.core.triangulationStepHalving = true;
    const auto &runs = overshootingTrackRuns();
    std::array<TriangulatedPoint, 2> points;
    for (std::size_t k = 0; k < runs.size(); ++k) {
        const OvershootingInputs inputs(runs[k]);
        const MeasuredTrack track = inputs.track();
        ASSERT_EQ(run(track, points[k]), MeasurementModelStatus::VALID) << "run " << k;
        // The least-squares point: every view within a pixel or so (focal
        // length about 500 px) of its projection.
        const Eigen::Vector3d inFirst =
            track.cameraPoses[0].rotation * (points[k].position - track.cameraPoses[0].center);
        for (std::size_t i = 0; i < track.cameraPoses.size(); ++i) {
            const TrailCameraPose &pose = track.cameraPoses[i];
            const Eigen::Vector3d p = pose.rotation * (points[k].position - pose.center);
            EXPECT_LT((p.head<2>() / p.z() - track.viewPoints[i]).norm(), 0.005) << "run " << k << " view " << i;
        }
        EXPECT_GT(inFirst.z(), 0.0);
    }
    // The replays' inputs differ by far less than their points' uncertainty.
    EXPECT_LT((points[0].position - points[1].position).norm(), 0.01);
}

TEST_F(InverseDepthTriangulation, HalvedStepsCarryThePointsDerivativesByTheCameraCentres) {
    // With the cameras at the IMU and no turn, a camera centre is the trail
    // position, and the point's entries are its derivatives.
    parameters.core.triangulationStepHalving = true;
    const OvershootingInputs inputs(overshootingTrackRuns()[0]);
    MeasuredTrack track = inputs.track();
    track.withDerivatives = true;
    TriangulatedPoint result;
    ASSERT_EQ(run(track, result), MeasurementModelStatus::VALID);
    const double h = 1e-7;
    for (std::size_t i : {std::size_t(0), std::size_t(6), inputs.poses.size() - 1}) {
        for (int j = 0; j < 3; ++j) {
            std::array<Eigen::Vector3d, 2> moved;
            for (int side = 0; side < 2; ++side) {
                OvershootingInputs shifted = inputs;
                shifted.poses[i].center(j) += side == 0 ? h : -h;
                MeasuredTrack shiftedTrack = shifted.track();
                TriangulatedPoint point;
                ASSERT_EQ(run(shiftedTrack, point), MeasurementModelStatus::VALID);
                moved[std::size_t(side)] = point.position;
            }
            const Eigen::Vector3d numeric = (moved[0] - moved[1]) / (2 * h);
            EXPECT_LT(columnError(result.positionJacobians.at(i).col(j), numeric), 1e-5)
                << "view " << i << " axis " << j;
        }
    }
}

TEST_F(InverseDepthTriangulation, HalvedStepsTakeANoiseFreeTrackAtItsPoint) {
    // The plain steps never see the cost's relative change fall (it drops by
    // orders of magnitude each step); with halving a point no step improves
    // has converged.
    parameters.core.triangulationStepHalving = true;
    for (int poses : {3, 5, 12}) {
        const TrackScene s(true, poses, {}, 0.0);
        TriangulatedPoint result;
        EXPECT_EQ(run(s.track(), result), MeasurementModelStatus::VALID) << poses;
        EXPECT_LT((result.position - s.world).norm(), 1e-9) << poses;
    }
}

} // namespace
