#ifndef ORVANTA_RECORDER_COLOR_FORMAT_H
#define ORVANTA_RECORDER_COLOR_FORMAT_H

#include <cstdint>
#include <string>

namespace recorder {

// The colour-format words of recordings: "none" 0, "gray" 1, "rgb" and "rgba"
// 2, "gray16" 7. Throws "Unsupported recorder color format %s" otherwise.
std::int32_t colorFormatFromName(const std::string &word);

// The word written for a colour-format value: 0 "none", 1 "gray", 2 "rgb",
// 3 and 4 "rgba", 7 "gray16", 9 "encoded_h264". BGR(A) and other values
// throw.
std::string colorFormatName(std::int32_t format);

// The word a frames line names a camera's format with: every colour layout
// (RGBA, BGR, BGRA, YUYV) is stored as "rgb".
std::string jsonlColorFormatName(std::int32_t format);

} // namespace recorder

#endif
