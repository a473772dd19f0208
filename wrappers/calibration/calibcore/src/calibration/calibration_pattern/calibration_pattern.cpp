/*
 * Chooses the kind of calibration target from its JSON text, builds it, and supplies the helpers
 * the kinds share for reading values and images. The definition is kept as text, so makePattern()
 * can parse it again and build a fresh object on each call.
 */
#include "calibcore/calibration/calibration_pattern.h"

#include "pattern_kinds.h"
#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace calibcore {

struct CalibrationPattern::Definition {
    std::string patternJson;
    CalibrationPattern *owner = nullptr;
};

CalibrationPattern::CalibrationPattern(const std::string &patternJson) : definition(std::make_unique<Definition>()) {
    definition->patternJson = patternJson;
    definition->owner = this;
    // The returned object is dropped; the call is made for what a kind writes into its owner, such
    // as the corners of an AprilGrid, and to reject a bad definition at once.
    makePattern();
}

// Defined here, where Definition is a complete type, as its unique_ptr needs for deletion.
CalibrationPattern::~CalibrationPattern() = default;

std::unique_ptr<AbstractCalibrationPattern> CalibrationPattern::makePattern() {
    const std::string &text = definition->patternJson;
    auto has = [&text](const char *word) { return text.find(word) != std::string::npos; };
    using MakeKind = std::unique_ptr<AbstractCalibrationPattern> (*)(const nlohmann::json &, CalibrationPattern &);
    MakeKind make = nullptr;
    // The words are searched in the whole text, keys and values alike, and the first hit wins: a
    // text with both "custom" and "tagCols" becomes a custom target. Keep the order when adding a
    // kind.
    if (has("checkerboard")) {
        make = pattern_kinds::makeCheckerboard;
    } else if (has("custom")) {
        make = pattern_kinds::makeCustomTarget;
    } else if (has("ext_checker")) {
        make = pattern_kinds::makeExternalCheckerboard;
    } else if (has("aprilgrid") || has("tagCols")) {
        make = pattern_kinds::makeAprilGrid;
    } else if (has("circlegrid")) {
        make = pattern_kinds::makeCircleGrid;
    } else {
        // A host process (Python) must survive a bad definition: report, then throw.
        std::fprintf(stderr, "Unknown calibration pattern type\n");
        util::throwReportedError("Unknown calibration pattern type");
    }
    return make(nlohmann::json::parse(text), *definition->owner);
}

namespace pattern_kinds {

cv::Mat highBytes(const ManagedImage<std::uint16_t> &image) {
    cv::Mat gray(int(image.height), int(image.width), CV_8UC1);
    const std::size_t count = image.width * image.height;
    // Plain pointers: through the members the byte stores could alias them,
    // and the loop would not vectorise.
    const std::uint16_t *source = image.pixels.data();
    std::uint8_t *target = gray.data;
    // Keeps the upper eight bits, so 43981 (0xABCD) becomes 171 (0xAB). One flat loop suffices
    // because a newly allocated matrix has no row padding.
    for (std::size_t i = 0; i < count; ++i) target[i] = static_cast<std::uint8_t>(source[i] >> 8);
    return gray;
}

int readInt(const nlohmann::json &object, const char *key) {
    const nlohmann::json &value = object.at(key);
    // Without this check get<int>() would silently truncate 6.5 to 6. A missing key already throws
    // in at().
    if (!value.is_number_integer()) {
        throw nlohmann::json::type_error::create(
            302, std::string("type must be integer for `") + key + "`, but is " + value.type_name(), &value);
    }
    return value.get<int>();
}

void requirePositiveGrid(int cols, int rows, const char *kind) {
    if (cols < 1 || rows < 1) {
        util::throwReportedError("%s needs at least one row and one column, got %dx%d.", kind, cols, rows);
    }
}

// Unlike readInt this takes either number form, so 1 reads as 1.0.
double readDouble(const nlohmann::json &object, const char *key) { return object.at(key).get<double>(); }

} // namespace pattern_kinds
} // namespace calibcore
