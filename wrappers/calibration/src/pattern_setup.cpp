/*
 * Works out the calibration pattern's JSON text and leaves it in args.pattern_json. The text is
 * either read whole from a file the caller names or built from a short type such as aprilgrid-6x6
 * together with a size. setupPattern drives this: it checks the two sources against each other,
 * may fall back to a default size, and then fetches or builds the text. The builder reports
 * failure through an empty string, which setupPattern turns into a reported error.
 */
#include "orvanta/calibration/pattern_setup.h"

#include "util/base/error.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

namespace orvanta {
namespace calibration {

namespace {

constexpr float DEFAULT_TAG_SIZE_METRES = 0.05f;

// A float as a text stream writes it by default (%g, six significant digits).
std::string patternSizeText(float size) {
    std::ostringstream out;
    out << size;
    return out.str();
}

// The first and last entries are the braces and stay at the margin; those between are indented by
// two blanks. No newline follows the last line.
std::string joinPatternLines(std::initializer_list<std::string> lines) {
    std::string text;
    std::size_t index = 0;
    for (const std::string &line : lines) {
        if (index > 0) text += "\n";
        const bool inner = index > 0 && index + 1 < lines.size();
        text += (inner ? "  " : "") + line;
        ++index;
    }
    return text;
}

} // namespace

// Example: checkerboard-9x7 with size 0.03 gives targetCols 9, targetRows 7 and both spacings
// 0.03.
std::string patternJsonFromType(const std::string &patternType, float tagSize) {
    std::istringstream in(patternType);
    std::string kind;
    // Text without a dash is taken whole as the kind; it then fails below, where no counts are
    // left to read.
    if (!std::getline(in, kind, '-') || kind.empty()) return std::string();
    std::string dimensions;
    in >> dimensions;
    // With a blank for the x, stream extraction splits the counts: 6x8 becomes n = 6 and m = 8.
    for (char &c : dimensions) {
        if (c == 'x') c = ' ';
    }
    std::istringstream dimensionWords(dimensions);
    std::string n, m;
    if (!(dimensionWords >> n >> m)) return std::string();
    const std::string s = patternSizeText(tagSize);

    if (kind == "aprilgrid") {
        return joinPatternLines({"{", "\"kind\": \"aprilgrid\",", "\"tagCols\": " + n + ",", "\"tagRows\": " + m + ",",
                                 "\"tagSize\": " + s + ",", "\"tagSpacing\": 0.3", "}"});
    }
    if (kind == "circlegrid") {
        return joinPatternLines({"{", "\"kind\": \"circlegrid\",", "\"cols\": " + n + ",", "\"rows\": " + m + ",",
                                 "\"pointDistanceMeters\": " + s, "}"});
    }
    if (kind == "checkerboard") {
        return joinPatternLines({"{", "\"kind\": \"checkerboard\",", "\"targetCols\": " + n + ",",
                                 "\"targetRows\": " + m + ",", "\"rowSpacingMeters\": " + s + ",",
                                 "\"colSpacingMeters\": " + s, "}"});
    }
    return std::string();
}

// Fails only when the file cannot be opened, and then leaves out as it was; an empty file counts
// as read.
bool readTextFile(const std::string &path, std::string &out) {
    std::ifstream in(path);
    if (!in.is_open()) return false;
    out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return true;
}

void setupPattern(Args &args, bool singleCamera, bool hasImu) {
    // For one camera without inertial data, the pattern's size merely scales its distance and
    // leaves the intrinsics alone, so a default will do.
    const bool defaultSizeAllowed = singleCamera && (!hasImu || args.visual_only);
    if (args.tag_size > 0 && !args.calib_pattern_path.empty()) {
        util::throwReportedError("Both --tag_size and --calib_pattern_path provided. Please provide only one.");
    }
    // A size of zero or below counts as not given.
    if (args.tag_size <= 0 && args.calib_pattern_path.empty()) {
        if (!defaultSizeAllowed)
            util::throwReportedError("No calibration pattern provided. Please provide --tag_size.");
        args.tag_size = DEFAULT_TAG_SIZE_METRES;
        args.visual_only = true;
    }
    if (args.visual_only) std::printf("Enabling visual-only calibration mode.\n");

    if (args.calib_pattern_path.empty()) {
        args.pattern_json = patternJsonFromType(args.pattern_type, args.tag_size);
        if (args.pattern_json.empty()) {
            util::throwReportedError("Invalid pattern definition: %s, %f", args.pattern_type.c_str(),
                                     static_cast<double>(args.tag_size));
        }
    } else if (!readTextFile(args.calib_pattern_path, args.pattern_json)) {
        util::throwReportedError("Could not read calibration pattern file: %s", args.calib_pattern_path.c_str());
    }
}

} // namespace calibration
} // namespace orvanta
