#ifndef ORVANTA_SOLVER_TERMS_TERM_SUPPORT_H
#define ORVANTA_SOLVER_TERMS_TERM_SUPPORT_H

// Reading parameter blocks and writing Jacobian outputs for the residual
// terms. Block values are doubles; a term of precision T rounds them to T when
// it reads them, except differences of positions, which are formed in double
// first so that large world coordinates cancel before rounding.

#include "solver/terms/quaternion_helpers.h"

#include <Eigen/Core>

#include <cmath>

namespace solver {

template <class T, int Rows, int Cols>
using RowMajorMatrix = Eigen::Matrix<T, Rows, Cols, (Cols == 1 && Rows != 1) ? Eigen::ColMajor : Eigen::RowMajor>;

// The row-major Jacobian output of one block.
template <class T, int Rows, int Cols>
Eigen::Map<RowMajorMatrix<T, Rows, Cols>> jacobianOutput(T *data) {
    return Eigen::Map<RowMajorMatrix<T, Rows, Cols>>(data);
}

// A residual output of N values.
template <class T, int N>
Eigen::Map<Eigen::Matrix<T, N, 1>> residualOutput(T *data) {
    return Eigen::Map<Eigen::Matrix<T, N, 1>>(data);
}

// The output of block `index`, or null when none is wanted.
template <class T>
T *requestedJacobian(T *const *jacobians, int index) {
    return jacobians ? jacobians[index] : nullptr;
}

template <class T, int N>
Eigen::Matrix<T, N, 1> readBlock(const double *values) {
    return Eigen::Map<const Eigen::Matrix<double, N, 1>>(values).template cast<T>();
}

// a - b formed in double, then rounded to T.
template <class T>
Vector3<T> difference(const double *a, const double *b) {
    return (Eigen::Map<const Eigen::Vector3d>(a) - Eigen::Map<const Eigen::Vector3d>(b)).template cast<T>();
}

// A column-major record field as an N×M matrix of T.
template <class T, int Rows, int Cols, class Source>
Eigen::Matrix<T, Rows, Cols> readMatrix(const Source *values) {
    return Eigen::Map<const Eigen::Matrix<Source, Rows, Cols>>(values).template cast<T>();
}

// (u.x/h, u.y/h, 1/h) for u = M·p, h = u.z floored at minDepth (also when
// u.z is not a number).
template <class T>
Vector3<T> projectInverseDepth(const Matrix3<T> &m, const Vector3<T> &p, T minDepth) {
    const Vector3<T> u = m * p;
    const T h = u.z() > minDepth ? u.z() : minDepth; // NaN takes the floor
    return Vector3<T>(u.x() / h, u.y() / h, T(1) / h);
}

// 1/(√t·σ): the product in T, the quotient in double, then rounded to T.
template <class T>
T randomWalkWeight(T sigma, T t) {
    const T product = std::sqrt(t) * sigma;
    return T(1.0 / double(product));
}

} // namespace solver

#endif
