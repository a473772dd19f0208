/*
 * Scales each observation's pair of rows in H, h and z in place by one 2 x 2 matrix, the product
 * of the lens Jacobian over the focal length, the border weight and the observation's own factor,
 * as far as each is asked for. weighRowsThroughLens is the lens-only entry to
 * weighObservationRows, which does the work. The measured points are read from z, which the same
 * pass overwrites, so z must come in unweighed and a second call would project scaled values.
 */
#include "odometry/update/lens_noise.h"
#include "odometry/update/border_weight.h"

#include "odometry/filter/ekf_jacobian_factors.h"

#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "util/base/checked_access.h"

namespace odometry {

bool weighRowsThroughLens(const CameraFrameList &frames, const std::vector<PoseCameraPair> &observations,
                          double focalLength, Eigen::Ref<Eigen::MatrixXd> H, Eigen::Ref<Eigen::VectorXd> h,
                          Eigen::Ref<Eigen::VectorXd> z, EKFJacobianFactors *factors) {
    // Zero would switch the lens weighing off below and report success with unweighed rows; the
    // negated test also refuses NaN.
    if (!(focalLength > 0)) return false;
    return weighObservationRows(frames, observations, {focalLength, 0.0}, H, h, z, factors);
}

bool weighObservationRows(const CameraFrameList &frames, const std::vector<PoseCameraPair> &observations,
                          const ObservationRowWeighing &weighing, Eigen::Ref<Eigen::MatrixXd> H,
                          Eigen::Ref<Eigen::VectorXd> h, Eigen::Ref<Eigen::VectorXd> z, EKFJacobianFactors *factors) {
    const Eigen::Index n = static_cast<Eigen::Index>(observations.size());
    const bool throughLens = weighing.lensFocalLength > 0;
    const bool byBorder = weighing.borderMarginPixels > 0;
    const std::vector<double> *own = weighing.observationWeights;
    if (z.size() != 2 * n || h.size() != 2 * n || H.rows() != 2 * n) return false;
    if (factors && (factors->rows() != H.rows() || factors->cols() != H.cols())) return false;
    if (own && own->size() != observations.size()) return false;
    // With nothing to apply the rows stay as they are, and no frame or camera is looked up.
    if (!throughLens && !byBorder && !own) return true;
    for (Eigen::Index k = 0; k < n; ++k) {
        const tracker::Frame *frame = util::at(frames, observations[std::size_t(k)].cameraIndex);
        if (!frame || !frame->camera) return false;
        tracker::Camera::Jacobian jacobian;
        Eigen::Vector2d pixel;
        if (!frame->camera->rayToPixel(Eigen::Vector3d(z(2 * k), z(2 * k + 1), 1.0), pixel, &jacobian) ||
            !jacobian.allFinite())
            return false;
        // The ray's third coordinate is held at 1: only the first two columns move the pixel.
        Eigen::Matrix2d w = throughLens ? Eigen::Matrix2d(jacobian.leftCols<2>() / weighing.lensFocalLength)
                                        : Eigen::Matrix2d::Identity();
        if (byBorder) w *= borderWeight(pixel, frame->width(), frame->height(), weighing.borderMarginPixels);
        if (own) w *= (*own)[std::size_t(k)];
        for (Eigen::Index c = 0; c < H.cols(); ++c) {
            // Both old entries are copied first, since each new one mixes the two. With a Jacobian
            // of 100 times the identity and a focal length of 400, a pair (8, 4) becomes (2, 1).
            const Eigen::Vector2d column = w * Eigen::Vector2d(H(2 * k, c), H(2 * k + 1, c));
            H(2 * k, c) = column.x();
            H(2 * k + 1, c) = column.y();
        }
        if (factors) factors->mixRowPair(2 * k, w);
        h.segment<2>(2 * k) = w * h.segment<2>(2 * k);
        z.segment<2>(2 * k) = w * z.segment<2>(2 * k);
    }
    return true;
}

} // namespace odometry
