#ifndef ORVANTA_SOLVER_TERMS_LINEAR_PRIOR_H
#define ORVANTA_SOLVER_TERMS_LINEAR_PRIOR_H

// The linear priors on one block (position, orientation coefficients, speed
// and biases): r = W·(x - x0), each difference formed in double. The
// orientation prior compares the four coefficients as they are, without a
// quaternion product or sign normalisation.

namespace solver {

// x and x0 hold n doubles, `weight` is n×n row-major. Writes r (n values)
// and, when `jacobian` is given, W (n×n, row-major, over the raw values).
// Returns Σ r_i².
template <int N, class T>
T evaluateLinearPrior(const double *x, const double *x0, const T *weight, T *residual, T *jacobian = nullptr);

} // namespace solver

#endif
