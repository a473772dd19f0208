#ifndef ORVANTA_UTIL_IMAGE_COLORS_H
#define ORVANTA_UTIL_IMAGE_COLORS_H

#include <Eigen/Core>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace util {

// Colour column of a point cloud: one grey byte or one RGB triple per point,
// stored compactly and always read back as RGB. The first colour added
// decides the kind; all colours of one list are of that kind (not checked).
class Colors {
public:
    void clear();
    void addGray(std::uint8_t value);
    void addRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b);
    // Components nominally in [0, 1]: scaled by 255, truncated and clamped to 0..255.
    void addRgbFloat(float r, float g, float b);

    bool empty() const;
    std::size_t size() const;

    // Grey repeated in all three bytes; nothing written while the list has no
    // kind. An index past the stored colours throws std::out_of_range.
    void getRgb(std::size_t index, std::array<std::uint8_t, 3> &rgb) const;
    // Each byte / 255; (0, 0, 0) while the list has no kind.
    Eigen::Vector3f getRgbFloat(std::size_t index) const;

private:
    // Copies the bytes of colour `index` over the start of `rgb`.
    void copyColor(std::size_t index, std::array<std::uint8_t, 3> &rgb) const;

    std::int32_t channels = 0;
    std::vector<std::uint8_t> data;
};

} // namespace util

#endif
