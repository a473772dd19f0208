/*
 * Checks a feedback threshold whose value is scale x base^exponent. Each update compares a
 * measurement with a target, moves the exponent by one step if it is below and by another
 * otherwise, clamps it and returns the new value. A preset lists scale, target, step below, step
 * at or above, lowest and highest exponent, and base, in that order. The later tests derive such
 * presets from parameters and recover their numbers through updates.
 */
#include "tracker/detect/dynamic_threshold.h"

#include "parameters/parameters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

using tracker::DynamicThreshold;

// The tracker's minimum-distance preset for a 640 x 480 image.
DynamicThreshold::Preset trackerPreset() { return {float(480 * 0.0667), 200.0f, -1.0f, 0.5f, -5.0f, 5.0f, 1.3f}; }
// Both steps are 1 here, but the exponent range is lopsided: -20 to 100.
DynamicThreshold::Preset opticalFlowPreset() { return {0.001f, 0.95f, -1.0f, 1.0f, -20.0f, 100.0f, 1.1f}; }

TEST(DynamicThreshold, NewThresholdIsItsScale) {
    auto threshold = DynamicThreshold::build(trackerPreset());
    // The exponent starts at 0, so the base has no influence yet.
    EXPECT_EQ(threshold->value(), trackerPreset().scale);
}

TEST(DynamicThreshold, StepsByMeasurementAgainstTarget) {
    struct Case {
        float measurement;
        float expectedExponent;
    };
    // Equal to the target and NaN both take the at-or-above step.
    for (Case c : {Case{199.0f, -1.0f}, Case{200.0f, 0.5f}, Case{500.0f, 0.5f},
                   Case{std::numeric_limits<float>::quiet_NaN(), 0.5f}}) {
        // A fresh threshold for each case, because the exponent carries over between updates.
        auto threshold = DynamicThreshold::build(trackerPreset());
        float value = threshold->update(c.measurement);
        EXPECT_FLOAT_EQ(value, std::pow(1.3f, c.expectedExponent) * trackerPreset().scale) << c.measurement;
        EXPECT_EQ(value, threshold->value());
    }
}

TEST(DynamicThreshold, ExponentIsClampedToItsRange) {
    auto tracker = DynamicThreshold::build(trackerPreset());
    // Eight steps of -1 would reach -8; the exponent stops at -5.
    for (int i = 0; i < 8; ++i) tracker->update(0.0f);
    EXPECT_NEAR(tracker->value() / trackerPreset().scale, 0.2693, 1e-4); // 1.3^-5
    tracker->update(1000.0f);
    // The clamped exponent is what gets stored, so one step up gives -5 + 0.5 = -4.5. Had the sum
    // run on to -8, the value would still sit at the limit.
    EXPECT_FLOAT_EQ(tracker->value(), std::pow(1.3f, -4.5f) * trackerPreset().scale);

    auto flow = DynamicThreshold::build(opticalFlowPreset());
    for (int i = 0; i < 150; ++i) flow->update(1.0f);
    // Stops at exponent 100: 0.001 x 1.1^100 = 13.78.
    EXPECT_NEAR(flow->value(), 13.78, 0.01);
    for (int i = 0; i < 200; ++i) flow->update(0.5f);
    // Going from 100 down to -20 takes 120 steps, and the other 80 change nothing: 0.001 x 1.1^-20
    // = 0.000149.
    EXPECT_NEAR(flow->value(), 0.000149, 1e-6);
}

TEST(DynamicThreshold, FastPresetRoundsToNineAfterThreeLowCounts) {
    auto fast = DynamicThreshold::build({10.0f, 200.0f, -1.0f, 1.0f, -30.0f, 30.0f, 1.02f});
    // The values are 10 / 1.02 = 9.80, then 9.61, then 9.42, the first that rounds to 9.
    EXPECT_EQ(std::lround(fast->update(10.0f)), 10);
    EXPECT_EQ(std::lround(fast->update(10.0f)), 10);
    EXPECT_EQ(std::lround(fast->update(10.0f)), 9);
}

TEST(DynamicThreshold, PresetsReadTheirParameters) {
    odometry::Parameters parameters;
    parameters.core.visualUpdateNoisePixels = 3.0;
    parameters.tracker.maxFeatures = 100;
    parameters.tracker.featureMinDistance = 0.05;
    parameters.tracker.fastThreshold = 20;
    parameters.tracker.fastAdaptiveTargetRatio = 2.0f;
    parameters.tracker.opticalFlowMinEigThreshold = 0.002;
    parameters.tracker.opticalFlowTargetTrackedRatio = 0.5f;

    auto visual = DynamicThreshold::buildForVisualUpdate(parameters.core);
    EXPECT_FLOAT_EQ(visual->value(), 3.0f);
    EXPECT_FLOAT_EQ(visual->update(0.99f), 3.0f / 1.02f); // target 1
    for (int i = 0; i < 60; ++i) visual->update(0.0f);
    // One step down above and 60 here would make -61, so this shows the lower limit of -50.
    EXPECT_FLOAT_EQ(visual->value(), 3.0f * std::pow(1.02f, -50.0f));

    auto distance = DynamicThreshold::buildForTracker(640, 480, parameters);
    EXPECT_FLOAT_EQ(distance->value(), 24.0f); // shorter side x fraction
    EXPECT_FLOAT_EQ(distance->update(99.0f), 24.0f / 1.3f);
    // The target equals maxFeatures. After 99 the exponent is -1, and reaching 100 adds 0.5, which
    // leaves -0.5.
    EXPECT_FLOAT_EQ(distance->update(100.0f), 24.0f * std::pow(1.3f, -0.5f));

    auto fast = DynamicThreshold::buildForFastDetector(parameters.tracker);
    EXPECT_FLOAT_EQ(fast->value(), 20.0f);
    EXPECT_FLOAT_EQ(fast->update(199.0f), 20.0f / 1.02f); // target 100 x 2
    // The upward step is as large as the downward one, so the exponent is back at 0.
    EXPECT_FLOAT_EQ(fast->update(200.0f), 20.0f);

    auto flow = DynamicThreshold::buildForOpticalFlow(parameters.tracker);
    EXPECT_FLOAT_EQ(flow->value(), 0.002f);
    // The target is the tracked ratio 0.5; meeting it raises the threshold, and 0.49 then takes
    // that step back.
    EXPECT_FLOAT_EQ(flow->update(0.5f), 0.002f * 1.1f);
    EXPECT_FLOAT_EQ(flow->update(0.49f), 0.002f);
}

} // namespace
