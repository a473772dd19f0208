#ifndef ORVANTA_ODOMETRY_TRACKER_CONTROL_QUALITY_RING_H
#define ORVANTA_ODOMETRY_TRACKER_CONTROL_QUALITY_RING_H

#include "util/containers/fixed_ring.h"

#include <algorithm>
#include <cstddef>

namespace odometry {

// The newest values of one quantity, for averages over a recent window.
class QualityRing {
public:
    static constexpr std::size_t CAPACITY = 1000;

    void push(float value) { values.push(value); }

    // Mean of the newest min(n, size) values; 0 when empty.
    float mean(std::size_t n) const {
        const std::size_t count = std::min(n, values.size());
        if (count == 0) return 0.0f;
        float sum = 0.0f;
        for (std::size_t k = 1; k <= count; ++k) sum += values.fromOldest(values.size() - k);
        return sum / static_cast<float>(count);
    }

    std::size_t size() const { return values.size(); }
    bool empty() const { return values.empty(); }
    void clear() { values.clear(); }

private:
    util::FixedRing<float> values{CAPACITY};
};

} // namespace odometry

#endif
