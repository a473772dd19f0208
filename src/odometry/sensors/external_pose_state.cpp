/*
 * Decides, sample by sample, whether an external pose resets the filter's state or corrects it as
 * a measurement, and writes the decision into a Result. The two process methods share the position
 * and heading alignment flags: a pose sample that finds either unset re-anchors and sets both,
 * while position samples anchor the position first and give position updates only once the heading
 * is settled too. Samples older than the whole trail give no instructions. Accepted samples also
 * enter a bounded queue, which popUpTo drains regardless of alignment.
 */
#include "odometry/sensors/external_pose_state.h"

#include "odometry/sensors/ekf_update_uncertainty.h"
#include "odometry/sensors/external_pose_settings.h"
#include "util/math/quaternion.h"

#include <cmath>
#include <deque>

namespace odometry {
namespace {

constexpr std::size_t QUEUE_LENGTH = 30;
constexpr double RECENT_UPDATE_SECONDS = 5.0;
constexpr double INFLATION_INTERVAL = 1.0;

class ExternalPoseStateImplementation : public ExternalPoseState {
public:
    // With alreadyAligned both flags start set, so the first sample need not re-anchor. The
    // configured standard deviations are squared before they go to the inflators.
    ExternalPoseStateImplementation(const ExternalPoseSettings &settings, bool alreadyAligned)
        : settings(settings), positionAligned(alreadyAligned), headingAligned(alreadyAligned),
          altitudeInflator(
              EkfUpdateUncertainty::build(INFLATION_INTERVAL, settings.altitudeStd * settings.altitudeStd)) {
        for (int kind = 0; kind < 2; ++kind) {
            positionInflator[kind] = EkfUpdateUncertainty::build(INFLATION_INTERVAL, settings.positionStd[kind] *
                                                                                         settings.positionStd[kind]);
            orientationInflator[kind] = EkfUpdateUncertainty::build(
                INFLATION_INTERVAL, settings.orientationStd[kind] * settings.orientationStd[kind]);
        }
    }

    void processPositionSample(Result &result, const slam::PoseSample &sample, const PoseTrailView &trail) override {
        result = Result();
        result.time = sample.time;
        const int kind = ExternalPoseSettings::kindIndex(sample.kind);
        // The limit of 0 switches off the check on time distance, so only a sample that predates
        // the oldest pose is refused.
        const auto [found, nearest] = trail.nearestPoseIndex(sample.time, 0.0);
        if (!settings.fusion || !found) return;
        if (!positionAligned) {
            reanchorPosition(result, sample.position);
            positionAligned = true;
        }
        // The guard is headingAlignmentDone, not headingAligned: setAligned leaves it false, so
        // the two-point alignment can still run afterwards.
        if (settings.alignHeadingFromPositions && !headingAlignmentDone) {
            if (!firstSample) {
                firstSample = sample.position;
                firstFilterPosition = trail.posePosition(-1);
            } else {
                const Eigen::Vector2d travelled = (sample.position - *firstSample).head<2>();
                // Over a short distance position noise would dominate the direction. With the
                // default of 30 m, a sample 18 m away in x and 24 m in y just qualifies.
                if (travelled.norm() >= settings.alignDistance) {
                    const Eigen::Vector2d filterTravelled = (trail.posePosition(-1) - *firstFilterPosition).head<2>();
                    reanchorPosition(result, sample.position);
                    result.rotateYaw = true;
                    // The angle of the filter's track minus that of the samples: 90 degrees
                    // against 0 gives +90. The difference is not wrapped, so 170 against -170
                    // gives 340.
                    result.yaw =
                        std::atan2(filterTravelled.y(), filterTravelled.x()) - std::atan2(travelled.y(), travelled.x());
                    headingAligned = true;
                    headingAlignmentDone = true;
                    firstSample.reset();
                    firstFilterPosition.reset();
                }
            }
            // Height does not depend on heading, so it can be corrected while the horizontal axes
            // are still unaligned. The sample that completes the alignment skips this and gives a
            // position update below.
            if (!settings.horizontalOnly && !headingAligned) {
                result.altitudeUpdate = true;
                result.altitude = sample.position.z();
                result.altitudeStd =
                    std::sqrt(altitudeInflator->uncertainty(sample.time) * sample.positionCovariance(2, 2));
            }
        }
        // Also reached by the sample that has just completed the alignment, so one Result can hold
        // an anchor, a yaw turn and a position update.
        if (positionAligned && headingAligned) {
            result.positionUpdate = true;
            result.updatePosition = sample.position;
            result.positionCovariance = positionInflator[kind]->uncertainty(sample.time) * sample.positionCovariance;
            result.horizontal = true;
            lastUpdate = sample.time;
        }
        enqueue(sample);
    }

    void processPoseSample(Result &result, const slam::PoseSample &sample, const PoseTrailView &trail) override {
        result = Result();
        result.time = sample.time;
        const int kind = ExternalPoseSettings::kindIndex(sample.kind);
        const auto [found, nearest] = trail.nearestPoseIndex(sample.time, 0.0);
        if (!found) return;
        // Queued ahead of the fusion test, so pose samples stay available to SLAM when the filter
        // does not use them.
        enqueue(sample);
        if (!settings.fusion) return;
        const util::QuaternionWxyz c = util::quaternionConjugate(sample.orientation);
        if (!isAligned() || settings.alwaysReanchor) {
            reanchorPosition(result, sample.position);
            // Keep the odometry's tilt; take the sample's heading.
            result.setOrientation = true;
            result.orientation = util::yawAlignedRotation(c, trail.poseOrientation(nearest));
            positionAligned = true;
            headingAligned = true;
            // The sample has been spent on setting the state; using it as a measurement too would
            // count it twice. lastUpdate is untouched, so a re-anchor is not a recent update.
            return;
        }
        result.positionUpdate = true;
        result.updatePosition = sample.position;
        result.positionCovariance = positionInflator[kind]->uncertainty(sample.time) * sample.positionCovariance;
        result.horizontal = false;
        lastUpdate = sample.time;
        if (settings.useOrientation) {
            result.orientationUpdate = true;
            result.updateOrientation = c;
            result.orientationVariance = orientationInflator[kind]->uncertainty(sample.time);
            // A variance of zero or less counts as not given and leaves the inflator's value as it
            // is.
            if (sample.orientationVariance > 0) result.orientationVariance *= sample.orientationVariance;
        }
    }

    bool isAligned() const override { return positionAligned && headingAligned; }

    void setAligned() override {
        positionAligned = true;
        headingAligned = true;
    }

    // Clears the alignment even if the object was built as aligned; the inflators are kept.
    void reset() override {
        positionAligned = false;
        headingAligned = false;
        headingAlignmentDone = false;
        firstSample.reset();
        firstFilterPosition.reset();
        queue.clear();
        lastUpdate.reset();
    }

    std::optional<slam::PoseSample> popUpTo(double time) override {
        std::optional<slam::PoseSample> popped;
        // Stops at the first later sample, so it relies on samples arriving in time order. With
        // 1.0, 1.1 and 1.2 queued, a time of 1.1 returns the sample at 1.1, discards 1.0 and
        // leaves 1.2.
        while (!queue.empty() && static_cast<float>(time - queue.front().time) >= 0.0f) {
            popped = queue.front();
            queue.pop_front();
        }
        return popped;
    }

    bool hasRecentUpdate(double time) const override {
        // An update stamped later than the given time has a negative age and counts as recent; an
        // age of exactly 5 s does not.
        return lastUpdate && time - *lastUpdate < RECENT_UPDATE_SECONDS;
    }

private:
    void reanchorPosition(Result &result, const Eigen::Vector3d &position) const {
        if (settings.horizontalOnly) {
            result.setHorizontalPosition = true;
            result.x = position.x();
            result.y = position.y();
        } else {
            result.setPosition = true;
            result.position = position;
        }
    }

    void enqueue(const slam::PoseSample &sample) {
        queue.push_back(sample);
        while (queue.size() > QUEUE_LENGTH) queue.pop_front();
    }

    const ExternalPoseSettings settings;
    std::deque<slam::PoseSample> queue;
    bool positionAligned;
    bool headingAligned;
    bool headingAlignmentDone = false;
    std::optional<double> lastUpdate;
    std::unique_ptr<EkfUpdateUncertainty> positionInflator[2];
    std::unique_ptr<EkfUpdateUncertainty> orientationInflator[2];
    std::unique_ptr<EkfUpdateUncertainty> altitudeInflator;
    // Two-point heading alignment: the first sample and the filter's position then.
    std::optional<Eigen::Vector3d> firstSample;
    std::optional<Eigen::Vector3d> firstFilterPosition;
};

} // namespace

bool isPositionOnly(const slam::PoseSample &sample) {
    // A rotation quaternion has unit norm, so four zeros cannot be an orientation and can mark its
    // absence.
    const Eigen::Vector4d &q = sample.orientation;
    return q(0) == 0.0 && q(1) == 0.0 && q(2) == 0.0 && q(3) == 0.0;
}

ExternalPoseState::~ExternalPoseState() = default;

std::unique_ptr<ExternalPoseState> ExternalPoseState::build(const Parameters &parameters, bool alreadyAligned) {
    return std::make_unique<ExternalPoseStateImplementation>(ExternalPoseSettings::fromParameters(parameters),
                                                             alreadyAligned);
}

} // namespace odometry
