// Pose finding from 2D-3D matches: RANSAC, least-squares refinement and
// point-set alignment, and what each failure leaves in the result.

#include "tracker/consensus/find_pose.h"
#include "tracker/consensus/synthetic_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <string>
#include <vector>

namespace {

using util::FindPose;

// Only the two switches under test are set; everything else keeps its default.
odometry::Parameters parameters(bool refine, bool align) {
    odometry::Parameters p;
    p.core.findPoseRefineNonMinimal = refine;
    p.core.findPoseAlignPointSets = align;
    return p;
}

// The matrix maps world to camera, the same direction as scene.pose.apply(), so it compares
// directly with result.pose.
Eigen::Matrix4d truePose(const test_scene::AbsoluteScene &scene) {
    Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
    pose.topLeftCorner<3, 3>() = scene.pose.rotation;
    pose.topRightCorner<3, 1>() = scene.pose.translation;
    return pose;
}

// The matches' points in the camera frame, as a depth sensor would give them.
std::vector<Eigen::Vector3d> cameraPoints(const test_scene::AbsoluteScene &scene) {
    std::vector<Eigen::Vector3d> points;
    for (const auto &m : scene.matches) points.push_back(scene.pose.apply(m.worldPoint));
    return points;
}

// A result with recognisable leftovers: twice the identity is no rigid pose and 99 is no index in
// these small scenes, so a test can tell an untouched result from a reset one.
FindPose::Result filledResult() {
    FindPose::Result result;
    result.pose = 2 * Eigen::Matrix4d::Identity();
    result.inliers = {99};
    result.pnpRefined = true;
    return result;
}

TEST(FindPose, FewerMatchesThanNeededLeaveOrResetTheResult) {
    test_scene::Random random(41);
    const auto scene = test_scene::makeAbsoluteScene(random, 2, 0);
    // Two matches against a minimum of three inliers: the call gives up before it writes to the
    // result.
    auto finder = FindPose::create(parameters(true, true), 3, false);
    FindPose::Result result = filledResult();
    EXPECT_FALSE(
        finder->find(scene.matches, cameraPoints(scene), Eigen::Matrix4d::Identity(), result, consensus::RANSAC));
    EXPECT_EQ(result.pose, 2 * Eigen::Matrix4d::Identity()); // untouched below minInliers

    // With a minimum of one, two matches pass that first check but are still too few for a pose.
    // The result object is reused and still holds the filled values, so the checks below prove a
    // reset.
    auto lenient = FindPose::create(parameters(true, true), 1, false);
    EXPECT_FALSE(
        lenient->find(scene.matches, cameraPoints(scene), Eigen::Matrix4d::Identity(), result, consensus::RANSAC));
    EXPECT_EQ(result.pose, Eigen::Matrix4d::Identity()); // reset: three matches are the least
    EXPECT_TRUE(result.inliers.empty());
    EXPECT_FALSE(result.pnpRefined);
}

// The first pair holds the switches handed to the finder, the second the flags expected in the
// result. With both switches on only refinement is reported, since alignment steps in just when
// refinement does not succeed.
struct ModeCase {
    bool refine, align;
    bool refined, aligned;
};

TEST(FindPose, EachModeRecoversTheTruePoseDespiteOutliers) {
    const ModeCase cases[] = {
        {true, true, true, false},
        {true, false, true, false},
        {false, true, false, true},
        {false, false, false, false},
    };
    for (const ModeCase &c : cases) {
        // Reseeding inside the loop gives each mode the same scene and the same outliers, so
        // differences between modes come from the switches alone.
        test_scene::Random random(42);
        auto scene = test_scene::makeAbsoluteScene(random, 40, 0);
        test_scene::corruptAbsolute(random, 10, &scene);
        auto finder = FindPose::create(parameters(c.refine, c.align), 10, false);
        FindPose::Result result;
        ASSERT_TRUE(
            finder->find(scene.matches, cameraPoints(scene), Eigen::Matrix4d::Identity(), result, consensus::RANSAC));
        // The corrupted matches are the first ten of forty, which leaves indices 10 to 39 as the
        // thirty expected inliers. The vector comparison also requires them in ascending order.
        std::vector<int> clean(30);
        std::iota(clean.begin(), clean.end(), 10);
        EXPECT_EQ(result.inliers, clean);
        EXPECT_EQ(result.pnpRefined, c.refined);
        EXPECT_EQ(result.pointAligned, c.aligned);
        // This bound applies to the mode with both switches off too, so the RANSAC pose alone has
        // to reach it.
        EXPECT_LT((result.pose - truePose(scene)).norm(), 1e-8) << c.refine << c.align;
        // Eigen does not mix scalar types in one expression, hence the cast. The inverse is held
        // to a looser bound than the pose itself.
        EXPECT_LT((result.ransacPoseInverse.cast<double>() - truePose(scene).inverse()).norm(), 1e-4);
        if (c.aligned) {
            EXPECT_LT((result.alignedPoseInverse.cast<double>() - truePose(scene).inverse()).norm(), 1e-4);
        }
    }
}

// A wall 1.2 m ahead seen over a narrow field: for some draws of the points
// the least-squares solver returns, besides the true pose, stationary points
// far away that fit the image points much worse. A prior near one of them (a
// prediction that drifted, as when relocalising) must not choose it. (Scene 29
// is one.)
TEST(FindPose, APriorFarFromTheTruePoseDoesNotChooseAPoorlyFittingSolverPose) {
    // Half a metre either way along each axis, which is large beside the 1.2 m to the wall.
    const std::vector<Eigen::Vector3d> priorOffsets = {{0.5, 0, 0},  {-0.5, 0, 0}, {0, 0.5, 0},
                                                       {0, -0.5, 0}, {0, 0, 0.5},  {0, 0, -0.5}};
    for (std::uint32_t seed = 1; seed <= 60; ++seed) {
        test_scene::Random random(seed);
        const Eigen::Matrix3d rotation = random.rotation(0.3);
        const Eigen::Vector3d translation = random.vector(-0.1, 0.1);
        // The noise is 0.2 pixels divided by the focal length, because features are in normalized
        // image coordinates. In the same units the wall spans 0.36 / 1.2 = 0.3 to each side of the
        // axis.
        const double distance = 1.2, halfWidth = 0.36, noise = 0.2 / test_scene::FOCAL_LENGTH_PIXELS;
        std::vector<consensus::FeatureCorrespondence2D3D> matches;
        for (int i = 0; i < 60; ++i) {
            const double x = random.uniform(-halfWidth, halfWidth);
            const double y = random.uniform(-halfWidth, halfWidth);
            // Each draw has its own statement because C++ does not fix the order in which function
            // arguments are evaluated. Drawing inside the call could give other scenes on another
            // compiler, and the seeds would no longer reproduce the hard ones.
            const double noiseX = noise * random.normal();
            const double noiseY = noise * random.normal();
            const Eigen::Vector3d inCamera(x, y, distance);
            // Noise goes into the image point only. The world point is the exact inverse of camera
            // = R * world + t, so the pose to recover is known exactly.
            matches.push_back({inCamera.hnormalized() + Eigen::Vector2d(noiseX, noiseY),
                               rotation.transpose() * (inCamera - translation)});
        }
        for (const Eigen::Vector3d &offset : priorOffsets) {
            SCOPED_TRACE(std::to_string(seed) + " " + std::to_string(offset.x()) + " " + std::to_string(offset.y()) +
                         " " + std::to_string(offset.z()));
            Eigen::Matrix4d prior = Eigen::Matrix4d::Identity();
            // The prior keeps the true rotation, so only its position misleads the solver.
            prior.topLeftCorner<3, 3>() = rotation;
            prior.topRightCorner<3, 1>() = translation + offset;
            auto finder = FindPose::create(parameters(true, false), 10, false);
            FindPose::Result result;
            // The camera points may be left empty here because alignment is off.
            ASSERT_TRUE(finder->find(matches, {}, prior, result, consensus::RANSAC));
            EXPECT_TRUE(result.pnpRefined);
            // One centimetre is far below the 0.5 m offset of the prior, so a pose drawn towards
            // the prior cannot pass.
            EXPECT_LT((result.pose.topRightCorner<3, 1>() - translation).norm(), 0.01);
            EXPECT_LT(test_scene::rotationAngle(result.pose.topLeftCorner<3, 3>(), rotation), 0.005);
        }
    }
}

TEST(FindPose, ExactlyMinInliersIsEnoughAndOneFewerIsNot) {
    test_scene::Random random(43);
    auto scene = test_scene::makeAbsoluteScene(random, 20, 0);
    test_scene::corruptAbsolute(random, 8, &scene); // 12 clean matches
    // Twelve clean matches meet a minimum of 12 and miss one of 13. Naming the pair type in the
    // first element lets the second be a bare braced list.
    for (const auto &[minInliers, found] : {std::pair<unsigned, bool>{12, true}, {13, false}}) {
        auto finder = FindPose::create(parameters(false, false), minInliers, true);
        FindPose::Result result;
        EXPECT_EQ(finder->find(scene.matches, {}, Eigen::Matrix4d::Identity(), result, consensus::RANSAC), found);
        EXPECT_EQ(result.inliers.size(), 12u); // kept also when too few
    }
}

TEST(FindPose, ThreeInliersSkipTheRefinement) {
    test_scene::Random random(44);
    const auto scene = test_scene::makeAbsoluteScene(random, 3, 0);
    // Both calls below write to this one result, so the second also has to replace what the failed
    // first call left behind.
    FindPose::Result result;
    // Refinement asked for but impossible, alignment off: the call fails ...
    auto refineOnly = FindPose::create(parameters(true, false), 3, false);
    EXPECT_FALSE(refineOnly->find(scene.matches, {}, Eigen::Matrix4d::Identity(), result, consensus::RANSAC));
    EXPECT_FALSE(result.pnpRefined);
    EXPECT_EQ(result.inliers.size(), 3u); // and keeps the RANSAC result
    // ... with alignment on, the alignment decides.
    auto both = FindPose::create(parameters(true, true), 3, false);
    // Refinement is still impossible with three inliers, so success here comes from the camera
    // points alone.
    EXPECT_TRUE(both->find(scene.matches, cameraPoints(scene), Eigen::Matrix4d::Identity(), result, consensus::RANSAC));
    EXPECT_TRUE(result.pointAligned);
    EXPECT_LT((result.pose - truePose(scene)).norm(), 1e-9);
}

TEST(FindPose, APointAtTheOriginShrinksTheAlignmentRadius) {
    test_scene::Random random(45);
    auto scene = test_scene::makeAbsoluteScene(random, 12, 0);
    // Its distance counts as 0.001, so the radius becomes about 0.02 m.
    scene.matches[0].worldPoint.setZero();
    // The world origin maps to the translation in the camera frame, so projecting the translation
    // keeps this match exact. It stays an inlier, and cameraPoints(), called afterwards, agrees
    // with it too. That leaves the small radius as the only cause of the failure.
    scene.matches[0].feature = scene.pose.translation.hnormalized();
    auto finder = FindPose::create(parameters(false, true), 5, false);
    FindPose::Result result;
    EXPECT_FALSE(
        finder->find(scene.matches, cameraPoints(scene), Eigen::Matrix4d::Identity(), result, consensus::RANSAC));
    EXPECT_FALSE(result.pointAligned);
    // The failed alignment does not discard the RANSAC inliers.
    EXPECT_EQ(result.inliers.size(), 12u);
}

// A missing depth reading arrives as NaN. It slips past the distance limit
// (no comparison with NaN is true), so it reaches the alignment; the call
// must then fail and keep the finite RANSAC pose rather than return NaN.
TEST(FindPose, NaNCameraPointGivesNoAlignedPose) {
    const double nan = std::nan("");
    const struct {
        const char *name;
        Eigen::Vector3d point;
    } cases[] = {
        {"one coordinate", Eigen::Vector3d(0.5, nan, 6)},
        {"every coordinate", Eigen::Vector3d::Constant(nan)},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        test_scene::Random random(47);
        const auto scene = test_scene::makeAbsoluteScene(random, 12, 0);
        std::vector<Eigen::Vector3d> points = cameraPoints(scene);
        // Only the depth point of match 4 is spoiled. Its feature and world point stay valid,
        // which is why RANSAC still counts all twelve as inliers.
        points[4] = c.point;
        auto finder = FindPose::create(parameters(false, true), 5, false);
        FindPose::Result result;
        EXPECT_FALSE(finder->find(scene.matches, points, Eigen::Matrix4d::Identity(), result, consensus::RANSAC));
        EXPECT_FALSE(result.pointAligned);
        EXPECT_EQ(result.inliers.size(), 12u);
        EXPECT_TRUE(result.pose.allFinite());
        EXPECT_LT((result.pose - truePose(scene)).norm(), 1e-8);
        // The aligned inverse must stay finite even though no alignment was accepted, so NaN may
        // not leak through that field either.
        EXPECT_TRUE(result.alignedPoseInverse.allFinite());
    }
}

TEST(FindPose, MismatchedPointListIsAClearError) {
    test_scene::Random random(46);
    const auto scene = test_scene::makeAbsoluteScene(random, 10, 0);
    auto finder = FindPose::create(parameters(false, true), 3, false);
    FindPose::Result result;
    // Ten matches with an empty point list and alignment on is a caller's mistake, so it throws
    // instead of returning false as an unsuccessful search does.
    EXPECT_THROW(finder->find(scene.matches, {}, Eigen::Matrix4d::Identity(), result, consensus::RANSAC),
                 std::runtime_error);
}

TEST(RigidTransformFromCovariance, NeverReturnsAReflection) {
    // Y is X mirrored in the xy-plane: the best orthogonal map is that
    // reflection, the best rotation is not.
    const std::vector<Eigen::Vector3d> x = {{1, 0, 0}, {0, 2, 0}, {0, 0, 3}, {-1, -1, -1}};
    Eigen::Vector3d cx = Eigen::Vector3d::Zero(), cy = Eigen::Vector3d::Zero();
    std::vector<Eigen::Vector3d> y;
    for (const auto &p : x) y.push_back(Eigen::Vector3d(p.x(), p.y(), -p.z()));
    // Four is the number of points, so these sums are the centroids: (0, 0.25, 0.5) for x and (0,
    // 0.25, -0.5) for y.
    for (std::size_t i = 0; i < x.size(); ++i) {
        cx += x[i] / 4;
        cy += y[i] / 4;
    }
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    // The source goes on the left and the target on the right; swapping them would transpose the
    // matrix and yield the inverse rotation. The sum is not divided by the point count, since a
    // positive scale does not change the best rotation.
    for (std::size_t i = 0; i < x.size(); ++i) covariance += (x[i] - cx) * (y[i] - cy).transpose();
    const Eigen::Matrix4d t = util::rigidTransformFromCovariance(covariance, cx, cy);
    const Eigen::Matrix3d r = t.topLeftCorner<3, 3>();
    // An orthogonal matrix has determinant 1 or -1, and -1 would be the mirror image. Together
    // with the next check this proves a proper rotation.
    EXPECT_NEAR(r.determinant(), 1, 1e-12);
    EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_EQ(t.row(3), Eigen::RowVector4d(0, 0, 0, 1));

    // A rotated and shifted copy comes back exactly.
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(1.1, Eigen::Vector3d(1, -1, 2).normalized()).toRotationMatrix();
    const Eigen::Vector3d shift(0.5, -2, 3);
    covariance.setZero();
    // A rigid motion carries the centroid along with the points, so the target centroid needs no
    // summing. The shift must then come back as cy - rotation * cx.
    cy = rotation * cx + shift;
    // The shift cancels once the centroid is subtracted, so a centred target point is just the
    // rotated centred source point.
    for (const auto &p : x) covariance += (p - cx) * (rotation * (p - cx)).transpose();
    const Eigen::Matrix4d exact = util::rigidTransformFromCovariance(covariance, cx, cy);
    EXPECT_LT((exact.topLeftCorner<3, 3>() - rotation).norm(), 1e-12);
    EXPECT_LT((exact.topRightCorner<3, 1>() - shift).norm(), 1e-12);
}

} // namespace
