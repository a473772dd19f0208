#ifndef ORVANTA_TESTS_SOLVER_TERMS_TERM_FIXTURES_H
#define ORVANTA_TESTS_SOLVER_TERMS_TERM_FIXTURES_H

// Records and states of the residual terms for the tests of this folder:
// random but repeatable key-frame states and measurements close to them.

#include "parameters/parameters.h"
#include "solver/records/problem_adapter.h"
#include "solver/terms/quaternion_helpers.h"
#include "support/finite_difference.h"

#include <Eigen/Geometry>

#include <random>
#include <vector>

namespace term_fixtures {

using Block = std::vector<double>;
using solver::ProblemAdapter;
using ResidualBlock = ProblemAdapter::ResidualBlock;

inline Block vectorBlock(const Eigen::VectorXd &v) { return Block(v.data(), v.data() + v.size()); }
inline Eigen::Quaterniond quaternionOf(const Block &b) { return finite_difference::storedQuaternion(b); }
inline Block blockOf(const Eigen::Quaterniond &q) { return finite_difference::storedCoefficients(q); }

class Random {
public:
    explicit Random(unsigned seed) : engine(seed) {}
    double uniform(double low, double high) { return std::uniform_real_distribution<double>(low, high)(engine); }
    Eigen::VectorXd vector(int n, double scale) {
        Eigen::VectorXd v(n);
        for (int i = 0; i < n; ++i) v(i) = uniform(-scale, scale);
        return v;
    }
    Eigen::Quaterniond rotation() {
        Eigen::Vector4d c = vector(4, 1);
        while (c.norm() < 0.1) c = vector(4, 1);
        c.normalize();
        return Eigen::Quaterniond(c(3), c(0), c(1), c(2));
    }
    // A rotation near `q`.
    Eigen::Quaterniond near(const Eigen::Quaterniond &q, double angle) {
        const Eigen::Vector3d axis = vector(3, 1).normalized();
        return q * Eigen::Quaterniond(Eigen::AngleAxisd(angle, axis));
    }

private:
    std::mt19937 engine;
};

// Two key frames: p1, q1, s1 = (v1, bg1, ba1), p2, q2, s2.
inline std::vector<Block> twoKeyFrames(Random &random) {
    return {vectorBlock(random.vector(3, 5)), blockOf(random.rotation()), vectorBlock(random.vector(9, 0.5)),
            vectorBlock(random.vector(3, 5)), blockOf(random.rotation()), vectorBlock(random.vector(9, 0.5))};
}

// A square-root information matrix: dominant diagonal with some coupling.
template <int N>
std::array<float, N * N> weightMatrix(Random &random) {
    std::array<float, N * N> w{};
    for (int i = 0; i < N; ++i)
        for (int j = 0; j < N; ++j) w[i + N * j] = float(i == j ? random.uniform(1, 3) : random.uniform(-0.3, 0.3));
    return w;
}

inline solver::NoiseParameters defaultNoise() { return solver::NoiseParameters(odometry::Parameters()); }

// Gravity basis perpendicular to the down direction seen from orientation q.
inline std::array<double, 6> gravityBasisAt(const Eigen::Quaterniond &q) {
    const Eigen::Vector3d down = q.conjugate() * Eigen::Vector3d(0, 0, -1);
    const Eigen::Vector3d b1 = down.unitOrthogonal();
    const Eigen::Vector3d b2 = down.cross(b1).normalized();
    return {b1.x(), b1.y(), b1.z(), b2.x(), b2.y(), b2.z()};
}

template <int Rows, int Cols>
void fillRandom(std::array<double, Rows * Cols> &m, Random &random) {
    for (double &v : m) v = random.uniform(-1, 1);
}

// A recovered IMU or VIO factor linearised `angle` away from the state's
// relative rotation and tilt, with random M (the field `matrix`) and offset.
template <class Record, std::size_t Size>
Record reducedStateFactor(Random &random, const std::vector<Block> &s, std::array<double, Size> Record::*matrix,
                          double angle) {
    Record f;
    const Eigen::Quaterniond q1 = quaternionOf(s[1]);
    const Eigen::Quaterniond reference = angle == 0 ? q1.conjugate() * quaternionOf(s[4])
                                                    : random.near(q1.conjugate() * quaternionOf(s[4]), angle);
    f.relativeRotation = {reference.x(), reference.y(), reference.z(), reference.w()};
    f.gravityBasis = gravityBasisAt(angle == 0 ? q1 : random.near(q1, angle));
    for (double &v : f.*matrix) v = random.uniform(-1, 1);
    for (double &v : f.offset) v = random.uniform(-1, 1);
    return f;
}

// The IMU factor with its noise record, evaluated like the other terms.
struct ImuFactorWithNoise {
    ResidualBlock::ImuFactor factor;
    solver::NoiseParameters noise;
    template <class T>
    bool evaluate(const double *const *parameters, T *residuals, T *const *jacobians) const {
        return factor.evaluate(noise, parameters, residuals, jacobians);
    }
};

// Evaluates a record at block values in precision T; jacobians[i] null where
// `want` is false (all null when `want` is empty and `withJacobians` false).
template <class T, class Record>
Eigen::Matrix<T, Eigen::Dynamic, 1> evaluateAt(const Record &record, const std::vector<Block> &blocks, int rows,
                                               std::vector<std::vector<T>> *jacobians = nullptr) {
    std::vector<const double *> pointers;
    for (const Block &b : blocks) pointers.push_back(b.data());
    Eigen::Matrix<T, Eigen::Dynamic, 1> residual(rows);
    if (!jacobians) {
        record.template evaluate<T>(pointers.data(), residual.data(), nullptr);
        return residual;
    }
    std::vector<T *> outputs;
    for (auto &j : *jacobians) outputs.push_back(j.empty() ? nullptr : j.data());
    record.template evaluate<T>(pointers.data(), residual.data(), outputs.data());
    return residual;
}

// The row-major Jacobian of block `index` as an Eigen matrix in double.
template <class T>
Eigen::MatrixXd jacobianMatrix(const std::vector<T> &data, int rows, int columns) {
    Eigen::MatrixXd m(rows, columns);
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < columns; ++j) m(i, j) = double(data[i * columns + j]);
    return m;
}

} // namespace term_fixtures

#endif
