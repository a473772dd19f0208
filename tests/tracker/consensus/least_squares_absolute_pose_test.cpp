// The least-squares absolute-pose solver: its generated gradient and template
// tables, and its handling of degenerate and repeated calls.

#include "tracker/consensus/absolute_pose_template_tables.h"
#include "tracker/consensus/least_squares_absolute_pose.h"
#include "tracker/consensus/synthetic_scene.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace {

using Matrix99 = Eigen::Matrix<double, 9, 9>;

using test_scene::crossMatrix;

// Row-major entries of the unnormalised world-to-camera rotation of s.
Eigen::Matrix<double, 9, 1> rotationEntries(const Eigen::Vector3d &s) {
    // This is the Cayley form: 1 + |s|² times a true rotation. With that factor left in, every
    // entry is a polynomial of degree two in s, and s = 0 gives the identity.
    const Eigen::Matrix3d r =
        (1 - s.squaredNorm()) * Eigen::Matrix3d::Identity() + 2 * crossMatrix(s) + 2 * s * s.transpose();
    Eigen::Matrix<double, 9, 1> entries;
    // For i = 5 this reads r(2, 1), which is entry (1, 2) of the transpose R.
    for (int i = 0; i < 9; ++i) entries(i) = r(i % 3, i / 3); // column-major read of r gives row-major of R
    return entries;
}

// Evaluates rᵀ D r. The entries of r are quadratic in s, so the cost has degree four and each
// partial derivative is a cubic.
double cost(const Matrix99 &d, const Eigen::Vector3d &s) {
    const auto r = rotationEntries(s);
    return r.dot(d * r);
}

double evaluateCubic(const double g[20], const Eigen::Vector3d &s) {
    // Row m holds the powers of s1, s2 and s3 that coefficient m multiplies: g[1] belongs to
    // s1²·s2. The 20 rows are all the monomials up to degree three, and their order must match the
    // order in which the solver fills g.
    static const int exponents[20][3] = {{0, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 0},
                                         {1, 0, 2}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 2}, {2, 0, 0}, {0, 0, 2},
                                         {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {1, 2, 0}, {2, 0, 1}, {3, 0, 0}};
    double sum = 0;
    for (int m = 0; m < 20; ++m) {
        sum +=
            g[m] * std::pow(s(0), exponents[m][0]) * std::pow(s(1), exponents[m][1]) * std::pow(s(2), exponents[m][2]);
    }
    return sum;
}

TEST(AbsolutePoseGradient, MatchesFiniteDifferencesOfTheCost) {
    test_scene::Random random(31);
    Matrix99 d;
    // The derivative of rᵀ D r involves D + Dᵀ, so a gradient built from one triangle would
    // disagree with the differences below.
    for (int i = 0; i < 81; ++i) d(i) = random.uniform(-1, 1); // not symmetric: both halves count
    double g[3][20];
    consensus::absolutePoseGradientCoefficients(d, g[0], g[1], g[2]);
    for (int trial = 0; trial < 5; ++trial) {
        const Eigen::Vector3d s = random.vector(-1.5, 1.5);
        for (int k = 0; k < 3; ++k) {
            const double h = 1e-6;
            const Eigen::Vector3d step = h * Eigen::Vector3d::Unit(k);
            const double numeric = (cost(d, s + step) - cost(d, s - step)) / (2 * h);
            EXPECT_NEAR(evaluateCubic(g[k], s), numeric, 1e-6 * std::max(1.0, std::abs(numeric))) << "g" << k + 1;
        }
    }
}

TEST(AbsolutePoseTemplate, PlacesTheCoefficientsAtTheirPositions) {
    const int *positions = consensus::ABSOLUTE_POSE_TEMPLATE_POSITIONS;
    const int entries = consensus::ABSOLUTE_POSE_TEMPLATE_ENTRIES;
    // Sorted and without equal neighbours means strictly increasing, so checking the first and
    // last position bounds them all.
    EXPECT_TRUE(std::is_sorted(positions, positions + entries));
    EXPECT_EQ(std::adjacent_find(positions, positions + entries), positions + entries);
    EXPECT_GE(positions[0], 0);
    EXPECT_LT(positions[entries - 1], 120 * 120);
    // Positions run down the columns of a 120 × 120 matrix: 118 is row 118 of column 0, and 121 =
    // 1 · 120 + 1 is row 1 of column 1.
    const std::vector<int> head(positions, positions + 6);
    EXPECT_EQ(head, (std::vector<int>{0, 35, 83, 118, 120, 121}));

    double g[3][20];
    for (int k = 0; k < 3; ++k) {
        // Each value encodes its own origin: 2007 would be g[1][7]. The entries of u are negative,
        // so they cannot be mistaken for coefficients.
        for (int m = 0; m < 20; ++m) g[k][m] = 1000 * (k + 1) + m;
    }
    const Eigen::Vector4d u(-1, -2, -3, -4);
    const Eigen::MatrixXd t = consensus::absolutePoseResultantMatrix(g[0], g[1], g[2], u);
    EXPECT_EQ(t(0, 0), -1);
    EXPECT_EQ(t(35, 0), 1000);
    EXPECT_EQ(t(83, 0), 2000);
    EXPECT_EQ(t(118, 0), 3000);
    EXPECT_EQ(t(0, 1), -4);
    EXPECT_EQ(t(1, 1), -1);
    // Row 0 is u itself; row 2 is u · s3².
    const int row0[][2] = {{0, -1}, {1, -4}, {3, -3}, {9, -2}};
    for (const auto &entry : row0) EXPECT_EQ(t(0, entry[0]), entry[1]);
    // With u read as u0 + u1·s1 + u2·s2 + u3·s3, columns 0, 1, 3 and 9 above stand for 1, s3, s2
    // and s1. Multiplying by s3² moves them to columns 2, 37, 5 and 11.
    const int row2[][2] = {{2, -1}, {5, -3}, {11, -2}, {37, -4}};
    for (const auto &entry : row2) EXPECT_EQ(t(2, entry[0]), entry[1]);
    // No value put in is zero, so a position left unfilled would lower this count and a stray
    // write would raise it.
    EXPECT_EQ((t.array() != 0).count(), entries);
}

TEST(PointKroneckerMatrix, TimesTheRowMajorRotationGivesTheRotatedPoint) {
    const Eigen::Matrix3d r = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Vector3d x(0.5, -1.5, 4);
    // Eigen stores a matrix column by column by default, so the memory of the transpose holds r
    // row by row.
    const Eigen::Matrix3d rt = r.transpose();
    const Eigen::Matrix<double, 9, 1> rowMajor = Eigen::Map<const Eigen::Matrix<double, 9, 1>>(rt.data());
    EXPECT_LT((consensus::pointKroneckerMatrix(x) * rowMajor - r * x).norm(), 1e-15);
}

struct Solution {
    consensus::QuaternionList rotations;
    std::vector<Eigen::Vector3d> translations;
};

void solve(const std::vector<Eigen::Vector2d> &features, const std::vector<Eigen::Vector3d> &points,
           Solution *solution) {
    // The four-vector is constant, so repeated calls on the same data have identical input and can
    // be compared exactly.
    consensus::solveAbsolutePose(features, points, Eigen::Vector4d(0.1, 0.5, -0.4, 0.8), &solution->rotations,
                                 &solution->translations);
}

TEST(SolveAbsolutePose, ReturnsUnitQuaternionsWithPositiveScalarAndAppends) {
    test_scene::Random random(32);
    const auto scene = test_scene::makeAbsoluteScene(random, 8, 0);
    Solution first;
    solve(scene.features(), scene.worldPoints(), &first);
    ASSERT_FALSE(first.rotations.empty());
    for (const auto &q : first.rotations) {
        EXPECT_NEAR(q.norm(), 1, 1e-12);
        // q and -q describe the same rotation; a positive scalar part picks one of the two.
        EXPECT_GT(q.w(), 0);
    }
    Solution twice = first;
    solve(scene.features(), scene.worldPoints(), &twice);
    ASSERT_EQ(twice.rotations.size(), 2 * first.rotations.size());
    for (std::size_t i = 0; i < first.rotations.size(); ++i) {
        // Compared exactly: the old candidates must stay untouched at the front, and the new ones
        // must repeat them behind. With two candidates, entries 2 and 3 equal entries 0 and 1.
        EXPECT_EQ(twice.rotations[i].coeffs(), first.rotations[i].coeffs());
        EXPECT_EQ(twice.rotations[first.rotations.size() + i].coeffs(), first.rotations[i].coeffs());
    }
    // World points beyond the features are not read.
    std::vector<Eigen::Vector3d> longer = scene.worldPoints();
    // A NaN makes any use of the extra point visible, since it would spread into the results.
    longer.push_back(Eigen::Vector3d::Constant(std::nan("")));
    Solution extra;
    solve(scene.features(), longer, &extra);
    ASSERT_EQ(extra.rotations.size(), first.rotations.size());
    EXPECT_EQ(extra.translations[0], first.translations[0]);
}

TEST(SolveAbsolutePose, DropsCandidatesThatPutPointsBehindTheCamera) {
    test_scene::Random random(33);
    auto scene = test_scene::makeAbsoluteScene(random, 10, 0);
    // Mirror every point through the camera centre: same rays, negative depths.
    const Eigen::Vector3d centre = scene.pose.centre();
    std::vector<Eigen::Vector3d> mirrored;
    // In camera coordinates this negates the point: (1, 2, 4) becomes (-1, -2, -4), and both
    // project to (0.25, 0.5).
    for (const auto &x : scene.worldPoints()) mirrored.push_back(2 * centre - x);
    Solution solution;
    solve(scene.features(), mirrored, &solution);
    // An empty result passes too; what must not come back is the true rotation or a pose with a
    // point at negative depth.
    for (std::size_t i = 0; i < solution.rotations.size(); ++i) {
        EXPECT_GT(test_scene::rotationAngle(solution.rotations[i].toRotationMatrix(), scene.pose.rotation), 1e-3);
        for (const auto &x : mirrored) {
            EXPECT_GE((solution.rotations[i] * x + solution.translations[i]).z(), 0);
        }
    }
}

TEST(SolveAbsolutePose, DegenerateInputGivesNoCandidateRatherThanNaN) {
    test_scene::Random random(34);
    const auto scene = test_scene::makeAbsoluteScene(random, 6, 0);
    // Identical bearings leave the shift along their common ray undetermined, and identical world
    // points leave the rotation undetermined. The other cases have too little data, lists of
    // unequal length or a NaN.
    const struct {
        const char *name;
        std::vector<Eigen::Vector2d> features;
        std::vector<Eigen::Vector3d> points;
    } cases[] = {
        {"parallel bearings", std::vector<Eigen::Vector2d>(6, Eigen::Vector2d(0.1, 0.2)), scene.worldPoints()},
        {"one point", std::vector<Eigen::Vector2d>(1, Eigen::Vector2d(0.1, 0.2)), scene.worldPoints()},
        {"no points", {}, {}},
        {"identical world points", scene.features(), std::vector<Eigen::Vector3d>(6, Eigen::Vector3d(1, 2, 5))},
        {"non-finite world point",
         scene.features(),
         {scene.worldPoints()[0], scene.worldPoints()[1], scene.worldPoints()[2], scene.worldPoints()[3],
          scene.worldPoints()[4], Eigen::Vector3d(std::nan(""), 0, 0)}},
        {"too few world points", scene.features(), {scene.worldPoints()[0]}},
    };
    for (const auto &c : cases) {
        Solution solution;
        // One known pair is present before the call, so the checks below also show that the solver
        // leaves earlier results in place.
        solution.rotations.push_back(Eigen::Quaterniond::Identity());
        solution.translations.push_back(Eigen::Vector3d::Zero());
        solve(c.features, c.points, &solution);
        ASSERT_EQ(solution.rotations.size(), solution.translations.size()) << c.name;
        for (std::size_t i = 0; i < solution.rotations.size(); ++i) {
            EXPECT_TRUE(solution.rotations[i].coeffs().allFinite()) << c.name;
            EXPECT_TRUE(solution.translations[i].allFinite()) << c.name;
        }
        EXPECT_EQ(solution.rotations[0].coeffs(), Eigen::Quaterniond::Identity().coeffs()) << c.name;
    }
}

} // namespace
