#ifndef ORVANTA_ODOMETRY_BACKEND_QUALITY_RING_H
#define ORVANTA_ODOMETRY_BACKEND_QUALITY_RING_H

#include <algorithm>
#include <array>
#include <cstddef>

namespace odometry {

// The newest values of one quantity, for averages over a recent window.
class QualityRing {
public:
    static constexpr std::size_t CAPACITY = 1000;

    void push(float value) {
        values[writeIndex] = value;
        writeIndex = (writeIndex + 1) % CAPACITY;
        fill = std::min(fill + 1, CAPACITY);
    }
    // Mean of the newest min(n, size) values; 0 when empty.
    float mean(std::size_t n) const {
        const std::size_t count = std::min(n, fill);
        if (count == 0) return 0.0f;
        float sum = 0.0f;
        for (std::size_t k = 1; k <= count; ++k) sum += values[(writeIndex + CAPACITY - k) % CAPACITY];
        return sum / static_cast<float>(count);
    }
    std::size_t size() const { return fill; }
    bool empty() const { return fill == 0; }
    void clear() { writeIndex = fill = 0; }

private:
    std::array<float, CAPACITY> values{};
    std::size_t writeIndex = 0;
    std::size_t fill = 0;
};

} // namespace odometry

#endif
