// Conversion of a dense prior from information to square-root form.

#include "aft/marginalisation/marginal_prior_finalisation.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <cmath>
#include <limits>

namespace {

// Builds small priors from an information matrix H and a vector b, runs the in-place conversion on
// them and checks what it leaves behind. Success means an upper-triangular U with UᵀU = H, a
// residual r with Uᵀr = -b, and form 1; refusal returns false and leaves form at 0. The
// linearisation point, here one entry longer than b and filled with distinct values, must come
// through either outcome unchanged.
slam::MarginalPrior informationPrior(const Eigen::MatrixXd &h, const Eigen::VectorXd &b) {
    slam::MarginalPrior prior;
    prior.matrix = h;
    prior.vector = b;
    prior.linearizationPoint = Eigen::VectorXd::LinSpaced(h.rows() + 1, 0.5, 3.5);
    return prior;
}

TEST(MarginalPriorFinalisation, OneByOne) {
    // The root of 4 is 2, and the residual is -2 / 2 = -1; both are exact in floating point, so
    // equality is tested without a tolerance.
    slam::MarginalPrior prior = informationPrior(Eigen::MatrixXd::Constant(1, 1, 4), Eigen::VectorXd::Constant(1, 2));
    ASSERT_TRUE(aft::finalizeMarginalPrior(prior));
    EXPECT_EQ(prior.form, 1);
    EXPECT_EQ(prior.matrix(0, 0), 2.0);
    EXPECT_EQ(prior.vector(0), -1.0);
}

TEST(MarginalPriorFinalisation, TwoByTwoGivesUpperFactorAndResidual) {
    Eigen::MatrixXd h(2, 2);
    h << 4, 2, 2, 10;
    const Eigen::VectorXd b = Eigen::Vector2d(2, 4);
    slam::MarginalPrior prior = informationPrior(h, b);
    // Copied before the call, because the conversion overwrites the prior in place.
    const Eigen::VectorXd point = prior.linearizationPoint;
    ASSERT_TRUE(aft::finalizeMarginalPrior(prior));
    Eigen::MatrixXd u(2, 2);
    u << 2, 1, 0, 3;
    EXPECT_EQ(prior.matrix, u);
    // Forward substitution in Uᵀr = -b: 2·r0 = -2 gives -1, then r0 + 3·r1 = -4 gives -1.
    EXPECT_EQ(prior.vector, Eigen::Vector2d(-1, -1));
    // |r|² equals bᵀH⁻¹b, which is 2 here, so the check ties the residual to H and b independently
    // of the factor's layout.
    EXPECT_NEAR(prior.vector.squaredNorm(), b.dot(h.llt().solve(b)), 1e-12);
    EXPECT_EQ(prior.linearizationPoint, point);
}

TEST(MarginalPriorFinalisation, StrictUpperTriangleIsIgnored) {
    Eigen::MatrixXd h(3, 3);
    h << 9, 0, 0, 3, 5, 0, -3, 1, 11;
    const Eigen::VectorXd b = Eigen::Vector3d(1, -2, 0.5);
    slam::MarginalPrior clean = informationPrior(h, b);
    ASSERT_TRUE(aft::finalizeMarginalPrior(clean));
    // NaN is the strictest junk: a single read of the upper triangle would spread it into the
    // factor, and NaN never compares equal.
    for (double junk : {123.0, -7.5, std::numeric_limits<double>::quiet_NaN()}) {
        Eigen::MatrixXd dirty = h;
        dirty(0, 1) = junk;
        dirty(0, 2) = -junk;
        dirty(1, 2) = junk;
        slam::MarginalPrior prior = informationPrior(dirty, b);
        ASSERT_TRUE(aft::finalizeMarginalPrior(prior)) << junk;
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
    // Fills the lower triangle only; c sits below the diagonal, and the zero above it is not read.
    const auto matrix = [](double a, double c, double d) {
        Eigen::MatrixXd m(2, 2);
        m << a, 0, c, d;
        return m;
    };
    // The two cases just above the bound are positive definite, so only the size limit can refuse
    // them: in the factor case the last pivot is about 1.5e40 - 1e40, still positive.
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
        slam::MarginalPrior prior = informationPrior(c.h, c.b);
        const Eigen::VectorXd point = prior.linearizationPoint;
        EXPECT_FALSE(aft::finalizeMarginalPrior(prior)) << c.name;
        // Only form and the linearisation point are pinned after a refusal; matrix and vector are
        // left unchecked.
        EXPECT_EQ(prior.form, 0) << c.name;
        EXPECT_EQ(prior.linearizationPoint, point) << c.name;
    }
}

TEST(MarginalPriorFinalisation, CoefficientOfExactlyTheBoundPasses) {
    // Residual entry 1e20, then a factor entry 1e20 (U(0,1) = 2e20 / 2).
    slam::MarginalPrior residual = informationPrior(Eigen::Matrix2d::Identity(), Eigen::Vector2d(-1e20, 0));
    ASSERT_TRUE(aft::finalizeMarginalPrior(residual));
    EXPECT_EQ(residual.vector(0), 1e20);
    Eigen::MatrixXd h(2, 2);
    // 1.5e40 exceeds the square of the 1e20 factor entry, which keeps H positive definite.
    h << 4, 0, 2e20, 1.5e40;
    slam::MarginalPrior factor = informationPrior(h, Eigen::Vector2d(0, 0));
    ASSERT_TRUE(aft::finalizeMarginalPrior(factor));
    EXPECT_EQ(factor.matrix(0, 1), 1e20);
}

TEST(MarginalPriorFinalisation, EmptyPriorIsRefusedUntouched) {
    // A default-constructed prior has a 0 × 0 matrix, so there is nothing to factor.
    slam::MarginalPrior prior;
    EXPECT_FALSE(aft::finalizeMarginalPrior(prior));
    EXPECT_EQ(prior.form, 0);
    EXPECT_EQ(prior.matrix.size(), 0);
}

} // namespace
