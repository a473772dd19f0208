#ifndef ORVANTA_RECORDER_COLOR_FORMAT_H
#define ORVANTA_RECORDER_COLOR_FORMAT_H

#include <cstdint>
#include <string>

namespace recorder {

// The colour-format words of recordings: "none" 0, "gray" 1, "rgb" and "rgba"
// 2, "gray16" 7. Throws "Unsupported recorder color format %s" otherwise.
std::int32_t colorFormatFromName(const std::string &word);

} // namespace recorder

#endif
