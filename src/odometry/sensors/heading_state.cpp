/*
 * Compares the horizontal direction of the device's forward axis with the compass reading and
 * passes the reading on when they roughly agree. Readings that disagree are withheld and counted
 * across calls; when the count is reached, the measurement also carries a corrected orientation.
 */
#include "odometry/sensors/heading_state.h"

#include "odometry/sensors/ekf_update_uncertainty.h"
#include "parameters/parameters.h"
#include "util/base/numeric_helpers.h"
#include "util/math/quaternion.h"

#include <algorithm>
#include <cmath>

namespace odometry {
namespace {

constexpr double DISAGREEMENT_ANGLE = 1.3089969389957472; // 75 degrees
constexpr unsigned REINITIALIZE_COUNT = 10;
constexpr double VERTICAL_FORWARD = 0.01;

class HeadingStateImpl : public HeadingState {
public:
    explicit HeadingStateImpl(const Parameters &parameters)
        : imuForward(Eigen::Map<const Eigen::Vector3d>(parameters.imuForward.data())),
          updateUncertainty(EkfUpdateUncertainty::build(1.0, parameters.core.headingUpdateVariance)) {}

    std::optional<HeadingMeasurement> process(const HeadingSample &sample, const Eigen::Vector4d &q) override {
        const Eigen::Matrix3d R = util::quaternionToRotationMatrix(q);
        const Eigen::Vector2d g = (R.transpose() * imuForward).head<2>();
        // The horizontal part is too short to have a dependable direction. The disagreement count
        // is left as it was.
        if (g.norm() < VERTICAL_FORWARD) return std::nullopt;
        const double headingAngle = util::compassHeadingToAngle(sample.heading);
        const Eigen::Vector2d h(std::cos(headingAngle), std::sin(headingAngle));
        // Rounding can push the cosine slightly past 1 or -1, where acos would return NaN.
        const double difference = std::acos(std::clamp(h.dot(g) / (h.norm() * g.norm()), -1.0, 1.0));

        HeadingMeasurement measurement;
        if (difference > DISAGREEMENT_ANGLE) {
            // The first nine disagreeing readings give nothing; the tenth falls through to the
            // turn.
            if (++disagreements < REINITIALIZE_COUNT) return std::nullopt;
            // Turn about the vertical so that the forward axis follows the reading.
            const double theta = std::atan2(g.y(), g.x()) - headingAngle;
            Eigen::Matrix3d Rz;
            Rz << std::cos(theta), -std::sin(theta), 0, std::sin(theta), std::cos(theta), 0, 0, 0, 1;
            measurement.orientation = util::rotationMatrixToQuaternion(R * Rz);
            measurement.reinitialize = true;
        }
        // Reached by an agreeing reading or after a re-initialisation, so only an unbroken run can
        // build up the count.
        disagreements = 0;
        measurement.time = sample.time;
        measurement.heading = sample.heading;
        measurement.variance = updateUncertainty->uncertainty(sample.time);
        return measurement;
    }

private:
    const Eigen::Vector3d imuForward;
    std::unique_ptr<EkfUpdateUncertainty> updateUncertainty;
    unsigned disagreements = 0;
};

} // namespace

HeadingState::~HeadingState() = default;

std::unique_ptr<HeadingState> HeadingState::build(const Parameters &parameters) {
    return std::make_unique<HeadingStateImpl>(parameters);
}

} // namespace odometry
