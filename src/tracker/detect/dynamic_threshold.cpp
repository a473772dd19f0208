/*
 * Steers a threshold by feedback: each measurement moves an exponent by a fixed step, and the
 * threshold is computed from it on demand. The builders differ only in their constants. In all of
 * them a measurement below the target lowers the threshold and any other raises it.
 */
#include "tracker/detect/dynamic_threshold.h"

#include "parameters/parameters.h"

#include <algorithm>
#include <cmath>

namespace tracker {
namespace {

class DynamicThresholdImpl : public DynamicThreshold {
public:
    explicit DynamicThresholdImpl(const Preset &preset)
        : scale(preset.scale), target(preset.target), stepBelow(preset.stepBelow), stepAtOrAbove(preset.stepAtOrAbove),
          minExponent(preset.minExponent), maxExponent(preset.maxExponent), base(preset.base) {}

    float update(float measurement) override {
        // `target > measurement` is false for NaN, which therefore steps up.
        float step = target > measurement ? stepBelow : stepAtOrAbove;
        // The state is the exponent, not the threshold, so small steps add up even if the owner
        // rounds the result. From a scale of 20 with base 1.02, one step up gives 20.4 and the
        // next 20.8, which first rounds to 21.
        exponent = static_cast<float>(static_cast<double>(exponent) + static_cast<double>(step));
        // Clamping the stored exponent, not just the result, lets the threshold turn back on the
        // first opposite measurement after a long stay at a limit.
        if (minExponent > exponent) exponent = minExponent;
        if (exponent > maxExponent) exponent = maxExponent;
        return value();
    }

    float value() const override { return std::pow(base, exponent) * scale; }

private:
    float exponent = 0.0f;
    float scale;
    float target;
    float stepBelow;
    float stepAtOrAbove;
    float minExponent;
    float maxExponent;
    float base;
};

} // namespace

DynamicThreshold::~DynamicThreshold() = default;

std::unique_ptr<DynamicThreshold> DynamicThreshold::build(const Preset &preset) {
    return std::make_unique<DynamicThresholdImpl>(preset);
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForVisualUpdate(const odometry::ParametersCore &core) {
    // The value stays between about 0.37 and 1.49 times the configured noise.
    return build({static_cast<float>(core.visualUpdateNoisePixels), 1.0f, -1.0f, 1.0f, -50.0f, 20.0f, 1.02f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForTracker(int width, int height,
                                                                    const odometry::Parameters &parameters) {
    const odometry::ParametersTracker &tracker = parameters.tracker;
    // The distance is relative to the shorter image side: 640 x 480 gives 480 times
    // featureMinDistance. Too few features divide it by 1.3, while enough of them multiply it by
    // only about 1.14, the root of 1.3.
    double scale = std::min(width, height) * tracker.featureMinDistance;
    return build({static_cast<float>(scale), static_cast<float>(tracker.maxFeatures), -1.0f, 0.5f, -5.0f, 5.0f, 1.3f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForFastDetector(const odometry::ParametersTracker &tracker) {
    return build({static_cast<float>(tracker.fastThreshold),
                  static_cast<float>(tracker.maxFeatures) * tracker.fastAdaptiveTargetRatio, -1.0f, 1.0f, -30.0f, 30.0f,
                  1.02f});
}

std::unique_ptr<DynamicThreshold> DynamicThreshold::buildForOpticalFlow(const odometry::ParametersTracker &tracker) {
    // The range is lopsided: down to about 0.15 of the scale, but up to more than ten thousand
    // times it.
    return build({static_cast<float>(tracker.opticalFlowMinEigThreshold), tracker.opticalFlowTargetTrackedRatio, -1.0f,
                  1.0f, -20.0f, 100.0f, 1.1f});
}

} // namespace tracker
