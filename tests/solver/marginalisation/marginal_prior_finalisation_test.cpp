// Conversion of a dense prior from information to square-root form.

#include "solver/marginalisation/marginal_prior_finalisation.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <utility>

namespace {

solver::MarginalPrior informationPrior(const Eigen::MatrixXd &h, const Eigen::VectorXd &b) {
    solver::MarginalPrior prior;
    prior.matrix = h;
    prior.vector = b;
    prior.linearizationPoint = Eigen::VectorXd::LinSpaced(h.rows() + 1, 0.5, 3.5);
    return prior;
}

TEST(MarginalPriorFinalisation, OneByOne) {
    solver::MarginalPrior prior = informationPrior(Eigen::MatrixXd::Constant(1, 1, 4), Eigen::VectorXd::Constant(1, 2));
    ASSERT_TRUE(solver::finalizeMarginalPrior(prior));
    EXPECT_EQ(prior.form, 1);
    EXPECT_EQ(prior.matrix(0, 0), 2.0);
    EXPECT_EQ(prior.vector(0), -1.0);
}

TEST(MarginalPriorFinalisation, TwoByTwoGivesUpperFactorAndResidual) {
    Eigen::MatrixXd h(2, 2);
    h << 4, 2, 2, 10;
    const Eigen::VectorXd b = Eigen::Vector2d(2, 4);
    solver::MarginalPrior prior = informationPrior(h, b);
    const Eigen::VectorXd point = prior.linearizationPoint;
    ASSERT_TRUE(solver::finalizeMarginalPrior(prior));
    Eigen::MatrixXd u(2, 2);
    u << 2, 1, 0, 3;
    EXPECT_EQ(prior.matrix, u);
    EXPECT_EQ(prior.vector, Eigen::Vector2d(-1, -1));
    EXPECT_NEAR(prior.vector.squaredNorm(), b.dot(h.llt().solve(b)), 1e-12);
    EXPECT_EQ(prior.linearizationPoint, point);
}

TEST(MarginalPriorFinalisation, StrictUpperTriangleIsIgnored) {
    Eigen::MatrixXd h(3, 3);
    h << 9, 0, 0, 3, 5, 0, -3, 1, 11;
    const Eigen::VectorXd b = Eigen::Vector3d(1, -2, 0.5);
    solver::MarginalPrior clean = informationPrior(h, b);
    ASSERT_TRUE(solver::finalizeMarginalPrior(clean));
    for (double junk : {123.0, -7.5, std::numeric_limits<double>::quiet_NaN()}) {
        Eigen::MatrixXd dirty = h;
        dirty(0, 1) = junk;
        dirty(0, 2) = -junk;
        dirty(1, 2) = junk;
        solver::MarginalPrior prior = informationPrior(dirty, b);
        ASSERT_TRUE(solver::finalizeMarginalPrior(prior)) << junk;
        EXPECT_EQ(prior.matrix, clean.matrix) << junk;
        EXPECT_EQ(prior.vector, clean.vector) << junk;
        EXPECT_TRUE(
            (prior.matrix.transpose() * prior.matrix).isApprox(h.selfadjointView<Eigen::Lower>().toDenseMatrix()));
    }
}

struct RejectionCase {
    const char *name;
    Eigen::MatrixXd h;
    Eigen::VectorXd b;
};

TEST(MarginalPriorFinalisation, RejectsUnusablePriorsAndKeepsForm) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    const auto matrix = [](double a, double c, double d) {
        Eigen::MatrixXd m(2, 2);
        m << a, 0, c, d;
        return m;
    };
    const RejectionCase cases[] = {
        {"NaN on the diagonal", matrix(nan, 0, 1), Eigen::Vector2d(1, 1)},
        {"NaN below the diagonal", matrix(4, nan, 1), Eigen::Vector2d(1, 1)},
        {"NaN in b", matrix(4, 0, 1), Eigen::Vector2d(1, nan)},
        {"infinite b", matrix(1, 0, 1), Eigen::Vector2d(-inf, 0)},
        {"residual just above the bound", matrix(1, 0, 1), Eigen::Vector2d(-std::nextafter(1e20, inf), 0)},
        {"factor just above the bound", matrix(4, 2 * std::nextafter(1e20, inf), 1.5e40), Eigen::Vector2d(0, 0)},
        // Not positive definite: the factor's last diagonal entry stays -1.
        {"indefinite diagonal", matrix(1, 0, -1), Eigen::Vector2d(1, 1)},
        // Not positive definite, but the partial factor ((1, 0), (2, 1)) is
        // finite, small and has a positive diagonal.
        {"indefinite with a plausible partial factor", matrix(1, 2, 1), Eigen::Vector2d(1, 1)},
    };
    for (const RejectionCase &c : cases) {
        solver::MarginalPrior prior = informationPrior(c.h, c.b);
        const Eigen::VectorXd point = prior.linearizationPoint;
        EXPECT_FALSE(solver::finalizeMarginalPrior(prior)) << c.name;
        EXPECT_EQ(prior.form, 0) << c.name;
        EXPECT_EQ(prior.linearizationPoint, point) << c.name;
    }
}

TEST(MarginalPriorFinalisation, CoefficientOfExactlyTheBoundPasses) {
    // Residual entry 1e20, then a factor entry 1e20 (U(0,1) = 2e20 / 2).
    solver::MarginalPrior residual = informationPrior(Eigen::Matrix2d::Identity(), Eigen::Vector2d(-1e20, 0));
    ASSERT_TRUE(solver::finalizeMarginalPrior(residual));
    EXPECT_EQ(residual.vector(0), 1e20);
    Eigen::MatrixXd h(2, 2);
    h << 4, 0, 2e20, 1.5e40;
    solver::MarginalPrior factor = informationPrior(h, Eigen::Vector2d(0, 0));
    ASSERT_TRUE(solver::finalizeMarginalPrior(factor));
    EXPECT_EQ(factor.matrix(0, 1), 1e20);
}

TEST(MarginalPriorFinalisation, EmptyPriorIsRefusedUntouched) {
    solver::MarginalPrior prior;
    EXPECT_FALSE(solver::finalizeMarginalPrior(prior));
    EXPECT_EQ(prior.form, 0);
    EXPECT_EQ(prior.matrix.size(), 0);
}

// An undamped marginal: informative along two directions (9 and 1e-3),
// nothing along the third, which its gradient may still touch by rounding.
struct Semidefinite {
    Eigen::Matrix3d directions; // orthonormal columns
    Eigen::Matrix3d h;
    Eigen::Vector3d b;
    Semidefinite() {
        directions = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
        h = directions * Eigen::Vector3d(9, 1e-3, 0).asDiagonal() * directions.transpose();
        b = h * Eigen::Vector3d(0.3, -1.2, 2.0) + 1e-9 * directions.col(2);
    }
    // H and b restricted to the directions listed.
    std::pair<Eigen::Matrix3d, Eigen::Vector3d> kept(const Eigen::Vector3d &informative) const {
        const Eigen::Matrix3d p = directions * informative.asDiagonal() * directions.transpose();
        return {p * h * p, p * b};
    }
};

TEST(MarginalPriorFinalisation, SemidefiniteKeepsExactlyTheDirectionsAboveTheLevel) {
    const struct {
        double level;
        Eigen::Vector3d informative;
    } cases[] = {{1e-9, {1, 1, 0}}, {1e-2, {1, 0, 0}}};
    const Semidefinite marginal;
    for (const auto &c : cases) {
        solver::MarginalPrior prior = informationPrior(marginal.h, marginal.b);
        const Eigen::VectorXd point = prior.linearizationPoint;
        ASSERT_TRUE(solver::finalizeSemidefiniteMarginalPrior(prior, c.level)) << c.level;
        EXPECT_EQ(prior.form, 1);
        EXPECT_EQ(prior.linearizationPoint, point);
        const Eigen::MatrixXd u = prior.matrix;
        EXPECT_EQ(Eigen::MatrixXd(u.triangularView<Eigen::StrictlyLower>()), Eigen::MatrixXd::Zero(3, 3)) << c.level;
        const auto [h, b] = marginal.kept(c.informative);
        EXPECT_LT((u.transpose() * u - h).cwiseAbs().maxCoeff(), 1e-12) << c.level;
        // ½|r0 + U·δ|² has gradient -b at δ = 0, and nothing where H is empty.
        EXPECT_LT((u.transpose() * prior.vector + b).cwiseAbs().maxCoeff(), 1e-12) << c.level;
    }
}

// The same marginal written in other units per coordinate (a position in
// millimetres, a bias in units a thousand times larger...): x' = T⁻¹·x turns
// H into T·H·T, b into T·b and what the factors put on each coordinate into
// T²·reference. A level taken per coordinate keeps the same directions in
// every unit system: the weakly informed direction (1e-3 against 9) stays,
// the one carrying only rounding goes. A level from the largest entry would
// cut the weak direction once its coordinates are in small units, and keep
// the rounding once they are in large ones.
TEST(MarginalPriorFinalisation, PerCoordinateLevelIsTheSameInEveryUnit) {
    const Semidefinite marginal;
    // What the factors put on each coordinate before the elimination.
    const Eigen::Vector3d reference(40, 25, 30);
    // Rounding of the elimination: a relative 1e-15 of those, along the
    // direction without information.
    const Eigen::Vector3d empty = marginal.directions.col(2);
    const Eigen::Matrix3d rounding = 1e-15 * 30 * empty * empty.transpose();
    const Eigen::Vector3d units[] = {{1, 1, 1}, {1e6, 1, 1}, {1, 1e-6, 1e-5}, {1e-4, 1e5, 1}};
    for (const Eigen::Vector3d &t : units) {
        const Eigen::Matrix3d h = t.asDiagonal() * (marginal.h + rounding) * t.asDiagonal();
        const Eigen::Vector3d b = t.cwiseProduct(marginal.b);
        solver::MarginalPrior prior = informationPrior(h, b);
        ASSERT_TRUE(solver::finalizeSemidefiniteMarginalPrior(prior, reference.cwiseProduct(t).cwiseProduct(t), 1e-13))
            << t.transpose();
        const auto [kept, gradient] = marginal.kept({1, 1, 0});
        // Back in the first units.
        const Eigen::Matrix3d u = prior.matrix * t.asDiagonal().inverse();
        EXPECT_LT((u.transpose() * u - kept).cwiseAbs().maxCoeff(), 1e-9) << t.transpose();
        EXPECT_LT((u.transpose() * prior.vector + gradient).cwiseAbs().maxCoeff(), 1e-9) << t.transpose();
    }
}

TEST(MarginalPriorFinalisation, SemidefiniteRefusesPriorsWithoutInformationOrWithNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Semidefinite marginal;
    const RejectionCase cases[] = {
        {"no information", Eigen::Matrix3d::Zero(), Eigen::Vector3d::Zero()},
        {"all below the level", 1e-4 * marginal.h, marginal.b},
        {"NaN in H", marginal.h + nan * Eigen::Matrix3d::Identity(), marginal.b},
        {"NaN in b", marginal.h, Eigen::Vector3d(nan, 0, 0)},
        {"huge", 1e44 * marginal.h, marginal.b},
    };
    for (const RejectionCase &c : cases) {
        solver::MarginalPrior prior = informationPrior(c.h, c.b);
        EXPECT_FALSE(solver::finalizeSemidefiniteMarginalPrior(prior, 1e-3)) << c.name;
        EXPECT_EQ(prior.form, 0) << c.name;
        // Untouched, NaN for NaN.
        const Eigen::ArrayXXd before = c.h.array(), after = prior.matrix.array();
        EXPECT_TRUE(((after == before) || (after.isNaN() && before.isNaN())).all()) << c.name;
    }
}

} // namespace
