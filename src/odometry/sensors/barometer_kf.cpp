/*
 * Tracks x = (altitude, offset) with covariance P. predict() has to come first, as both kinds of
 * input are dropped until the clock runs. References then measure x(0) and barometric altitudes
 * measure x(0) + x(1), both through update(). Early inputs also seed the states directly, with
 * flags making sure each seeding happens once.
 */
#include "odometry/sensors/barometer_kf.h"

#include "odometry/sensors/barometer_filter_settings.h"
#include "odometry/sensors/barometer_random_walk.h"
#include "util/tables/chi_squared.h"

#include <Eigen/Core>

namespace odometry {
namespace {

class BarometerKfImpl : public BarometerKf {
public:
    explicit BarometerKfImpl(const BarometerFilterSettings &settings)
        : useBias(settings.useBias), gate(settings.outlierGate) {
        // Eigen leaves fixed-size matrices uninitialized, so the off-diagonal terms need the
        // explicit zero. Altitude and offset start uncorrelated; barometric updates correlate
        // them.
        P.setZero();
        P(0, 0) = BAROMETER_VARIANCE_SCALE * settings.altitudeInitialStd * settings.altitudeInitialStd;
        P(1, 1) = BAROMETER_VARIANCE_SCALE * settings.biasInitialStd * settings.biasInitialStd;
        Q.setZero();
        Q(0, 0) = BAROMETER_VARIANCE_SCALE * settings.altitudeProcessStd * settings.altitudeProcessStd;
        Q(1, 1) = BAROMETER_VARIANCE_SCALE * settings.biasProcessStd * settings.biasProcessStd;
    }

    void predict(double time) override { randomWalk.predict(time, P, Q); }

    void addReference(const AltitudeSample &reference) override {
        if (!useBias || !randomWalk.isStarted()) return;
        // The first reference overwrites even an altitude seeded by the barometer. Its residual is
        // then 0, so the update below changes only the covariance.
        if (!referenceTaken) {
            x(0) = reference.altitude;
            hasAltitude = true;
            referenceTaken = true;
        }
        // Stored before the gate, so a refused reference can still seed the offset and appears in
        // the debug record.
        referenceAltitude = reference.altitude;
        hasReferenceAltitude = true;
        const Eigen::RowVector2d H(1.0, 0.0);
        const double R = BAROMETER_VARIANCE_SCALE * reference.variance;
        const double y = reference.altitude - x(0);
        if (gate > 0) {
            // With P(0, 0) = 100, R = 100 and gate = 1, S is 200, and a reference more than about
            // 27.7 m from the altitude is refused.
            const double S = H * P * H.transpose() + gate * R;
            if (y * y / S > util::chiSquared95Quantile(1)) return;
        }
        update(H, R, y);
    }

    void addBarometer(const AltitudeSample &barometer) override {
        if (!randomWalk.isStarted()) return;
        // Without a reference the first barometric altitude stands in as the altitude, with the
        // offset still 0.
        if (!hasAltitude) {
            x(0) = barometer.altitude;
            hasAltitude = true;
        }
        barometerAltitude = barometer.altitude;
        hasBarometer = true;
        // The first reading after a reference fixes the offset outright: 130 m against a reference
        // of 100 m gives 30 m.
        if (!offsetInitialized && hasReferenceAltitude) {
            x(1) = barometer.altitude - referenceAltitude;
            offsetInitialized = true;
        }
        // The residual is formed after the seeding above, so it sees the seeded states.
        update(Eigen::RowVector2d(1.0, 1.0), BAROMETER_VARIANCE_SCALE * barometer.variance,
               barometer.altitude - (x(0) + x(1)));
    }

    bool altitude(double &out) const override {
        if (!hasAltitude) return false;
        out = x(0);
        return true;
    }

    bool correct(double &altitude) const override {
        if (!hasAltitude) return false;
        altitude -= x(1);
        return true;
    }

    // Carries BAROMETER_VARIANCE_SCALE, as P does.
    double altitudeVariance() const override { return P(0, 0); }

    // Leaves P and the offset alone. If no reference was taken yet, the first one still replaces
    // this altitude.
    void setAltitude(double altitude) override {
        x(0) = altitude;
        hasAltitude = true;
    }

    bool isInitialized() const override { return randomWalk.isStarted(); }

    BarometerDebugRecord debugInfo() const override {
        BarometerDebugRecord record;
        record.time = randomWalk.time();
        if (hasReferenceAltitude) record.referenceAltitude = static_cast<float>(referenceAltitude);
        if (hasBarometer) {
            record.barometerAltitude = static_cast<float>(barometerAltitude);
            record.correctedBarometerAltitude = static_cast<float>(barometerAltitude - x(1));
        }
        return record;
    }

private:
    // The residual is shared out by covariance. For a barometric update with P = diag(3, 1), R = 0
    // and y = 4, S is 4 and K is (0.75, 0.25): altitude rises by 3, offset by 1.
    void update(const Eigen::RowVector2d &H, double R, double y) {
        const Eigen::Vector2d PHt = P * H.transpose();
        const double S = H.dot(PHt) + R;
        // A zero innovation variance gives no information, not a division by zero.
        const Eigen::Vector2d K = S != 0.0 ? Eigen::Vector2d(PHt / S) : Eigen::Vector2d::Zero();
        x += K * y;
        // P is symmetric, so the transpose of PHt equals H · P.
        P -= K * PHt.transpose();
    }

    const bool useBias;
    const double gate;
    Eigen::Vector2d x = Eigen::Vector2d::Zero();
    Eigen::Matrix2d P;
    Eigen::Matrix2d Q;
    BarometerRandomWalk randomWalk;
    bool hasAltitude = false;
    bool referenceTaken = false;
    bool hasReferenceAltitude = false;
    double referenceAltitude = 0.0;
    bool hasBarometer = false;
    double barometerAltitude = 0.0;
    bool offsetInitialized = false;
};

} // namespace

BarometerKf::~BarometerKf() = default;

std::unique_ptr<BarometerKf> BarometerKf::build(const Parameters &parameters) {
    return std::make_unique<BarometerKfImpl>(BarometerFilterSettings::fromParameters(parameters));
}

} // namespace odometry
