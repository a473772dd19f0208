#ifndef ORVANTA_TRACKER_DETECT_DYNAMIC_THRESHOLD_H
#define ORVANTA_TRACKER_DETECT_DYNAMIC_THRESHOLD_H

// A feedback controller that keeps a measured quantity (a count or a
// fraction) near a target by moving a threshold on a geometric scale: each
// update steps an exponent up or down and the threshold is
// scale * base^exponent.

#include <memory>

namespace odometry {
struct Parameters;
struct ParametersCore;
struct ParametersTracker;
} // namespace odometry

namespace tracker {

class DynamicThreshold {
public:
    // The controller's constants; the exponent always starts at 0.
    struct Preset {
        float scale; // value at exponent 0
        float target; // the measurement the owner wants
        float stepBelow; // exponent step when the measurement is below the target
        float stepAtOrAbove; // step otherwise (also for NaN measurements)
        float minExponent;
        float maxExponent;
        float base;
    };

    virtual ~DynamicThreshold();
    // Steps and clamps the exponent for one measurement, returns the new value.
    virtual float update(float measurement) = 0;
    // scale * base^exponent.
    virtual float value() const = 0;

    static std::unique_ptr<DynamicThreshold> build(const Preset &preset);

    // The four users' presets.
    static std::unique_ptr<DynamicThreshold> buildForVisualUpdate(const odometry::ParametersCore &core);
    static std::unique_ptr<DynamicThreshold> buildForTracker(int width, int height,
                                                             const odometry::Parameters &parameters);
    static std::unique_ptr<DynamicThreshold> buildForFastDetector(const odometry::ParametersTracker &tracker);
    static std::unique_ptr<DynamicThreshold> buildForOpticalFlow(const odometry::ParametersTracker &tracker);
};

} // namespace tracker

#endif
