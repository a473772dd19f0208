/*
 * Checks a filled record and throws on the first value that no session could run with.
 * checkParameterRanges runs the generated range checks, then the hand-written ones for queue
 * sizes, field of view, camera rotations and the other special cases. The checkRange overloads
 * widen their number to double and share one test and one message, differing in how many digits
 * the message shows. The record is only read, so a failure changes nothing in it.
 */
#include "parameters/parameter_ranges.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

#include <cmath>
#include <cstddef>
#include <string>

namespace parameters {
namespace {

// Both comparisons are false for NaN, so NaN is outside even a range open on both sides. An
// infinite bound that is not kept passes every finite value but still refuses infinity itself.
bool inRange(double value, const ValueRange &range) {
    const bool aboveLow = range.low.kept ? value >= range.low.value : value > range.low.value;
    const bool belowHigh = range.high.kept ? value <= range.high.value : value < range.high.value;
    return aboveLow && belowHigh;
}

// "at least 0 and at most 1", the words the generated reference uses too.
std::string rangeWords(const ValueRange &range) {
    std::string words;
    // An infinite bound adds no words: a kept 0 with an open high side reads "at least 0", without
    // a dangling "and".
    if (std::isfinite(range.low.value)) {
        words += util::formatMessage("%s %.10g", range.low.kept ? "at least" : "above", range.low.value);
    }
    if (std::isfinite(range.high.value)) {
        if (!words.empty()) words += " and ";
        words += util::formatMessage("%s %.10g", range.high.kept ? "at most" : "below", range.high.value);
    }
    return words;
}

// Digits enough to show the value as it was written, not its binary rounding.
void checkRangeWithDigits(const char *key, double value, const ValueRange &range, int digits) {
    if (inRange(value, range)) return;
    util::throwError("%s must be %s, got %.*g.", key, rangeWords(range).c_str(), digits, value);
}

void checkQueueSize(const char *key, std::uint32_t size) {
    // The limit itself passes: 100000 is accepted, 100001 throws.
    if (size > MAX_OUTPUT_QUEUE_SIZE) {
        util::throwError("%s must be at most %u, got %u.", key, static_cast<unsigned>(MAX_OUTPUT_QUEUE_SIZE),
                         static_cast<unsigned>(size));
    }
}

// -1 first turns the list off; otherwise every entry is a quarter-turn count.
void checkCameraRotations(const std::vector<std::int32_t> &rotations) {
    // Only the first entry is tested for -1, so [-1, 7] passes as off while [0, -1] fails at index
    // 1. An empty list passes too.
    if (!rotations.empty() && rotations[0] == -1) return;
    for (std::size_t i = 0; i < rotations.size(); ++i) {
        if (rotations[i] < 0 || rotations[i] > 3) {
            util::throwError("tracker.cameraRotations[%zu] must be 0, 1, 2 or 3 (or the list [-1]), got %d.", i,
                             static_cast<int>(rotations[i]));
        }
    }
}

} // namespace

void checkRange(const char *key, double value, const ValueRange &range) { checkRangeWithDigits(key, value, range, 10); }

void checkRange(const char *key, float value, const ValueRange &range) {
    // 0.1f widened to double is 0.10000000149, which ten digits would print as 0.1000000015; seven
    // print 0.1.
    checkRangeWithDigits(key, static_cast<double>(value), range, 7);
}

void checkRange(const char *key, std::int32_t value, const ValueRange &range) {
    // Every 32-bit integer converts to double exactly, so the comparison loses nothing.
    checkRangeWithDigits(key, static_cast<double>(value), range, 10);
}

void checkRange(const char *key, std::uint32_t value, const ValueRange &range) {
    // Ten digits print the largest value, 4294967295, in full, with no exponent.
    checkRangeWithDigits(key, static_cast<double>(value), range, 10);
}

void checkParameterRanges(const odometry::Parameters &record) {
    // These come first, so a value outside its declared range is reported ahead of anything the
    // checks below would find.
    checkDeclaredRanges(record);
    checkQueueSize("odometry.vioOutputQueueSize", record.core.vioOutputQueueSize);
    checkQueueSize("odometry.mapperOutputQueueSize", record.core.mapperOutputQueueSize);

    const float fieldOfView = record.tracker.cameraFieldOfViewDegrees;
    // Written so that NaN fails too.
    if (!(fieldOfView > 0.0f && fieldOfView <= MAX_FIELD_OF_VIEW_DEGREES)) {
        util::throwError("tracker.cameraFieldOfViewDegrees must be above 0 and at most %g, got %g.",
                         static_cast<double>(MAX_FIELD_OF_VIEW_DEGREES), static_cast<double>(fieldOfView));
    }

    checkCameraRotations(record.tracker.cameraRotations);
    // The sliding-window back end exchanges on the steps it divides.
    if (record.slam.slamExchangeInterval < 1) util::throwError("slam.slamExchangeInterval must be at least 1, got 0.");
    if (record.core.frameToCameraInd.empty()) {
        util::throwError("odometry.frameToCameraInd must list a camera index for each frame (use [0] for the "
                         "calibration's order).");
    }
}

} // namespace parameters
