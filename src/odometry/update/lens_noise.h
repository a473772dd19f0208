#ifndef ORVANTA_ODOMETRY_UPDATE_LENS_NOISE_H
#define ORVANTA_ODOMETRY_UPDATE_LENS_NOISE_H

// A track's rows weighed by its pixels' noise as the lens carries it to the
// normalized plane. The visual update's noise is pixels over the mean focal
// length, which holds at the centre of a pinhole camera; a wide-angle lens
// stretches one pixel near the image edge into many focal lengths' worth of
// normalized distance, so the flat noise trusts those observations far more
// than they deserve. Observations by the image border can be weighed down
// as well (border_weight.h).

#include "odometry/records/trail_camera_pose.h"

#include <Eigen/Core>

#include <vector>

namespace odometry {

class EKFJacobianFactors;

// Multiplies rows 2k and 2k + 1 of H, h and z by J_k / f, where J_k is
// d(pixel) / d(normalized point) of observation k's camera at its measured
// point z_k and f the focal length the noise is divided by. The rows then
// carry the same noise, the configured one, for every observation. False
// when a measured point cannot be projected (or the sizes disagree); the rows
// are then partly weighed and the track must not be used. With `factors`
// (H in factored form, of H's shape) their rows are weighed alike.
bool weighRowsThroughLens(const CameraFrameList &frames, const std::vector<PoseCameraPair> &observations,
                          double focalLength, Eigen::Ref<Eigen::MatrixXd> H, Eigen::Ref<Eigen::VectorXd> h,
                          Eigen::Ref<Eigen::VectorXd> z, EKFJacobianFactors *factors = nullptr);

// What weighObservationRows weighs each observation's rows by.
struct ObservationRowWeighing {
    // Above 0: through the lens, as weighRowsThroughLens does, over this focal length.
    double lensFocalLength = 0.0;
    // Above 0: further by the border weight (border_weight.h) of the measured pixel.
    double borderMarginPixels = 0.0;
    // When given (one per observation): further by observation k's own factor.
    const std::vector<double> *observationWeights = nullptr;
};

// Rows 2k and 2k + 1 of H, h and z (and `factors`) multiplied by what
// `weighing` asks for observation k; false as for weighRowsThroughLens.
bool weighObservationRows(const CameraFrameList &frames, const std::vector<PoseCameraPair> &observations,
                          const ObservationRowWeighing &weighing, Eigen::Ref<Eigen::MatrixXd> H,
                          Eigen::Ref<Eigen::VectorXd> h, Eigen::Ref<Eigen::VectorXd> z,
                          EKFJacobianFactors *factors = nullptr);

} // namespace odometry

#endif
