/*
 * Holds a threshold of the form scale * base^exponent and steers it by feedback: each update moves
 * the exponent by one of two preset steps, depending on which side of the target the measurement
 * lies, then clamps it.
 */
#include "tracker/dynamic_threshold.h"

#include <cmath>

namespace tracker {
namespace {

class DynamicThresholdImpl : public DynamicThreshold {
public:
    explicit DynamicThresholdImpl(const Preset &preset)
        : scale(preset.scale), target(preset.target), stepBelow(preset.stepBelow),
          stepAtOrAbove(preset.stepAtOrAbove), minExponent(preset.minExponent),
          maxExponent(preset.maxExponent), base(preset.base) {}

    float update(float measurement) override {
        // `target > measurement` is false for NaN, which therefore steps up.
        float step = target > measurement ? stepBelow : stepAtOrAbove;
        exponent = static_cast<float>(static_cast<double>(exponent) + static_cast<double>(step));
        if (minExponent > exponent) exponent = minExponent;
        // Applied after the lower limit, so the upper one wins if a preset's limits cross.
        if (exponent > maxExponent) exponent = maxExponent;
        return value();
    }

    float value() const override { return std::pow(base, exponent) * scale; }

private:
    // Not clamped until the first update, so value() starts at exactly `scale`. With base 2 and
    // scale 10, a step of 1 then gives 20.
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

} // namespace tracker
