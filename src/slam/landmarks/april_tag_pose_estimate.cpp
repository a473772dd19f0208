/*
 * Recovers a tag's pose from its four corners on the normalised plane. An 8 by 8 linear solve
 * gives the homography, which fills a library detection record together with the corners and the
 * centre. The library's solver then returns a rotation and a translation, which are joined into
 * one matrix and inverted for the caller. The output pose is written only on success.
 */
#include "slam/landmarks/april_tag_pose_estimate.h"

#include <apriltag/apriltag.h>
#include <apriltag/apriltag_pose.h>

#include <Eigen/Dense>

#include <cstdlib>
#include <memory>

namespace slam {
namespace {

// The library's matrices are one block each (header and values); it does
// not export their constructor and destructor.
struct FreeMatrix {
    void operator()(matd_t *m) const { std::free(m); }
};
using Matrix = std::unique_ptr<matd_t, FreeMatrix>;

// Header and nine zeroed doubles in one block; holds null when the allocation fails, so callers
// must check.
Matrix newMatrix3x3() {
    auto *m = static_cast<matd_t *>(std::calloc(1, sizeof(matd_t) + 9 * sizeof(double)));
    if (m) {
        m->nrows = 3;
        m->ncols = 3;
    }
    return Matrix(m);
}

// The homography from the ideal tag (corners (-1, 1), (1, 1), (1, -1),
// (-1, -1)) to the observed corners, with its last entry 1.
bool homographyOf(const std::array<Eigen::Vector2d, 4> &corners, Eigen::Matrix3d &h) {
    static const double IDEAL[4][2] = {{-1.0, 1.0}, {1.0, 1.0}, {1.0, -1.0}, {-1.0, -1.0}};
    Eigen::Matrix<double, 8, 8> a;
    Eigen::Matrix<double, 8, 1> b;
    for (int i = 0; i < 4; ++i) {
        const double x = IDEAL[i][0], y = IDEAL[i][1], u = corners[i].x(), v = corners[i].y();
        // Multiplying out u = (h0·x + h1·y + h2) / (h6·x + h7·y + 1) gives a row linear in h; v
        // gives the next. Corner 0, ideal (-1, 1), yields -1, 1, 1, 0, 0, 0, u, -u.
        a.row(2 * i) << x, y, 1.0, 0.0, 0.0, 0.0, -u * x, -u * y;
        a.row(2 * i + 1) << 0.0, 0.0, 0.0, x, y, 1.0, -v * x, -v * y;
        b(2 * i) = u;
        b(2 * i + 1) = v;
    }
    const Eigen::FullPivLU<Eigen::Matrix<double, 8, 8>> lu(a);
    // Four corners on one line, for example, do not determine a homography.
    if (!lu.isInvertible()) return false;
    const Eigen::Matrix<double, 8, 1> x = lu.solve(b);
    h << x(0), x(1), x(2), x(3), x(4), x(5), x(6), x(7), 1.0;
    return h.allFinite();
}

} // namespace

bool estimateAprilTagPose(const std::array<Eigen::Vector2d, 4> &corners, double size, util::SE3d &cameraToTag) {
    Eigen::Matrix3d h;
    if (!homographyOf(corners, h)) return false;
    const Matrix homography = newMatrix3x3();
    if (!homography) return false;
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) MATD_EL(homography.get(), r, c) = h(r, c);
    apriltag_detection_t detection{};
    // Borrowed: the matrix must stay alive until the estimate has run.
    detection.H = homography.get();
    for (int i = 0; i < 4; ++i) {
        detection.p[i][0] = corners[i].x();
        detection.p[i][1] = corners[i].y();
    }
    // The ideal tag's centre (0, 0, 1) maps to the third column.
    const Eigen::Vector3d centre = h.col(2) / h(2, 2);
    detection.c[0] = centre.x();
    detection.c[1] = centre.y();
    // Normalised coordinates: unit focal lengths, principal point at 0.
    apriltag_detection_info_t info{&detection, size, 1.0, 1.0, 0.0, 0.0};
    apriltag_pose_t pose{nullptr, nullptr};
    estimate_tag_pose(&info, &pose);
    // Owned at once, so that each return below frees both.
    const Matrix rotation(pose.R), translation(pose.t);
    if (!rotation || !translation) return false;
    Eigen::Matrix4d tagToCamera = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) tagToCamera(r, c) = MATD_EL(rotation.get(), r, c);
        tagToCamera(r, 3) = MATD_EL(translation.get(), r, 0);
    }
    if (!tagToCamera.allFinite()) return false;
    cameraToTag = util::SE3d::fromMatrix(tagToCamera.inverse());
    return true;
}

} // namespace slam
