/*
 * Catches a sample stream whose times are not in seconds. Times passed to add yield steps until
 * twenty positive ones are held, and their median is then judged once. A stream that passes is not
 * examined again, while one that fails keeps its message and throws it on each further call.
 */
#include "odometry/control/time_unit_check.h"

#include "util/base/error.h"

#include <algorithm>
#include <string>
#include <vector>

namespace odometry {
namespace {

constexpr std::size_t STEPS_JUDGED = 20;

// The unit whose seconds make `step` no shorter than the fastest sensor's.
const char *likelyUnit(double step, double shortestStep) {
    // With a shortest step of 0.0001 s, a median of 5e6 gives 0.005 here and reads as nanoseconds;
    // 5000 falls through to microseconds and 5 to milliseconds.
    if (step / 1e9 >= shortestStep) return "nanoseconds";
    if (step / 1e6 >= shortestStep) return "microseconds";
    return "milliseconds";
}

class TimeUnitCheckImpl : public TimeUnitCheck {
public:
    TimeUnitCheckImpl(const char *stream, double shortestStep, double longestStep)
        : stream(stream), shortestStep(shortestStep), longestStep(longestStep) {
        steps.reserve(STEPS_JUDGED);
    }

    void add(double time) override {
        // Every later sample is refused too: the caller may go on feeding.
        if (!refusal.empty()) util::throwError("%s", refusal.c_str());
        if (judged) return;
        // Repeated and backward times add no step, and the latest time is kept below, so a late
        // sample cannot lengthen the next step.
        if (hasLast && time > last) steps.push_back(time - last);
        hasLast = true;
        last = std::max(last, time);
        if (steps.size() < STEPS_JUDGED) return;
        judged = true;
        // Only the element at index 10 of the 20 has to be in its sorted place.
        std::nth_element(steps.begin(), steps.begin() + steps.size() / 2, steps.end());
        const double median = steps[steps.size() / 2];
        if (median <= longestStep) return;
        refusal = util::formatMessage("%s are %.6g s apart (the median of their first %zu steps): times must be "
                                      "seconds, and these look like %s.",
                                      stream.c_str(), median, STEPS_JUDGED, likelyUnit(median, shortestStep));
        util::throwError("%s", refusal.c_str());
    }

private:
    const std::string stream;
    const double shortestStep;
    const double longestStep;
    std::vector<double> steps;
    double last = 0;
    bool hasLast = false;
    bool judged = false;
    std::string refusal;
};

} // namespace

TimeUnitCheck::~TimeUnitCheck() = default;

std::unique_ptr<TimeUnitCheck> TimeUnitCheck::build(const char *stream, double shortestStep, double longestStep) {
    return std::make_unique<TimeUnitCheckImpl>(stream, shortestStep, longestStep);
}

} // namespace odometry
