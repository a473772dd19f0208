// Stereo point fusion.

#include "odometry/update/measurement_model.h"

#include "track_scene.h"

#include <gtest/gtest.h>

namespace {

using namespace update_test;
using odometry::MeasurementModelWorkspace;

using StereoPairs = std::vector<std::array<int, 2>>;

// Gives the first observation of every stereo pose the track point as its
// stored stereo point (inverse-depth form, with `noise`), a Jacobian by the
// pair's four coordinates and a covariance that grows with distance.
void storeStereoPoints(TrackScene &s, double noise) {
    std::mt19937 random(3);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    // Compares neighbouring observations only, so the two views of a pose must be adjacent to get
    // a stereo point. Three in a row, as in {3, 3, 3}, give one to observations 0 and 1.
    for (std::size_t a = 0; a + 1 < s.observations.size(); ++a) {
        if (s.observations[a + 1].poseNumber != s.observations[a].poseNumber) continue;
        TrailCameraPose &camera = s.poses[a];
        const Eigen::Vector3d y = camera.rotation * (s.world - camera.center);
        camera.hasStereoPoint = true;
        camera.stereoPoint = Eigen::Vector3d(y.x() / y.z(), y.y() / y.z(), 1 / y.z()) +
                             noise * Eigen::Vector3d(gaussian(random), gaussian(random), 0.1 * gaussian(random));
        // The columns are x and y of the first view, then of the second. The opposite 8 * y.z()
        // terms make the inverse depth follow the difference of the two x coordinates, so a shift
        // common to both cancels out.
        camera.stereoPointJacobian << 1, 0, 0, 0, 0, 1, 0, 0, 8 * y.z(), 0.3, -8 * y.z(), 0.1;
        // Scales a depth derivative to one of inverse depth, up to sign: at z = 4 the row becomes
        // 2, 0.01875, -2, 0.00625.
        camera.stereoPointJacobian.row(2) /= y.z() * y.z();
        // Independent coordinates of variance 1e-6 carried through the Jacobian; the identity term
        // puts a floor of 1e-9 under the eigenvalues, so the matrix stays invertible.
        camera.stereoPointCovariance = 1e-6 * camera.stereoPointJacobian * camera.stereoPointJacobian.transpose() +
                                       1e-9 * Eigen::Matrix3d::Identity();
    }
}

// The camera poses of the scene's observations at `state`, keeping the
// stored stereo points (measurements, held fixed).
std::vector<TrailCameraPose> movedPoses(TrackScene &s, const Eigen::VectorXd &state) {
    std::vector<TrailCameraPose> poses = s.scene.cameraPoses(s.observations, state);
    for (std::size_t i = 0; i < poses.size(); ++i) {
        poses[i].hasStereoPoint = s.poses[i].hasStereoPoint;
        poses[i].stereoPoint = s.poses[i].stereoPoint;
        poses[i].stereoPointJacobian = s.poses[i].stereoPointJacobian;
        poses[i].stereoPointCovariance = s.poses[i].stereoPointCovariance;
    }
    return poses;
}

struct StereoPointFusion : ::testing::Test {
    odometry::Parameters parameters;
    // Declared after parameters because its initializer reads parameters.core. The time-shift test
    // changes that struct later and expects this same workspace to follow.
    std::unique_ptr<MeasurementModelWorkspace> workspace = std::make_unique<MeasurementModelWorkspace>(parameters.core);
    MeasurementModelStatus fuse(const MeasuredTrack &track, TriangulatedPoint &result) {
        return odometry::fuseStereoPoints(*workspace, track, result);
    }
};

TEST_F(StereoPointFusion, PairsAreTheFirstTwoObservationsOfAPoseNumber) {
    struct Case {
        std::vector<std::int32_t> poseNumbers;
        StereoPairs pairs;
    };
    // Pairs come in the order of their first observation. In {7, 8, 7, 9, 8} the 7s pair as 0 and
    // 2, the 8s as 1 and 4, and the lone 9 is left out; in {1, 2, 1, 1, 2, 2} the third 1 and the
    // third 2 are ignored.
    for (const Case &c : {Case{{5, 5, 4, 4}, {{0, 1}, {2, 3}}}, Case{{7, 8, 7, 9, 8}, {{0, 2}, {1, 4}}},
                          Case{{3, 3, 3}, {{0, 1}}}, Case{{1, 2, 1, 1, 2, 2}, {{0, 2}, {1, 4}}}}) {
        TrackScene s(true, 10, {}, 0.0);
        s.observations.clear();
        for (std::int32_t n : c.poseNumbers) s.observations.push_back({n, static_cast<std::uint64_t>(n % 2)});
        s.poses = s.scene.cameraPoses(s.observations);
        s.viewPoints.resize(s.poses.size());
        s.velocities.resize(s.poses.size(), Eigen::Vector2d::Zero());
        storeStereoPoints(s, 0.0);
        TriangulatedPoint result;
        // The status is not checked: {7, 8, 7, 9, 8} has no equal neighbours, so no stereo point
        // is stored, yet its pairs must still be listed.
        fuse(s.track(), result);
        EXPECT_EQ(workspace->stereoPairs, c.pairs) << ::testing::PrintToString(c.poseNumbers);
    }
}

TEST_F(StereoPointFusion, NoiseFreeStereoPointsGiveThePoint) {
    TrackScene s(true, 5, {0, 2, 4}, 0.0);
    storeStereoPoints(s, 0.0);
    TriangulatedPoint result;
    EXPECT_EQ(fuse(s.track(), result), MeasurementModelStatus::VALID);
    EXPECT_LT((result.position - s.world).norm(), 1e-9);
}

TEST_F(StereoPointFusion, FirstPairWithoutStereoPointStaysTheAnchor) {
    // Stereo poses 1, 2 and 4 of five put the pairs at observations 1-2, 3-4 and 6-7, with the
    // single views of poses 0 and 3 at 0 and 5. Hence the indexes 1 and 3 used below.
    TrackScene s(true, 5, {1, 2, 4}, 0.0);
    storeStereoPoints(s, 0.0);
    s.poses[1].hasStereoPoint = false; // the first observation of pair 0
    TriangulatedPoint result;
    EXPECT_EQ(fuse(s.track(), result), MeasurementModelStatus::VALID);
    EXPECT_LT((result.position - s.world).norm(), 1e-9);
    // Pair 1 gives the point alone: the anchor only carries it there and back.
    EXPECT_LT(result.positionJacobians[1].norm(), 1e-9);
    EXPECT_GT(result.positionJacobians[3].norm(), 0.1);
}

TEST_F(StereoPointFusion, UnusableStereoPointsAreSkipped) {
    TrackScene s(true, 4, {1, 3}, 0.0);
    storeStereoPoints(s, 0.0);
    // Observation 1 is pair 0's (the anchor's), 4 pair 1's.
    const TrailCameraPose anchor = s.poses[1];
    // Writes a world point in the inverse-depth form of observation 4's camera, the form its
    // stored stereo point has. A place chosen relative to the anchor can thus be stored in pair 1.
    const auto inAnchorCamera = [&](const Eigen::Vector3d &world) {
        const Eigen::Vector3d y = s.poses[4].rotation * (world - s.poses[4].center);
        return Eigen::Vector3d(y.x() / y.z(), y.y() / y.z(), 1 / y.z());
    };
    struct Case {
        const char *name;
        std::function<void(TrailCameraPose &)> spoil;
    };
    const Case cases[] = {
        {"1 mm from its camera",
         [](TrailCameraPose &c) {
             c.stereoPoint = {0.001, 0.001, 1000};
         }},
        {"0.005 in front of the anchor",
         [&](TrailCameraPose &c) {
             c.stereoPoint = inAnchorCamera(anchor.center + anchor.rotation.transpose() * Eigen::Vector3d(0, 0, 0.005));
         }},
        {"behind the anchor",
         [&](TrailCameraPose &c) {
             c.stereoPoint = inAnchorCamera(anchor.center + anchor.rotation.transpose() * Eigen::Vector3d(0, 0, -2));
         }},
        {"zero covariance", [](TrailCameraPose &c) { c.stereoPointCovariance.setZero(); }},
    };
    for (const Case &c : cases) {
        std::vector<TrailCameraPose> spoilt = s.poses;
        c.spoil(spoilt[4]);
        TriangulatedPoint result;
        EXPECT_EQ(fuse(s.trackWith(spoilt, s.viewPoints), result), MeasurementModelStatus::VALID) << c.name;
        // Pair 0 alone gives the point, and pair 1's pose no longer moves it.
        EXPECT_LT((result.position - s.world).norm(), 1e-9) << c.name;
        // Compared exactly: a skipped pair must contribute nothing at all, though its entry in the
        // vector is still there.
        EXPECT_EQ(result.positionJacobians[4], Eigen::Matrix3d::Zero()) << c.name;
        // With pair 0 gone as well nothing is left.
        spoilt[1].hasStereoPoint = false;
        // Drops the Jacobians of the first call and plants a known position, so the checks below
        // show that a DEGENERATE result writes neither.
        result = TriangulatedPoint();
        result.position = {1, 2, 3};
        EXPECT_EQ(fuse(s.trackWith(spoilt, s.viewPoints), result), MeasurementModelStatus::DEGENERATE) << c.name;
        EXPECT_EQ(result.position, Eigen::Vector3d(1, 2, 3));
        EXPECT_TRUE(result.positionJacobians.empty());
    }
}

TEST_F(StereoPointFusion, TrackWithoutPairIsDegenerate) {
    TrackScene s(true, 4, {}, 0.0);
    TriangulatedPoint result;
    result.position = {1, 2, 3};
    EXPECT_EQ(fuse(s.track(), result), MeasurementModelStatus::DEGENERATE);
    EXPECT_EQ(result.position, Eigen::Vector3d(1, 2, 3));
    EXPECT_TRUE(workspace->stereoPairs.empty());
}

TEST_F(StereoPointFusion, UnpairedCameraLookingAwayPutsThePointBehind) {
    TrackScene s(true, 3, {0, 2}, 0.0);
    // Pose number 6 gets a single observation, so it joins no pair and can affect the outcome only
    // through the check of the fused point against the cameras.
    s.scene.placePose(6, {0.3, -0.2, 8.0}, {0.3, -0.2, 20.0});
    s.observations.push_back({6, 0});
    s.poses = s.scene.cameraPoses(s.observations);
    s.viewPoints.resize(s.poses.size());
    s.velocities.resize(s.poses.size(), Eigen::Vector2d::Zero());
    // Comes after s.poses is reassigned, since that would discard points stored earlier.
    storeStereoPoints(s, 0.0);
    TriangulatedPoint result;
    EXPECT_EQ(fuse(s.track(), result), MeasurementModelStatus::BEHIND_CAMERA);
    // Unlike with DEGENERATE, the position is written even though the status is a failure; the
    // Jacobians are not.
    EXPECT_LT((result.position - s.world).norm(), 1e-9);
    EXPECT_TRUE(result.positionJacobians.empty());
}

// Camera centres are held fixed under a change of orientation; with offset
// cameras the centres' motion is what the orientation entries leave out.
TEST_F(StereoPointFusion, DerivativesMatchFiniteDifferencesOfTheTrailState) {
    for (const bool offsetCameras : {false, true}) {
        TrackScene s(offsetCameras, 5, {0, 1, 3, 4}, 0.0);
        // The noise makes the stored points disagree, so the fused point is a compromise between
        // the pairs and not one point they all share.
        storeStereoPoints(s, 0.002);
        MeasuredTrack track = s.track();
        track.withDerivatives = false; // read by nobody here
        TriangulatedPoint result;
        ASSERT_EQ(fuse(track, result), MeasurementModelStatus::VALID);
        ASSERT_EQ(result.positionJacobians.size(), s.observations.size());
        const std::function<Eigen::Vector3d(const Eigen::VectorXd &)> pointAt = [&](const Eigen::VectorXd &state) {
            const auto poses = movedPoses(s, state);
            TriangulatedPoint point;
            // EXPECT and not ASSERT, which needs a function returning void.
            EXPECT_EQ(fuse(s.trackWith(poses, s.viewPoints), point), MeasurementModelStatus::VALID);
            return point.position;
        };
        for (int pose = 0; pose < 5; ++pose) {
            const Eigen::Matrix<double, 3, 7> analytic = poseDerivative(result, s.observations, pose);
            for (int j = 0; j < 7; ++j) {
                // Columns 0 to 2 are the position and 3 to 6 the four orientation entries, so j =
                // 5 is orientation entry 2.
                const int index = j < 3 ? s.scene.positionIndex(pose) + j : s.scene.orientationIndex(pose) + j - 3;
                Eigen::Vector3d expected = analytic.col(j);
                if (j >= 3) expected += centreMotion(result, s.poses, s.observations, pose, j - 3);
                EXPECT_LT(columnError(expected, stateDerivative(s.scene.state, index, pointAt)), 1e-6)
                    << "offset " << offsetCameras << " pose " << pose << " parameter " << j;
            }
        }
    }
}

TEST_F(StereoPointFusion, TimeShiftMovesEveryStoredPointAlongItsViews) {
    TrackScene s(true, 4, {0, 2, 3}, 0.0);
    storeStereoPoints(s, 0.002);
    TriangulatedPoint result;
    ASSERT_EQ(fuse(s.track(), result), MeasurementModelStatus::VALID);
    const auto pointAt = [&](double timeShift) {
        std::vector<TrailCameraPose> poses = s.poses;
        for (std::size_t a = 0; a + 1 < poses.size(); ++a) {
            if (!poses[a].hasStereoPoint) continue;
            Eigen::Vector4d velocities;
            // The same order as the Jacobian's columns, first view and then second, so the product
            // is the change of the stored point per unit of time shift.
            velocities << s.velocities[a], s.velocities[a + 1];
            poses[a].stereoPoint += timeShift * poses[a].stereoPointJacobian * velocities;
        }
        TriangulatedPoint point;
        fuse(s.trackWith(poses, s.viewPoints), point);
        return point.position;
    };
    const double h = 1e-6;
    // A central difference: with h = 1e-6 its truncation error is of order h squared, far below
    // the bound of 1e-6.
    EXPECT_LT(columnError(result.timeShiftJacobian, (pointAt(h) - pointAt(-h)) / (2 * h)), 1e-6);
    // Rules out that the two agree merely because both are near zero.
    EXPECT_GT(result.timeShiftJacobian.norm(), 1e-3);

    parameters.core.estimateTimeShift = false;
    // The result still holds the Jacobian of the first call, so the zero has to be written, not
    // just left out.
    ASSERT_EQ(fuse(s.track(), result), MeasurementModelStatus::VALID);
    EXPECT_EQ(result.timeShiftJacobian, Eigen::Vector3d::Zero());
}

} // namespace
