// Outlier tests of measurements and the update of measurements whose model
// the caller linearises itself.

#include "odometry/filter/ekf_implementation.h"

#include "odometry/filter/ekf_finite_check.h"

#include "util/chi_squared.h"
#include "util/error.h"

#include <cmath>

namespace {

constexpr int ACCEPTED = 0;
constexpr int REJECTED_BY_RESIDUAL = 2;
constexpr int REJECTED_BY_CHI_SQUARED = 3;

} // namespace

void EKFImplementation::factorInnovationCovariance(const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) {
    if (H.cols() > stateDimension || R.rows() != H.rows() || R.cols() != H.rows())
        util::throwError("Measurement of %d x %d with noise %d x %d does not fit a state of %d.",
                         static_cast<int>(H.rows()), static_cast<int>(H.cols()), static_cast<int>(R.rows()),
                         static_cast<int>(R.cols()), stateDimension);
    const Eigen::Index k = H.cols();
    updateProduct.noalias() = H * covariance.topRows(k);
    innovationCovariance = R;
    innovationCovariance.noalias() += updateProduct.leftCols(k) * H.transpose();
    innovationFactor.compute(innovationCovariance);
}

double EKFImplementation::chiSquaredStatistic(const Eigen::VectorXd &residual) const {
    if (residual.size() == 0) return 0;
    // R carries s, so S does too; s undoes it for the unscaled statistic.
    return scale * residual.dot(innovationFactor.solve(residual));
}

namespace {

void checkResidualLength(const Eigen::VectorXd &residual, const Eigen::MatrixXd &H) {
    if (residual.size() != H.rows())
        util::throwError("Measurement of %d values has a Jacobian of %d rows.", static_cast<int>(residual.size()),
                         static_cast<int>(H.rows()));
}

void checkSameLength(const Eigen::VectorXd &predicted, const Eigen::VectorXd &measured) {
    if (predicted.size() != measured.size())
        util::throwError("Predicted and measured values differ in length: %d and %d.",
                         static_cast<int>(predicted.size()), static_cast<int>(measured.size()));
}

} // namespace

int EKFImplementation::chiSquaredTest(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
                                      const Eigen::MatrixXd &R) {
    checkResidualLength(innovation, H);
    if (innovation.size() == 0) return ACCEPTED;
    const double quantile = util::chiSquared95Quantile(static_cast<std::size_t>(innovation.size()));
    factorInnovationCovariance(H, R);
    return chiSquaredStatistic(innovation) > quantile ? REJECTED_BY_CHI_SQUARED : ACCEPTED;
}

int EKFImplementation::measurementTest(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                                       const Eigen::VectorXd &measured, double sigma, double rmsThreshold) {
    checkSameLength(predicted, measured);
    const Eigen::VectorXd residual = measured - predicted;
    const Eigen::Index m = H.rows();
    if (rmsThreshold >= 0 && std::sqrt(residual.squaredNorm() / static_cast<double>(m)) > rmsThreshold)
        return REJECTED_BY_RESIDUAL;
    if (sigma < 0) return ACCEPTED;
    // No quantile exists for more degrees of freedom: such a measurement
    // cannot pass the test.
    if (m > static_cast<Eigen::Index>(util::CHI_SQUARED_MAX_DEGREES_OF_FREEDOM)) return REJECTED_BY_CHI_SQUARED;
    checkResidualLength(residual, H);
    // No statistic exists for a non-finite measurement: it cannot pass.
    if (!residual.allFinite() || !H.allFinite() || !std::isfinite(sigma)) return REJECTED_BY_CHI_SQUARED;
    setIsotropicNoise(static_cast<int>(m), sigma * sigma);
    factorInnovationCovariance(H, updateNoise);
    const double quantile = util::chiSquared95Quantile(static_cast<std::size_t>(m));
    return chiSquaredStatistic(residual) > quantile ? REJECTED_BY_CHI_SQUARED : ACCEPTED;
}

void EKFImplementation::measurementUpdate(const Eigen::MatrixXd &H, const Eigen::VectorXd &predicted,
                                          const Eigen::VectorXd &measured, double sigma) {
    checkSameLength(predicted, measured);
    checkResidualLength(measured, H);
    odometry::requireFinite(H, "Jacobian");
    odometry::requireFinite(measured - predicted, "residual");
    odometry::requireFinite(Eigen::Matrix<double, 1, 1>(sigma), "noise");
    setIsotropicNoise(static_cast<int>(H.rows()), sigma * sigma);
    factorInnovationCovariance(H, updateNoise);
    updateGain.noalias() = innovationFactor.solve(updateProduct).transpose();
    state.noalias() += updateGain * (measured - predicted);
    updateCovariance(updateGain, H, updateNoise, updateProduct, settings.useJosephForm);
    normalizeQuaternions(false);
}
