// Outlier tests of measurements and the update of measurements whose model
// the caller linearises itself.

#include "odometry/filter/ekf_implementation.h"

#include "odometry/filter/ekf_finite_check.h"
#include "odometry/filter/ekf_jacobian_factors.h"

#include "util/base/error.h"
#include "util/tables/chi_squared.h"
#include "util/timing/time_statistics.h"

#include <cmath>
#include <limits>

namespace {

constexpr int ACCEPTED = 0;
constexpr int REJECTED_BY_RESIDUAL = 2;
constexpr int REJECTED_BY_CHI_SQUARED = 3;

} // namespace

void EKFImplementation::setIsotropicNoise(int rows, double variance) {
    util::ScratchMatrix::View R = isotropicNoise.resize(rows, rows);
    R.setIdentity();
    R *= variance * scale;
}

void EKFImplementation::projectCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H) {
    // Only the column runs that hold a non-zero value meet P.
    odometry::findColumnRuns(
        H.cols(), [&](Eigen::Index c) { return !H.col(c).isZero(0); }, jacobianColumnRuns);
    const Eigen::Index m = H.rows();
    util::ScratchMatrix::View HP = updateProduct.setZero(m, stateDimension);
    util::ScratchMatrix::View HPHt = projectedCovariance.setZero(m, m);
    for (const auto &[start, width] : jacobianColumnRuns)
        HP.noalias() += H.middleCols(start, width) * covariance.middleRows(start, width);
    // Only the lower triangle: the factorisation reads nothing else, and each
    // of its entries comes out as the full product's would.
    for (const auto &[start, width] : jacobianColumnRuns)
        HPHt.triangularView<Eigen::Lower>() += HP.middleCols(start, width) * H.middleCols(start, width).transpose();
}

void EKFImplementation::factorProjectedCovariance(const Eigen::Ref<const Eigen::MatrixXd> &R) {
    innovationFactor.compute(projectedCovariance.view() + R);
}

void EKFImplementation::factorInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                                   const Eigen::Ref<const Eigen::MatrixXd> &R,
                                                   const odometry::EKFJacobianFactors *factors) {
    if (H.cols() > stateDimension || R.rows() != H.rows() || R.cols() != H.rows())
        util::throwError("Measurement of %d x %d with noise %d x %d does not fit a state of %d.",
                         static_cast<int>(H.rows()), static_cast<int>(H.cols()), static_cast<int>(R.rows()),
                         static_cast<int>(R.cols()), stateDimension);
    if (factors)
        projectFactoredCovariance(*factors);
    else
        projectCovariance(H);
    factorProjectedCovariance(R);
}

double EKFImplementation::chiSquaredStatistic(const Eigen::Ref<const Eigen::VectorXd> &residual) {
    if (residual.size() == 0) return 0;
    // R carries s, so S does too; s undoes it for the unscaled statistic.
    util::ScratchMatrix::VectorView solved = solvedWork.vector(residual.size());
    innovationFactor.solve(residual, solved);
    return scale * residual.dot(solved);
}

namespace {

void checkResidualLength(const Eigen::Ref<const Eigen::VectorXd> &residual,
                         const Eigen::Ref<const Eigen::MatrixXd> &H) {
    if (residual.size() != H.rows())
        util::throwError("Measurement of %d values has a Jacobian of %d rows.", static_cast<int>(residual.size()),
                         static_cast<int>(H.rows()));
}

void checkSameLength(const Eigen::Ref<const Eigen::VectorXd> &predicted,
                     const Eigen::Ref<const Eigen::VectorXd> &measured) {
    if (predicted.size() != measured.size())
        util::throwError("Predicted and measured values differ in length: %d and %d.",
                         static_cast<int>(predicted.size()), static_cast<int>(measured.size()));
}

void checkFactorsShape(const odometry::EKFJacobianFactors &factors, const Eigen::Ref<const Eigen::MatrixXd> &H) {
    if (factors.rows() != H.rows() || factors.cols() != H.cols())
        util::throwError("Factored Jacobian of %d x %d for a Jacobian of %d x %d.", static_cast<int>(factors.rows()),
                         static_cast<int>(factors.cols()), static_cast<int>(H.rows()), static_cast<int>(H.cols()));
}

} // namespace

int EKFImplementation::chiSquaredTest(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
                                      const Eigen::MatrixXd &R) {
    checkResidualLength(innovation, H);
    if (innovation.size() == 0) return ACCEPTED;
    const double quantile = util::chiSquared95Quantile(static_cast<std::size_t>(innovation.size()));
    // No statistic exists for non-finite input: it cannot pass. (A NaN noise
    // would otherwise count as a zero pivot, a NaN innovation as a NaN that
    // no comparison finds too large.)
    if (!innovation.allFinite() || !H.allFinite() || !R.allFinite()) return REJECTED_BY_CHI_SQUARED;
    factorInnovationCovariance(H, R);
    const double statistic = chiSquaredStatistic(innovation);
    return std::isnan(statistic) || statistic > quantile ? REJECTED_BY_CHI_SQUARED : ACCEPTED;
}

int EKFImplementation::measurementTest(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                       const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                       const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma,
                                       double rmsThreshold) {
    return testMeasurement(H, nullptr, predicted, measured, sigma, rmsThreshold);
}

int EKFImplementation::factoredMeasurementTest(const odometry::EKFJacobianFactors &factors,
                                               const Eigen::Ref<const Eigen::MatrixXd> &H,
                                               const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                               const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma,
                                               double rmsThreshold) {
    checkFactorsShape(factors, H);
    return testMeasurement(H, &factors, predicted, measured, sigma, rmsThreshold);
}

int EKFImplementation::testMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                       const odometry::EKFJacobianFactors *factors,
                                       const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                       const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma,
                                       double rmsThreshold) {
    util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "update gate");
    tested.valid = false;
    checkSameLength(predicted, measured);
    util::ScratchMatrix::VectorView residual = residualWork.vector(measured.size());
    residual = measured - predicted;
    const Eigen::Index m = H.rows();
    if (rmsThreshold >= 0 && std::sqrt(residual.squaredNorm() / static_cast<double>(m)) > rmsThreshold)
        return REJECTED_BY_RESIDUAL;
    if (sigma < 0) return ACCEPTED;
    // No quantile exists for more degrees of freedom: such a measurement
    // cannot pass the test.
    if (m > static_cast<Eigen::Index>(util::CHI_SQUARED_MAX_DEGREES_OF_FREEDOM)) return REJECTED_BY_CHI_SQUARED;
    checkResidualLength(residual, H);
    // No statistic exists for a non-finite measurement: it cannot pass.
    if (!residual.allFinite() || !H.allFinite() || (factors && !factors->allFinite()) || !std::isfinite(sigma))
        return REJECTED_BY_CHI_SQUARED;
    setIsotropicNoise(static_cast<int>(m), sigma * sigma);
    factorInnovationCovariance(H, isotropicNoise.view(), factors);
    const double quantile = util::chiSquared95Quantile(static_cast<std::size_t>(m));
    const int result = chiSquaredStatistic(residual) > quantile ? REJECTED_BY_CHI_SQUARED : ACCEPTED;
    if (result == ACCEPTED) keepTestedMeasurement(H);
    return result;
}

void EKFImplementation::keepTestedMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H) {
    // The update that usually follows an accepted test needs the same H P
    // and H P Hᵀ; it takes them when neither H nor the rows of P they were
    // made from (those of H's non-zero column runs) have changed since.
    tested.jacobian.resize(H.rows(), H.cols()) = H;
    tested.columnRuns = jacobianColumnRuns;
    Eigen::Index rows = 0;
    for (const auto &run : tested.columnRuns) rows += run.second;
    util::ScratchMatrix::View kept = tested.covarianceRows.resize(rows, covariance.cols());
    rows = 0;
    for (const auto &[start, width] : tested.columnRuns) {
        kept.middleRows(rows, width) = covariance.middleRows(start, width);
        rows += width;
    }
    tested.product.swap(updateProduct);
    tested.projected.swap(projectedCovariance);
    tested.valid = true;
}

bool EKFImplementation::keptRowsUnchanged() const {
    if (tested.covarianceRows.cols() != covariance.cols()) return false;
    const util::ScratchMatrix::ConstView kept = tested.covarianceRows.view();
    Eigen::Index rows = 0;
    for (const auto &[start, width] : tested.columnRuns) {
        if (start + width > covariance.rows() || kept.middleRows(rows, width) != covariance.middleRows(start, width))
            return false;
        rows += width;
    }
    return true;
}

bool EKFImplementation::takeTestedProjection(const Eigen::Ref<const Eigen::MatrixXd> &H) {
    if (!tested.valid) return false;
    tested.valid = false;
    // The same H has the same column runs, so the kept rows are the ones a
    // new projection would read.
    if (tested.jacobian.rows() != H.rows() || tested.jacobian.cols() != H.cols() || tested.jacobian.view() != H ||
        !keptRowsUnchanged())
        return false;
    updateProduct.swap(tested.product);
    projectedCovariance.swap(tested.projected);
    return true;
}

void EKFImplementation::measurementUpdate(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                          const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                          const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) {
    updateMeasurement(H, nullptr, predicted, measured, sigma);
}

void EKFImplementation::factoredMeasurementUpdate(const odometry::EKFJacobianFactors &factors,
                                                  const Eigen::Ref<const Eigen::MatrixXd> &H,
                                                  const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                                  const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) {
    checkFactorsShape(factors, H);
    updateMeasurement(H, &factors, predicted, measured, sigma);
}

void EKFImplementation::updateMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                          const odometry::EKFJacobianFactors *factors,
                                          const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                          const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) {
    util::ScopedTiming timing(util::TimingSlot::VIO_FUNCTIONS, "kalman update");
    checkSameLength(predicted, measured);
    checkResidualLength(measured, H);
    odometry::requireFinite(H, "Jacobian");
    if (factors && !factors->allFinite()) util::throwError("Filter update with a non-finite factored Jacobian.");
    util::ScratchMatrix::VectorView residual = residualWork.vector(measured.size());
    residual = measured - predicted;
    odometry::requireFinite(residual, "residual");
    odometry::requireFinite(Eigen::Matrix<double, 1, 1>(sigma), "noise");
    setIsotropicNoise(static_cast<int>(H.rows()), sigma * sigma);
    if (takeTestedProjection(H))
        factorProjectedCovariance(isotropicNoise.view());
    else
        factorInnovationCovariance(H, isotropicNoise.view(), factors);
    // x += P H̄ᵀ S⁻¹ ν, without forming the gain.
    util::ScratchMatrix::VectorView solved = solvedWork.vector(residual.size());
    innovationFactor.solve(residual, solved);
    const util::ScratchMatrix::View HP = updateProduct.view();
    state.noalias() += HP.transpose() * solved;
    if (settings.useJosephForm) {
        util::ScratchMatrix::View solvedHP = solvedProduct.resize(HP.rows(), HP.cols());
        innovationFactor.solve(HP, solvedHP);
        updateGain.noalias() = solvedHP.transpose();
        updateCovariance(updateGain, H, isotropicNoise.view(), HP, true);
    } else {
        downdateCovariance();
    }
    normalizeQuaternions(false);
}

void EKFImplementation::downdateCovariance() {
    // P ← P − HPᵀ S⁻¹ HP with S = Pᵀ L D Lᵀ P: one symmetric rank-m update by
    // V = D^(-1/2) L⁻¹ P HP on the lower triangle, then mirrored, so the
    // result is symmetric and costs half the general product.
    const auto d = innovationFactor.vectorD();
    if ((d.array() < 0).any()) {
        // Not positive semi-definite: no square roots; the general product.
        const util::ScratchMatrix::View HP = updateProduct.view();
        util::ScratchMatrix::View solvedHP = solvedProduct.resize(HP.rows(), HP.cols());
        innovationFactor.solve(HP, solvedHP);
        updateGain.noalias() = solvedHP.transpose();
        covariance.noalias() -= updateGain * HP;
        return;
    }
    util::ScratchMatrix::View V = downdateFactor.resize(updateProduct.rows(), updateProduct.cols());
    V = innovationFactor.transpositionsP() * updateProduct.view();
    innovationFactor.matrixL().solveInPlace(V);
    // Each row divided by its pivot's root, column after column (V is stored
    // by columns: a row at a time would stride across all of it). As the
    // factorisation's solve does, a pivot too small to divide by counts as
    // zero: its row divides by 1, then is cleared.
    util::ScratchMatrix::VectorView roots = downdateRoots.vector(d.size());
    bool zeroPivot = false;
    for (Eigen::Index i = 0; i < d.size(); ++i) {
        const bool tiny = d(i) <= std::numeric_limits<double>::min();
        roots(i) = tiny ? 1.0 : std::sqrt(d(i));
        zeroPivot = zeroPivot || tiny;
    }
    V.array().colwise() /= roots.array();
    if (zeroPivot) {
        for (Eigen::Index i = 0; i < d.size(); ++i)
            if (d(i) <= std::numeric_limits<double>::min()) V.row(i).setZero();
    }
    covariance.selfadjointView<Eigen::Lower>().rankUpdate(V.transpose(), -1.0);
    for (Eigen::Index j = 1; j < covariance.cols(); ++j)
        covariance.col(j).head(j) = covariance.row(j).head(j).transpose();
}
