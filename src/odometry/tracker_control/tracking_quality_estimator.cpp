/*
 * Observations adjust penalties per category as they arrive, and once per frame updateStatus()
 * folds them into one quality and moves the state by comparing it with thresholds. The data-gap
 * category stands apart: it is kept directly as a score and is fed by both the visual and the IMU
 * input. Standing still clears the penalties and gives full quality. A failed global position
 * check is only latched when it happens; it forces LOST from the next status update until reset().
 */
#include "odometry/tracker_control/tracking_quality_estimator.h"

#include "odometry/records/synced_sample.h"
#include "odometry/tracker_control/pose_trail_match.h"
#include "odometry/tracker_control/quality_ring.h"
#include "odometry/tracker_control/tracking_quality_settings.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"

#include <Eigen/Cholesky>

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace odometry {

TrackingQualityEstimator::~TrackingQualityEstimator() = default;

namespace {

// The values index penalties, scores and CATEGORY_NAMES, so their order must match. DATA_GAP has
// to stay last: penalties has only five elements and no slot for it.
enum Category { MONITORING = 0, VISUAL_UPDATES, POSE_TRAIL_MATCH, POSE_TRAIL_LENGTH, GRAVITY_DIRECTION, DATA_GAP };

class TrackingQualityEstimatorImpl : public TrackingQualityEstimator {
public:
    // globalSigmaSquared is computed from settings, which works because settings is declared first
    // and members are initialised in declaration order.
    explicit TrackingQualityEstimatorImpl(const Parameters &parameters)
        : settings(TrackingQualitySettings::from(parameters)),
          globalSigmaSquared(settings.globalPositionCheckSigma * settings.globalPositionCheckSigma) {}

    int trackingStatus() const override {
        switch (state) {
        case INIT: return 0;
        case TRACKING:
        case DEGRADED: return 2;
        case LOST: return 3;
        }
        util::throwError("invalid state %d", state);
    }

    bool isTracking() const override { return state == TRACKING; }
    bool isTrackingOrDegraded() const override { return state == TRACKING || state == DEGRADED; }

    // While LOST nothing is recomputed, so categoryScores() keeps the values of the last
    // computation.
    float quality() override {
        if (state == LOST) return 0.0f;
        return computeQuality();
    }

    // Sets the penalty instead of adding to it, so repeated calls do not pile up.
    void raiseMonitoringPenalty() override { setPenalty(MONITORING, settings.monitoringPenalty); }

    void addVisualUpdateResult(const std::array<int, 2> &counts, double t, double frameRate) override {
        if (!firstVisualTimeSet) {
            firstVisualTime = t;
            firstVisualTimeSet = true;
        }
        // The step is zero at the first update after a reset and is limited to two frame
        // intervals, for example 0.1 s at 20 frames per second. Without a usable frame rate the
        // limit is 1 s.
        const double cap = frameRate > 0.0 ? 2.0 / frameRate : 1.0;
        const double step = std::min(cap, std::max(0.0, t - firstVisualTime));

        // During INIT no new visual penalty is started, but one carried over by reset() is still
        // updated. Otherwise it could not decay and might hold the quality below the start
        // threshold.
        if (settings.visualUpdates && !settings.slidingWindowBackEnd &&
            (state != INIT || penalties[VISUAL_UPDATES] != 0.0)) {
            rejectedTracks.push(static_cast<float>(counts[0] - counts[1]));
            // A frame interval below 1 would divide by zero.
            const int interval = std::max(1, settings.visualUpdateFrameInterval);
            // The window is counted in updates, not frames. At 30 frames per second, an interval
            // of 3 and 2 s, it is 20 updates plus windowMinUpdates.
            const float window = static_cast<float>(frameRate) / static_cast<float>(interval) * settings.windowSeconds +
                                 settings.windowMinUpdates;
            // The range is checked before the cast, because converting a negative, non-finite or
            // too large float to an integer is undefined. Such values end up as 1 or as the upper
            // bound.
            const std::size_t windowSize = window >= 1.0f && std::isfinite(window)
                                               ? static_cast<std::size_t>(std::min(window, 1e6f))
                                               : std::size_t(1);
            // Nothing is judged until a full window has been collected, so a few bad updates after
            // a reset or a standstill do not count.
            if (rejectedTracks.size() >= windowSize) {
                // With a tolerance of 0.3 and 70 reported tracks, a mean of more than 49 rejected
                // tracks is penalised. An update that used no track at all is penalised whatever
                // the mean.
                const float limit = (1.0f - settings.rejectTolerance) * static_cast<float>(settings.reportedTrackCount);
                if (rejectedTracks.mean(windowSize) > limit || counts[1] == 0) {
                    addPenalty(VISUAL_UPDATES, step * settings.visualPenaltyRate);
                } else {
                    addPenalty(VISUAL_UPDATES, step * -0.5);
                }
            }
        }
        // Stream 1 is the visual input, stream 0 the IMU.
        if (settings.dataGap) updateDataGap(t, 1);
        addPenalty(MONITORING, -step);
    }

    void updateStatus(const TrackerControl::Output &trackerOutput, double t) override {
        if (!hasStartDeadline) {
            startDeadline = t + settings.minInitSeconds;
            hasStartDeadline = true;
        }
        // The latch is tested before stationarity, so even a camera standing still stays LOST.
        if (globalPositionLatch) {
            state = LOST;
            return;
        }
        stationary = trackerOutput.stationary;
        if (stationary) {
            trailMatch.clear();
            for (Category c : {VISUAL_UPDATES, POSE_TRAIL_MATCH, POSE_TRAIL_LENGTH, GRAVITY_DIRECTION, MONITORING}) {
                penalties[c] = 0.0;
            }
            rejectedTracks.clear();
        }
        const float q = computeQuality();
        const State previous = state;
        bool judge = previous == TRACKING || previous == DEGRADED;
        // INIT and LOST both leave this way, so tracking can recover from LOST without a reset
        // once the quality is high enough and the deadline has passed.
        if (!judge && q >= settings.startThreshold && t > startDeadline) {
            state = TRACKING;
            judge = true;
        }
        if (judge) {
            if (q < settings.lostThreshold) {
                state = LOST;
            } else if (q < settings.degradedThreshold) {
                // A fresh start must also reach the degraded threshold. With a start threshold of
                // 0.5 and a degraded threshold of 0.7, a quality of 0.6 puts the state back to
                // INIT or LOST, while a running track becomes DEGRADED.
                state = (previous == TRACKING || previous == DEGRADED) ? DEGRADED : previous;
            } else {
                state = TRACKING;
            }
        }
    }

    // Setting the deadline here keeps the next updateStatus() from choosing its own, so LOST lasts
    // at least half a second even if the quality is full.
    void setLost(double t) override {
        state = LOST;
        hasStartDeadline = true;
        startDeadline = t + std::max(0.5f, settings.minInitSeconds);
    }

    void checkGlobalPositionDistance(const Eigen::Vector3d &g, const Eigen::Matrix3d &covariance,
                                     const Eigen::Vector3d &p) override {
        const double distance = (p - g).norm();
        if (settings.globalPositionCheckMinDistance > 0.0 && distance < settings.globalPositionCheckMinDistance) return;
        const Eigen::Vector2d d = (p - g).head<2>();
        // Squared horizontal distance in standard deviations, compared with the squared limit to
        // avoid a root. With variances of 4 and an offset of (6, 8), it is 9 + 16 = 25, or 5
        // sigmas. Height counts only in the minimum distance test above.
        const double m = d.dot(covariance.topLeftCorner<2, 2>().ldlt().solve(d));
        if (globalSigmaSquared > m) return;
        util::warn("Setting LOST tracking status due to distance of %.1f sigmas to global position (%.1fm).",
                   std::sqrt(m), distance);
        globalPositionLatch = true;
    }

    void addPoseTrail(const Output::PoseTrail &trail, double trailSpan, double frameRate,
                      const tracker::FrameSet &) override {
        if (trail.empty()) return;
        const double t0 = trail.front().time;
        // Time since the previous trail's newest pose. It is zero for the first trail and when
        // time runs backwards, so neither changes a penalty.
        const double dt = lastTrailTimeSet ? std::max(0.0, t0 - lastTrailTime) : 0.0;
        lastTrailTime = t0;
        lastTrailTimeSet = true;

        if (settings.poseTrailMatch) {
            const PoseTrailMatch::Result result = trailMatch.add(trail, dt, settings);
            // A dropped history makes the old penalty meaningless, so it goes before any new
            // verdict is added.
            if (result.cleared) penalties[POSE_TRAIL_MATCH] = 0.0;
            // Decay is ten times slower than growth: one second of mismatch takes ten good seconds
            // to undo.
            if (result.judged)
                addPenalty(POSE_TRAIL_MATCH, result.error > settings.trailMatchErrorThreshold ? dt : -0.1 * dt);
        }
        if (settings.poseTrailLength && trailSpan > 0.0 && frameRate > 0.0) {
            maxTrailSpan = std::max(maxTrailSpan, trailSpan);
            const double expected = static_cast<double>(settings.expectedTrailFrames) / frameRate;
            // The trail is measured against the longest span seen, but no more than the expected
            // one. With 20 expected frames at 10 per second, a longest span of 3 s and a fraction
            // of 0.5, the limit is 1 s. One longer trail clears the penalty at once.
            const double limit = std::min(maxTrailSpan, expected) * settings.trailLengthFraction;
            if (trailSpan <= limit) {
                addPenalty(POSE_TRAIL_LENGTH, dt);
            } else {
                penalties[POSE_TRAIL_LENGTH] = 0.0;
            }
        }
        if (settings.gravityDirection) updateGravity(trail.front().orientation, dt);
    }

    void addImuSample(double imuRate, const SyncedSample &sample) override {
        if (settings.gravityDirection) {
            const Eigen::Vector3d &a = sample.imu.accelerometer;
            accelerometer[0].push(static_cast<float>(a.x()));
            accelerometer[1].push(static_cast<float>(a.y()));
            accelerometer[2].push(static_cast<float>(a.z()));
            // The window is in samples: 200 per second over 0.5 s gives 100.
            const double window = imuRate * settings.gravityWindowSeconds;
            gravityWindow = window > 0.0 && std::isfinite(window) ? static_cast<std::size_t>(window) : 0;
        }
        if (settings.dataGap) updateDataGap(sample.imu.time, 0);
    }

    // History and penalty go together, so poses from before the correction are not compared with
    // later ones.
    void clearTrailHistory() override {
        trailMatch.clear();
        penalties[POSE_TRAIL_MATCH] = 0.0;
    }

    std::string stateName() const override {
        switch (state) {
        case INIT: return "INIT";
        case TRACKING: return "";
        case DEGRADED: return "DEGRADED";
        case LOST: return "LOST";
        }
        util::throwError("invalid state %d", state);
    }

    void reset() override {
        state = INIT;
        hasStartDeadline = false;
        gravityWindow = 0;
        rejectedTracks.clear();
        for (QualityRing &ring : accelerometer) ring.clear();
        globalPositionLatch = false;
        trailMatch.clear();
        maxTrailSpan = -std::numeric_limits<double>::infinity();
        firstVisualTimeSet = false;
        lastTrailTimeSet = false;
        stationary = false;
        dataGapStreams = {};
        // Penalties survive a reset but are capped. With a degraded threshold of 0.6, a maximum of
        // 10 and a margin of 0.5, the cap is 4.5, a score of 0.55. The monitoring penalty is left
        // as it is.
        const double cap = static_cast<double>(
            (1.0f - settings.degradedThreshold) * static_cast<float>(settings.maxPenalty) + settings.resetMargin);
        for (Category c : {POSE_TRAIL_MATCH, POSE_TRAIL_LENGTH, GRAVITY_DIRECTION, VISUAL_UPDATES}) {
            penalties[c] = std::min(cap, penalties[c]);
        }
        dataGapScore = std::max(settings.degradedThreshold, dataGapScore);
    }

    void connectDebugAPI(DebugPublisher *publisher) override { debugPublisher = publisher; }

    std::array<float, 6> categoryScores() const override { return scores; }

private:
    struct DataGapStream {
        bool seen = false;
        double lastTime = 0.0;
    };

    void addPenalty(Category c, double change) { setPenalty(c, penalties[c] + change); }
    // The clamp keeps each score between 0 and 1 and bounds how long recovery can take.
    void setPenalty(Category c, double value) { penalties[c] = std::min(settings.maxPenalty, std::max(0.0, value)); }

    // A disabled category gives 1, which leaves the product unchanged.
    float score(Category c, bool enabled) const {
        return enabled ? static_cast<float>(1.0 - penalties[c] / settings.maxPenalty) : 1.0f;
    }

    // The scores are stored even when standing still, before the early return. Otherwise they
    // multiply, so two mild symptoms of 0.9 and 0.8 already give 0.72.
    float computeQuality() {
        scores[MONITORING] = score(MONITORING, true);
        scores[VISUAL_UPDATES] = score(VISUAL_UPDATES, settings.visualUpdates);
        scores[POSE_TRAIL_MATCH] = score(POSE_TRAIL_MATCH, settings.poseTrailMatch);
        scores[POSE_TRAIL_LENGTH] = score(POSE_TRAIL_LENGTH, settings.poseTrailLength);
        scores[GRAVITY_DIRECTION] = score(GRAVITY_DIRECTION, settings.gravityDirection);
        scores[DATA_GAP] = settings.dataGap ? dataGapScore : 1.0f;
        if (stationary) return 1.0f;
        float q = 1.0f;
        for (float s : scores) q *= s;
        return q;
    }

    void updateDataGap(double t, int stream) {
        DataGapStream &s = util::at(dataGapStreams, static_cast<std::size_t>(stream));
        // The first sample of a stream only starts its clock; the gap below is then zero.
        if (!s.seen) {
            s.seen = true;
            s.lastTime = t;
        }
        const double gap = std::max(0.0, t - s.lastTime);
        s.lastTime = t;
        const float r = static_cast<float>(gap / settings.dataGapScale);
        // A large gap costs its length over the scale: 0.5 s at a scale of 1 s takes 0.5 off. The
        // other stream's clock is moved up to t as well, so an outage of both inputs is charged
        // once.
        if (r >= 0.3f) {
            dataGapScore -= r;
            DataGapStream &other = dataGapStreams[1 - stream];
            other.seen = true;
            other.lastTime = t;
        } else {
            // Each stream gives back half its elapsed time, so with both running the score regains
            // 1 / dataGapRecoveryScale per second.
            dataGapScore += static_cast<float>(gap * 0.5 / settings.dataGapRecoveryScale);
        }
        dataGapScore = std::min(1.0f, std::max(0.0f, dataGapScore));
    }

    void updateGravity(const Eigen::Vector4d &orientation, double dt) {
        if (accelerometer[0].empty()) return;
        const Eigen::Vector3d mean(accelerometer[0].mean(gravityWindow), accelerometer[1].mean(gravityWindow),
                                   accelerometer[2].mean(gravityWindow));
        // The averaged acceleration is rotated out of the IMU frame by the estimated orientation.
        // At rest an accelerometer reads upwards, so with a correct orientation the result points
        // along +z.
        const Eigen::Vector3d v = util::quaternionToRotationMatrix(orientation).transpose() * mean;
        const double norm = v.norm();
        const double cosine = norm > 0.0 ? v.z() / norm : v.z();
        // The excess over the threshold is signed, so small angles shrink the penalty: with a
        // threshold of 5 degrees, 8 gives +3 and 2 gives -3. If rounding pushes the cosine past 1,
        // acos returns NaN and the penalty is left alone.
        const double angle = std::acos(cosine) * 57.29577951308232 - settings.gravityAngleThresholdDegrees;
        if (std::isfinite(angle)) addPenalty(GRAVITY_DIRECTION, angle * settings.gravityPenaltyRate * dt);
    }

    const TrackingQualitySettings settings;
    DebugPublisher *debugPublisher = nullptr;
    State state = INIT;
    std::array<double, 5> penalties{};
    float dataGapScore = 1.0f;
    std::array<float, 6> scores{{1, 1, 1, 1, 1, 1}};
    bool stationary = false;
    bool hasStartDeadline = false;
    double startDeadline = 0.0;
    bool globalPositionLatch = false;
    const double globalSigmaSquared;
    double maxTrailSpan = -std::numeric_limits<double>::infinity();
    QualityRing rejectedTracks;
    std::array<QualityRing, 3> accelerometer;
    std::size_t gravityWindow = 0;
    double firstVisualTime = 0.0;
    bool firstVisualTimeSet = false;
    double lastTrailTime = 0.0;
    bool lastTrailTimeSet = false;
    std::array<DataGapStream, 2> dataGapStreams{};
    PoseTrailMatch trailMatch;
};

} // namespace

std::unique_ptr<TrackingQualityEstimator> TrackingQualityEstimator::build(const Parameters &parameters) {
    return std::make_unique<TrackingQualityEstimatorImpl>(parameters);
}

} // namespace odometry
