// The Jacobian that one evaluation delivers, assembled over the whole problem,
// against central differences of the stacked residual over tangent steps.

#include "mixed_problem.h"
#include "recording_callback.h"

#include <gtest/gtest.h>

namespace {

using mixed_problem::MixedProblem;

// Only declared, so a scalar type other than the two specialised below fails to link. The
// specialisations exist because the accessors differ by name and cannot be chosen by T directly.
// Both dereference the result, so the adapter must have been built with the matching precision.
template <class T>
solver::OptimizationProblem<T> &problemOf(solver::ProblemAdapterWithGetType &adapter);
template <>
solver::OptimizationProblem<float> &problemOf<float>(solver::ProblemAdapterWithGetType &adapter) {
    return *solver::asFloatProblem(adapter);
}
template <>
solver::OptimizationProblem<double> &problemOf<double>(solver::ProblemAdapterWithGetType &adapter) {
    return *solver::asDoubleProblem(adapter);
}

// Residual of the double problem after the tangent step d from x0.
Eigen::VectorXd residualAfterStep(solver::OptimizationProblem<double> &problem, const Eigen::VectorXd &x0,
                                  const Eigen::VectorXd &d) {
    // The step is written into the parameter blocks, and evaluate reads them from there. The x
    // below only receives the resulting state and is not an input.
    problem.applyStep(x0, d);
    Eigen::VectorXd x(problem.stateSize());
    RecordingCallback<double> callback;
    problem.evaluate(x, &callback);
    Eigen::VectorXd r;
    Eigen::MatrixXd unused;
    callback.assemble(problem.residualSize(), problem.tangentSize(), r, unused);
    // A zero step from x0 puts the unperturbed values back, so the blocks do not stay displaced
    // after the call.
    problem.applyStep(x0, Eigen::VectorXd::Zero(problem.tangentSize()));
    return r;
}

template <class T>
void checkWholeProblemJacobian(double tolerance) {
    // Both problems are built from the same arguments apart from the precision. The differences
    // are always taken in double, since a step of 1e-6 is too close to float rounding to give
    // usable quotients.
    MixedProblem reference(false, 11);
    MixedProblem tested(std::is_same<T, float>::value, 11);
    auto &problem = problemOf<T>(*tested.adapter);
    auto &doubleProblem = problemOf<double>(*reference.adapter);
    const int rows = problem.residualSize(), cols = problem.tangentSize();
    ASSERT_EQ(cols, 2 * 6 + 2 * 9 + 3 * 3);

    Eigen::VectorXd x(problem.stateSize());
    RecordingCallback<T> callback;
    const double cost = double(problem.evaluate(x, &callback));
    Eigen::VectorXd residual;
    Eigen::MatrixXd jacobian;
    callback.assemble(rows, cols, residual, jacobian);
    EXPECT_NEAR(cost, residual.squaredNorm() / 2, 1e-4 * cost);

    Eigen::VectorXd x0(doubleProblem.stateSize());
    doubleProblem.evaluate(x0, nullptr);
    Eigen::MatrixXd numeric(rows, cols);
    const double h = 1e-6;
    for (int c = 0; c < cols; ++c) {
        Eigen::VectorXd d = Eigen::VectorXd::Zero(cols);
        d(c) = h;
        const Eigen::VectorXd plus = residualAfterStep(doubleProblem, x0, d);
        d(c) = -h;
        // The central difference cancels the second-order term, so its error shrinks with the
        // square of h.
        numeric.col(c) = (plus - residualAfterStep(doubleProblem, x0, d)) / (2 * h);
    }
    for (int r = 0; r < rows; ++r) {
        // Rows with a norm above 1 are compared relatively and smaller ones absolutely, so that
        // near-zero rows do not blow up the ratio. A row of norm 200 may be off by 2e-4 at a
        // tolerance of 1e-6.
        const double scale = std::max(1.0, numeric.row(r).norm());
        EXPECT_LT((jacobian.row(r) - numeric.row(r)).norm() / scale, tolerance) << "row " << r;
    }
}

TEST(ProblemJacobian, DoubleMatchesFiniteDifferences) { checkWholeProblemJacobian<double>(1e-6); }
TEST(ProblemJacobian, FloatMatchesFiniteDifferences) { checkWholeProblemJacobian<float>(2e-3); }

} // namespace
