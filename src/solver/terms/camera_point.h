#ifndef ORVANTA_SOLVER_TERMS_CAMERA_POINT_H
#define ORVANTA_SOLVER_TERMS_CAMERA_POINT_H

// A map point carried into a camera of a key frame: the one kernel behind
// every reprojection term of both solver back ends (with or without a camera
// model, with free or fixed camera transforms).
//
//   p_b = R(q_b)ᵀ (X - t_b),  c = R(q_c) p_b + t_c,
//   with a motion correction c ← c + (τω) × c + τv when a rate is given and
//   τ ≠ 0 (a NaN τ counts as set and propagates).
//
// The Jacobians are exact: the correction is linear in c, so every block
// carries its factor (I + [τω]×), the camera's own blocks included.

#include "solver/terms/quaternion_helpers.h"

#include <Eigen/Core>

namespace solver {

template <class T>
struct CameraPoint {
    Vector3<T> d; // map point minus key-frame position, in the world
    Vector4<T> qb, qc; // key-frame and camera orientations
    Vector3<T> pb; // the point in the body frame
    Vector3<T> pc; // in the camera frame, motion-corrected
    Vector3<T> angle; // the turn of the motion correction (zero without one)
    bool corrected = false;
};

// Rates of the motion correction: rotation rate ω and velocity v (3 doubles
// each), or both null for none.
struct CameraPointMotion {
    const double *rotationRate = nullptr;
    const double *velocity = nullptr;
    float timeShift = 0;
};

// `blocks`: key-frame position, key-frame orientation, map point, camera
// translation, camera orientation (x, y, z, w).
template <class T>
CameraPoint<T> cameraPoint(const double *const *blocks, const CameraPointMotion &motion);

// Writes the row-major Jacobians ∂r/∂block (R rows) of a residual r whose
// derivative by the corrected camera point is `outer` (R×3); a null entry of
// `jacobians` is skipped.
template <class T, int R>
void writeCameraPointJacobians(const CameraPoint<T> &c, const Eigen::Matrix<T, R, 3> &outer, T *const *jacobians);

// ∂(c_x/c_z, c_y/c_z)/∂c at the normalised point n.
template <class T>
Eigen::Matrix<T, 2, 3> normalisationJacobian(const CameraPoint<T> &c, const Eigen::Matrix<T, 2, 1> &n);

} // namespace solver

#endif
