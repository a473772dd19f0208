/*
 * Scales a base variance by how soon each query follows the previous one.
 */
#include "odometry/sensors/ekf_update_uncertainty.h"

#include <algorithm>
#include <limits>

namespace odometry {
namespace {

constexpr double SHORTEST_INTERVAL = 1e-5;

class EkfUpdateUncertaintyImpl : public EkfUpdateUncertainty {
public:
    EkfUpdateUncertaintyImpl(double interval, double base) : base(base), interval(interval) {}

    double uncertainty(double time) override {
        const double dt = time - lastTime;
        lastTime = time;
        if (dt >= interval) return base;
        // With interval 1, base 2 and dt 0.25 this gives 8. The lower bound keeps a zero or
        // negative dt from dividing by zero or turning the variance negative.
        return base * interval / std::max(SHORTEST_INTERVAL, dt);
    }

private:
    const double base;
    // Makes the first dt infinite, so the first query returns the base.
    double lastTime = -std::numeric_limits<double>::infinity();
    const double interval;
};

} // namespace

EkfUpdateUncertainty::~EkfUpdateUncertainty() = default;

std::unique_ptr<EkfUpdateUncertainty> EkfUpdateUncertainty::build(double interval, double base) {
    return std::make_unique<EkfUpdateUncertaintyImpl>(interval, base);
}

} // namespace odometry
