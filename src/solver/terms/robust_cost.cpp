/*
 * Turns the squared norm s of a residual into a cost and, on request, the factors that scale the
 * residual and correct the Jacobians. huberCost and trivialCost supply the loss ρ with its two
 * derivatives, and makeRobustCost derives the factors from them. Without derivatives the factors
 * keep their defaults.
 */
#include "solver/terms/robust_cost.h"

#include <cmath>

namespace solver {

template <class T>
RobustCost<T> makeRobustCost(T cost, T s, T rho1, T rho2) {
    RobustCost<T> out;
    out.cost = cost;
    out.sqrtRho1 = std::sqrt(rho1);
    // Neither loss below has a positive ρ'', so both take the else branch. The negated tests let
    // NaN in here, so that it reaches the factors.
    if (!(s == T(0)) && !(rho2 <= T(0))) {
        const T d = T(1) + T(2) * s * rho2 / rho1;
        const double alpha = 1.0 - std::sqrt(double(d));
        out.alphaSqNorm = T(alpha / double(s));
        out.residualScaling = T(double(out.sqrtRho1) / (1.0 - alpha));
    } else {
        out.residualScaling = out.sqrtRho1;
        out.alphaSqNorm = 0;
    }
    return out;
}

template <class T>
RobustCost<T> huberCost(T s, T c, bool wantDerivatives) {
    T rho = s, rho1 = 1, rho2 = 0;
    // With c = 2 and s = 16, e is 4, ρ = (4 - 1)·2·2 = 12 and ρ' = 0.5: the cost is 6 where the
    // plain one is 8. At s = c² both formulas give ρ = s.
    if (!(s < c * c)) {
        const T e = std::sqrt(s);
        rho = (e - c / T(2)) * T(2) * c;
        rho1 = c / e;
        rho2 = -c / (T(2) * e * s);
    }
    if (wantDerivatives) return makeRobustCost(rho / T(2), s, rho1, rho2);
    RobustCost<T> out;
    out.cost = rho / T(2);
    return out;
}

template <class T>
RobustCost<T> trivialCost(T s, bool wantDerivatives) {
    if (wantDerivatives) return makeRobustCost(s / T(2), s, T(1), T(0));
    RobustCost<T> out;
    out.cost = s / T(2);
    return out;
}

#define ORVANTA_INSTANTIATE_ROBUST_COST(T)                                                                             \
    template RobustCost<T> makeRobustCost<T>(T, T, T, T);                                                              \
    template RobustCost<T> huberCost<T>(T, T, bool);                                                                   \
    template RobustCost<T> trivialCost<T>(T, bool);
ORVANTA_INSTANTIATE_ROBUST_COST(float)
ORVANTA_INSTANTIATE_ROBUST_COST(double)

} // namespace solver
