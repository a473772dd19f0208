#ifndef ORVANTA_ODOMETRY_TRACKER_CONTROL_TRACKING_QUALITY_ESTIMATOR_H
#define ORVANTA_ODOMETRY_TRACKER_CONTROL_TRACKING_QUALITY_ESTIMATOR_H

// Turns what a back end observes (visual-update results, its pose trail,
// accelerometer samples, gaps in the data, global positions and the
// tracker's stationarity) into a tracking state and a quality in [0, 1].
// The quality is the product of six category scores, each 1 - penalty /
// maximum penalty; a penalty grows while its symptom lasts and decays
// otherwise.

#include "odometry/records/output.h"
#include "odometry/tracker_control/tracker_control.h"

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>

namespace tracker {
class FrameSet;
}

namespace odometry {

class DebugPublisher;
struct Parameters;
struct SyncedSample;

class TrackingQualityEstimator {
public:
    enum State : int { INIT = 0, TRACKING = 1, DEGRADED = 2, LOST = 3 };
    static constexpr std::array<const char *, 6> CATEGORY_NAMES{
        {"Monitoring", "Visual updates", "Pose trail match", "Pose trail length", "Gravity direction", "Data gap"}};

    virtual ~TrackingQualityEstimator();
    // The odometry output's status: 0 INIT, 2 TRACKING or DEGRADED, 3 LOST.
    virtual int trackingStatus() const = 0;
    virtual bool isTracking() const = 0;
    virtual bool isTrackingOrDegraded() const = 0;
    virtual float quality() = 0;
    // After a forced filter initialisation; decays with later visual updates.
    virtual void raiseMonitoringPenalty() = 0;
    // counts: tracks the visual update considered and tracks it used.
    virtual void addVisualUpdateResult(const std::array<int, 2> &counts, double time, double frameRate) = 0;
    // Once per processed frame, after the step's other inputs.
    virtual void updateStatus(const TrackerControl::Output &trackerOutput, double time) = 0;
    virtual void setLost(double time) = 0;
    // A position far (in standard deviations) from a global position sample
    // makes every later status LOST until reset().
    virtual void checkGlobalPositionDistance(const Eigen::Vector3d &globalPosition,
                                             const Eigen::Matrix3d &globalCovariance,
                                             const Eigen::Vector3d &position) = 0;
    // Newest pose first; trailSpan is the track store's trail time span.
    virtual void addPoseTrail(const Output::PoseTrail &trail, double trailSpan, double frameRate,
                              const tracker::FrameSet &frameSet) = 0;
    virtual void addImuSample(double imuRate, const SyncedSample &sample) = 0;
    // After a correction that moves the whole pose.
    virtual void clearTrailHistory() = 0;
    // "INIT", "" for TRACKING, "DEGRADED" or "LOST".
    virtual std::string stateName() const = 0;
    virtual void reset() = 0;
    // Not owned; may be null.
    virtual void connectDebugAPI(DebugPublisher *publisher) = 0;
    // The six category scores of the last quality computation.
    virtual std::array<float, 6> categoryScores() const = 0;

    static std::unique_ptr<TrackingQualityEstimator> build(const Parameters &parameters);
};

} // namespace odometry

#endif
