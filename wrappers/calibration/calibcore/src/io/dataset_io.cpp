/*
 * Copies tightly packed 8-bit gray rows into a new 16-bit image, each value moved to the high
 * byte, so 255 becomes 65280.
 */
#include "calibcore/io/dataset_io.h"

namespace calibcore {

std::shared_ptr<ManagedImage<std::uint16_t>> widenGrayImage(const std::uint8_t *pixels, std::size_t width,
                                                            std::size_t height) {
    auto image = std::make_shared<ManagedImage<std::uint16_t>>(width, height);
    const std::size_t count = width * height;
    for (std::size_t i = 0; i < count; ++i) image->pixels[i] = static_cast<std::uint16_t>(pixels[i] << 8);
    return image;
}

} // namespace calibcore
