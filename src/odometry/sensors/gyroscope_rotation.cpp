/*
 * Integrates angular rates into one quaternion per interval; addSample advances both the rotation
 * and the clock, while restart clears only the rotation.
 */
#include "odometry/sensors/gyroscope_rotation.h"

#include "util/math/lie.h"

#include <Eigen/Geometry>

#include <optional>

namespace odometry {

GyroscopeRotation::~GyroscopeRotation() = default;

namespace {

class GyroscopeRotationImpl final : public GyroscopeRotation {
public:
    void addSample(double time, const Eigen::Vector3d &gyroscope) override {
        // The first sample only sets the clock, as its rate has no span to act over.
        if (previousTime) {
            const double dt = time - *previousTime;
            if (!(dt > 0.0)) return;
            // Body-frame rates: each step turns the frame it starts from.
            sinceStart = (sinceStart * util::lie::so3Exp(gyroscope * dt)).normalized();
        }
        previousTime = time;
    }

    void restart() override {
        // previousTime survives, so the next step begins at the latest sample and no motion
        // between intervals is lost.
        sinceStart = Eigen::Quaterniond::Identity();
        started = true;
    }

    bool known() const override { return started; }

    Eigen::Matrix3d rotation() const override { return sinceStart.toRotationMatrix(); }

private:
    Eigen::Quaterniond sinceStart = Eigen::Quaterniond::Identity();
    std::optional<double> previousTime;
    bool started = false;
};

} // namespace

std::unique_ptr<GyroscopeRotation> GyroscopeRotation::build() { return std::make_unique<GyroscopeRotationImpl>(); }

} // namespace odometry
