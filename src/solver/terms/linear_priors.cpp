// The linear priors on one block: position, orientation coefficients, and
// speed and biases.

#include "solver/records/problem_adapter.h"
#include "solver/terms/linear_prior.h"
#include "solver/terms/residual_block_evaluation.h"

#include <Eigen/Core>

#include <array>

namespace solver {

// Evaluates priors that pull one block towards a mean, weighted by a square-root information
// matrix. The evaluateTagged overloads choose mean and weight, from the stored record for position
// and orientation and from the noise parameters for speed and biases, and pass them to
// evaluateBlockPrior. evaluateLinearPrior holds the arithmetic and reads its weight row-major, so
// a column-major record weight has to go through rowMajorWeight first.
template <int N, class T>
T evaluateLinearPrior(const double *x, const double *x0, const T *weight, T *residual, T *jacobian) {
    using Matrix = Eigen::Matrix<T, N, N, Eigen::RowMajor>;
    const Eigen::Map<const Matrix> w(weight);
    // Subtracts before the cast: in float, 1000000.01 and 1000000.00 both round to 1000000 and the
    // offset of 0.01 would be lost.
    const Eigen::Matrix<T, N, 1> e =
        (Eigen::Map<const Eigen::Matrix<double, N, 1>>(x) - Eigen::Map<const Eigen::Matrix<double, N, 1>>(x0))
            .template cast<T>();
    Eigen::Map<Eigen::Matrix<T, N, 1>> r(residual);
    r = w * e;
    if (jacobian) {
        Eigen::Map<Matrix> out(jacobian);
        // r is linear in x, so its derivative is W itself, whatever x is.
        out = w;
    }
    // The plain sum of squares, without a factor of one half.
    return r.squaredNorm();
}

template float evaluateLinearPrior<3, float>(const double *, const double *, const float *, float *, float *);
template double evaluateLinearPrior<3, double>(const double *, const double *, const double *, double *, double *);
template float evaluateLinearPrior<4, float>(const double *, const double *, const float *, float *, float *);
template double evaluateLinearPrior<4, double>(const double *, const double *, const double *, double *, double *);
template float evaluateLinearPrior<9, float>(const double *, const double *, const float *, float *, float *);
template double evaluateLinearPrior<9, double>(const double *, const double *, const double *, double *, double *);

namespace {

// The records keep W column-major; the prior evaluation takes it row-major.
// Element by element, so the residual is W·(x - x0) and not Wᵀ·(x - x0)
// (the two differ for the triangular weights SLAM builds).
template <int N>
std::array<float, N * N> rowMajorWeight(const std::array<float, N * N> &columnMajor) {
    // For N = 3 the element at row 0, column 1 moves from columnMajor[3] to rowMajor[1].
    std::array<float, N * N> rowMajor{};
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) rowMajor[r * N + c] = columnMajor[c * N + r];
    return rowMajor;
}

} // namespace

template <class T>
T evaluateTagged(const StoredBlock<Blocks::PositionPrior> &stored, const EvaluationInputs<T> &inputs) {
    // The reordered weight is a temporary that lives until the call has returned.
    return evaluateBlockPrior(stored, stored.record.position.data(), rowMajorWeight<3>(stored.record.sqrtInformation),
                              inputs);
}

template <class T>
T evaluateTagged(const StoredBlock<Blocks::OrientationPrior> &stored, const EvaluationInputs<T> &inputs) {
    return evaluateBlockPrior(stored, stored.record.orientation.data(),
                              rowMajorWeight<4>(stored.record.sqrtInformation), inputs);
}

// Mean and weight come from the problem's noise parameters.
template <class T>
T evaluateTagged(const StoredBlock<Blocks::SpeedBiasPrior> &stored, const EvaluationInputs<T> &inputs) {
    const NoiseParameters &noise = inputs.noise;
    // Eigen assigns by coefficient, so the row-major type of this local fixes the layout behind
    // weight.data() without rowMajorWeight.
    const Eigen::Matrix<float, 9, 9, Eigen::RowMajor> weight =
        stored.record.velocityOnly ? noise.velocityPriorSqrtInformation() : noise.speedBiasPriorSqrtInformation();
    // Widened because the prior takes its mean in double; the local keeps the storage alive during
    // the call.
    const Eigen::Matrix<double, 9, 1> mean = noise.speedBiasPriorMean().cast<double>();
    return evaluateBlockPrior(stored, mean.data(), weight.data(), inputs);
}

ORVANTA_TAGGED_EVALUATION(PositionPrior)
ORVANTA_TAGGED_EVALUATION(OrientationPrior)
ORVANTA_TAGGED_EVALUATION(SpeedBiasPrior)

} // namespace solver
