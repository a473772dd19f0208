// The three-point solver and the error of a match under an absolute pose.

#include "tracker/consensus/absolute_pose.h"
#include "tracker/consensus/synthetic_scene.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Outcome of one solver call: rotations[k] and translations[k] together form candidate k, so the
// two lists are read with one index.
struct Candidates {
    bool found;
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
};

// Taking the arrays by reference fixes their length at three, so passing any other count does not
// compile. The output lists start empty on each call.
Candidates solve(const Eigen::Vector2d (&f)[3], const Eigen::Vector3d (&p)[3]) {
    Candidates c;
    c.found = consensus::threePointAbsolutePose(f, p, &c.rotations, &c.translations);
    return c;
}

TEST(ThreePointAbsolutePose, RefusesCollinearWorldPoints) {
    const Eigen::Vector2d f[3] = {{0.1, 0.0}, {0.0, 0.1}, {-0.1, 0.05}};
    const struct {
        Eigen::Vector3d third;
        bool found;
    } cases[] = {
        {{2, 0, 5}, false}, // on the line through the first two
        {{2, 0.0009, 5}, false}, // cross product squared 0.0009² · 4 < 1e-6
        {{2, 0.5, 5}, true},
    };
    // The image features stay the same throughout, so only the third world point decides whether
    // the solver accepts the triple.
    for (const auto &c : cases) {
        const Eigen::Vector3d p[3] = {{0, 0, 5}, {1, 0, 5}, c.third};
        EXPECT_EQ(solve(f, p).found, c.found) << c.third.transpose();
    }
}

TEST(ThreePointAbsolutePose, TheOrderOfTheFirstTwoMatchesDoesNotMatter) {
    test_scene::Random random(8);
    for (int i = 0; i < 10; ++i) {
        const auto scene = test_scene::makeAbsoluteScene(random, 3, 0);
        const auto &m = scene.matches;
        const Eigen::Vector2d f[3] = {m[0].feature, m[1].feature, m[2].feature};
        const Eigen::Vector3d p[3] = {m[0].worldPoint, m[1].worldPoint, m[2].worldPoint};
        const Eigen::Vector2d fSwapped[3] = {m[1].feature, m[0].feature, m[2].feature};
        const Eigen::Vector3d pSwapped[3] = {m[1].worldPoint, m[0].worldPoint, m[2].worldPoint};
        // Swapping features and world points together keeps every match intact; only the order in
        // which the solver sees them changes.
        const Candidates a = solve(f, p), b = solve(fSwapped, pSwapped);
        ASSERT_TRUE(a.found);
        ASSERT_EQ(a.rotations.size(), b.rotations.size());
        for (std::size_t k = 0; k < a.rotations.size(); ++k) {
            // This is exact equality, not closeness, and index by index: both calls must yield the
            // same candidates in the same order, down to the last bit.
            EXPECT_EQ(a.rotations[k], b.rotations[k]);
            EXPECT_EQ(a.translations[k], b.translations[k]);
        }
    }
}

TEST(ThreePointAbsolutePose, AFourthMatchPicksTheTrueCandidate) {
    test_scene::Random random(9);
    const auto scene = test_scene::makeAbsoluteScene(random, 4, 0);
    const auto &m = scene.matches;
    const Eigen::Vector2d f[3] = {m[0].feature, m[1].feature, m[2].feature};
    const Eigen::Vector3d p[3] = {m[0].worldPoint, m[1].worldPoint, m[2].worldPoint};
    const Candidates c = solve(f, p);
    ASSERT_TRUE(c.found);
    // Starting at 1, far above the bound, makes the test fail if no candidate improves on it.
    double smallest = 1;
    for (std::size_t k = 0; k < c.rotations.size(); ++k) {
        // The solver's translation satisfies camera = R * world + t, while this pose type takes
        // the camera centre, which is -Rᵀt.
        const consensus::CalibratedAbsolutePose pose{c.rotations[k], -c.rotations[k].transpose() * c.translations[k]};
        smallest = std::min(smallest, consensus::absolutePoseError(m[3], pose));
    }
    // The error is squared, so this bound means a residual below 1e-10 in normalized image units.
    EXPECT_LT(smallest, 1e-20);
}

TEST(AbsolutePoseError, IsTheSquaredReprojectionErrorWhateverTheDepthSign) {
    const consensus::CalibratedAbsolutePose pose{Eigen::Matrix3d::Identity(), Eigen::Vector3d(0, 0, -1)};
    // Camera coordinates (0.2, 0.4, -2): behind the camera, projecting to (-0.1, -0.2).
    consensus::FeatureCorrespondence2D3D behind{{-0.1, -0.2}, {0.2, 0.4, -3}};
    EXPECT_EQ(consensus::absolutePoseError(behind, pose), 0);
    // Relative to the centre (0, 0, -1) the point is (1, 0.5, 2) and projects to (0.5, 0.25). The
    // feature is therefore off by 0.009 in x alone, giving a squared error of 8.1e-5.
    consensus::FeatureCorrespondence2D3D off{{0.5 + 0.009, 0.25}, {1, 0.5, 1}};
    const double error = consensus::absolutePoseError(off, pose);
    EXPECT_NEAR(error, 0.009 * 0.009, 1e-15);
    EXPECT_LT(error, 1e-4); // a threshold of 1e-4 accepts errors below 0.01
}

} // namespace
