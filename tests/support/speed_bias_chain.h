#ifndef ORVANTA_TESTS_SUPPORT_SPEED_BIAS_CHAIN_H
#define ORVANTA_TESTS_SUPPORT_SPEED_BIAS_CHAIN_H

// A symmetric positive definite chain of 9-row blocks, each joined to its
// neighbours as inertial factors join consecutive speed-and-bias blocks of a
// window: block-tridiagonal, with fixed pseudo-random couplings.

#include <Eigen/Core>

#include <cmath>

namespace test {

inline Eigen::MatrixXd speedBiasChain(int blocks) {
    const int n = 9 * blocks;
    Eigen::MatrixXd h = 1e-3 * Eigen::MatrixXd::Identity(n, n);
    for (int b = 0; b + 1 < blocks; ++b) {
        const Eigen::MatrixXd j = Eigen::MatrixXd::NullaryExpr(9, 18, [&](Eigen::Index r, Eigen::Index c) {
            return std::sin(0.37 * double(b) + 1.3 * double(r) + 0.7 * double(c));
        });
        h.block(9 * b, 9 * b, 18, 18) += j.transpose() * j;
    }
    return h;
}

} // namespace test

#endif
