/*
 * Translates between colour-format numbers and words. The two directions are not exact inverses:
 * "rgba" reads as 2, which is written back as "rgb".
 */
#include "recorder/color_format.h"

#include "util/base/error.h"

namespace recorder {

std::int32_t colorFormatFromName(const std::string &word) {
    if (word == "gray") return 1;
    // Recordings store RGBA frames as RGB.
    if (word == "rgb" || word == "rgba") return 2;
    if (word == "gray16") return 7;
    if (word == "none") return 0;
    util::throwError("Unsupported recorder color format %s", word.c_str());
}

std::string colorFormatName(std::int32_t format) {
    switch (format) {
    case 0: return "none";
    case 1: return "gray";
    case 2: return "rgb";
    case 3:
    case 4: return "rgba";
    case 5:
    case 6: util::throwError("BGR(A) color formats should not be used in JSONL");
    case 7: return "gray16";
    case 9: return "encoded_h264";
    default: util::throwError("Unsupported recorder color format %d", format);
    }
}

std::string jsonlColorFormatName(std::int32_t format) {
    // Folded before the lookup, because 5 and 6 would throw there and 10 has no word; 3 becomes 2
    // and so "rgb" instead of "rgba".
    if (format == 3 || format == 5 || format == 6 || format == 10) format = 2;
    return colorFormatName(format);
}

} // namespace recorder
