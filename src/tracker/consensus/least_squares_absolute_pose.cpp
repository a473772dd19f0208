#include "tracker/consensus/least_squares_absolute_pose.h"

#include "tracker/consensus/absolute_pose_template_tables.h"

#include <Eigen/Eigenvalues>
#include <Eigen/LU>

#include <complex>

namespace consensus {
namespace {

constexpr int TEMPLATE = ABSOLUTE_POSE_TEMPLATE_SIZE;
constexpr int BASIS = ABSOLUTE_POSE_TEMPLATE_BASIS;
constexpr int ELIMINATED = TEMPLATE - BASIS;
using Matrix39 = Eigen::Matrix<double, 3, 9>;
using Matrix99 = Eigen::Matrix<double, 9, 9>;
using EliminatedBlock = Eigen::Matrix<double, ELIMINATED, ELIMINATED>;

// Basis indices (9a + 3b + c of s1^a s2^b s3^c) of 1, s1, s2 and s3.
constexpr int BASIS_ONE = 0, BASIS_S1 = 9, BASIS_S2 = 3, BASIS_S3 = 1;
constexpr double MAX_IMAGINARY = 1e-6;

// Exponents of s1, s2, s3 in the order of the gradient coefficients.
constexpr int GRADIENT_MONOMIALS[20][3] = {{0, 0, 0}, {2, 1, 0}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}, {0, 2, 1}, {0, 3, 0},
                                           {1, 0, 2}, {1, 0, 0}, {0, 0, 1}, {0, 1, 0}, {0, 1, 2}, {2, 0, 0}, {0, 0, 2},
                                           {0, 2, 0}, {0, 0, 3}, {1, 1, 1}, {1, 2, 0}, {2, 0, 1}, {3, 0, 0}};

double power(double x, int e) { return e == 0 ? 1 : e == 1 ? x : e == 2 ? x * x : x * x * x; }

// The gradient of the rotation cost at s, and its Jacobian (the Hessian).
void evaluateGradient(const double *const g[3], const Eigen::Vector3d &s, Eigen::Vector3d *value,
                      Eigen::Matrix3d *jacobian) {
    value->setZero();
    jacobian->setZero();
    for (int m = 0; m < 20; ++m) {
        const int *e = GRADIENT_MONOMIALS[m];
        const double p[3] = {power(s(0), e[0]), power(s(1), e[1]), power(s(2), e[2])};
        const double monomial = p[0] * p[1] * p[2];
        Eigen::Vector3d derivative;
        for (int j = 0; j < 3; ++j) {
            derivative(j) = e[j] == 0 ? 0 : e[j] * power(s(j), e[j] - 1) * p[(j + 1) % 3] * p[(j + 2) % 3];
        }
        for (int k = 0; k < 3; ++k) {
            (*value)(k) += g[k][m] * monomial;
            jacobian->row(k) += g[k][m] * derivative.transpose();
        }
    }
}

// The eigenvectors carry the stationary points only as accurately as the
// elimination allows, which for some scenes is far from rounding. A few
// Newton steps on the gradient, each kept only when it shrinks the gradient,
// bring such points back to full precision.
Eigen::Vector3d polishStationaryPoint(const double *const g[3], Eigen::Vector3d s) {
    Eigen::Vector3d value;
    Eigen::Matrix3d jacobian;
    evaluateGradient(g, s, &value, &jacobian);
    for (int iteration = 0; iteration < 6; ++iteration) {
        const Eigen::Vector3d next = s - jacobian.fullPivLu().solve(value);
        Eigen::Vector3d nextValue;
        Eigen::Matrix3d nextJacobian;
        evaluateGradient(g, next, &nextValue, &nextJacobian);
        if (!(nextValue.norm() < value.norm())) break;
        s = next;
        value = nextValue;
        jacobian = nextJacobian;
    }
    return s;
}

// The 27 x 27 matrix whose eigenvectors are the basis monomials at the
// common roots of the gradient; false when the elimination is not finite.
bool reducedMatrix(const Eigen::MatrixXd &resultant, Eigen::MatrixXd *reduced) {
    // A fixed-size copy (about 70 KB on the stack) spares a heap allocation.
    const Eigen::PartialPivLU<EliminatedBlock> lu(resultant.bottomRightCorner<ELIMINATED, ELIMINATED>());
    const Eigen::Matrix<double, ELIMINATED, BASIS> solved = lu.solve(resultant.bottomLeftCorner<ELIMINATED, BASIS>());
    *reduced = resultant.topLeftCorner<BASIS, BASIS>() - resultant.topRightCorner<BASIS, ELIMINATED>() * solved;
    return reduced->allFinite();
}

} // namespace

Eigen::Matrix<double, 3, 9> pointKroneckerMatrix(const Eigen::Vector3d &point) {
    Matrix39 l = Matrix39::Zero();
    for (int k = 0; k < 3; ++k) l.block<1, 3>(k, 3 * k) = point.transpose();
    return l;
}

Eigen::MatrixXd absolutePoseResultantMatrix(const double g1[20], const double g2[20], const double g3[20],
                                            const Eigen::Vector4d &u) {
    double values[64];
    for (int i = 0; i < 20; ++i) {
        values[i] = g1[i];
        values[20 + i] = g2[i];
        values[40 + i] = g3[i];
    }
    for (int i = 0; i < 4; ++i) values[60 + i] = u(i);
    Eigen::MatrixXd resultant = Eigen::MatrixXd::Zero(TEMPLATE, TEMPLATE);
    double *data = resultant.data();
    for (int k = 0; k < ABSOLUTE_POSE_TEMPLATE_ENTRIES; ++k) {
        data[ABSOLUTE_POSE_TEMPLATE_POSITIONS[k]] = values[ABSOLUTE_POSE_TEMPLATE_SOURCES[k]];
    }
    return resultant;
}

void solveAbsolutePose(const std::vector<Eigen::Vector2d> &features, const std::vector<Eigen::Vector3d> &worldPoints,
                       const Eigen::Vector4d &random, QuaternionList *rotations,
                       std::vector<Eigen::Vector3d> *translations) {
    const int n = static_cast<int>(features.size());
    if (n == 0 || worldPoints.size() < features.size()) return;
    const Eigen::Matrix3d identity = Eigen::Matrix3d::Identity();

    std::vector<Eigen::Matrix3d> projectors;
    projectors.reserve(n);
    Eigen::Matrix3d gram = n * identity;
    for (const Eigen::Vector2d &feature : features) {
        const Eigen::Vector3d bearing = feature.homogeneous().normalized();
        projectors.push_back(bearing * bearing.transpose());
        gram -= projectors.back();
    }
    // Parallel bearings make this singular; there is no pose to find then.
    const Eigen::Matrix3d h = gram.inverse();
    if (!h.allFinite()) return;

    Matrix39 sum = Matrix39::Zero();
    for (int i = 0; i < n; ++i) sum += (projectors[i] - identity) * pointKroneckerMatrix(worldPoints[i]);
    const Matrix39 translationFactor = h * sum;

    Matrix99 cost = Matrix99::Zero();
    for (int i = 0; i < n; ++i) {
        const Matrix39 lt = pointKroneckerMatrix(worldPoints[i]) + translationFactor;
        cost += lt.transpose() * ((identity - projectors[i]) * lt);
    }

    double g1[20], g2[20], g3[20];
    absolutePoseGradientCoefficients(cost, g1, g2, g3);
    const Eigen::MatrixXd resultant = absolutePoseResultantMatrix(g1, g2, g3, 100 * random);
    Eigen::MatrixXd reduced;
    if (!reducedMatrix(resultant, &reduced)) return;

    const Eigen::EigenSolver<Eigen::MatrixXd> eigen(reduced, true);
    if (eigen.info() != Eigen::Success) return;
    const Eigen::MatrixXcd &vectors = eigen.eigenvectors();
    const double *const gradient[3] = {g1, g2, g3};
    for (int column = 0; column < BASIS; ++column) {
        const std::complex<double> scale = vectors(BASIS_ONE, column);
        const std::complex<double> s[3] = {vectors(BASIS_S1, column) / scale, vectors(BASIS_S2, column) / scale,
                                           vectors(BASIS_S3, column) / scale};
        if (!(std::abs(s[0].imag()) < MAX_IMAGINARY && std::abs(s[1].imag()) < MAX_IMAGINARY &&
              std::abs(s[2].imag()) < MAX_IMAGINARY)) {
            continue;
        }
        const Eigen::Vector3d cayley = polishStationaryPoint(gradient, {s[0].real(), s[1].real(), s[2].real()});
        // The camera-to-world rotation is (1, s) normalised; ours is its inverse.
        const Eigen::Quaterniond q = Eigen::Quaterniond(1, cayley(0), cayley(1), cayley(2)).inverse().normalized();
        const Eigen::Matrix3d rotation = q.toRotationMatrix();
        const Eigen::Matrix3d transposed = rotation.transpose();
        const Eigen::Vector3d t = translationFactor * Eigen::Map<const Eigen::Matrix<double, 9, 1>>(transposed.data());
        if (!q.coeffs().allFinite() || !t.allFinite()) continue;
        bool inFront = true;
        for (int i = 0; i < n && inFront; ++i) inFront = !((rotation * worldPoints[i] + t).z() < 0);
        if (!inFront) continue;
        rotations->push_back(q);
        translations->push_back(t);
    }
}

} // namespace consensus
