/*
 * Sorts samples into two queues: released ones may be popped, held ones await a verdict. The
 * reference sample moves only when nothing is held, so a whole run of suspects is measured against
 * the level before the jump and not against one another.
 */
#include "odometry/sensors/imu_anomaly_filter.h"

#include "util/containers/ring_deque.h"

namespace odometry {
namespace {

struct TimedVector {
    double time = 0.0;
    Eigen::Vector3d value = Eigen::Vector3d::Zero();
};

class ImuAnomalyFilterImpl : public ImuAnomalyFilter {
public:
    ImuAnomalyFilterImpl(double threshold, std::size_t maximumHeldCount)
        : squaredThreshold(threshold * threshold), maximumHeldCount(maximumHeldCount) {}

    void addSample(double time, const Eigen::Vector3d &value) override {
        const TimedVector sample{time, value};
        if (hasLastAccepted && (value - lastAccepted.value).squaredNorm() > squaredThreshold) {
            // With a maximum of 2, the first two jumping samples are held and the third releases
            // all three in order. A maximum of 0 lets a jump through at once.
            if (held.size() < maximumHeldCount) {
                held.pushBack(sample);
            } else {
                // The jump persisted: it was a level change, not an outlier.
                while (!held.empty()) {
                    released.pushBack(held.front());
                    held.popFront();
                }
                released.pushBack(sample);
            }
        } else {
            held.clear(); // an isolated outlier: dropped
            released.pushBack(sample);
        }
        // After a persistent jump the reference becomes the new level, so the samples that follow
        // there pass directly.
        if (held.empty()) {
            lastAccepted = sample;
            hasLastAccepted = true;
        }
    }

    bool popSample(double &time, Eigen::Vector3d &value) override {
        // Pending samples also block those released earlier but not yet popped.
        if (!held.empty() || released.empty()) return false;
        const TimedVector sample = released.front();
        released.popFront();
        time = sample.time;
        value = sample.value;
        return true;
    }

private:
    const double squaredThreshold;
    const std::size_t maximumHeldCount;
    TimedVector lastAccepted{0.0, Eigen::Vector3d::Zero()};
    bool hasLastAccepted = false;
    util::RingDeque<TimedVector> released;
    util::RingDeque<TimedVector> held;
};

} // namespace

ImuAnomalyFilter::~ImuAnomalyFilter() = default;

std::unique_ptr<ImuAnomalyFilter> ImuAnomalyFilter::build(double threshold, std::size_t maximumHeldCount) {
    return std::make_unique<ImuAnomalyFilterImpl>(threshold, maximumHeldCount);
}

} // namespace odometry
