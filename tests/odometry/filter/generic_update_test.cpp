/*
 * Checks how the filter applies a measurement that arrives as an EKFMeasurement object.
 * LinearProbe hands over a chosen Jacobian, residual, noise and update form, and probedFilter
 * builds the same seeded filter on each call, so separate filters can be compared bit for bit. The
 * tests hold the update against a dense Kalman update written out by hand, then cover the outlier
 * gate, a measurement that declines to speak, and malformed input that must be refused with state
 * and covariance untouched. The expected values multiply the measurement's own noise by S.
 */
#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_measurement.h"

#include "filter_test_support.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <string>

namespace {

// A linear measurement z of H x for the update path's own tests; its parts
// may be set to any shape, so that the path's checks can be reached.
class LinearProbe final : public odometry::EKFMeasurement {
public:
    LinearProbe(Eigen::MatrixXd H, Eigen::VectorXd z, Eigen::MatrixXd noise, odometry::EKFUpdateForm form = {})
        : H(std::move(H)), z(std::move(z)), noise(std::move(noise)), updateForm(form) {}

    // Returning false means there is nothing to measure, and out is then left unfilled. Otherwise
    // the parts are passed on without a shape check, because some tests need the filter itself to
    // meet the misfit.
    bool linearize(const odometry::EKFLinearizationPoint &point, odometry::EKFLinearization &out) const override {
        if (!speaks) return false;
        out.jacobian = H;
        // A Jacobian wider than the state (a misfit case) reads only the state there is.
        const Eigen::Index k = std::min<Eigen::Index>(H.cols(), point.state.size());
        // For a Jacobian of 80 columns on a state of 79 entries k is 79; without the limit the
        // product would reach past the end of the state before the filter could refuse the shape.
        out.residual = z - H.leftCols(k) * point.state.head(k);
        // The leading values are kept, so residualRows = 1 on a two-row probe spoils only the
        // length.
        if (residualRows >= 0) out.residual.conservativeResize(residualRows);
        out.noise = noise;
        return true;
    }
    odometry::EKFUpdateForm form() const override { return updateForm; }

    Eigen::MatrixXd H;
    Eigen::VectorXd z;
    Eigen::MatrixXd noise;
    odometry::EKFUpdateForm updateForm;
    bool speaks = true;
    int residualRows = -1; // ≥ 0: a residual of this length instead
};

// A Jacobian with a gap between two runs of columns, narrower than the state.
Eigen::MatrixXd gappedJacobian(int rows) {
    // The fixed seed gives the same matrix for the same row count. Columns 0 to 2 and 10 to 19
    // stay zero, so the runs are 3 to 9 and 20 to 39.
    std::srand(41);
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(rows, 40);
    H.middleCols(3, 7).setRandom();
    H.middleCols(20, 20).setRandom();
    return H;
}

// A filter whose covariance is asymmetric inside the last trail pose, which
// the probes below never measure: symmetrisation would show there.
std::unique_ptr<odometry::EKF> probedFilter(bool joseph) {
    // The last layout has all optional blocks and a core of 23; eight trail poses of seven entries
    // bring the state to 79. The last pose starts at 72, well beyond the 40 columns of
    // gappedJacobian.
    odometry::Parameters p = filter_test::parametersWith(filter_test::LAYOUTS[7], 8);
    p.core.ekfUpdateVariant = joseph;
    auto filter = filter_test::randomizedFilter(p, 23);
    Eigen::MatrixXd P = filter->covarianceCopy();
    const int last = filter->stateIndex().positionIndex(7);
    // Only one of two mirrored entries is raised, so they differ by far more than rounding.
    P(last, last + 1) += 1e-3;
    filter->setCovariance(P);
    return filter;
}

// Exact on purpose: a tolerance could hide whether symmetrisation really ran.
bool symmetric(const Eigen::MatrixXd &P) { return P == Eigen::MatrixXd(P.transpose()); }

TEST(GenericUpdate, EveryFormIsTheTextbookKalmanUpdate) {
    odometry::EKFUpdateForm plain;
    plain.josephFormAllowed = false;
    odometry::EKFUpdateForm runs;
    runs.projectColumnRuns = true;
    odometry::EKFUpdateForm bare;
    bare.normalizeCurrentQuaternion = false;
    const struct {
        const char *name;
        odometry::EKFUpdateForm form;
        bool joseph;
    } cases[] = {
        {"default", {}, false},
        {"Joseph form", {}, true},
        {"plain step despite the Joseph setting", plain, true},
        {"column runs", runs, false},
        {"no renormalisation", bare, false},
        {"renormalised and symmetrised", odometry::EKFUpdateForm::normalizingAndSymmetrizing(), false},
    };
    const Eigen::MatrixXd H = gappedJacobian(3);
    const Eigen::Vector3d z(0.4, -0.3, 0.2);
    Eigen::Matrix3d noise;
    // Times S the diagonal becomes 5, 7.5 and 2.5 and the off-diagonal pair 0.25, so a path that
    // treated the rows as independent would miss the expected gain.
    noise << 2e-5, 1e-6, 0, 1e-6, 3e-5, 0, 0, 0, 1e-5;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto filter = probedFilter(c.joseph);
        // State and covariance are copied before the update, since the expected values are built
        // from the prior.
        const Eigen::VectorXd x = filter->stateRef();
        const Eigen::MatrixXd P = filter->covarianceCopy();
        const odometry::EKFStateIndex &index = filter->stateIndex();
        filter->update(LinearProbe(H, z, noise, c.form));

        Eigen::MatrixXd Hbar = Eigen::MatrixXd::Zero(3, x.size());
        Hbar.leftCols(H.cols()) = H;
        // One gain serves all cases: the Joseph form and the column runs may change how the result
        // is computed, but not its value.
        const Eigen::MatrixXd K = P * Hbar.transpose() * (Hbar * P * Hbar.transpose() + S * noise).inverse();
        Eigen::VectorXd expectedState = x + K * (z - H * x.head(H.cols()));
        Eigen::MatrixXd expectedCovariance = P - K * Hbar * P;
        const auto normalize = [&](int at) { expectedState.segment<4>(at) /= expectedState.segment<4>(at).norm(); };
        // Normalisation comes after the correction, because adding gain times residual does not
        // preserve unit length.
        if (c.form.normalizeCurrentQuaternion) normalize(index.ori);
        if (c.form.normalizeAllQuaternions)
            for (int i = -1; i < filter->camPoseCount(); ++i) normalize(index.orientationIndex(i));
        // The sum goes into a matrix of its own first; assigning an expression that holds the
        // transpose of its target would overwrite entries still to be read.
        if (c.form.symmetrizeCovariance)
            expectedCovariance = Eigen::MatrixXd(expectedCovariance + expectedCovariance.transpose()) / 2;
        EXPECT_LT((filter->stateRef() - expectedState).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_LT((filter->covarianceRef() - expectedCovariance).cwiseAbs().maxCoeff(), 1e-7);
        // The planted difference makes this work both ways: it must survive where symmetrisation
        // is not asked for and vanish where it is.
        EXPECT_EQ(symmetric(filter->covarianceRef()), c.form.symmetrizeCovariance);
        EXPECT_EQ(std::abs(filter->orientation().norm() - 1) < 1e-15, c.form.normalizeCurrentQuaternion);
    }
}

TEST(GenericUpdate, GateTestsWithTheWidenedNoiseAndUpdatesWithTheOwnNoise) {
    // One row on the first velocity value: S = P + g s R, d = s r² / S.
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(1, 4);
    H(0, 3) = 1;
    // The gate sees a noise of 4 · 250000 · 1e-4 = 100, the update itself only 25.
    const double variance = 1e-4, gate = 4;
    // Never updated: it supplies the prior and is also the expected result of a rejection.
    const auto reference = probedFilter(false);
    const double prior = reference->covarianceRef()(3, 3);
    const double widened = prior + gate * S * variance;
    for (const auto &[statistic, accepted] : {std::pair{3.8, true}, std::pair{3.9, false}}) {
        SCOPED_TRACE(statistic);
        // The statistic solved for r. The values 3.8 and 3.9 lie on either side of the acceptance
        // limit for one row.
        const double r = std::sqrt(statistic * widened / S);
        const Eigen::VectorXd z = Eigen::VectorXd::Constant(1, reference->stateRef()(3) + r);
        odometry::EKFUpdateForm gated;
        gated.gate = gate;
        const auto filter = probedFilter(false);
        filter->update(LinearProbe(H, z, Eigen::MatrixXd::Constant(1, 1, variance), gated));
        const auto ungated = probedFilter(false);
        ungated->update(LinearProbe(H, z, Eigen::MatrixXd::Constant(1, 1, variance)));
        // Equality with the ungated filter shows that the widening stays inside the test; updating
        // with 100 instead of 25 would give a smaller step.
        const auto &expected = accepted ? ungated : reference;
        EXPECT_EQ(filter->stateRef(), expected->stateRef());
        EXPECT_EQ(filter->covarianceRef(), expected->covarianceRef());
    }
}

TEST(GenericUpdate, SilentMeasurementChangesNothingAtAll) {
    const auto filter = probedFilter(false);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    // The form asks for normalising and symmetrising, so a clean-up step run despite the silence
    // would show in the asymmetric covariance.
    LinearProbe probe(gappedJacobian(2), Eigen::Vector2d(9, 9), Eigen::Matrix2d::Identity(),
                      odometry::EKFUpdateForm::normalizingAndSymmetrizing());
    probe.speaks = false;
    filter->update(probe);
    EXPECT_EQ(filter->stateRef(), x);
    EXPECT_EQ(filter->covarianceRef(), P);
}

TEST(GenericUpdate, RefusesAMisshapenOrNonFiniteLinearisationBeforeAnythingChanges) {
    const double nan = std::nan("");
    const Eigen::MatrixXd H = gappedJacobian(2);
    const Eigen::Vector2d z(0.1, 0.2);
    const Eigen::Matrix2d noise = Eigen::Matrix2d::Identity() * 1e-3;
    const std::string misfit = "Orvanta error: Measurement of ";
    const auto filter = probedFilter(false);
    const int n = filter->stateSize();
    LinearProbe shortResidual(H, z, noise);
    // Must be set before the table below, which holds copies of the probe.
    shortResidual.residualRows = 1;
    // In the last case the noise is finite by itself, but 1e305 · 250000 = 2.5e310 exceeds the
    // range of a double, so the scaled noise has to be checked as well.
    const struct {
        const char *name;
        LinearProbe probe;
        std::string message;
    } cases[] = {
        {"residual shorter than H", shortResidual,
         misfit + "1 values with a Jacobian of 2 x 40 and noise 2 x 2 does not fit a state of " + std::to_string(n) +
             "."},
        {"noise of another size", LinearProbe(H, z, Eigen::Matrix3d::Identity()),
         misfit + "2 values with a Jacobian of 2 x 40 and noise 3 x 3 does not fit a state of " + std::to_string(n) +
             "."},
        {"Jacobian wider than the state", LinearProbe(Eigen::MatrixXd::Identity(2, n + 1), z, noise),
         misfit + "2 values with a Jacobian of 2 x " + std::to_string(n + 1) +
             " and noise 2 x 2 does not fit a state of " + std::to_string(n) + "."},
        {"non-finite noise", LinearProbe(H, z, Eigen::Matrix2d::Constant(nan)),
         "Orvanta error: Filter update with a non-finite noise."},
        {"noise that overflows when scaled", LinearProbe(H, z, Eigen::Matrix2d::Identity() * 1e305),
         "Orvanta error: Filter update with a non-finite noise."},
    };
    // One snapshot serves all cases, as the filter is shared and no refusal may leave a trace in
    // it.
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::MatrixXd P = filter->covarianceCopy();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf([&] { filter->update(c.probe); }), c.message);
        EXPECT_EQ(filter->stateRef(), x);
        EXPECT_EQ(filter->covarianceRef(), P);
    }
}

} // namespace
