#ifndef ORVANTA_SOLVER_TERMS_ROBUST_COST_H
#define ORVANTA_SOLVER_TERMS_ROBUST_COST_H

// The Huber loss of the reprojection terms, stated so that the robustified
// problem is an ordinary least-squares problem at the current linearisation:
// the residual is scaled and every Jacobian block gets a rank-one correction.

namespace solver {

template <class T>
struct RobustCost {
    T cost = 0; // ρ(s)/2
    T residualScaling = 1; // factor of the residual handed on
    T sqrtRho1 = 1; // √ρ'(s)
    T alphaSqNorm = 0; // α/s of the rank-one correction

    // Corrects a row-major Rows × cols block J in place; r is the unscaled
    // residual.
    template <int Rows>
    void correctJacobian(T *jacobian, int cols, const T *residual) const {
        if (alphaSqNorm > 0 || alphaSqNorm != alphaSqNorm) {
            for (int k = 0; k < cols; ++k) {
                T dot = 0;
                for (int i = 0; i < Rows; ++i) dot += residual[i] * jacobian[i * cols + k];
                const T t = -sqrtRho1 * alphaSqNorm * dot;
                for (int i = 0; i < Rows; ++i) {
                    jacobian[i * cols + k] = sqrtRho1 * jacobian[i * cols + k] + t * residual[i];
                }
            }
        } else if (!(sqrtRho1 == T(1))) {
            for (int i = 0; i < Rows * cols; ++i) jacobian[i] *= sqrtRho1;
        }
    }
};

template <class T>
RobustCost<T> makeRobustCost(T cost, T s, T rho1, T rho2);

// s is the squared norm of the weighted residual, c > 0 the threshold.
template <class T>
RobustCost<T> huberCost(T s, T c, bool wantDerivatives);

template <class T>
RobustCost<T> trivialCost(T s, bool wantDerivatives);

} // namespace solver

#endif
