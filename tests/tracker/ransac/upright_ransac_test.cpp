/*
 * Checks pose estimation when the vertical is known, which leaves a yaw and a translation to find
 * from 3D points and the rays that see them. The solver tests build rays from a chosen pose with
 * observe and expect that pose back, along with the right treatment of degenerate and
 * behind-the-ray cases. The stereo tests run the whole estimator on synthetic tracks through
 * UprightScene, which reorders the tracks so that bit j speaks of previous track j.
 */
#include "tracker/ransac/upright_ransac.h"

#include "parameters/parameters.h"
#include "track_scene.h"

#include <gtest/gtest.h>

namespace {

using track_scene::yaw;
using tracker::UprightCorrespondence;
using tracker::UprightPose;

const Eigen::Vector3d UP = Eigen::Vector3d::UnitZ();

// The ray is the direction of the point after the pose is applied; normalising drops the depth,
// which the solver has to recover.
UprightCorrespondence observe(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation,
                              const Eigen::Vector3d &point) {
    return {point, (rotation * point + translation).normalized()};
}

// The angle itself is not negative, so the sign comes from the axis: 10 degrees to the right has
// an axis of -UP and gives -10.
double yawDegrees(const Eigen::Quaterniond &q) {
    const Eigen::AngleAxisd angleAxis(q);
    return angleAxis.angle() * angleAxis.axis().dot(UP) * 180 / M_PI;
}

struct SolverCase {
    const char *name;
    Eigen::Vector3d point1, point2;
};

TEST(UprightSolver, RecoversATenDegreeYawAndTheTranslation) {
    const Eigen::Matrix3d rotation = yaw(10);
    // Yaw leaves z alone, so the point with z = -0.1 in the second case lands at -0.1 + 0.1 = 0,
    // which makes its ray horizontal.
    const Eigen::Vector3d translation(0.3, -0.2, 0.1);
    const SolverCase cases[] = {
        {"general points", {1, 2, 5}, {-1, 0.5, 4}},
        // The first ray is horizontal: the solver swaps the points.
        {"first ray horizontal", {4, 1, -0.1}, {-1, 0.5, 4}},
    };
    const tracker::UprightEstimator estimator;
    for (const SolverCase &c : cases) {
        const UprightCorrespondence first = observe(rotation, translation, c.point1);
        const UprightCorrespondence second = observe(rotation, translation, c.point2);
        std::vector<UprightPose> poses;
        ASSERT_TRUE(estimator.estimateFromSample({first, second}, &poses)) << c.name;
        ASSERT_LE(poses.size(), 2u);
        bool found = false;
        for (const UprightPose &pose : poses) {
            // A second root may be a valid pose too, so poses with another yaw are passed over;
            // found makes sure that the true one was among them.
            if (std::abs(yawDegrees(pose.rotation) - 10) > 1e-9) continue;
            found = true;
            EXPECT_LT((pose.translation - translation).norm(), 1e-9) << c.name;
            EXPECT_LT(estimator.datumError(first, pose), 1e-14) << c.name;
            EXPECT_LT(estimator.datumError(second, pose), 1e-14) << c.name;
        }
        EXPECT_TRUE(found) << c.name;
    }
}

TEST(UprightSolver, NoPoseFromTwoHorizontalRays) {
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    // The pair of points can slide along the two horizontal rays like a ladder between wall and
    // floor: any distances a and b with a² + b² = 2 fit, so there is no single pose to return.
    EXPECT_EQ(tracker::solveUprightTwoPoint(UP, {1, 0, 0}, {0, 1, 0}, {1, 0, 0}, {0, 1, 0}, rotations, translations),
              0);
}

TEST(UprightSolver, KeepsOnlyRootsWithBothDepthsPositive) {
    const Eigen::Matrix3d rotation = yaw(10);
    const Eigen::Vector3d translation(0.3, -0.2, 0.1);
    const UprightCorrespondence first = observe(rotation, translation, {1, 2, 5});
    const UprightCorrespondence second = observe(rotation, translation, {-1, 0.5, 4});
    Eigen::Quaterniond rotations[2];
    Eigen::Vector3d translations[2];
    // The quadratic has two real roots; the second puts a point behind its ray.
    ASSERT_EQ(
        tracker::solveUprightTwoPoint(UP, first.point, second.point, first.ray, second.ray, rotations, translations),
        1);
    EXPECT_NEAR(yawDegrees(rotations[0]), 10, 1e-9);
    // Reversed rays: whatever remains has both points in front of them.
    const int count =
        tracker::solveUprightTwoPoint(UP, first.point, second.point, -first.ray, -second.ray, rotations, translations);
    // Only the first count entries hold solutions. The count may be zero, in which case there is
    // nothing to check.
    for (int i = 0; i < count; ++i) {
        for (const UprightCorrespondence &c : {first, second}) {
            EXPECT_GT((rotations[i] * c.point + translations[i]).dot(-c.ray), 0);
        }
    }
}

TEST(UprightSolver, ErrorIsOneForAPointMappedOntoTheCentre) {
    const tracker::UprightEstimator estimator;
    UprightPose pose;
    pose.translation = Eigen::Vector3d(-1, -2, -3);
    // The point lands on the origin and has no direction to compare, so the error takes the value
    // of a perpendicular ray, 1 - cos 90° = 1.
    EXPECT_EQ(estimator.datumError({{1, 2, 3}, {0, 0, 1}}, pose), 1.0);
    // An unnormalised ray is compared by direction.
    EXPECT_NEAR(estimator.datumError({{1, 2, 3}, {0, 0, 5}}, UprightPose()), 1 - 3 / std::sqrt(14.0), 1e-15);
}

// A stereo rig turning 10° left and moving; the filter's camera poses are exact.
struct UprightScene {
    track_scene::Rig rig = track_scene::stereoRig();
    // Built from rig and pointing at its cameras, so rig has to be declared before it.
    std::vector<tracker::RansacFrame> frames = rig.frames();
    track_scene::Motion motion;
    track_scene::Tracks tracks;
    tracker::RansacPointList previousA, currentA, previousB, currentB;

    explicit UprightScene(int count) {
        motion.current = track_scene::transform(yaw(10), Eigen::Vector3d(0.2, 0.05, 0.02));
        track_scene::Random random(8);
        track_scene::addTracks(random, rig, motion, count, 0, 1, tracks);
    }

    // Appends to the point lists without clearing them, so it is meant to be called once per
    // scene.
    bool estimate(const odometry::Parameters &parameters, tracker::RansacPipeline::Result &result,
                  std::vector<bool> &bits) {
        for (std::size_t j = 0; j < tracks.previous.size(); ++j) {
            // Looking the partner up through indices puts all four lists in the order of previous,
            // although current is stored reversed.
            const tracker::Feature &current = tracks.current[tracks.indices[j]];
            previousA.push_back(tracks.previous[j].point[0]);
            previousB.push_back(tracks.previous[j].point[1]);
            currentA.push_back(current.point[0]);
            currentB.push_back(current.point[1]);
        }
        const tracker::RansacCameraPoses poses = {rig.cameraPose(0, motion.previous),
                                                  rig.cameraPose(0, motion.current)};
        // One flag per track has to be there before the estimator runs.
        bits.assign(previousA.size(), false);
        const auto upright = tracker::StereoUpright2p::build(parameters);
        return upright->estimate({&frames[0], &frames[1]}, {&frames[0], &frames[1]},
                                 {{&previousA, &currentA}, {&previousB, &currentB}}, poses, result, bits);
    }
};

TEST(StereoUpright, RejectsARayThreeTenthsOfADegreeOff) {
    UprightScene scene(30);
    // 0.3° and 0.1° at the image centre's focal length.
    const float pixels3 = static_cast<float>(track_scene::FOCAL_LENGTH * std::tan(0.3 * M_PI / 180));
    const float pixels1 = static_cast<float>(track_scene::FOCAL_LENGTH * std::tan(0.1 * M_PI / 180));
    // The shift is about 2.6 pixels here and 0.9 for track 9. setCurrentPoint wants a position in
    // current, so track 4 of 30 becomes 25, while the expected bits below keep the index 4.
    scene.tracks.setCurrentPoint(scene.tracks.indices[4], 0, pixels3, 0);
    scene.tracks.setCurrentPoint(scene.tracks.indices[9], 0, 0, pixels1);
    odometry::Parameters parameters;
    tracker::RansacPipeline::Result result;
    std::vector<bool> bits;
    ASSERT_TRUE(scene.estimate(parameters, result, bits));
    std::vector<bool> expected(30, true);
    expected[4] = false;
    EXPECT_EQ(bits, expected);
    EXPECT_EQ(result.model, tracker::RansacPipeline::Model::UPRIGHT);
    EXPECT_EQ(result.inlierCount, 29u);
    EXPECT_TRUE(result.statuses.empty());
}

// A yaw and three translation components make four unknowns and a ray fixes two, so one track
// cannot settle the pose. The failure must leave the bit false and the result without a model or
// inliers.
TEST(StereoUpright, OneUsableTrackIsNotEnough) {
    UprightScene scene(1);
    odometry::Parameters parameters;
    tracker::RansacPipeline::Result result;
    std::vector<bool> bits;
    EXPECT_FALSE(scene.estimate(parameters, result, bits));
    EXPECT_EQ(bits, std::vector<bool>{false});
    EXPECT_EQ(result.model, tracker::RansacPipeline::Model::NONE);
    EXPECT_EQ(result.inlierCount, 0u);
}

} // namespace
