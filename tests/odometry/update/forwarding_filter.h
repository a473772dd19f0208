/*
 * Wraps one odometry::EKF in another, so code that holds an EKF can be given the wrapper without
 * knowing it. Each override passes its arguments on unchanged and returns what the wrapped filter
 * returns; no estimate, time or pose count is cached here, so reads and writes through the wrapper
 * meet in one state, that of the wrapped object. A derived test class replaces single methods and
 * still reaches the real filter through the protected pointer. The wrapper adds no checks, so
 * index ranges, matrix sizes and call order are those of the wrapped filter.
 */
#ifndef ORVANTA_TESTS_ODOMETRY_UPDATE_FORWARDING_FILTER_H
#define ORVANTA_TESTS_ODOMETRY_UPDATE_FORWARDING_FILTER_H

// A filter that hands every call to a real one: a test derives from it and
// overrides the calls it watches.

#include "odometry/filter/ekf.h"

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace update_test {

// Keep this class in step with the EKF interface. A changed signature fails to compile because of
// override, and a new pure virtual method leaves the class abstract, but a new virtual method that
// has a body in EKF would compile without an entry here and run on the wrapper's own base part
// instead of the wrapped filter. The unique_ptr member also makes the class non-copyable.
class ForwardingFilter : public odometry::EKF {
public:
    // Takes over ownership, which leaves the caller's pointer empty; a test that wants to inspect
    // the real filter directly has to keep a raw pointer from before the move. The filter must not
    // be null, since every method dereferences it without a check.
    explicit ForwardingFilter(std::unique_ptr<odometry::EKF> filter) : inner(std::move(filter)) {}

    void setInitialState(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                         const Eigen::Vector3d &velocity, bool fullOrientationUncertainty,
                         double velocityStd) override {
        inner->setInitialState(position, orientation, velocity, fullOrientationUncertainty, velocityStd);
    }
    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                        bool fullOrientationUncertainty) override {
        inner->setInitialPose(position, orientation, fullOrientationUncertainty);
    }
    // Both vectors have the same type, so the compiler would accept them swapped; the order gyro,
    // then acc has to be kept by hand here and in any override.
    void processImu(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) override {
        inner->processImu(t, gyro, acc);
    }
    // Constness stops at the pointer: in a const method inner still points to a non-const EKF, so
    // the compiler would not object to a modifying call here. The getters therefore have to name
    // the matching const method themselves.
    Eigen::Vector3d position() const override { return inner->position(); }
    Eigen::Vector3d velocity() const override { return inner->velocity(); }
    Eigen::Vector4d orientation() const override { return inner->orientation(); }
    Eigen::Vector3d biasGyroscopeAdditive() const override { return inner->biasGyroscopeAdditive(); }
    Eigen::Vector3d biasAccelerometerAdditive() const override { return inner->biasAccelerometerAdditive(); }
    Eigen::Vector3d biasBma() const override { return inner->biasBma(); }
    Eigen::Vector3d biasAccelerometerTransform() const override { return inner->biasAccelerometerTransform(); }
    Eigen::Vector3d biasGyroscopeAdditiveVariance() const override { return inner->biasGyroscopeAdditiveVariance(); }
    Eigen::Vector3d biasAccelerometerAdditiveVariance() const override {
        return inner->biasAccelerometerAdditiveVariance();
    }
    Eigen::Vector3d biasBmaVariance() const override { return inner->biasBmaVariance(); }
    Eigen::Vector3d biasAccelerometerTransformVariance() const override {
        return inner->biasAccelerometerTransformVariance();
    }
    Eigen::Matrix3d positionCovariance() const override { return inner->positionCovariance(); }
    Eigen::Matrix3d velocityCovariance() const override { return inner->velocityCovariance(); }
    int camPoseCount() const override { return inner->camPoseCount(); }
    // The index goes through as given, without a range check or a shift, so pose i of the wrapper
    // is pose i of the wrapped filter. The same holds for the other getters that take an index.
    Eigen::Vector3d posePosition(int i) const override { return inner->posePosition(i); }
    Eigen::Vector4d poseOrientation(int i) const override { return inner->poseOrientation(i); }
    double poseTime(int i) const override { return inner->poseTime(i); }
    Eigen::Vector3d poseFirstEstimatePosition(int i) const override { return inner->poseFirstEstimatePosition(i); }
    Eigen::Vector4d poseFirstEstimateOrientation(int i) const override {
        return inner->poseFirstEstimateOrientation(i);
    }
    void holdCurrentPoseFirstEstimate() override { inner->holdCurrentPoseFirstEstimate(); }
    double speed() const override { return inner->speed(); }
    double horizontalSpeed() const override { return inner->horizontalSpeed(); }
    // The int result has to be returned untouched, as the caller sees only the wrapper. An
    // override that merely counts calls must hand it back too.
    int chiSquaredTest(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) override {
        return inner->chiSquaredTest(innovation, H, R);
    }
    void linearUpdate(const Eigen::VectorXd &y, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) override {
        inner->linearUpdate(y, H, R);
    }
    void innovationUpdate(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
                          const Eigen::MatrixXd &R) override {
        inner->innovationUpdate(innovation, H, R);
    }
    void magnetometerHeadingUpdate(const Eigen::Vector3d &magnetometer, double heading, double variance,
                                   int i) override {
        inner->magnetometerHeadingUpdate(magnetometer, heading, variance, i);
    }
    // The heading is a float here but a double in magnetometerHeadingUpdate(). A caller's double
    // is rounded before it arrives: 0.1 becomes about 0.1000000015, so a test that compares a
    // recorded heading needs a tolerance or a float literal.
    void headingUpdate(float heading, double variance, int i) override { inner->headingUpdate(heading, variance, i); }
    // The trailing numbers convert into each other implicitly, so a wrong order can still compile:
    // with i and gate swapped, a gate of 2.5 would arrive as index 2.
    void horizontalDirectionUpdate(double heading, const Eigen::Vector3d &deviceVector, double variance, int i,
                                   double gate, bool useBias) override {
        inner->horizontalDirectionUpdate(heading, deviceVector, variance, i, gate, useBias);
    }
    void velocityUpdate(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) override {
        inner->velocityUpdate(velocity, covariance);
    }
    void updateSpeed(double speed, double variance) override { inner->updateSpeed(speed, variance); }
    void updateHorizontalSpeed(double speed, double variance) override {
        inner->updateHorizontalSpeed(speed, variance);
    }
    void zeroVelocityUpdate(double variance) override { inner->zeroVelocityUpdate(variance); }
    void initialZeroVelocityUpdate() override { inner->initialZeroVelocityUpdate(); }
    void gyroBiasUpdate(const Eigen::Vector3d &rate, double variance) override {
        inner->gyroBiasUpdate(rate, variance);
    }
    void positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int i) override {
        inner->positionUpdate(position, covariance, i);
    }
    void isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int i) override {
        inner->isotropicPositionUpdate(position, variance, i);
    }
    void horizontalPositionUpdate(const Eigen::Vector2d &position, const Eigen::Matrix2d &covariance, int i) override {
        inner->horizontalPositionUpdate(position, covariance, i);
    }
    // Takes a standard deviation where the neighbouring updates take a variance, and passes it on
    // without squaring: 2 arrives as 2, not as 4.
    void altitudeUpdate(float altitude, double std, int i) override { inner->altitudeUpdate(altitude, std, i); }
    void verticalSpeedUpdate(float verticalSpeed, double std) override {
        inner->verticalSpeedUpdate(verticalSpeed, std);
    }
    void orientationUpdate(const Eigen::Vector4d &orientation, double variance, int i) override {
        inner->orientationUpdate(orientation, variance, i);
    }
    void trailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance, bool withOrientation) override {
        inner->trailPoseUpdate(poses, variance, withOrientation);
    }
    void relativeTrailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance,
                                 bool withOrientation) override {
        inner->relativeTrailPoseUpdate(poses, variance, withOrientation);
    }
    // x and P are outputs: the caller's own objects go on by reference, so the wrapped filter
    // writes straight into them.
    void coreState(Eigen::VectorXd &x, Eigen::MatrixXd &P) const override { inner->coreState(x, P); }
    void setCoreState(const Eigen::VectorXd &x, const Eigen::MatrixXd &P) override { inner->setCoreState(x, P); }
    double timeShift() const override { return inner->timeShift(); }
    void translateTo(const Eigen::Vector3d &p) override { inner->translateTo(p); }
    void reanchorPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int i) override {
        inner->reanchorPose(position, orientation, i);
    }
    // Passing the Ref objects on makes no further matrix copy. If the caller gave an expression, a
    // Ref may view a temporary that ends with the call, so an override that records H or the
    // vectors must copy them into a MatrixXd or VectorXd.
    int measurementTest(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                        const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma, double rmsThreshold) override {
        return inner->measurementTest(H, predicted, measured, sigma, rmsThreshold);
    }
    void measurementUpdate(const Eigen::Ref<const Eigen::MatrixXd> &H,
                           const Eigen::Ref<const Eigen::VectorXd> &predicted,
                           const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) override {
        inner->measurementUpdate(H, predicted, measured, sigma);
    }
    int factoredMeasurementTest(const odometry::EKFJacobianFactors &factors, const Eigen::Ref<const Eigen::MatrixXd> &H,
                                const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma,
                                double rmsThreshold) override {
        return inner->factoredMeasurementTest(factors, H, predicted, measured, sigma, rmsThreshold);
    }
    void factoredMeasurementUpdate(const odometry::EKFJacobianFactors &factors,
                                   const Eigen::Ref<const Eigen::MatrixXd> &H,
                                   const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                   const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) override {
        inner->factoredMeasurementUpdate(factors, H, predicted, measured, sigma);
    }
    // As nothing is cached, camPoseCount() and the pose getters called afterwards ask the wrapped
    // filter again and need no refresh here.
    void augmentPoseTrail(int k) override { inner->augmentPoseTrail(k); }
    void removeNewestTrailPose() override { inner->removeNewestTrailPose(); }
    Eigen::Vector3d pointEntry(int a) const override { return inner->pointEntry(a); }
    void resetPoint(int a, const Eigen::Vector3d &position) override { inner->resetPoint(a, position); }
    int pointEntryIndex(int a) const override { return inner->pointEntryIndex(a); }
    void conditionOnLastPose() override { inner->conditionOnLastPose(); }
    void clearBiasCovariance() override { inner->clearBiasCovariance(); }
    void normalizeQuaternions(bool onlyCurrent) override { inner->normalizeQuaternions(onlyCurrent); }
    void setTime(double t) override { inner->setTime(t); }
    bool isPositiveSemiDefinite() const override { return inner->isPositiveSemiDefinite(); }
    void symmetrizeCovariance() override { inner->symmetrizeCovariance(); }
    void setState(const Eigen::VectorXd &state) override { inner->setState(state); }
    void addStateChange(const Eigen::VectorXd &change) override { inner->addStateChange(change); }
    void setCovariance(const Eigen::MatrixXd &covariance) override { inner->setCovariance(covariance); }
    // Gives two results, the returned bool and the value written to t; an override has to pass on
    // both.
    bool time(double &t) const override { return inner->time(t); }
    int timedPoseCount() const override { return inner->timedPoseCount(); }
    // Hands out the wrapped filter's reference without a copy, so it must not be used after the
    // wrapper, and with it the wrapped filter, is destroyed. To compare the state before and after
    // an update, copy it first.
    const Eigen::VectorXd &stateRef() const override { return inner->stateRef(); }
    Eigen::MatrixXd covarianceCopy() const override { return inner->covarianceCopy(); }
    const Eigen::MatrixXd &covarianceRef() const override { return inner->covarianceRef(); }
    Eigen::MatrixXd trailShiftMatrix() const override { return inner->trailShiftMatrix(); }
    Eigen::MatrixXd transitionMatrix() const override { return inner->transitionMatrix(); }
    std::string printState() const override { return inner->printState(); }
    int stateSize() const override { return inner->stateSize(); }
    void setStationary(bool stationary) override { inner->setStationary(stationary); }
    bool isStationary() const override { return inner->isStationary(); }
    const odometry::EKFStateIndex &stateIndex() const override { return inner->stateIndex(); }
    // Calls the wrapped filter makes on itself while handling this run on that object and do not
    // come back through the wrapper. A test that overrides positionUpdate(), for example, sees the
    // calls made on the wrapper, not those made inside update().
    void update(const odometry::EKFMeasurement &measurement) override { inner->update(measurement); }

protected:
    // Protected so that an override can do its watching and then call the real method, either
    // through this pointer or through the ForwardingFilter version. An override that does neither
    // keeps the call from the real filter.
    std::unique_ptr<odometry::EKF> inner;
};

} // namespace update_test

#endif
