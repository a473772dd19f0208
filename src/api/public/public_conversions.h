#ifndef ORVANTA_API_PUBLIC_PUBLIC_CONVERSIONS_H
#define ORVANTA_API_PUBLIC_PUBLIC_CONVERSIONS_H

// Conversions between the engine's matrix types and the public value types.
//
// orvanta::Quaternion is stored x, y, z, w. Its conversions are the ones
// below; those between the engine's own quaternion orders, and the storage
// orders themselves, are in util/quaternion.h.

#include "orvanta/types.h"
#include "tracker/records/feature.h"
#include "util/math/quaternion.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <array>
#include <cstddef>
#include <vector>

namespace util {

using Array3x3 = std::array<std::array<double, 3>, 3>;
using Array4x4 = std::array<std::array<double, 4>, 4>;

// Row-major: array[r][c] = M(r, c).
Array3x3 matrix3ToArray(const Eigen::Matrix3d &m);
Array4x4 matrix4ToArray(const Eigen::Matrix4d &m);
Eigen::Matrix3d arrayToMatrix3(const Array3x3 &a);
Eigen::Matrix4d arrayToMatrix4(const Array4x4 &a);

// Public (x, y, z, w) -> scalar-first (w, x, y, z), the same quaternion.
QuaternionWxyz quaternionToScalarFirst(const orvanta::Quaternion &q);

// Public <-> Eigen quaternion: both are stored x, y, z, w, so the components
// are copied in order.
orvanta::Quaternion copyQuaternion(const Eigen::Quaterniond &q);
Eigen::Quaterniond copyQuaternion(const orvanta::Quaternion &q);
orvanta::Vector3d copyVector3d(const Eigen::Vector3d &v);
Eigen::Vector3d copyVector3d(const orvanta::Vector3d &v);

// Three 32-bit components (such as single-precision mesh vertices) into any
// type built from {x, y, z}, or from such a type with x, y, z members.
template <class Out, class Scalar>
Out copyVector3i(const Eigen::Matrix<Scalar, 3, 1> &v) {
    static_assert(sizeof(Scalar) == 4, "32-bit components");
    return Out{v.x(), v.y(), v.z()};
}
template <class Scalar, class In>
Eigen::Matrix<Scalar, 3, 1> copyVector3i(const In &v) {
    static_assert(sizeof(Scalar) == 4, "32-bit components");
    return Eigen::Matrix<Scalar, 3, 1>(v.x, v.y, v.z);
}

// Public pose of an internal world-to-local quaternion: the orientation is
// its conjugate (local-to-world) in public component order.
orvanta::Pose makePose(double time, const Eigen::Vector3d &position, const QuaternionWxyz &q);

// Replace `out` by one new feature per input, id and image point(s) copied,
// everything else as a newly detected feature has it.
void fromMonocularFeatures(const orvanta::MonocularFeature *features, std::size_t n,
                           std::vector<tracker::Feature> &out);
void fromStereoFeatures(const orvanta::StereoFeature *features, std::size_t n, std::vector<tracker::Feature> &out);

} // namespace util

#endif
