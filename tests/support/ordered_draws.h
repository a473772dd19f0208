#pragma once

#include <Eigen/Core>

namespace test {

// A vector of independent draws, the last coordinate drawn first. Draws written
// as the arguments of one constructor call come out in an unspecified order
// (GCC evaluates them right to left, clang left to right), so the scene would
// differ between compilers; this keeps the order the fixtures were tuned with.
template <int N, class Distribution, class Engine>
Eigen::Matrix<typename Distribution::result_type, N, 1> drawVector(Distribution &distribution, Engine &engine) {
    Eigen::Matrix<typename Distribution::result_type, N, 1> v;
    for (int i = N - 1; i >= 0; --i) v[i] = distribution(engine);
    return v;
}

} // namespace test
