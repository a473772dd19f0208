// A problem whose only hold on its heading is the gauge-fix term: every block
// free, a position prior and a tilt prior on the first key frame, a chain of
// exact pose-graph constraints. Started turned about the vertical, the solve
// must come back to the true heading.

#include "parameters/parameters.h"
#include "solver/own/problem_adapter_impl.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <vector>

namespace {

using Blocks = solver::ProblemAdapter::ResidualBlock;

// Holds the true poses and the current ones that a solve changes in place. Adapters are given
// pointers into the current vectors, so after state() the chain must stay alive and its vectors
// must not grow.
struct GaugeChain {
    std::vector<std::array<double, 3>> positions, truePositions;
    std::vector<std::array<double, 4>> orientations, trueOrientations;

    explicit GaugeChain(int frames) {
        // Heading, tilt and position all vary along the chain. Frame 2, for example, has heading
        // 1.1 rad, tilt 0.15 rad about x and position (2, 2, 0).
        for (int k = 0; k < frames; ++k) {
            const Eigen::Quaterniond q(Eigen::AngleAxisd(0.4 * k + 0.3, Eigen::Vector3d::UnitZ()) *
                                       Eigen::AngleAxisd(0.1 * k - 0.05, Eigen::Vector3d::UnitX()) *
                                       Eigen::AngleAxisd(0.07, Eigen::Vector3d::UnitY()));
            truePositions.push_back({1.0 * k, 0.5 * k * k, 0.2 - 0.1 * k});
            trueOrientations.push_back({q.x(), q.y(), q.z(), q.w()});
        }
        // Every key frame turned by 0.3 rad about the vertical through the first.
        const Eigen::Quaterniond turn(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitZ()));
        // Turning about the first position leaves that position where it was, so the position
        // prior does not notice the turn.
        const Eigen::Vector3d origin(truePositions[0].data());
        for (int k = 0; k < frames; ++k) {
            // The error grows with distance from the first frame: frame 4 lies about 8.94 m away
            // horizontally and moves by 2 · 8.94 · sin(0.15), about 2.67 m.
            const Eigen::Vector3d p = origin + turn * (Eigen::Vector3d(truePositions[k].data()) - origin);
            // Multiplying from the left turns the pose in the world frame. The turn cancels in
            // every relative pose, (turn·a)⁻¹·(turn·b) = a⁻¹·b, so the links between frames do not
            // notice it either.
            const Eigen::Quaterniond q = turn * quaternion(trueOrientations[k]);
            positions.push_back({p.x(), p.y(), p.z()});
            orientations.push_back({q.x(), q.y(), q.z(), q.w()});
        }
    }

    // Blocks store x, y, z, w, while Eigen's constructor takes w first.
    static Eigen::Quaterniond quaternion(const std::array<double, 4> &c) { return {c[3], c[0], c[1], c[2]}; }

    void state(solver::ProblemAdapter &adapter, bool withGauge = true) {
        for (std::size_t k = 0; k < positions.size(); ++k)
            adapter.addPoseBlock({positions[k].data(), orientations[k].data(), false, false});
        Blocks::PositionPrior position;
        position.position = truePositions[0];
        position.sqrtInformation = {10, 0, 0, 0, 10, 0, 0, 0, 10};
        position.parameterBlocks = {positions[0].data()};
        adapter.addPositionPrior(position);
        // Tilt: the basis spans the plane perpendicular to the vertical seen
        // from the first key frame.
        const Eigen::Vector3d up = quaternion(trueOrientations[0]).conjugate() * Eigen::Vector3d::UnitZ();
        const Eigen::Vector3d b1 = up.unitOrthogonal(), b2 = up.cross(b1).normalized();
        Blocks::GravityPrior gravity;
        gravity.gravityBasis = {float(b1.x()), float(b1.y()), float(b1.z()),
                                float(b2.x()), float(b2.y()), float(b2.z())};
        gravity.direction = {0, 0, 1};
        gravity.sqrtInformation = {10, 0, 0, 10};
        gravity.parameterBlocks = {orientations[0].data()};
        adapter.addGravityPrior(gravity);
        // The only term that sees the turn. Its residual is the weight times sin(angle / 2), so it
        // starts at sin(0.15), about 0.149 times the weight.
        Blocks::GaugeFixConstraint gauge;
        const std::array<double, 4> &r = trueOrientations[0];
        gauge.referenceOrientation = {float(r[0]), float(r[1]), float(r[2]), float(r[3])};
        gauge.parameterBlocks = {orientations[0].data()};
        if (withGauge) adapter.addGaugeFixConstraint(gauge);
        for (std::size_t k = 1; k < positions.size(); ++k) {
            // q1 is the later frame k and q2 the earlier k - 1. The link expresses k in the axes
            // of k - 1, and the parameter blocks below must follow the same order, later frame
            // first.
            const Eigen::Quaterniond q1 = quaternion(trueOrientations[k]), q2 = quaternion(trueOrientations[k - 1]);
            const Eigen::Vector3d t = q2.conjugate() * (Eigen::Vector3d(truePositions[k].data()) -
                                                        Eigen::Vector3d(truePositions[k - 1].data()));
            const Eigen::Quaterniond relative = q2.conjugate() * q1;
            Blocks::PoseGraphConstraint link;
            link.relativeTranslation = {t.x(), t.y(), t.z()};
            link.relativeRotation = {relative.x(), relative.y(), relative.z(), relative.w()};
            // Steps of 7 walk the diagonal of a 6 × 6 matrix, indices 0, 7, 14 up to 35, weighting
            // translation and rotation alike.
            for (int i = 0; i < 6; ++i) link.sqrtInformation[i * 7] = 5;
            link.parameterBlocks = {positions[k].data(), orientations[k].data(), positions[k - 1].data(),
                                    orientations[k - 1].data()};
            adapter.addPoseGraphConstraint(link);
        }
    }

    double distanceToTruth() const {
        double d = 0;
        for (std::size_t k = 0; k < positions.size(); ++k) {
            // Metres and radians share one maximum. angularDistance() treats q and -q as the same
            // rotation, so a sign flip during the solve does no harm.
            d = std::max(d, (Eigen::Vector3d(positions[k].data()) - Eigen::Vector3d(truePositions[k].data())).norm());
            d = std::max(d, quaternion(orientations[k]).angularDistance(quaternion(trueOrientations[k])));
        }
        return d;
    }
};

TEST(GaugeFixSolve, HeadingReturnsToTheReferenceWithNoConstantBlock) {
    struct Case {
        bool singlePrecision;
        double tolerance;
    };
    for (const Case &c : {Case{false, 1e-5}, Case{true, 1e-3}}) {
        GaugeChain chain(5);
        // Each orientation starts 0.3 rad off, so this holds for any chain length and shows that
        // the solve has something to correct.
        ASSERT_GT(chain.distanceToTruth(), 0.25);
        odometry::Parameters parameters;
        parameters.slam.singlePrecisionSolver = c.singlePrecision;
        auto adapter = solver::buildProblemAdapter(parameters, 0);
        chain.state(*adapter);
        EXPECT_EQ(adapter->solve(100, -1.0), 0) << c.singlePrecision;
        // Float records: the reference and the tilt basis are rounded.
        EXPECT_LT(chain.distanceToTruth(), c.tolerance) << c.singlePrecision;
    }
}

// Without the gauge term nothing holds the heading: the solve leaves the turn.
TEST(GaugeFixSolve, WithoutTheTermTheHeadingStaysTurned) {
    GaugeChain chain(5);
    auto adapter = solver::buildProblemAdapter(odometry::Parameters(), 0);
    chain.state(*adapter, false);
    // The starting point already satisfies the priors and links up to rounding, and every other
    // heading would cost the same, so nothing pulls the chain back.
    adapter->solve(100, -1.0);
    // Far below the starting error of about 2.67 m, yet far above the tolerances reached with the
    // gauge term.
    EXPECT_GT(chain.distanceToTruth(), 0.1);
}

} // namespace
