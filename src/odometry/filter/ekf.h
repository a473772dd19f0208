#ifndef ORVANTA_ODOMETRY_FILTER_EKF_H
#define ORVANTA_ODOMETRY_FILTER_EKF_H

// The extended Kalman filter of the odometry: inertial state, optional
// calibration blocks, a trail of camera poses and optional point entries.
//
// The filter keeps its covariance multiplied by s = covarianceScale², and
// everything it hands out includes s. Quaternions are scalar first
// (w, x, y, z) and map world coordinates into IMU coordinates; the world is
// east-north-up with gravity (0, 0, -G). Pose index -1 is the current pose,
// 0 the newest trail pose.
//
// Not thread-safe: the odometry's processing step owns it and serialises
// every call.

#include "odometry/filter/ekf_state_index.h"

#include <Eigen/Core>

#include <memory>
#include <string>
#include <vector>

namespace odometry {

class EKFJacobianFactors;
class EKFMeasurement;
struct Parameters;

class EKF {
public:
    // One measured pose of the trail-pose updates.
    struct PoseMeasurement {
        Eigen::Vector3d position;
        Eigen::Vector4d orientation; // w, x, y, z
        int poseIndex; // -1: the current pose
    };

    virtual ~EKF() = default;

    // Takes its own copy of the record. Averaging the IMU at rest needs the
    // frozen prediction at rest; the combination without it is refused
    // ("x:686").
    static std::unique_ptr<EKF> build(const Parameters &parameters);

    // Initial state. The orientation covariance is set from the configured
    // orientation deviation; unless `fullOrientationUncertainty`, only tilt is
    // uncertain and heading and quaternion norm are nearly fixed. The velocity
    // covariance becomes velocityStd²·s·I when velocityStd > 0.
    virtual void setInitialState(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                                 const Eigen::Vector3d &velocity, bool fullOrientationUncertainty,
                                 double velocityStd) = 0;
    // setInitialState with zero velocity, leaving the velocity covariance as is.
    virtual void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                                bool fullOrientationUncertainty) = 0;

    // One IMU sample: gyroscope rad/s and accelerometer m/s², IMU coordinates.
    // The first sample only starts the clock; samples not later than the
    // latest one are dropped.
    virtual void processImu(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) = 0;

    virtual Eigen::Vector3d position() const = 0;
    virtual Eigen::Vector3d velocity() const = 0;
    virtual Eigen::Vector4d orientation() const = 0;
    virtual Eigen::Vector3d biasGyroscopeAdditive() const = 0;
    virtual Eigen::Vector3d biasAccelerometerAdditive() const = 0;
    // The configured initial magnetometer bias when the block is absent.
    virtual Eigen::Vector3d biasBma() const = 0;
    // (1, 1, 1) when the block is absent.
    virtual Eigen::Vector3d biasAccelerometerTransform() const = 0;
    virtual Eigen::Vector3d biasGyroscopeAdditiveVariance() const = 0;
    virtual Eigen::Vector3d biasAccelerometerAdditiveVariance() const = 0;
    virtual Eigen::Vector3d biasBmaVariance() const = 0; // zeros when absent
    virtual Eigen::Vector3d biasAccelerometerTransformVariance() const = 0; // zeros when absent
    virtual Eigen::Matrix3d positionCovariance() const = 0;
    virtual Eigen::Matrix3d velocityCovariance() const = 0;

    virtual int camPoseCount() const = 0;
    virtual Eigen::Vector3d posePosition(int i) const = 0;
    virtual Eigen::Vector4d poseOrientation(int i) const = 0;
    // Time of trail pose i; -1 gives the filter time.
    virtual double poseTime(int i) const = 0;
    // Trail pose i as it was when it entered the trail, kept while it stays
    // there and moved with the filter's whole-trail moves: the point at which
    // visual Jacobians are linearised so that every update of the pose sees
    // the same unobservable directions. The current value for a slot written
    // directly. The current pose (i = -1) reads its held value
    // (holdCurrentPoseFirstEstimate) until the next IMU step; else, with
    // inertialPropagationFirstEstimateJacobians, the pose the last moving
    // IMU step left (the propagation's own first estimate, which updates
    // since, a zero-velocity update say, did not move); else its current
    // value. The trail slot it is copied into keeps that.
    virtual Eigen::Vector3d poseFirstEstimatePosition(int i) const = 0;
    virtual Eigen::Vector4d poseFirstEstimateOrientation(int i) const = 0;
    // The current pose's first estimate, as read above, is held: the visual
    // update holds it before its first update of a frame, so that later
    // updates of the same frame, and of the trail pose it becomes, linearise
    // at the predicted pose.
    virtual void holdCurrentPoseFirstEstimate() = 0;

    virtual double speed() const = 0;
    virtual double horizontalSpeed() const = 0;

    // Chi-squared test (95 %) of an innovation with R already including s:
    // 0 accepted, 3 rejected (also for non-finite input). More than 200 rows:
    // std::out_of_range.
    virtual int chiSquaredTest(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
                               const Eigen::MatrixXd &R) = 0;

    // Kalman update with a Jacobian H (m × a, a ≤ N; the columns after a are
    // taken as zero) and a noise covariance R that already includes s.
    virtual void linearUpdate(const Eigen::VectorXd &y, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) = 0;
    virtual void innovationUpdate(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
                                  const Eigen::MatrixXd &R) = 0;

    // Heading updates, forwards to update(). Headings are compass degrees
    // (0 north, 90 east); the variance is that of the direction error across
    // the measured direction, about the heading variance in rad², unscaled.
    // Pose i = -1 is the current pose. Skipped without change when the device
    // vector is (nearly) vertical, when prediction and measurement are more
    // than 90° apart, or when the gate (factor > 0 turns it on) rejects the
    // update.
    virtual void magnetometerHeadingUpdate(const Eigen::Vector3d &magnetometer, double heading, double variance,
                                           int i) = 0;
    // The IMU's forward axis from the calibration; nothing when there is none.
    virtual void headingUpdate(float heading, double variance, int i) = 0;
    // `useBias`: the device vector is a reading minus the magnetometer bias,
    // and the update also corrects that bias.
    virtual void horizontalDirectionUpdate(double heading, const Eigen::Vector3d &deviceVector, double variance, int i,
                                           double gate, bool useBias) = 0;

    // Direct measurements of the filter's own blocks (forwards to update()).
    // Variances and covariances are unscaled; the filter multiplies them by s.
    // None is gated.
    virtual void velocityUpdate(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) = 0;
    // No change while the predicted speed is 1e-7 or less.
    virtual void updateSpeed(double speed, double variance) = 0;
    virtual void updateHorizontalSpeed(double speed, double variance) = 0;
    // Zero velocity; after the first one the start-up prior stops for good.
    virtual void zeroVelocityUpdate(double variance) = 0;
    // Start-up zero-velocity prior with a deviation growing over time; applied
    // at most once per configured interval and only within the configured
    // duration after the clock started.
    virtual void initialZeroVelocityUpdate() = 0;
    // An angular rate at rest taken as the gyroscope bias.
    virtual void gyroBiasUpdate(const Eigen::Vector3d &rate, double variance) = 0;
    virtual void positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int i) = 0;
    virtual void isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int i) = 0;
    virtual void horizontalPositionUpdate(const Eigen::Vector2d &position, const Eigen::Matrix2d &covariance,
                                          int i) = 0;
    virtual void altitudeUpdate(float altitude, double std, int i) = 0;
    virtual void verticalSpeedUpdate(float verticalSpeed, double std) = 0;
    // The measured quaternion's sign is aligned with pose i's own orientation.
    virtual void orientationUpdate(const Eigen::Vector4d &orientation, double variance, int i) = 0;
    // Stacked poses of distinct trail poses.
    virtual void trailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance, bool withOrientation) = 0;
    // Differences of consecutive entries of the list.
    virtual void relativeTrailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance,
                                         bool withOrientation) = 0;

    // Everything in front of the trail. setCoreState also forgets every trail
    // time stamp.
    virtual void coreState(Eigen::VectorXd &x, Eigen::MatrixXd &P) const = 0;
    virtual void setCoreState(const Eigen::VectorXd &x, const Eigen::MatrixXd &P) = 0;

    virtual double timeShift() const = 0; // 0 when the block is absent

    // Moves the current and every trail position by the same offset so that
    // the current position becomes p.
    virtual void translateTo(const Eigen::Vector3d &p) = 0;
    // Rigid change of world coordinates after which pose i (-1: current) has
    // the given position and orientation.
    virtual void reanchorPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int i) = 0;

    // Measurements whose model the caller linearises: Jacobian H (m × k,
    // k ≤ N), predicted and measured values, noise deviation sigma (unscaled).
    // The test returns 0 (accepted), 2 (residual RMS above the threshold) or
    // 3 (chi-squared 95 % test failed, or more than 200 rows). A negative
    // threshold or sigma turns that test off. Blocks and maps of work storage
    // are taken without a copy.
    virtual int measurementTest(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma,
                                double rmsThreshold) = 0;
    virtual void measurementUpdate(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                   const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                   const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) = 0;
    // The same with H also given in factored form (ekf_jacobian_factors.h),
    // whose sum must be H: the products with the covariance then cost a
    // fraction, and the results equal the plain ones to rounding. A filter
    // without the factored products uses H.
    virtual int factoredMeasurementTest(const EKFJacobianFactors &factors, const Eigen::Ref<const Eigen::MatrixXd> &H,
                                        const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                        const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma,
                                        double rmsThreshold) {
        static_cast<void>(factors);
        return measurementTest(H, predicted, measured, sigma, rmsThreshold);
    }
    virtual void factoredMeasurementUpdate(const EKFJacobianFactors &factors,
                                           const Eigen::Ref<const Eigen::MatrixXd> &H,
                                           const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                           const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) {
        static_cast<void>(factors);
        measurementUpdate(H, predicted, measured, sigma);
    }

    // Current pose into trail slot 0, slots 0..k-1 one older, slot k dropped
    // (-1: the oldest).
    virtual void augmentPoseTrail(int k) = 0;
    // Trail one slot towards slot 0; the oldest slot is left zero.
    virtual void removeNewestTrailPose() = 0;

    virtual Eigen::Vector3d pointEntry(int a) const = 0;
    // Point entry a set to a position, uncorrelated, with a fresh variance.
    virtual void resetPoint(int a, const Eigen::Vector3d &position) = 0;
    virtual int pointEntryIndex(int a) const = 0; // -1 for -1

    // Conditions the covariance on the oldest trail pose and releases it.
    virtual void conditionOnLastPose() = 0;
    // Zeroes the covariance rows and columns of the IMU biases.
    virtual void clearBiasCovariance() = 0;
    virtual void normalizeQuaternions(bool onlyCurrent) = 0;
    // Starts the filter clock at t.
    virtual void setTime(double t) = 0;
    virtual bool isPositiveSemiDefinite() const = 0;
    virtual void symmetrizeCovariance() = 0;
    virtual void setState(const Eigen::VectorXd &state) = 0;
    // Adds a change to the state as an update does: unlike setState it keeps
    // the trail poses' first estimates. A size other than the state's is an
    // error.
    virtual void addStateChange(const Eigen::VectorXd &change) = 0;
    virtual void setCovariance(const Eigen::MatrixXd &covariance) = 0;
    // Filter time in t; false while the clock has not started.
    virtual bool time(double &t) const = 0;
    // Trail poses with a time stamp, plus one for the current pose.
    virtual int timedPoseCount() const = 0;
    virtual const Eigen::VectorXd &stateRef() const = 0;
    virtual Eigen::MatrixXd covarianceCopy() const = 0;
    virtual const Eigen::MatrixXd &covarianceRef() const = 0;
    // The shift of an ordinary augmentation (oldest pose dropped), dense.
    virtual Eigen::MatrixXd trailShiftMatrix() const = 0;
    // State transition of the last inertial propagation.
    virtual Eigen::MatrixXd transitionMatrix() const = 0;
    // One-line-per-group text of the core values with standard deviations.
    virtual std::string printState() const = 0;
    virtual int stateSize() const = 0;
    virtual void setStationary(bool stationary) = 0;
    virtual bool isStationary() const = 0;
    virtual const EKFStateIndex &stateIndex() const = 0;

    // The one measurement update: the measurement linearises itself at the
    // state, the filter scales its noise by s, gates it when it asks, runs
    // the Kalman step and the upkeep it asks for (EKFMeasurement). A
    // non-finite noise or a linearisation of mismatched sizes is refused.
    // The named heading and direct updates above forward to it; a new sensor
    // needs only its measurement class. Last in the interface, so that the
    // operations before it keep their places.
    virtual void update(const EKFMeasurement &measurement) = 0;
};

} // namespace odometry

#endif
