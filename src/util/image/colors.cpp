/*
 * Appends colours to one byte vector, one or three bytes each, and finds them again by multiplying
 * the index by the channel count.
 */
#include "util/image/colors.h"

#include <cstring>
#include <stdexcept>

namespace util {
namespace {

std::uint8_t unitToByte(float v) {
    // 0.5 becomes 127.5 and is cut to 127. Both limits are tested before the cast, because
    // converting an out-of-range float to a byte is undefined.
    const float scaled = v * 255.0f;
    if (!(scaled > 0.0f)) return 0; // negative or NaN
    if (scaled >= 255.0f) return 255;
    return static_cast<std::uint8_t>(scaled);
}

} // namespace

void Colors::clear() {
    channels = 0;
    data.clear();
}

void Colors::addGray(std::uint8_t value) {
    if (channels == 0) channels = 1;
    data.push_back(value);
}

void Colors::addRgb(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
    if (channels == 0) channels = 3;
    data.insert(data.end(), {r, g, b});
}

void Colors::addRgbFloat(float r, float g, float b) { addRgb(unitToByte(r), unitToByte(g), unitToByte(b)); }

bool Colors::empty() const { return channels == 0 || data.size() < std::size_t(channels); }

std::size_t Colors::size() const { return channels == 0 ? 0 : data.size() / std::size_t(channels); }

void Colors::copyColor(std::size_t index, std::array<std::uint8_t, 3> &rgb) const {
    const std::size_t n = std::size_t(channels);
    if (n == 0) return;
    if (index >= data.size() / n) throw std::out_of_range("invalid vector subscript");
    // Grey writes only the first byte, which getRgb() then spreads to the other two.
    std::memcpy(rgb.data(), data.data() + index * n, n);
}

void Colors::getRgb(std::size_t index, std::array<std::uint8_t, 3> &rgb) const {
    copyColor(index, rgb);
    if (channels == 1) rgb[1] = rgb[2] = rgb[0];
}

Eigen::Vector3f Colors::getRgbFloat(std::size_t index) const {
    // Zeroed because getRgb() writes nothing while the list has no kind.
    std::array<std::uint8_t, 3> rgb{{0, 0, 0}};
    getRgb(index, rgb);
    return Eigen::Vector3f(rgb[0], rgb[1], rgb[2]) / 255.0f;
}

} // namespace util
