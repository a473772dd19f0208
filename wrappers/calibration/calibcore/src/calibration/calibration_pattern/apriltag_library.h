#ifndef ORVANTA_CALIBCORE_CALIBRATION_APRILTAG_LIBRARY_H
#define ORVANTA_CALIBCORE_CALIBRATION_APRILTAG_LIBRARY_H

// The AprilTag C library behind a small interface: the 36h11 codes of the
// installed library, laid out with the grid's black border width.

#include "tag_corner_detector.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace calibcore {

// The 36h11 family as the grid prints it.
struct TagFamilyLayout {
    std::vector<std::uint64_t> codes;
    std::vector<std::uint32_t> bitX, bitY; // cell of bit i (most significant first), from the outer black corner
    unsigned bits = 36;
    unsigned minHammingDistance = 11;
    int widthAtBorder = 0; // cells across the black border's outer edge
    int totalWidth = 0; // with the white border around it
};

TagFamilyLayout tag36h11Layout(unsigned blackBorderBits);
// The same, made once per border width and kept.
const TagFamilyLayout &sharedTag36h11Layout(unsigned blackBorderBits);

class AprilTagLibrary {
public:
    // quadDecimate: the library finds the tags' outlines on the image shrunk
    // by this factor (1: at full size); it decodes them at full size.
    static std::unique_ptr<AprilTagLibrary> create(unsigned blackBorderBits, float quadDecimate = 1.0f);
    // One detector per thread and setting, made on first use: building the
    // library's decoding table costs far more than detecting the tags of one
    // image.
    static AprilTagLibrary &forThisThread(unsigned blackBorderBits, float quadDecimate = 1.0f);
    virtual ~AprilTagLibrary() = default;
    // gray: 8-bit, continuous. Corners in the grid's order.
    virtual std::vector<TagDetection> detect(const cv::Mat &gray) = 0;
};

} // namespace calibcore

#endif
