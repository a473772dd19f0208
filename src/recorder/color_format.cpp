#include "recorder/color_format.h"

#include "util/error.h"

namespace recorder {

std::int32_t colorFormatFromName(const std::string &word) {
    if (word == "none") return 0;
    if (word == "gray") return 1;
    // Recordings store RGBA frames as RGB.
    if (word == "rgb" || word == "rgba") return 2;
    if (word == "gray16") return 7;
    util::throwError("Unsupported recorder color format %s", word.c_str());
}

} // namespace recorder
