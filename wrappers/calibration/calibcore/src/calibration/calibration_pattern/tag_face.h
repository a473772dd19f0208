#ifndef ORVANTA_CALIBCORE_CALIBRATION_TAG_FACE_H
#define ORVANTA_CALIBCORE_CALIBRATION_TAG_FACE_H

// A tag's printed face: its black border and the light and dark cells of its
// code, in cells from the border's outer corner (the frame the code is read
// in: the grid's corner 0 at (0, width), 1 at (width, width), 2 at
// (width, 0), 3 at (0, 0)).

#include "apriltag_library.h"

#include <Eigen/Core>

#include <cstdint>
#include <vector>

namespace calibcore {

struct TagFace {
    int width = 0; // cells across the black border's outer edge
    std::vector<std::uint8_t> light; // cell (x, y) at y * width + x

    bool lightAt(int x, int y) const { return light[std::size_t(y * width + x)] != 0; }
    // Where the grid's corner k (0..3) lies.
    Eigen::Vector2d corner(std::size_t k) const;
};

TagFace tagFace(const TagFamilyLayout &family, std::uint64_t code);

} // namespace calibcore

#endif
