/*
 * Tests the path from air pressure to a calibrated altitude, first by its parts and then as a
 * whole. `BarometerState` turns pressure into altitude once a reference fixes its base,
 * `BarometerBiasKf` tracks the offset between barometer and reference, and `BarometerKf` estimates
 * altitude and offset together. `Barometer` combines them: `process` reads a synchronised sample
 * and writes the resulting altitude into it, while references arrive through separate calls. Order
 * matters, since a reading or reference may have to wait for its partner.
 */
#include "odometry/records/debug_api.h"
#include "odometry/sensors/barometer.h"
#include "odometry/sensors/barometer_bias_kf.h"
#include "odometry/sensors/barometer_kf.h"
#include "odometry/sensors/barometer_state.h"
#include "parameters/parameters.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using odometry::AltitudeSample;
using odometry::BarometerSample;
using Kind = odometry::Barometer::ReferenceKind;

// Leaves the temperature unset, so the state falls back on the last one given or on its standard
// value.
BarometerSample reading(double time, double pressure) { return BarometerSample{time, pressure, std::nullopt}; }

TEST(BarometerState, StandardAtmosphere) {
    EXPECT_NEAR(odometry::standardAltitude(1013.25), 0.0, 1e-9);
    EXPECT_NEAR(odometry::standardAltitude(900.0), 988.5, 0.1);
}

TEST(BarometerState, CalibratesAgainstAReferenceAndItsPairedReading) {
    odometry::Parameters parameters;
    auto state = odometry::BarometerState::build(parameters);
    // The reading yields no altitude yet, but it is kept: the reference at 0.5 s pairs with it and
    // makes 1000 hPa the base for 100 m.
    EXPECT_FALSE(state->addSample(reading(0.0, 1000.0))) << "uncalibrated";
    state->addReferenceAltitude(100.0, 0.5);
    ASSERT_TRUE(state->isCalibrated());
    EXPECT_EQ(state->addSample(reading(1.0, 1000.0))->altitude, 100.0f);
    const auto lower = state->addSample(reading(1.1, 999.0));
    ASSERT_TRUE(lower);
    // Near 1000 hPa, a drop of 1 hPa corresponds to about 8.4 m of climb.
    EXPECT_NEAR(lower->altitude, 108.4, 0.05);
    EXPECT_EQ(lower->time, 1.1);
    EXPECT_EQ(lower->variance, 0.0);
}

TEST(BarometerState, RecalibratesOnlyMoreThanFiveSecondsLater) {
    odometry::Parameters parameters;
    auto state = odometry::BarometerState::build(parameters);
    state->addSample(reading(0.0, 1000.0));
    // The five seconds count from this reference. The one at 4.0 s is too early, and the one at
    // 6.0 s is late enough to replace it.
    state->addReferenceAltitude(100.0, 0.0);
    state->addSample(reading(4.0, 1000.0));
    state->addReferenceAltitude(50.0, 4.0); // ignored
    EXPECT_EQ(state->addSample(reading(4.1, 1000.0))->altitude, 100.0f);
    state->addReferenceAltitude(50.0, 6.0); // pending: the last reading is 1.9 s away
    EXPECT_EQ(state->addSample(reading(6.1, 1000.0))->altitude, 50.0f);
}

TEST(BarometerState, DistantReferenceWaitsForAReadingWithinTheWindow) {
    odometry::Parameters parameters;
    auto state = odometry::BarometerState::build(parameters);
    state->addSample(reading(0.0, 1000.0));
    state->addReferenceAltitude(100.0, 1.5); // 1.5 s > 1.2 s from the reading
    EXPECT_FALSE(state->isCalibrated());
    // A reading within the window calibrates, with its own pressure as base.
    EXPECT_EQ(state->addSample(reading(2.0, 990.0))->altitude, 100.0f);
    // A reset discards the base and the reference, so the next reading is uncalibrated again.
    state->reset();
    EXPECT_FALSE(state->addSample(reading(2.1, 990.0)));
}

TEST(BarometerState, UsesTheLastTemperatureGiven) {
    odometry::Parameters parameters;
    auto warm = odometry::BarometerState::build(parameters);
    // Only this first reading carries a temperature, in kelvin. The later one has none, so the
    // ratio below also shows that the value is remembered.
    warm->addSample(BarometerSample{0.0, 1000.0, 308.15});
    warm->addReferenceAltitude(0.0, 0.0);
    auto standard = odometry::BarometerState::build(parameters);
    standard->addSample(reading(0.0, 1000.0));
    standard->addReferenceAltitude(0.0, 0.0);
    const double ratio =
        warm->addSample(reading(1.0, 990.0))->altitude / standard->addSample(reading(1.0, 990.0))->altitude;
    // Both references are 0 m at the same base pressure, so the altitudes differ only by the
    // temperature factor. 288.15 K is what applies when no temperature was given.
    EXPECT_NEAR(ratio, 308.15 / 288.15, 1e-5);
}

TEST(BarometerBiasKf, TracksTheOffsetToTheNearestReading) {
    odometry::Parameters parameters;
    auto kf = odometry::BarometerBiasKf::build(parameters);
    kf->predict(0.0);
    double h = 10.0;
    EXPECT_FALSE(kf->correct(h));
    kf->addReference(AltitudeSample{0.0, 100.0f, 0.001}); // no reading yet: held
    EXPECT_FALSE(kf->hasBias());
    kf->addBarometer(AltitudeSample{0.1, 103.0f, 0.0001}); // meets the held reference
    ASSERT_TRUE(kf->hasBias());
    h = 104.0;
    ASSERT_TRUE(kf->correct(h));
    // The correction subtracts the bias: 103 - 100 = 3 from the first pairing, and 104 - 3 = 101.
    EXPECT_NEAR(h, 101.0, 1e-6);

    // A second reference pairs with the nearest of the readings (the one at 0.2).
    kf->addBarometer(AltitudeSample{0.2, 105.0f, 0.0001});
    kf->addBarometer(AltitudeSample{0.22, 500.0f, 0.0001}); // closer than 0.05 s: not stored
    // The debug record still shows 105, so the 500 m reading, 0.02 s after the stored one, had no
    // effect.
    EXPECT_EQ(kf->debugInfo().barometerAltitude, 105.0f);
    kf->addReference(AltitudeSample{0.21, 100.0f, 0.001});
    // P starts at 100·0.1² = 1 and R = 100·(0.0001 + 0.001) = 0.11 for both
    // updates; the first (innovation 0) leaves P = R / (1 + R).
    const double R = 0.11;
    const double P = R / (1.0 + R);
    // P is 0.11 / 1.11 = 0.099 and the gain 0.099 / 0.209 = 0.474, so the bias moves from 3
    // towards 5 and reaches about 3.95. No prediction runs between the updates, so no process
    // noise enters.
    const double expected = 3.0 + P / (P + R) * (5.0 - 3.0);
    // Correcting an altitude of 0 returns the negated bias, which makes it readable from outside.
    h = 0.0;
    kf->correct(h);
    EXPECT_NEAR(-h, expected, 1e-6);
    const odometry::BarometerDebugRecord debug = kf->debugInfo();
    EXPECT_EQ(debug.referenceAltitude, 100.0f);
    EXPECT_NEAR(debug.correctedBarometerAltitude, 105.0 - expected, 1e-4);
}

TEST(BarometerBiasKf, GateRejectsOnlyWhenConfigured) {
    // A negative gate turns the outlier test off, and a positive one is the limit that the 50 m
    // innovation exceeds.
    for (const double gate : {-1.0, 1.0}) {
        odometry::Parameters parameters;
        parameters.core.barometerOutlierGate = gate;
        auto kf = odometry::BarometerBiasKf::build(parameters);
        kf->predict(0.0);
        kf->addBarometer(AltitudeSample{0.0, 100.0f, 0.0001});
        kf->addReference(AltitudeSample{0.0, 100.0f, 0.0001}); // bias 0
        kf->addBarometer(AltitudeSample{0.1, 100.0f, 0.0001});
        kf->addReference(AltitudeSample{0.1, 50.0f, 0.0001}); // a 50 m innovation
        double h = 0.0;
        kf->correct(h);
        // When accepted, the second update has R = 100 x 0.0002 = 0.02 and a gain of 1 / 2.02 =
        // 0.495, which puts the bias near 24.8 and h near -24.8. The limit of -20 leaves room
        // around that.
        if (gate > 0)
            EXPECT_EQ(h, 0.0) << "rejected";
        else
            EXPECT_LT(h, -20.0) << "accepted: about half of the innovation";
    }
}

TEST(BarometerBiasKf, RefusesANegativeWindow) {
    odometry::Parameters parameters;
    parameters.core.auxiliarySampleWindow = -0.2;
    // The window is checked when the filter is built, so a bad setting shows up before any sample
    // arrives.
    EXPECT_EQ(errorOf([&] { odometry::BarometerBiasKf::build(parameters); }),
              "Orvanta error: `auxiliarySampleWindow` must be a non-negative number of seconds, got -0.2.");
}

TEST(BarometerKf, EstimatesAltitudeAndOffset) {
    odometry::Parameters parameters;
    auto kf = odometry::BarometerKf::build(parameters);
    kf->addBarometer(AltitudeSample{0.0, 50.0f, 0.01});
    double h = 0.0;
    EXPECT_FALSE(kf->altitude(h)) << "ignored before the first prediction";
    // The first prediction starts the filter's clock; measurements given before it leave no
    // altitude behind.
    kf->predict(0.0);
    kf->addReference(AltitudeSample{0.0, 10.0f, 0.0001});
    ASSERT_TRUE(kf->altitude(h));
    EXPECT_NEAR(h, 10.0, 1e-3);
    kf->addBarometer(AltitudeSample{0.0, 13.0f, 0.0001}); // offset 3
    double corrected = 13.0;
    ASSERT_TRUE(kf->correct(corrected));
    // With the altitude pinned near 10 by the reference, a reading of 13 is explained by an offset
    // of 3.
    EXPECT_NEAR(corrected, 10.0, 1e-2);
    // The barometer alone then carries the altitude.
    kf->predict(1.0);
    kf->addBarometer(AltitudeSample{1.0, 18.0f, 0.0001});
    kf->altitude(h);
    // The reading of 18 less the learned offset of 3 gives 15, with no new reference needed.
    EXPECT_NEAR(h, 15.0, 0.1);
    EXPECT_LT(kf->altitudeVariance(), 100.0 * 10000.0 * 10000.0);
}

// Both filters' states are random walks on one clock: each prediction adds
// dt² · Q with dt from the previous prediction, which the clock follows even
// when it goes back.
TEST(BarometerKf, PredictionGrowsTheVarianceWithTheSquaredStepFromThePreviousCall) {
    odometry::Parameters parameters;
    auto kf = odometry::BarometerKf::build(parameters);
    kf->predict(0.0);
    const double start = kf->altitudeVariance();
    kf->predict(2.0);
    const double fourQ = kf->altitudeVariance() - start;
    EXPECT_GT(fourQ, 0);
    // The clock moves back to 1.0 even though the variance stays. If it had stayed at 2.0, the
    // next step would be 2 s and the ratio below 1 instead of 9/4.
    kf->predict(1.0);
    EXPECT_EQ(kf->altitudeVariance(), start + fourQ) << "a step back adds nothing";
    kf->predict(4.0);
    EXPECT_NEAR((kf->altitudeVariance() - start - fourQ) / fourQ, 9.0 / 4.0, 1e-6) << "3 s from the step back";
}

TEST(BarometerFilters, ReportTheTimeOfTheirLastPrediction) {
    const odometry::Parameters parameters;
    const auto kf = odometry::BarometerKf::build(parameters);
    const auto biasKf = odometry::BarometerBiasKf::build(parameters);
    // The middle value goes back in time, so the reported time has to be the last one given and
    // not the largest.
    for (double t : {5.0, 3.0, 7.5}) {
        kf->predict(t);
        biasKf->predict(t);
        EXPECT_EQ(kf->debugInfo().time, t);
        EXPECT_EQ(biasKf->debugInfo().time, t);
    }
}

TEST(BarometerKf, IgnoresReferencesWithoutTheBiasFilter) {
    odometry::Parameters parameters;
    // Without the bias filter the reference is not taken in, so no altitude is available even
    // after a prediction.
    parameters.core.useBarometerBias = false;
    auto kf = odometry::BarometerKf::build(parameters);
    kf->predict(0.0);
    kf->addReference(AltitudeSample{0.0, 10.0f, 0.0001});
    double h = 0.0;
    EXPECT_FALSE(kf->altitude(h));
}

// Builds the input of `Barometer::process`. The given time goes to the IMU part, while the reading
// and the altitude carry their own times and may each be absent.
odometry::SyncedSample sampleWith(double time, std::optional<BarometerSample> barometer,
                                  std::optional<AltitudeSample> altitude) {
    odometry::SyncedSample s;
    s.imu.time = time;
    s.barometer = barometer;
    s.altitude = altitude;
    return s;
}

TEST(Barometer, DefaultsCalibrateReadingsOnceAReferenceArrives) {
    odometry::Parameters parameters;
    auto barometer = odometry::Barometer::build(parameters, false);
    odometry::SyncedSample s = sampleWith(0.0, reading(0.0, 1000.0), std::nullopt);
    barometer->process(s);
    EXPECT_FALSE(s.calibratedAltitude) << "no reference yet";
    EXPECT_FALSE(barometer->hasReference());
    // The negative variance means none is given, and the reference then gets the default one.
    barometer->addReferenceAltitude(100.0, 0.05, -1.0, Kind::GNSS_OR_ODOMETRY);
    EXPECT_TRUE(barometer->hasReference());
    s = sampleWith(0.1, reading(0.1, 999.0), std::nullopt);
    barometer->process(s);
    ASSERT_TRUE(s.calibratedAltitude);
    // The bias starts at the first pairing, so the first altitude is the reference's.
    EXPECT_NEAR(s.calibratedAltitude->altitude, 100.0, 1e-3);
    EXPECT_EQ(s.calibratedAltitude->variance, -1.0);
    s = sampleWith(0.2, reading(0.2, 998.0), std::nullopt);
    barometer->process(s);
    // The bias barely moves between the two samples, so the next 1 hPa drop shows up as a real
    // climb.
    EXPECT_NEAR(s.calibratedAltitude->altitude, 100.0 + 8.4, 0.1) << "1 hPa lower ≈ 8.4 m higher";
    EXPECT_EQ(barometer->calibratedAltitude()->altitude, s.calibratedAltitude->altitude);

    barometer->reset();
    EXPECT_TRUE(barometer->hasReference()) << "a reset keeps the flag";
    s = sampleWith(0.3, reading(0.3, 998.0), std::nullopt);
    barometer->process(s);
    EXPECT_FALSE(s.calibratedAltitude) << "the calibration starts over";
}

TEST(Barometer, WithoutBiasFilterAltitudeInputsPassUnchanged) {
    odometry::Parameters parameters;
    parameters.core.useBarometerBias = false;
    auto barometer = odometry::Barometer::build(parameters, false);
    odometry::SyncedSample s = sampleWith(0.0, std::nullopt, AltitudeSample{0.0, 42.0f, 0.3});
    barometer->process(s);
    ASSERT_TRUE(s.calibratedAltitude);
    EXPECT_EQ(s.calibratedAltitude->altitude, 42.0f);
    EXPECT_EQ(s.calibratedAltitude->variance, 0.3);
    // The value written into the sample is the input passed through, so the model's own calibrated
    // altitude stays empty.
    EXPECT_FALSE(barometer->calibratedAltitude());
}

TEST(Barometer, WithoutFormulaReadingsAreIgnoredAndAltitudeInputsCalibrated) {
    odometry::Parameters parameters;
    parameters.core.useBarometer = false;
    auto barometer = odometry::Barometer::build(parameters, false);
    // The reference is given before any altitude input and waits until one arrives 0.1 s later.
    barometer->addReferenceAltitude(10.0, 0.0, -1.0, Kind::GNSS_OR_ODOMETRY);
    odometry::SyncedSample s = sampleWith(0.0, reading(0.0, 1000.0), std::nullopt);
    barometer->process(s);
    EXPECT_FALSE(s.calibratedAltitude);
    s = sampleWith(0.1, std::nullopt, AltitudeSample{0.1, 25.0f});
    barometer->process(s);
    ASSERT_TRUE(s.calibratedAltitude);
    // The input of 25 m is paired with the 10 m reference, giving a bias of 15 and a calibrated
    // altitude of 10.
    EXPECT_NEAR(s.calibratedAltitude->altitude, 10.0, 1e-4);
}

TEST(Barometer, VisualPositioningReferencesNeverCalibrateTheFormula) {
    odometry::Parameters parameters;
    auto barometer = odometry::Barometer::build(parameters, false);
    odometry::SyncedSample s = sampleWith(0.0, reading(0.0, 1000.0), std::nullopt);
    barometer->process(s);
    // This kind of reference raises the flag but fixes no base pressure, so the reading that
    // follows still has no altitude.
    barometer->addReferenceAltitude(100.0, 0.0, -1.0, Kind::VISUAL_POSITIONING);
    EXPECT_TRUE(barometer->hasReference());
    s = sampleWith(0.1, reading(0.1, 1000.0), std::nullopt);
    barometer->process(s);
    EXPECT_FALSE(s.calibratedAltitude);
}

// The model's reference variances, seen through the bias filter: the same
// altitude inputs and references given to a bias filter directly with the
// expected variances must give the same calibrated altitudes.
TEST(Barometer, ReferenceVariancesFollowTheUpdateRateAndTheGivenVariance) {
    odometry::Parameters parameters;
    parameters.core.useBarometer = false; // altitude inputs only
    auto barometer = odometry::Barometer::build(parameters, false);
    auto direct = odometry::BarometerBiasKf::build(parameters);
    // Altitude inputs without a variance of their own are expected to enter the bias filter with a
    // standard deviation of 0.01 m.
    const double altitudeVariance = 0.01 * 0.01;
    struct Step {
        double time;
        float altitude;
        float reference;
        double givenVariance;
        double expectedVariance;
    };
    // The offsets between altitude and reference are 10, 11 and 13 m. They must differ, because
    // equal ones would give zero innovations and the variances would leave no trace in the result.
    const Step steps[] = {
        {0.0, 20.0f, 10.0f, -1.0, 0.001}, // first: the base
        {0.5, 21.0f, 10.0f, 4.0, 0.001 * 2 * 4}, // 0.5 s later: inflated by 2, scaled by 4
        {2.0, 23.0f, 10.0f, -1.0, 0.001},
    };
    for (const Step &step : steps) {
        odometry::SyncedSample s = sampleWith(step.time, std::nullopt, AltitudeSample{step.time, step.altitude});
        barometer->process(s);
        barometer->addReferenceAltitude(step.reference, step.time, step.givenVariance, Kind::GNSS_OR_ODOMETRY);
        // The calls repeat the model's order of prediction, altitude and reference, since another
        // order could pair the samples differently.
        direct->predict(step.time);
        direct->addBarometer(AltitudeSample{step.time, step.altitude, altitudeVariance});
        direct->addReference(AltitudeSample{step.time, step.reference, step.expectedVariance});
    }
    odometry::SyncedSample s = sampleWith(3.0, std::nullopt, AltitudeSample{3.0, 30.0f});
    barometer->process(s);
    direct->predict(3.0);
    direct->addBarometer(AltitudeSample{3.0, 30.0f, altitudeVariance});
    double expected = 30.0;
    ASSERT_TRUE(direct->correct(expected));
    ASSERT_TRUE(s.calibratedAltitude);
    // The comparison is exact, so the expected value is first narrowed to the float that the
    // sample stores.
    EXPECT_EQ(s.calibratedAltitude->altitude, static_cast<float>(expected));
}

TEST(Barometer, AttitudeModeFillsTheFilterAltitude) {
    odometry::Parameters parameters;
    // The second argument switches attitude mode on. The altitude input then reaches
    // `ahrsAltitude` without any reference.
    auto barometer = odometry::Barometer::build(parameters, true);
    odometry::SyncedSample s = sampleWith(0.0, std::nullopt, AltitudeSample{0.0, 7.0f});
    barometer->process(s);
    ASSERT_TRUE(s.ahrsAltitude);
    EXPECT_NEAR(s.ahrsAltitude->altitude, 7.0, 1e-4);
    EXPECT_GT(s.ahrsAltitude->variance, 0.0);
}

// Keeps what the model publishes in three lists: altitudes before calibration, the altitude it
// settled on, and the bias filter's debug records. A test can then check how often each was
// published as well as its value.
class AltitudeRecorder : public odometry::DebugPublisher {
public:
    std::vector<float> raw, chosen;
    std::vector<odometry::BarometerDebugRecord> bias;
    void onRawAltitude(const AltitudeSample &a) override { raw.push_back(a.altitude); }
    void onBarometerAltitude(const AltitudeSample &a) override { chosen.push_back(a.altitude); }
    void onBarometerBias(const odometry::BarometerDebugRecord &r) override { bias.push_back(r); }
};

TEST(Barometer, PublishesItsAltitudesToAConnectedTool) {
    odometry::Parameters parameters;
    auto barometer = odometry::Barometer::build(parameters, false);
    AltitudeRecorder recorder;
    barometer->connectDebugPublisher(&recorder);
    odometry::SyncedSample s = sampleWith(0.0, reading(0.0, 1013.25), std::nullopt);
    barometer->process(s);
    barometer->addReferenceAltitude(20.0, 0.0, -1.0, Kind::GNSS_OR_ODOMETRY);
    // This sample carries a reading and an altitude input together. Both are published as raw, but
    // the calibrated formula's 20 m is chosen over the input's 3 m.
    s = sampleWith(0.1, reading(0.1, 1013.25), AltitudeSample{0.1, 3.0f});
    barometer->process(s);
    // Standard altitudes of both readings, then the altitude input.
    ASSERT_EQ(recorder.raw.size(), 3u);
    EXPECT_NEAR(recorder.raw[0], 0.0, 1e-4);
    EXPECT_EQ(recorder.raw[2], 3.0f);
    // One value and not two, because the first sample was processed before a reference existed. It
    // is exactly 20 because the pressure equals the base pressure.
    EXPECT_EQ(recorder.chosen, (std::vector<float>{20.0f})) << "the calibrated formula's altitude";
    ASSERT_EQ(recorder.bias.size(), 1u);
    EXPECT_EQ(recorder.bias[0].referenceAltitude, 20.0f);
    EXPECT_EQ(recorder.bias[0].time, 0.1);
}

} // namespace
