/*
 * Copies matrices, vectors, quaternions and features between the public and the engine's types,
 * component by component. The quaternion functions differ only in where w goes and, for makePose,
 * in the sign of the vector part. Nothing is normalised or checked on the way.
 */
#include "api/public/public_conversions.h"

namespace util {
namespace {

// Goes by index and not by memory: Eigen stores these matrices by column, so a raw copy would
// transpose them.
template <int N>
std::array<std::array<double, N>, N> toArray(const Eigen::Matrix<double, N, N> &m) {
    std::array<std::array<double, N>, N> a;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) a[r][c] = m(r, c);
    return a;
}

template <int N>
Eigen::Matrix<double, N, N> toMatrix(const std::array<std::array<double, N>, N> &a) {
    Eigen::Matrix<double, N, N> m;
    for (int r = 0; r < N; ++r)
        for (int c = 0; c < N; ++c) m(r, c) = a[r][c];
    return m;
}

// Leaves point[1] as the default constructor made it; fromStereoFeatures fills it in afterwards.
tracker::Feature newFeature(std::int32_t id, const orvanta::PixelCoordinates &first) {
    tracker::Feature feature;
    feature.id = id;
    feature.point[0].x = first.x;
    feature.point[0].y = first.y;
    return feature;
}

} // namespace

Array3x3 matrix3ToArray(const Eigen::Matrix3d &m) { return toArray<3>(m); }
Array4x4 matrix4ToArray(const Eigen::Matrix4d &m) { return toArray<4>(m); }
Eigen::Matrix3d arrayToMatrix3(const Array3x3 &a) { return toMatrix<3>(a); }
Eigen::Matrix4d arrayToMatrix4(const Array4x4 &a) { return toMatrix<4>(a); }

QuaternionWxyz quaternionToScalarFirst(const orvanta::Quaternion &q) { return QuaternionWxyz(q.w, q.x, q.y, q.z); }

orvanta::Quaternion copyQuaternion(const Eigen::Quaterniond &q) { return {q.x(), q.y(), q.z(), q.w()}; }
// Eigen's four-scalar constructor takes w first.
Eigen::Quaterniond copyQuaternion(const orvanta::Quaternion &q) { return Eigen::Quaterniond(q.w, q.x, q.y, q.z); }
orvanta::Vector3d copyVector3d(const Eigen::Vector3d &v) { return {v.x(), v.y(), v.z()}; }
Eigen::Vector3d copyVector3d(const orvanta::Vector3d &v) { return Eigen::Vector3d(v.x, v.y, v.z); }

// q(0) is w and keeps its sign: (0.6, 0.8, 0, 0) becomes x = -0.8, y = 0, z = 0, w = 0.6. The
// conjugate is the inverse rotation only for a unit q, so callers must pass one.
orvanta::Pose makePose(double time, const Eigen::Vector3d &position, const QuaternionWxyz &q) {
    orvanta::Pose pose;
    pose.time = time;
    pose.position = copyVector3d(position);
    // 0.0 - v rather than -v: a zero component stays +0 and is written "0.0".
    pose.orientation = {0.0 - q(1), 0.0 - q(2), 0.0 - q(3), q(0)};
    return pose;
}

// Input order and repeated ids are kept. With n = 0 `features` is not read and `out` ends up
// empty.
void fromMonocularFeatures(const orvanta::MonocularFeature *features, std::size_t n,
                           std::vector<tracker::Feature> &out) {
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(newFeature(features[i].id, features[i].point));
}

void fromStereoFeatures(const orvanta::StereoFeature *features, std::size_t n, std::vector<tracker::Feature> &out) {
    out.clear();
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        tracker::Feature feature = newFeature(features[i].id, features[i].firstPoint);
        feature.point[1].x = features[i].secondPoint.x;
        feature.point[1].y = features[i].secondPoint.y;
        out.push_back(feature);
    }
}

} // namespace util
