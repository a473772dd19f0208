/*
 * Spreads a tag's code over a grid of cells and places its corners in the same frame.
 */
#include "tag_face.h"

namespace calibcore {

Eigen::Vector2d TagFace::corner(std::size_t k) const {
    const double w = width;
    const Eigen::Vector2d corners[4] = {{0.0, w}, {w, w}, {w, 0.0}, {0.0, 0.0}};
    // Wraps, so k + 1 and k + 3 give a corner's neighbours.
    return corners[k % 4];
}

TagFace tagFace(const TagFamilyLayout &family, std::uint64_t code) {
    TagFace face;
    face.width = family.widthAtBorder;
    // Cells no code bit lands on stay dark.
    face.light.assign(std::size_t(face.width * face.width), 0);
    for (std::size_t i = 0; i < family.bits; ++i) {
        // Highest bit first: of 36 bits, i = 0 reads bit 35.
        const bool light = (code >> (family.bits - 1 - i)) & 1u;
        face.light[std::size_t(family.bitY[i]) * std::size_t(face.width) + family.bitX[i]] = light ? 1 : 0;
    }
    return face;
}

} // namespace calibcore
