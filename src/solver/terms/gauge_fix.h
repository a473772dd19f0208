#ifndef ORVANTA_SOLVER_TERMS_GAUGE_FIX_H
#define ORVANTA_SOLVER_TERMS_GAUGE_FIX_H

// The gauge fix of both solver back ends: k times the z coefficient of
// q ⊗ conjugate(reference), the turn about the vertical that carries the
// reference into q. Orientations x, y, z, w.

#include <array>

namespace solver {

// Writes the residual and, when `jacobian` is given, its 1×4 Jacobian over
// (x, y, z, w), k·(-ref.y, ref.x, ref.w, -ref.z).
template <class T>
void evaluateGaugeFix(const double *q, const std::array<float, 4> &reference, T k, T &residual, T *jacobian) {
    const T qx = T(q[0]), qy = T(q[1]), qz = T(q[2]), qw = T(q[3]);
    const T ex = -T(reference[0]), ey = -T(reference[1]), ez = -T(reference[2]), ew = T(reference[3]);
    residual = k * (qw * ez + qz * ew + qx * ey - qy * ex);
    if (jacobian) {
        jacobian[0] = k * ey;
        jacobian[1] = -k * ex;
        jacobian[2] = k * ew;
        jacobian[3] = k * ez;
    }
}

} // namespace solver

#endif
