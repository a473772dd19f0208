/*
 * Steers exposure time and gain from the mean brightness of a sparse pixel grid. A measured frame
 * that is off target, or that comes before initialisation has finished, leads to a list of
 * candidate exposure times. Each is paired with the gains that would give the wanted brightness
 * change, and the best-scoring pair goes to the callback. Frames are then ignored until the settle
 * time has passed, when the pending pair becomes the current one. The next measurement is judged
 * against that pair unless the frame reports its own values, so the order inside process()
 * matters.
 */
#include "api/exposure/auto_exposure.h"

#include "api/exposure/exposure_candidates.h"

#include "util/base/error.h"
#include "util/timing/time_statistics.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

namespace util {
namespace {

// Seconds of frame time between the slow-initialisation warnings.
constexpr double AE_INIT_WARNING_PERIOD = 10.0;
// Initialisation ends when the error falls below this or the tolerance.
constexpr std::int32_t AE_INIT_TOLERANCE = 10;

// Formats outside this list throw. process() reaches this through measureBrightness(), so a bad
// format shows up at the first measured frame and not at construction.
int aeBytesPerPixel(orvanta::ColorFormat format) {
    switch (format) {
    case orvanta::ColorFormat::GRAY: return 1;
    case orvanta::ColorFormat::RGB:
    case orvanta::ColorFormat::BGR: return 3;
    case orvanta::ColorFormat::RGBA:
    case orvanta::ColorFormat::BGRA: return 4;
    default: throwError("Auto-exposure: Unsupported color format: %d", static_cast<int>(format));
    }
}

// Two flags drive the behaviour. `settling` is set by a report and cleared by the first frame at
// or after `settleUntil`; `initialized` is set once and stays set.
class AutoExposureImpl : public AutoExposure {
public:
    // Works on its own copy of the core parameters, because a list of allowed times replaces the
    // exposure limits in it.
    AutoExposureImpl(const odometry::Parameters &parameters, const Callback &callback)
        : p(parameters.core), callback(callback) {
        const std::vector<std::int32_t> &allowed = p.aeAllowedExposureValues;
        // A list holding just 0 means the same as an empty one: any exposure time within the
        // configured range may be used.
        if (!(allowed.size() == 1 && allowed[0] == 0)) {
            for (std::int32_t value : allowed) {
                if (value <= 0) throwError("All values in 'aeAllowedExposureValues' must be positive.");
                allowedExposureTimes.push_back(static_cast<std::uint32_t>(value));
            }
            // The binary search in validate() and the nearest-value search for candidates both
            // need ascending order, and front() and back() become the limits below.
            std::sort(allowedExposureTimes.begin(), allowedExposureTimes.end());
            if (!allowedExposureTimes.empty()) {
                p.aeMinExposureTime = allowedExposureTimes.front();
                p.aeMaxExposureTime = allowedExposureTimes.back();
            }
        }
        currentExposure = p.aeInitialExposureTime;
        currentGain = p.aeInitialGain;
        // The most candidates one adjustment makes: no allocation per frame.
        candidateExposures.reserve(api::MAX_EXPOSURE_CANDIDATES);
        // Runs after the list has replaced the limits, so the checks see the limits in force, and
        // before the callback, so a refused setting is not reported.
        validate();
        // Time -1 and camera -1 mark a report that belongs to no frame.
        if (callback) report(0, 0, currentExposure, currentGain, -1.0, -1);
    }

    void process(double time, int width, int height, const std::uint8_t *data, orvanta::ColorFormat colorFormat,
                 int rowStride, int cameraIndex, float exposureSeconds, float gain) override {
        // Comes before the settling test, so ignored frames count as iterations too.
        if (TimeStatistics *statistics = timeStatistics(TimingSlot::AUTO_EXPOSURE)) statistics->nextIteration();
        if (settling) {
            // Such a frame may still have been taken with the old setting, so it is neither
            // measured nor counted towards initialisation or its warning.
            if (time < settleUntil) return;
            currentExposure = pendingExposure;
            currentGain = pendingGain;
            settling = false;
        }
        // A reported exposure replaces the assumed one. Seconds become whole microseconds by
        // truncation: 0.0078125 s is 7812.5 and gives 7812, which is then clamped to the limits.
        if (exposureSeconds > 0.0f) {
            const auto exposure = static_cast<std::uint32_t>(static_cast<double>(exposureSeconds) * 1e6);
            currentExposure = std::clamp(exposure, p.aeMinExposureTime, p.aeMaxExposureTime);
        }
        // A reported gain below 1 would truncate to 0 and divide every
        // brightness ratio by zero: it counts as not known.
        if (gain >= 1.0f) currentGain = static_cast<std::uint32_t>(gain);

        const std::uint8_t brightness = measureBrightness(width, height, data, colorFormat, rowStride);
        // Positive when the frame is too dark: target 120 and brightness 90 give 30.
        const std::int32_t error = static_cast<std::int32_t>(p.aeTargetBrightness) - brightness;
        // Before initialisation each measured frame adjusts, even one on target. Afterwards an
        // error equal to the tolerance is enough to adjust.
        const bool adjust = !initialized || static_cast<std::uint32_t>(std::abs(error)) >= p.aeBrightnessTolerance;
        // Without a callback nobody could apply a new setting, so none is chosen; the brightness
        // still decides initialisation below.
        if (adjust && callback) {
            buildCandidates();
            std::uint32_t exposure = currentExposure;
            std::uint32_t newGain = currentGain;
            chooseSetting(brightness, exposure, newGain);
            pendingExposure = exposure;
            pendingGain = newGain;
            // Settling starts even when chooseSetting() kept the current pair. The wait is counted
            // in frame time, not wall-clock time.
            settling = true;
            settleUntil = time + static_cast<double>(p.aeSettleTime);
            report(error, brightness, exposure, newGain, time, cameraIndex);
        }
        if (!initialized) {
            // The larger tolerance applies, and the error must be strictly below it: with a
            // parameter of 5 the limit is 10, so an error of 9 ends initialisation and 10 does
            // not.
            const std::int32_t tolerance =
                std::max(static_cast<std::int32_t>(p.aeBrightnessTolerance), AE_INIT_TOLERANCE);
            // Set after the adjustment above, so the frame that ends initialisation has still sent
            // its report.
            if (std::abs(error) < tolerance) initialized = true;
            if (p.aeWaitForInitialization) {
                // A warning stops the timer and the next measured frame starts it again, so the
                // warning repeats while initialisation drags on.
                if (!initTimerRunning) {
                    initTimerRunning = true;
                    initDeadline = time + AE_INIT_WARNING_PERIOD;
                }
                if (time > initDeadline) {
                    warn("Auto-exposure has not finished initializing in %.0fs.", AE_INIT_WARNING_PERIOD);
                    initTimerRunning = false;
                }
            }
        }
    }

    bool isInitialized() const override { return initialized; }

    void setContext(std::uintptr_t value) override { context = value; }

private:
    // Throws at the first setting that fails. The minimum-to-maximum checks also protect
    // std::clamp, which has undefined behaviour when its lower bound is above its upper one.
    void validate() const {
        auto d = [](std::uint32_t value) { return static_cast<int>(value); };
        if (p.aeTargetBrightness > 255) {
            throwError("Auto-exposure: invalid target brightness value %d (0-255)", d(p.aeTargetBrightness));
        }
        // Both ends of the interval are accepted. A factor of 1 applies the whole correction; a
        // smaller one applies that share of it.
        if (p.aeDampingFactor < 0.05f || p.aeDampingFactor > 1.0f) {
            throwError("Auto-exposure: aeDampingFactor (%f) must be in interval (0.05, 1.0)",
                       static_cast<double>(p.aeDampingFactor));
        }
        // The stride is the loop step in measureBrightness(); with 0 the loops would not advance.
        if (p.aeStride == 0) throwError("Auto-exposure: aeStride must be > 0");
        if (p.aeMinExposureTime > p.aeMaxExposureTime) {
            throwError("Auto-exposure: aeMinExposureTime (%d) must be less than aeMaxExposureTime (%d)",
                       d(p.aeMinExposureTime), d(p.aeMaxExposureTime));
        }
        // A zero exposure time would make a zero candidate, which divides by
        // zero when its gain is computed.
        if (p.aeMinExposureTime < 1) {
            throwError("Auto-exposure: aeMinExposureTime (%d) must be at least 1", d(p.aeMinExposureTime));
        }
        if (p.aeMinGain > p.aeMaxGain) {
            throwError("Auto-exposure: aeMinGain (%d) must be less than aeMaxGain (%d)", d(p.aeMinGain),
                       d(p.aeMaxGain));
        }
        if (p.aeMaxGoodGain < p.aeMinGain || p.aeMaxGoodGain > p.aeMaxGain) {
            throwError("Auto-exposure: aeMaxGoodGain (%d) must be within range [aeMinGain (%d), aeMaxGain (%d)]",
                       d(p.aeMaxGoodGain), d(p.aeMinGain), d(p.aeMaxGain));
        }
        // With a list, lying between the limits is not enough: the starting time must be one of
        // its entries.
        if (!allowedExposureTimes.empty()) {
            if (!std::binary_search(allowedExposureTimes.begin(), allowedExposureTimes.end(),
                                    p.aeInitialExposureTime)) {
                throwError("Auto-exposure: aeInitialExposureTime (%d) must be included in aeAllowedExposureValues",
                           d(p.aeInitialExposureTime));
            }
        } else if (p.aeInitialExposureTime < p.aeMinExposureTime || p.aeInitialExposureTime > p.aeMaxExposureTime) {
            throwError("Auto-exposure: aeInitialExposureTime (%d) must be within range [aeMinExposureTime (%d), "
                       "aeMaxExposureTime (%d)]",
                       d(p.aeInitialExposureTime), d(p.aeMinExposureTime), d(p.aeMaxExposureTime));
        }
        if (p.aeInitialGain < p.aeMinGain || p.aeInitialGain > p.aeMaxGain) {
            throwError("Auto-exposure: aeInitialGain (%d) must be within range [aeMinGain (%d), aeMaxGain (%d)]",
                       d(p.aeInitialGain), d(p.aeMinGain), d(p.aeMaxGain));
        }
    }

    // Both array entries get the same setting, so two cameras would be driven alike. Calls the
    // callback unconditionally; the callers test that it is set.
    void report(std::int32_t error, std::uint8_t brightness, std::uint32_t exposure, std::uint32_t newGain, double time,
                int cameraIndex) const {
        orvanta::AutoExposureOutput output;
        output.brightnessError = error;
        output.brightness = brightness;
        output.exposureTimeMicros[0] = output.exposureTimeMicros[1] = exposure;
        output.gain[0] = output.gain[1] = newGain;
        output.time = time;
        output.cameraIndex = cameraIndex;
        callback(output);
    }

    // Mean of a sparse grid of pixels, 0 when the grid is empty.
    std::uint8_t measureBrightness(int width, int height, const std::uint8_t *data, orvanta::ColorFormat format,
                                   int rowStride) const {
        const std::int64_t bytes = aeBytesPerPixel(format);
        // The stride counts pixels, not bytes; it is multiplied by the pixel size below.
        const std::int64_t stride = rowStride > 0 ? rowStride : width;
        const std::int64_t margin = p.aeBorderMargin;
        const std::int64_t step = p.aeStride;
        std::uint64_t sum = 0;
        std::uint64_t count = 0;
        // Signed 64-bit arithmetic lets an oversized margin simply give no rows: height 10 and
        // margin 6 start at 6 with an end of 4.
        for (std::int64_t row = margin; row < height - margin; row += step) {
            const std::uint8_t *line = data + row * stride * bytes;
            for (std::int64_t column = margin; column < width - margin; column += step) {
                const std::uint8_t *pixel = line + column * bytes;
                // Colour is a plain average of the first three bytes, so RGB and BGR give the same
                // value and alpha is left out: 255, 0, 0 gives 85.
                sum += bytes == 1 ? pixel[0] : (pixel[0] + pixel[1] + pixel[2]) / 3;
                ++count;
            }
        }
        // Avoids a division by zero; the caller then treats the frame as black.
        if (count == 0) return 0;
        return static_cast<std::uint8_t>(static_cast<float>(sum) / static_cast<float>(count));
    }

    void buildCandidates() {
        api::buildExposureCandidates(currentExposure, p.aeMinExposureTime, p.aeMaxExposureTime, allowedExposureTimes,
                                     candidateExposures);
    }

    // Exposure times below the floor count as equal to it, so a change between two such times is
    // taken to have no effect on brightness.
    float exposureForRatio(std::uint32_t exposure) const {
        return std::max(p.aeExposureTimeFloor, static_cast<float>(exposure));
    }

    // Rates a pair: 0 for the current one, -1 for one that brings neither ratio closer to 1,
    // otherwise positive. Starting from 0, chooseSetting() therefore leaves the current pair just
    // for an improvement.
    float score(std::uint32_t exposure, std::uint32_t newGain, float primary, float secondary) const {
        if (exposure == currentExposure && newGain == currentGain) return 0.0f;
        // The expected brightness change, taken as proportional to exposure times gain. From 1000
        // to 1500 at equal gain r is 1.5; a primary of 2 leaves 1.33, which is closer to 1. This
        // holds above the exposure floor.
        const float r = exposureForRatio(exposure) / exposureForRatio(currentExposure) * static_cast<float>(newGain) /
                        static_cast<float>(currentGain);
        const bool closerToPrimary = std::abs(primary - 1.0f) > std::abs(primary / r - 1.0f);
        const bool closerToSecondary = std::abs(secondary - 1.0f) > std::abs(secondary / r - 1.0f);
        if (!closerToPrimary && !closerToSecondary) return -1.0f;
        int points = 0;
        // Each bonus outweighs all later ones together, so the tests rank in order: 10000 exceeds
        // 2000 + 1000 + 500 plus the final fraction of at most 2. Reordering or resizing them
        // changes which goal wins.
        if (std::abs(primary / r - 1.0f) < 0.05f) points += 10000;
        if (exposure <= p.aeMaxGoodExposureTime) points += 2000;
        if (newGain <= p.aeMaxGoodGain) points += 1000;
        if (exposure == currentExposure) points += 500;
        const double gainShare = static_cast<float>(newGain) / static_cast<float>(p.aeMaxGain);
        const double exposureShare = static_cast<float>(exposure) / static_cast<float>(p.aeMaxExposureTime);
        // Breaks ties between equal points in favour of lower gain and shorter exposure.
        return static_cast<float>(static_cast<double>(points) + 1.0 - gainShare + 1.0 - exposureShare);
    }

    // Ratios above 1 ask for a brighter image. For extreme brightness the primary ratio is the
    // full fixed step and the secondary its damped form; in between, the primary is the damped
    // ratio and the secondary the full one.
    void chooseSetting(std::uint8_t brightness, std::uint32_t &exposure, std::uint32_t &newGain) const {
        const double damping = p.aeDampingFactor;
        // Shrinks the distance from 1: ratio 1.5 with damping 0.5 gives 1.25.
        auto damped = [damping](float ratio) {
            return static_cast<float>((static_cast<double>(ratio) - 1.0) * damping + 1.0);
        };
        float primary;
        float secondary;
        // Brightness 0 lands here for any threshold of 0 or more, so the division in the last
        // branch does not meet it.
        if (brightness <= p.aeDarkThreshold) {
            primary = p.aeDarkStepFactor;
            secondary = damped(primary);
        } else if (brightness >= p.aeBrightThreshold) {
            primary = 1.0f / p.aeBrightStepDivisor;
            secondary = damped(primary);
        } else {
            // With target 120, brightness 80 and damping 0.5, secondary is 1.5 and primary 1.25.
            secondary = static_cast<float>(p.aeTargetBrightness) / static_cast<float>(brightness);
            primary = damped(secondary);
        }
        float best = 0.0f;
        exposure = currentExposure;
        newGain = currentGain;
        const float current = exposureForRatio(currentExposure);
        for (std::uint32_t candidate : candidateExposures) {
            for (float ratio : {secondary, primary}) {
                // The gain that reaches the ratio at this exposure. From 1000 at gain 4, ratio 1.5
                // and candidate 2000 need 1000 * 1.5 * 4 / 2000 = 3.
                const float wanted = current * ratio * static_cast<float>(currentGain) / static_cast<float>(candidate);
                const auto rounded = static_cast<std::uint32_t>(std::lround(wanted));
                // Rounding and clamping can miss the wanted ratio, which is why score() works out
                // the real change from the final pair.
                const std::uint32_t g = std::clamp(rounded, p.aeMinGain, p.aeMaxGain);
                const float s = score(candidate, g, primary, secondary);
                // The strict comparison keeps the earlier pair on a tie, and the current setting
                // when nothing scores above 0.
                if (s > best) {
                    best = s;
                    exposure = candidate;
                    newGain = g;
                }
            }
        }
    }

    // A private copy; its exposure limits may differ from the caller's record.
    odometry::ParametersCore p;
    Callback callback;
    // Ascending, in microseconds; empty when the range alone restricts the exposure.
    std::vector<std::uint32_t> allowedExposureTimes;
    // The setting that measured frames are assumed to have been taken with; reported values
    // overwrite it.
    std::uint32_t currentExposure = 0;
    std::uint32_t currentGain = 0;
    bool settling = false;
    double settleUntil = 0.0;
    // Already handed to the callback, but not yet taken as current.
    std::uint32_t pendingExposure = 0;
    std::uint32_t pendingGain = 0;
    bool initTimerRunning = false;
    double initDeadline = 0.0;
    // Kept as a member so that its storage is reused from one adjustment to the next.
    std::vector<std::uint32_t> candidateExposures;
    std::uintptr_t context = 0;
    bool initialized = false;
};

} // namespace

AutoExposure::~AutoExposure() = default;

// The callback is copied, and its first call happens before this returns, so it must not rely on
// the returned pointer.
std::unique_ptr<AutoExposure> AutoExposure::create(const odometry::Parameters &parameters, const Callback &callback) {
    return std::make_unique<AutoExposureImpl>(parameters, callback);
}

} // namespace util
