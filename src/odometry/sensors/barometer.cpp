/*
 * Joins the pressure formula, the bias filter and the two-state altitude filter, any of which may
 * be absent, behind one interface. References fan out to those that exist. process() picks one
 * altitude per sample, from the formula or from the sample itself, and gives it to both filters
 * independently: the bias filter's result becomes the calibrated altitude, the two-state filter's
 * the AHRS altitude.
 */
#include "odometry/sensors/barometer.h"

#include "odometry/records/debug_api.h"
#include "odometry/sensors/barometer_bias_kf.h"
#include "odometry/sensors/barometer_kf.h"
#include "odometry/sensors/barometer_state.h"
#include "odometry/sensors/ekf_update_uncertainty.h"
#include "parameters/parameters.h"

namespace odometry {
namespace {

class BarometerImpl : public Barometer {
public:
    // The last initializer calls altitudeVariance(), which reads the member copy of the
    // parameters, so that member must stay declared before the uncertainties.
    BarometerImpl(const Parameters &parameters, bool ahrs)
        : parameters(parameters),
          referenceUncertainty(EkfUpdateUncertainty::build(1.0, parameters.core.barometerReferenceBaseVariance)),
          vpsReferenceUncertainty(EkfUpdateUncertainty::build(2.0, parameters.core.barometerVpsReferenceBaseVariance)),
          ahrsBarometerUncertainty(EkfUpdateUncertainty::build(1.0, altitudeVariance())) {
        const ParametersCore &core = parameters.core;
        if (ahrs) ahrsFilter = BarometerKf::build(parameters);
        if (core.useBarometerBias) biasFilter = BarometerBiasKf::build(parameters);
        if (core.useBarometer && core.useAltitude) formula = BarometerState::build(parameters);
    }

    void reset() override {
        // Rebuilding drops the bias, its variance, the stored readings and the clock. The
        // two-state filter is not reset.
        if (biasFilter) biasFilter = BarometerBiasKf::build(parameters);
        if (formula) formula->reset();
    }

    void addReferenceAltitude(double altitude, double time, double verticalVariance, ReferenceKind kind) override {
        // Each kind has its own clock, so a visual reference does not inflate a GNSS one that
        // follows it. Visual references 0.5 s apart get 2.0 / 0.5 = 4 times their base variance.
        double v = kind == ReferenceKind::VISUAL_POSITIONING ? vpsReferenceUncertainty->uncertainty(time)
                                                             : referenceUncertainty->uncertainty(time);
        if (verticalVariance > 0) v *= verticalVariance;
        const AltitudeSample reference{time, static_cast<float>(altitude), v};
        if (biasFilter) biasFilter->addReference(reference);
        if (ahrsFilter) ahrsFilter->addReference(reference);
        // Only GNSS and odometry references fix the formula's base.
        if (formula && kind == ReferenceKind::GNSS_OR_ODOMETRY) formula->addReferenceAltitude(altitude, time);
        referenced = true;
    }

    bool hasReference() const override { return referenced; }

    void process(SyncedSample &s) override {
        // While the formula is uncalibrated, `a` stays empty for a barometer sample, even if the
        // sample also carries an altitude.
        std::optional<AltitudeSample> a;
        if (formula && s.barometer)
            a = formula->addSample(*s.barometer);
        else if (s.altitude)
            a = s.altitude;
        if (publisher && a) publisher->onBarometerAltitude(*a);

        if (biasFilter) {
            // Predicts on every sample, with or without an altitude, and before the reading is
            // added, so that the variance has grown up to this time.
            biasFilter->predict(s.imu.time);
            if (a) {
                // The configured variance replaces the sample's own, which is 0 when it comes from
                // the formula.
                biasFilter->addBarometer(AltitudeSample{a->time, a->altitude, altitudeVariance()});
                double h = a->altitude;
                // Asked after addBarometer(), because that reading may have just started the bias
                // from an earlier reference.
                if (biasFilter->correct(h)) {
                    s.calibratedAltitude = AltitudeSample{a->time, static_cast<float>(h), -1.0};
                    lastCalibrated = s.calibratedAltitude;
                }
            }
        } else if (a) {
            // Passed on unchanged, and not remembered in lastCalibrated.
            s.calibratedAltitude = a;
        }

        if (ahrsFilter) {
            ahrsFilter->predict(s.imu.time);
            if (a) {
                // Unlike the bias filter, this one gets a variance inflated for dense readings:
                // 0.1 s apart gives 1.0 / 0.1 = 10 times the configured one.
                ahrsFilter->addBarometer(
                    AltitudeSample{a->time, a->altitude, ahrsBarometerUncertainty->uncertainty(a->time)});
                double h = 0.0;
                if (ahrsFilter->altitude(h))
                    s.ahrsAltitude = AltitudeSample{a->time, static_cast<float>(h), ahrsFilter->altitudeVariance()};
            }
        }

        if (publisher) {
            if (s.altitude) publisher->onRawAltitude(*s.altitude);
            if (biasFilter && biasFilter->hasBias() && (s.altitude || s.frameSet))
                publisher->onBarometerBias(biasFilter->debugInfo());
        }
    }

    std::optional<AltitudeSample> calibratedAltitude() const override { return lastCalibrated; }

    void connectDebugPublisher(DebugPublisher *connected) override {
        // Held without ownership; the formula needs it too, as it publishes raw altitudes itself.
        publisher = connected;
        if (formula) formula->connectDebugPublisher(connected);
    }

private:
    double altitudeVariance() const {
        return parameters.core.barometerAltitudeStd * parameters.core.barometerAltitudeStd;
    }

    const Parameters parameters;
    DebugPublisher *publisher = nullptr;
    std::unique_ptr<BarometerKf> ahrsFilter;
    std::unique_ptr<BarometerBiasKf> biasFilter;
    std::unique_ptr<BarometerState> formula;
    std::unique_ptr<EkfUpdateUncertainty> referenceUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> vpsReferenceUncertainty;
    std::unique_ptr<EkfUpdateUncertainty> ahrsBarometerUncertainty;
    std::optional<AltitudeSample> lastCalibrated;
    bool referenced = false;
};

} // namespace

Barometer::~Barometer() = default;

std::unique_ptr<Barometer> Barometer::build(const Parameters &parameters, bool ahrs) {
    return std::make_unique<BarometerImpl>(parameters, ahrs);
}

} // namespace odometry
