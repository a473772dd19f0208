// The five-point solver, the split of essential matrices and the error of a
// two-view match.

#include "tracker/consensus/relative_pose.h"
#include "tracker/consensus/synthetic_scene.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

using consensus::FeatureCorrespondence;

using test_scene::crossMatrix;

Eigen::Matrix3d trueEssential(const test_scene::RelativeScene &scene) {
    return scene.rotation * crossMatrix(scene.position);
}

// Distance between two essential matrices, each scaled to unit norm and sign.
double essentialDistance(const Eigen::Matrix3d &a, const Eigen::Matrix3d &b) {
    const Eigen::Matrix3d na = a.normalized(), nb = b.normalized();
    return std::min((na - nb).norm(), (na + nb).norm());
}

void split(const std::vector<FeatureCorrespondence> &matches, std::vector<Eigen::Vector2d> *first,
           std::vector<Eigen::Vector2d> *second) {
    for (const auto &m : matches) {
        first->push_back(m.point1);
        second->push_back(m.point2);
    }
}

TEST(ComputeEssentialMatrices, FindsTheTrueMatrixFromFiveOrMoreMatches) {
    test_scene::Random random(21);
    for (int count : {5, 8, 30}) {
        const auto scene = test_scene::makeRelativeScene(random, count, 0);
        std::vector<Eigen::Vector2d> first, second;
        split(scene.matches, &first, &second);
        std::vector<Eigen::Matrix3d> matrices;
        ASSERT_TRUE(consensus::computeEssentialMatrices(first, second, &matrices)) << count;
        ASSERT_LE(matrices.size(), 10u);
        double nearest = 1;
        for (const auto &e : matrices) nearest = std::min(nearest, essentialDistance(e, trueEssential(scene)));
        EXPECT_LT(nearest, 1e-9) << count << " matches";
    }
}

// Every root, not only the true one, must give a matrix that fits the five
// matches and is essential (2 E Eᵀ E - tr(E Eᵀ) E = 0, det E = 0): a root
// read back with the wrong y or z breaks these.
TEST(ComputeEssentialMatrices, EveryMatrixFitsTheMatchesAndIsEssential) {
    test_scene::Random random(24);
    for (int trial = 0; trial < 20; ++trial) {
        const auto scene = test_scene::makeRelativeScene(random, 5, 0);
        std::vector<Eigen::Vector2d> first, second;
        split(scene.matches, &first, &second);
        std::vector<Eigen::Matrix3d> matrices;
        ASSERT_TRUE(consensus::computeEssentialMatrices(first, second, &matrices)) << trial;
        for (const Eigen::Matrix3d &found : matrices) {
            const Eigen::Matrix3d e = found.normalized();
            for (std::size_t i = 0; i < first.size(); ++i)
                EXPECT_LT(std::abs(second[i].homogeneous().dot(e * first[i].homogeneous())), 1e-9) << trial;
            const Eigen::Matrix3d eet = e * e.transpose();
            EXPECT_LT((2 * eet * e - eet.trace() * e).norm(), 1e-9) << trial;
            EXPECT_LT(std::abs(e.determinant()), 1e-9) << trial;
        }
    }
}

// Five exact matches of a near-degenerate kind. Between video frames the
// rotation is small, so E is nearly skew-symmetric, and the solutions of a
// sample tend to crowd together in any one unknown: a root finder that
// cannot separate close roots loses the true one here while passing on
// well-spread scenes.
struct HardSceneCase {
    const char *name;
    double maxRotation;
    bool forward; // baseline along the optical axis, else mostly sideways
    bool planar;
    double depthScale; // points this many times farther: smaller motion
    double minFoundShare;
};

test_scene::RelativeScene hardScene(test_scene::Random &random, const HardSceneCase &c) {
    test_scene::RelativeScene scene;
    scene.rotation = random.rotation(c.maxRotation);
    const Eigen::Vector3d sideways = Eigen::Vector3d(1, 0.2, 0.1) + 0.3 * random.vector(-1, 1);
    const Eigen::Vector3d forward = Eigen::Vector3d(0, 0, 1) + 0.05 * random.vector(-1, 1);
    scene.position = (c.forward ? forward : sideways).normalized();
    const Eigen::Vector2d tilt(random.uniform(-0.3, 0.3), random.uniform(-0.3, 0.3));
    for (int i = 0; i < 5; ++i) {
        Eigen::Vector3d first(random.uniform(-2.5, 2.5), random.uniform(-2, 2), random.uniform(4, 8));
        if (c.planar) first.z() = 6 - tilt.x() * first.x() - tilt.y() * first.y();
        first *= c.depthScale;
        const Eigen::Vector3d second = scene.rotation * (first - scene.position);
        scene.matches.push_back({first.hnormalized(), second.hnormalized()});
    }
    return scene;
}

TEST(ComputeEssentialMatrices, FindsTheTrueMatrixInNearDegenerateSamples) {
    const HardSceneCase cases[] = {
        // The action-matrix eigenvalues find the truth in all or all but one
        // of these; a degree-10 polynomial in one of the LU kernel's unknowns
        // missed 1.5 to 3 % of them.
        {"forward motion", 0.3, true, false, 1, 0.99},
        {"forward motion, small rotation", 0.05, true, false, 1, 0.99},
        {"planar scene", 0.3, false, true, 1, 0.99},
        {"planar scene seen moving forward", 0.05, true, true, 1, 0.99},
        // Ill-conditioned itself: the eigenvalues find the truth in about
        // 97 % of samples, that polynomial in 78 %.
        {"baseline 1 % of the depth", 0.3, false, false, 100, 0.93},
    };
    constexpr int SAMPLES = 300;
    for (const HardSceneCase &c : cases) {
        test_scene::Random random(31);
        int found = 0;
        for (int trial = 0; trial < SAMPLES; ++trial) {
            const auto scene = hardScene(random, c);
            std::vector<Eigen::Vector2d> first, second;
            split(scene.matches, &first, &second);
            std::vector<Eigen::Matrix3d> matrices;
            consensus::computeEssentialMatrices(first, second, &matrices);
            double nearest = 1;
            for (const auto &e : matrices) nearest = std::min(nearest, essentialDistance(e, trueEssential(scene)));
            found += nearest < 1e-6;
        }
        EXPECT_GE(found, c.minFoundShare * SAMPLES) << c.name;
    }
}

TEST(ComputeEssentialMatrices, ARepeatedMatchLeavesTheSystemRankDeficient) {
    test_scene::Random random(22);
    auto scene = test_scene::makeRelativeScene(random, 5, 0);
    scene.matches[4] = scene.matches[1];
    std::vector<Eigen::Vector2d> first, second;
    split(scene.matches, &first, &second);
    std::vector<Eigen::Matrix3d> matrices;
    EXPECT_FALSE(consensus::computeEssentialMatrices(first, second, &matrices));
    EXPECT_TRUE(matrices.empty());
    std::vector<consensus::RelativePose> poses;
    EXPECT_FALSE(consensus::relativePosesFromSample(scene.matches, &poses));
}

TEST(RelativePosesFromSample, KeepsPosesWithFourOfFiveMatchesInFront) {
    test_scene::Random random(23);
    for (int behind : {0, 1, 2}) {
        auto scene = test_scene::makeRelativeScene(random, 5, 0);
        // Points behind both cameras satisfy the epipolar constraint too.
        for (int i = 0; i < behind; ++i) {
            const Eigen::Vector3d x(0.3 * (i + 1), -0.2, -5 - i);
            const Eigen::Vector3d second = scene.rotation * (x - scene.position);
            scene.matches[i] = {x.hnormalized(), second.hnormalized()};
        }
        std::vector<consensus::RelativePose> poses;
        consensus::relativePosesFromSample(scene.matches, &poses);
        bool trueFound = false;
        for (const auto &pose : poses) {
            trueFound |= test_scene::rotationAngle(pose.rotation, scene.rotation) < 1e-9 &&
                         test_scene::directionAngle(pose.position, scene.position) < 1e-9;
        }
        EXPECT_EQ(trueFound, behind < 2) << behind << " points behind";
    }
}

TEST(SelectPoseFromEssentialMatrix, TakesTheFirstCandidateOnATie) {
    test_scene::Random random(24);
    const auto scene = test_scene::makeRelativeScene(random, 5, 0);
    const Eigen::Matrix3d e = trueEssential(scene);
    Eigen::Matrix3d r1, r2, rotation;
    Eigen::Vector3d t, position;
    consensus::essentialMatrixToRotations(e, &r1, &r2, &t);
    EXPECT_NEAR(r1.determinant(), 1, 1e-12);
    EXPECT_NEAR(r2.determinant(), 1, 1e-12);
    EXPECT_NEAR(t.norm(), 1, 1e-12);
    // No matches: all four candidates count 0, so the first one stands.
    EXPECT_EQ(consensus::selectPoseFromEssentialMatrix(e, {}, &rotation, &position), 0);
    EXPECT_EQ(rotation, r1);
    EXPECT_EQ(position, -r1.transpose() * t);
    // With the scene's matches the true pose wins with all five.
    EXPECT_EQ(consensus::selectPoseFromEssentialMatrix(e, scene.matches, &rotation, &position), 5);
    EXPECT_LT(test_scene::rotationAngle(rotation, scene.rotation), 1e-12);
    EXPECT_LT(test_scene::directionAngle(position, scene.position), 1e-12);
}

TEST(RelativePoseError, IsTheSampsonDistanceInFrontAndTheLargestDoubleBehind) {
    test_scene::Random random(25);
    const auto scene = test_scene::makeRelativeScene(random, 5, 0);
    consensus::RelativePose pose;
    pose.rotation = scene.rotation;
    pose.position = scene.position;
    pose.essentialMatrix = trueEssential(scene);
    FeatureCorrespondence shifted = scene.matches[0];
    shifted.point2.y() += 0.01;
    const double error = consensus::relativePoseError(shifted, pose);
    EXPECT_GT(error, 1e-6);
    // Any non-zero scale of the essential matrix gives the same error.
    for (double scale : {-3.0, 1e-4, 250.0}) {
        consensus::RelativePose scaled = pose;
        scaled.essentialMatrix *= scale;
        EXPECT_NEAR(consensus::relativePoseError(shifted, scaled), error, 1e-15);
    }

    const Eigen::Vector3d behindBoth(0.2, 0.1, -6);
    const FeatureCorrespondence behind{behindBoth.hnormalized(),
                                       (scene.rotation * (behindBoth - scene.position)).hnormalized()};
    EXPECT_NEAR(consensus::squaredSampsonError(pose.essentialMatrix, behind.point1, behind.point2), 0, 1e-20);
    EXPECT_EQ(consensus::relativePoseError(behind, pose), std::numeric_limits<double>::max());

    // A point on the baseline: both depth numerators vanish.
    const Eigen::Vector3d onBaseline = 3 * scene.position;
    const FeatureCorrespondence baseline{onBaseline.hnormalized(),
                                         (scene.rotation * (onBaseline - scene.position)).hnormalized()};
    EXPECT_FALSE(consensus::isInFrontOfBothCameras(baseline, scene.rotation, scene.position));
}

} // namespace
