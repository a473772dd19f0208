/*
 * Tests point-cloud registration and the parts it is assembled from, on generated scenes whose
 * right answer is known in advance. A shared helper builds a complete ICP chain; the registration
 * tests move a copy of a scene, align it back onto the original and compare the result with the
 * inverse motion, or read the covariance the error minimiser holds after the run. The remaining
 * tests drive single modules (filters, the rigid transformation, the factories and parameter
 * texts) without a chain. Modules are made by name with their parameters as text, so those
 * spellings are part of what is tested.
 */
#include "slam/pointmatch/data_points_filter.h"
#include "slam/pointmatch/icp_chain.h"
#include "slam/pointmatch/registration_errors.h"
#include "slam/pointmatch/synthetic_clouds.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Eigenvalues>

#include <cmath>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using slam::pointmatch::DataPoints;
using slam::pointmatch::ModuleParameters;

// Assembles a chain in which only the minimiser, the translation bound and the iteration cap vary
// between tests. Numbers that vary go through parameterText, as the factories take parameter
// values as text.
slam::pointmatch::IcpChain layerChain(const std::string &minimizer, const ModuleParameters &minimizerParameters,
                                      float translationBound = 1.0f, int maxIterations = 1000) {
    namespace pm = slam::pointmatch;
    pm::IcpChain chain;
    // Points without a neighbour within 0.5 stay unmatched, and the trimming below counts such
    // pairs as the farthest ones.
    chain.setMatcher(pm::makeMatcher("KDTreeMatcher", {{"maxDist", "0.5"}}));
    chain.outlierFilters().push_back(pm::makeOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "0.85"}}));
    chain.setErrorMinimizer(pm::makeErrorMinimizer(minimizer, minimizerParameters));
    chain.transformationCheckers().push_back(pm::makeTransformationChecker(
        "CounterTransformationChecker", {{"maxIterationCount", pm::parameterText(maxIterations)}}));
    // Both thresholds lie far below the 1e-4 translation tolerance the tests assert, so an
    // unfinished descent is not taken for the answer.
    chain.transformationCheckers().push_back(pm::makeTransformationChecker(
        "DifferentialTransformationChecker", {{"minDiffRotErr", "1e-7"}, {"minDiffTransErr", "1e-7"}}));
    chain.transformationCheckers().push_back(pm::makeTransformationChecker(
        "BoundTransformationChecker",
        {{"maxRotationNorm", "1"}, {"maxTranslationNorm", pm::parameterText(translationBound)}}));
    return chain;
}

// Angle of the rotation that leads from a to b, from trace = 1 + 2 cos(angle): a trace of 3 gives
// c = 1 and 0 degrees, a trace of 1 gives c = 0 and 90 degrees. Rounding can push c just past 1
// for nearly equal rotations, where acos would return NaN, hence the clamp.
double angleDegrees(const Eigen::Matrix3f &a, const Eigen::Matrix3f &b) {
    const double c = 0.5 * (static_cast<double>((a.transpose() * b).trace()) - 1.0);
    return std::acos(std::min(1.0, std::max(-1.0, c))) * 180.0 / M_PI;
}

TEST(RegistrationLayer, RecoversAKnownMotionOfARoom) {
    const test_clouds::Surfaces room = test_clouds::room();
    // Moves the reading away: the registration must return the inverse.
    const Eigen::Matrix4f motion =
        test_clouds::transform(test_clouds::rotation({0.2f, -0.3f, 1.0f}, 5.0f), {0.06f, -0.07f, 0.03f});
    // The inverse's translation is the negated translation turned by the inverse rotation, not
    // merely negated, so the expected value is taken from the full 4x4 inverse.
    const Eigen::Matrix4f expected = motion.inverse();
    struct Case {
        std::string minimizer;
        ModuleParameters parameters;
    };
    const std::vector<Case> cases = {
        {"PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}}},
        {"PointToPointWithCovErrorMinimizer", {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.minimizer);
        auto chain = layerChain(c.minimizer, c.parameters);
        const Eigen::Matrix4f found =
            chain(test_clouds::dataPoints(test_clouds::moved(room, motion)), test_clouds::dataPoints(room));
        EXPECT_LT((found.topRightCorner<3, 1>() - expected.topRightCorner<3, 1>()).norm(), 1e-4f);
        EXPECT_LT(angleDegrees(found.topLeftCorner<3, 3>(), expected.topLeftCorner<3, 3>()), 0.01);
    }
}

// Runs one chain twice: first on a motion that four degrees of freedom can express, then on a pure
// roll that they cannot. The covariance checked at the end belongs to the second run.
TEST(RegistrationLayer, FourDofKeepsRollAndPitch) {
    const test_clouds::Surfaces room = test_clouds::room();
    auto chain = layerChain("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}});
    // Yaw and translation alone are recovered like in 6 DoF.
    const Eigen::Matrix4f yawMotion =
        test_clouds::transform(test_clouds::rotation(Eigen::Vector3f::UnitZ(), 4.0f), {0.05f, 0.08f, -0.04f});
    const Eigen::Matrix4f found =
        chain(test_clouds::dataPoints(test_clouds::moved(room, yawMotion)), test_clouds::dataPoints(room));
    const Eigen::Matrix4f expected = yawMotion.inverse();
    EXPECT_LT((found.topRightCorner<3, 1>() - expected.topRightCorner<3, 1>()).norm(), 1e-4f);
    EXPECT_LT(angleDegrees(found.topLeftCorner<3, 3>(), expected.topLeftCorner<3, 3>()), 0.01);
    // A roll error is left alone: the vertical stays vertical.
    const Eigen::Matrix4f rolled =
        test_clouds::transform(test_clouds::rotation(Eigen::Vector3f::UnitX(), 2.0f), Eigen::Vector3f::Zero());
    const Eigen::Matrix4f estimate =
        chain(test_clouds::dataPoints(test_clouds::moved(room, rolled)), test_clouds::dataPoints(room));
    // Comparing only the turned z axis leaves yaw free and catches roll and pitch alone. Undoing
    // the 2 degree roll would move the axis by about sin(2°) = 0.035, far above the 1e-6 allowed.
    EXPECT_LT((estimate.topLeftCorner<3, 3>() * Eigen::Vector3f::UnitZ() - Eigen::Vector3f::UnitZ()).norm(), 1e-6f);
    // Rotation rows 0 and 1 of the covariance are those of roll and pitch: never estimated.
    const auto covariance = chain.errorMinimizer()->getCovariance();
    // Compared with exactly zero, not a tolerance: these rows must hold no estimate at all,
    // including their cross terms with yaw and translation.
    EXPECT_EQ(covariance.topRows<2>().cwiseAbs().maxCoeff(), 0.0);
}

// Smallest over largest eigenvalue of the covariance's translation block, which sits bottom right
// because rotation comes first. Equal certainty in every direction gives 1; variances of 1e-6,
// 1e-6 and 1e-4 give 0.01. The chain must have run before, since the covariance comes from its
// minimiser. The general solver returns complex values, of which the real parts are used.
double translationEigenRatio(const slam::pointmatch::IcpChain &chain) {
    const Eigen::Matrix3d block = chain.errorMinimizer()->getCovariance().bottomRightCorner<3, 3>();
    const Eigen::Vector3d values = Eigen::EigenSolver<Eigen::Matrix3d>(block, false).eigenvalues().real();
    return values.minCoeff() / values.maxCoeff();
}

TEST(RegistrationLayer, ACorridorLeavesItsAxisUnconstrainedInTheCovariance) {
    const Eigen::Matrix4f motion =
        test_clouds::transform(test_clouds::rotation(Eigen::Vector3f::UnitZ(), 1.0f), {0.0f, 0.03f, 0.02f});
    // Both scenes get the same motion, minimiser and iteration cap, so only their geometry can put
    // the ratio on different sides of 0.1.
    for (const bool isCorridor : {true, false}) {
        SCOPED_TRACE(isCorridor ? "corridor" : "room");
        const test_clouds::Surfaces scene = isCorridor ? test_clouds::corridor() : test_clouds::room();
        // The corridor never settles along its axis: a few iterations show the shape.
        auto chain = layerChain("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}}, 1.0f, 10);
        chain(test_clouds::dataPoints(test_clouds::moved(scene, motion)), test_clouds::dataPoints(scene));
        if (isCorridor) {
            EXPECT_LT(translationEigenRatio(chain), 0.1);
        } else {
            EXPECT_GT(translationEigenRatio(chain), 0.1);
        }
    }
}

// Aligning back takes 0.5 m, more than the 0.35 allowed here though within the helper's default of
// 1. The motion has no rotation, so the translation bound is the limit under test.
TEST(RegistrationLayer, AMotionBeyondTheTranslationBoundFailsToConverge) {
    const test_clouds::Surfaces room = test_clouds::room();
    const Eigen::Matrix4f motion = test_clouds::transform(Eigen::Matrix3f::Identity(), {0.5f, 0.0f, 0.0f});
    auto chain = layerChain("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}}, 0.35f);
    EXPECT_THROW(chain(test_clouds::dataPoints(test_clouds::moved(room, motion)), test_clouds::dataPoints(room)),
                 slam::pointmatch::ConvergenceError);
}

// The kept share is taken of all ten pairs, not of the six matched ones: ratio 0.5 keeps 5, where
// half of the matched pairs would be 3. At 0.85 and 1 the share reaches into the unmatched pairs,
// which still get no weight, so 6 remain.
TEST(RegistrationLayer, TrimmingKeepsTheClosestShareCountingUnmatchedPairsAsFar) {
    namespace pm = slam::pointmatch;
    pm::Matches matches;
    matches.squaredDistances.resize(10);
    matches.ids.resize(10);
    for (int i = 0; i < 10; ++i) {
        // Points 0..5 matched at growing distances, 6..9 unmatched.
        matches.ids(i) = i < 6 ? i : pm::Matches::INVALID_ID;
        // Infinity sorts behind every real distance, so unmatched pairs take up the far end of the
        // ranking. Pair 0 has distance zero and must still count as a match.
        matches.squaredDistances(i) = i < 6 ? 0.01f * static_cast<float>(i) : INFINITY;
    }
    const DataPoints none;
    struct Case {
        const char *ratio;
        int kept;
    };
    for (const Case &c : std::vector<Case>{{"0.3", 3}, {"0.5", 5}, {"0.85", 6}, {"1", 6}}) {
        SCOPED_TRACE(c.ratio);
        pm::OutlierFilters filters;
        filters.push_back(pm::makeOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", c.ratio}}));
        const pm::OutlierWeights weights = filters.compute(none, none, matches);
        // With the first pairs checked to weigh 1 each, a sum equal to their number leaves nothing
        // for the later ones.
        EXPECT_EQ(static_cast<int>(weights.sum()), c.kept);
        for (int i = 0; i < c.kept; ++i) EXPECT_EQ(weights(i), 1.0f);
    }
}

// Halving the 0.8 m cube three times gives 0.4, 0.2 and 0.1 m, so the leaves coincide with a
// regular 0.1 m grid. The two corner points fix the bounding box; without them the box would
// shrink to the scattered points and the leaves would no longer match cellOf.
TEST(RegistrationLayer, OctreeKeepsOneInputPointPerLeaf) {
    // Points spread over the cube [0, 0.8]^3 (pinned by its corners), away
    // from the 0.1 m cell borders, so the leaves are those cells.
    test_clouds::Surfaces s;
    s.points = {{0, 0, 0}, {0.8f, 0.8f, 0.8f}};
    for (int i = 0; i < 4000; ++i) {
        // The moduli 8, 5 and 3 share no factor, so every 120 consecutive values of i visit all
        // 120 combinations of a, b and c once. The far corner adds one more occupied cell, while
        // the origin falls into one already used.
        const float a = static_cast<float>((i * 37) % 8), b = static_cast<float>((i * 11) % 5),
                    c = static_cast<float>((i * 7) % 3);
        // Jitter is -0.02, 0 or 0.02, which keeps x and y between 0.03 and 0.07 inside their cell,
        // clear of rounding at the borders.
        const float jitter = 0.02f * static_cast<float>(i % 3) - 0.02f;
        s.points.push_back({0.1f * a + 0.05f + jitter, 0.1f * b + 0.05f - jitter, 0.1f * c + 0.05f});
    }
    s.normals.assign(s.points.size(), Eigen::Vector3f::UnitZ());
    const DataPoints input = test_clouds::dataPoints(s);
    auto octree = slam::pointmatch::makeDataPointsFilter("OctreeGridDataPointsFilter",
                                                         {{"maxSizeByNode", "0.1"}, {"buildParallel", "0"}});
    const DataPoints output = octree->filter(input);
    std::set<std::tuple<int, int, int>> inputCells, outputCells;
    // The far corner at 0.8 divides to index 8, one past the last cell; the clamp puts it in cell
    // 7, where the octree's closed outer border keeps it.
    const auto cellOf = [](const Eigen::Vector3f &p) {
        return std::make_tuple(std::min(7, static_cast<int>(p.x() / 0.1f)), std::min(7, static_cast<int>(p.y() / 0.1f)),
                               std::min(7, static_cast<int>(p.z() / 0.1f)));
    };
    for (const auto &p : s.points) inputCells.insert(cellOf(p));
    std::set<std::vector<float>> inputSet;
    for (const auto &p : s.points) inputSet.insert({p.x(), p.y(), p.z()});
    for (int i = 0; i < output.pointCount(); ++i) {
        const Eigen::Vector3f p = output.features.block<3, 1>(0, i);
        // An exact float lookup: the filter has to pass on an input point's coordinates unchanged,
        // not compute a representative.
        EXPECT_TRUE(inputSet.count({p.x(), p.y(), p.z()})) << "not an input point";
        EXPECT_TRUE(outputCells.insert(cellOf(p)).second) << "two points in one leaf";
    }
    EXPECT_EQ(outputCells, inputCells);
}

TEST(RegistrationLayer, PlaneNormalsPointAlongTheNormalTowardsTheObserver) {
    // A tilted plane 2 m in front of the observer at the origin.
    const Eigen::Vector3f normal = Eigen::Vector3f(0.3f, -0.2f, 1.0f).normalized();
    // u, v and the normal are mutually perpendicular unit vectors, so starting at 2 * normal - u -
    // v centres the 2 m square on the point 2 m from the origin.
    const Eigen::Vector3f u = normal.unitOrthogonal(), v = normal.cross(u);
    test_clouds::Surfaces plane;
    test_clouds::addRectangle(plane, 2.0f * normal - u - v, u, 2.0f, v, 2.0f, Eigen::Vector3f::Zero(), 0.05f);
    namespace pm = slam::pointmatch;
    DataPoints points = test_clouds::dataPoints(plane);
    // Order matters: orienting comes last because it needs both the normals to flip and the
    // observation directions that decide their side.
    points = pm::makeDataPointsFilter("ObservationDirectionDataPointsFilter")->filter(points);
    points =
        pm::makeDataPointsFilter("SurfaceNormalDataPointsFilter", {{"knn", "7"}, {"maxDist", "0.1"}})->filter(points);
    points = pm::makeDataPointsFilter("OrientNormalsDataPointsFilter")->filter(points);
    const auto normals = points.descriptorView("normals");
    // The plane lies at +2 along its normal as seen from the origin, so the side facing the
    // observer is the negated one.
    const Eigen::Vector3f towardsObserver = -normal;
    int withNormal = 0;
    for (int i = 0; i < points.pointCount(); ++i) {
        // A point with too few neighbours within reach has no normal (all zero).
        if (normals.col(i).isZero()) continue;
        ++withNormal;
        // The cosine of 1 degree is about 0.99985, so this bounds the direction error and the sign
        // together: a normal left facing away would give about -1.
        ASSERT_GT(normals.col(i).dot(towardsObserver), std::cos(1.0f * static_cast<float>(M_PI) / 180.0f)) << i;
    }
    // Guards the loop above, which skips points without a normal and would pass even if none had
    // one.
    EXPECT_GT(withNormal, points.pointCount() * 9 / 10);
}

// Checks that invalid matrices are detected, refused by compute and repaired by correctParameters,
// each with the translation left exactly as it was.
TEST(RegistrationLayer, RigidTransformationCorrectsToTheNearestRotation) {
    const auto rigid = slam::pointmatch::makeTransformation("RigidTransformation");
    const Eigen::Matrix3f r = test_clouds::rotation({1.0f, 2.0f, 3.0f}, 30.0f);
    const Eigen::Matrix4f good = test_clouds::transform(r, {1, 2, 3});
    EXPECT_TRUE(rigid->checkParameters(good));
    // Negating one column keeps all columns perpendicular and of unit length but turns the
    // determinant to -1, so a test of orthogonality alone would accept it.
    Eigen::Matrix3f reflection = r;
    reflection.col(2) *= -1.0f;
    for (const Eigen::Matrix3f &bad : {Eigen::Matrix3f(1.01f * r), reflection}) {
        const Eigen::Matrix4f m = test_clouds::transform(bad, {1, 2, 3});
        EXPECT_FALSE(rigid->checkParameters(m));
        EXPECT_THROW(rigid->compute(test_clouds::dataPoints(test_clouds::room(0.5f)), m),
                     slam::pointmatch::TransformationError);
        const Eigen::Matrix4f corrected = rigid->correctParameters(m);
        EXPECT_TRUE(rigid->checkParameters(corrected));
        EXPECT_EQ((corrected.topRightCorner<3, 1>()), Eigen::Vector3f(1, 2, 3));
    }
    // Only the scaled matrix is compared with the original, because removing a uniform scale gives
    // back the same rotation. For the reflection the loop asks just for a valid rotation.
    EXPECT_LT((rigid->correctParameters(test_clouds::transform(1.01f * r, {1, 2, 3})) - good).cwiseAbs().maxCoeff(),
              1e-5f);
    // Points move, normals turn.
    test_clouds::Surfaces one;
    one.points = {{1, 0, 0}};
    one.normals = {{0, 1, 0}};
    const DataPoints moved = rigid->compute(test_clouds::dataPoints(one), good);
    EXPECT_LT((moved.features.block<3, 1>(0, 0) - (r * Eigen::Vector3f(1, 0, 0) + Eigen::Vector3f(1, 2, 3))).norm(),
              1e-6f);
    // A normal is a direction, so it takes the rotation without the (1, 2, 3) shift that the point
    // above receives.
    EXPECT_LT((Eigen::Vector3f(moved.descriptorView("normals").col(0)) - r * Eigen::Vector3f(0, 1, 0)).norm(), 1e-6f);
}

// Each entry pairs a factory call with its complete error message, so rewording a message means
// changing it here too. The calls are wrapped in lambdas so that each throws inside errorOf and
// not while the table is built.
TEST(RegistrationLayer, ModulesRefuseUnknownNamesAndParameters) {
    namespace pm = slam::pointmatch;
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { pm::makeDataPointsFilter("VoxelGridDataPointsFilter"); },
         "Orvanta error: unknown data-points filter: VoxelGridDataPointsFilter"},
        {[] {
             pm::makeDataPointsFilter("OctreeGridDataPointsFilter",
                                      {{"maxSizeByNode", "0.1"}, {"maxPointByNode", "2"}});
         },
         "Orvanta error: OctreeGridDataPointsFilter has no parameter maxPointByNode"},
        {[] {
             pm::makeMatcher("KDTreeMatcher", {{"maxDist", "far"}});
         },
         "Orvanta error: KDTreeMatcher: parameter maxDist is not a number: \"far\""},
        {[] {
             pm::makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "yes"}});
         },
         "Orvanta error: PointToPlaneWithCovErrorMinimizer: parameter force4DOF must be 0 or 1: \"yes\""},
        {[] { pm::makeTransformationChecker("TimeTransformationChecker"); },
         "Orvanta error: unknown transformation checker: TimeTransformationChecker"},
        {[] {
             pm::makeOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", "1.5"}});
         },
         "Orvanta error: TrimmedDistOutlierFilter: ratio must be in (0, 1], got 1.5"},
        {[] { pm::makeDataPointsFilter("SpectralDecompositionDataPointsFilter"); },
         "Orvanta error: SpectralDecompositionDataPointsFilter is not available in this build: clear "
         "icpSpectralDecomposition"},
    };
    for (const auto &c : cases) EXPECT_EQ(errorOf(c.first), c.second);
}

// A float such as 0.85f is really about 0.850000024; six digits round that back to the short text,
// while nine would expose the tail. Whole numbers come out without a decimal point.
TEST(RegistrationLayer, ParameterTextsUseSixSignificantDigits) {
    namespace pm = slam::pointmatch;
    const std::vector<std::pair<float, std::string>> floats = {{0.1f, "0.1"},   {0.15f, "0.15"},   {0.85f, "0.85"},
                                                               {0.78f, "0.78"}, {0.001f, "0.001"}, {0.35f, "0.35"}};
    for (const auto &f : floats) EXPECT_EQ(pm::parameterText(f.first), f.second);
    EXPECT_EQ(pm::parameterText(20), "20");
    EXPECT_EQ(pm::parameterText(7), "7");
}

TEST(RegistrationLayer, ConcatenationKeepsSharedDescriptorsOnly) {
    test_clouds::Surfaces one;
    one.points = {{1, 2, 3}};
    one.normals = {{0, 0, 1}};
    DataPoints a = test_clouds::dataPoints(one);
    DataPoints b = slam::pointmatch::makeDataPointsFilter("ObservationDirectionDataPointsFilter")->filter(a);
    // The receiving cloud is the one with the extra descriptor, so it has to drop its own column:
    // the appended point has no value for it.
    b.concatenate(a);
    ASSERT_EQ(b.pointCount(), 2);
    EXPECT_TRUE(b.hasDescriptor("normals"));
    EXPECT_FALSE(b.hasDescriptor("observationDirections"));
    EXPECT_EQ(b.features.col(1), a.features.col(0));
}

} // namespace
