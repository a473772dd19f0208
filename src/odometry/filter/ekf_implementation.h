#ifndef ORVANTA_ODOMETRY_FILTER_EKF_IMPLEMENTATION_H
#define ORVANTA_ODOMETRY_FILTER_EKF_IMPLEMENTATION_H

// The filter's one implementation, shared by the filter's own source files
// (ekf*.cpp) and by the named measurement updates that forward to update()
// (odometry/measurements); callers use odometry::EKF.

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_column_runs.h"
#include "odometry/filter/ekf_inertial.h"
#include "odometry/filter/ekf_measurement.h"
#include "odometry/filter/ekf_update_settings.h"
#include "parameters/parameters.h"
#include "util/math/reusable_ldlt.h"
#include "util/math/scratch_matrix.h"

#include <Eigen/Cholesky>
#include <Eigen/Core>

#include <memory>
#include <utility>
#include <vector>

namespace odometry {
struct Parameters;
}

// Precomputed sparse maps of the trail operations; defined with them, so
// that the sparse module stays in one source file.
struct EKFTrailMatrices;
struct EKFTrailMatricesDeleter {
    void operator()(EKFTrailMatrices *matrices) const;
};

class EKFImplementation final : public odometry::EKF {
public:
    explicit EKFImplementation(const odometry::Parameters &parameters);
    ~EKFImplementation() override;

    void setInitialState(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                         const Eigen::Vector3d &velocity, bool fullOrientationUncertainty, double velocityStd) override;
    void setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                        bool fullOrientationUncertainty) override;
    void processImu(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) override;
    Eigen::Vector3d position() const override;
    Eigen::Vector3d velocity() const override;
    Eigen::Vector4d orientation() const override;
    Eigen::Vector3d biasGyroscopeAdditive() const override;
    Eigen::Vector3d biasAccelerometerAdditive() const override;
    Eigen::Vector3d biasBma() const override;
    Eigen::Vector3d biasAccelerometerTransform() const override;
    Eigen::Vector3d biasGyroscopeAdditiveVariance() const override;
    Eigen::Vector3d biasAccelerometerAdditiveVariance() const override;
    Eigen::Vector3d biasBmaVariance() const override;
    Eigen::Vector3d biasAccelerometerTransformVariance() const override;
    Eigen::Matrix3d positionCovariance() const override;
    Eigen::Matrix3d velocityCovariance() const override;
    int camPoseCount() const override { return trailLength; }
    Eigen::Vector3d posePosition(int i) const override;
    Eigen::Vector4d poseOrientation(int i) const override;
    Eigen::Vector3d poseFirstEstimatePosition(int i) const override;
    Eigen::Vector4d poseFirstEstimateOrientation(int i) const override;
    void holdCurrentPoseFirstEstimate() override;
    double poseTime(int i) const override;
    double speed() const override;
    double horizontalSpeed() const override;
    int chiSquaredTest(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) override;
    void linearUpdate(const Eigen::VectorXd &y, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R) override;
    void innovationUpdate(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H,
                          const Eigen::MatrixXd &R) override;
    void magnetometerHeadingUpdate(const Eigen::Vector3d &magnetometer, double heading, double variance,
                                   int i) override;
    void headingUpdate(float heading, double variance, int i) override;
    void horizontalDirectionUpdate(double heading, const Eigen::Vector3d &deviceVector, double variance, int i,
                                   double gate, bool useBias) override;
    void velocityUpdate(const Eigen::Vector3d &velocity, const Eigen::Matrix3d &covariance) override;
    void updateSpeed(double speed, double variance) override;
    void updateHorizontalSpeed(double speed, double variance) override;
    void zeroVelocityUpdate(double variance) override;
    void initialZeroVelocityUpdate() override;
    void gyroBiasUpdate(const Eigen::Vector3d &rate, double variance) override;
    void positionUpdate(const Eigen::Vector3d &position, const Eigen::Matrix3d &covariance, int i) override;
    void isotropicPositionUpdate(const Eigen::Vector3d &position, double variance, int i) override;
    void horizontalPositionUpdate(const Eigen::Vector2d &position, const Eigen::Matrix2d &covariance, int i) override;
    void altitudeUpdate(float altitude, double std, int i) override;
    void verticalSpeedUpdate(float verticalSpeed, double std) override;
    void orientationUpdate(const Eigen::Vector4d &orientation, double variance, int i) override;
    void trailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance, bool withOrientation) override;
    void relativeTrailPoseUpdate(const std::vector<PoseMeasurement> &poses, double variance,
                                 bool withOrientation) override;
    void coreState(Eigen::VectorXd &x, Eigen::MatrixXd &P) const override;
    void setCoreState(const Eigen::VectorXd &x, const Eigen::MatrixXd &P) override;
    double timeShift() const override;
    void translateTo(const Eigen::Vector3d &p) override;
    void reanchorPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation, int i) override;
    int measurementTest(const Eigen::Ref<const Eigen::MatrixXd> &H, const Eigen::Ref<const Eigen::VectorXd> &predicted,
                        const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma, double rmsThreshold) override;
    void measurementUpdate(const Eigen::Ref<const Eigen::MatrixXd> &H,
                           const Eigen::Ref<const Eigen::VectorXd> &predicted,
                           const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) override;
    int factoredMeasurementTest(const odometry::EKFJacobianFactors &factors, const Eigen::Ref<const Eigen::MatrixXd> &H,
                                const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma,
                                double rmsThreshold) override;
    void factoredMeasurementUpdate(const odometry::EKFJacobianFactors &factors,
                                   const Eigen::Ref<const Eigen::MatrixXd> &H,
                                   const Eigen::Ref<const Eigen::VectorXd> &predicted,
                                   const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma) override;
    void augmentPoseTrail(int k) override;
    void removeNewestTrailPose() override;
    Eigen::Vector3d pointEntry(int a) const override;
    void resetPoint(int a, const Eigen::Vector3d &position) override;
    int pointEntryIndex(int a) const override;
    void conditionOnLastPose() override;
    void clearBiasCovariance() override;
    void normalizeQuaternions(bool onlyCurrent) override;
    void setTime(double t) override;
    bool isPositiveSemiDefinite() const override;
    void symmetrizeCovariance() override;
    void setState(const Eigen::VectorXd &v) override;
    void addStateChange(const Eigen::VectorXd &change) override;
    void setCovariance(const Eigen::MatrixXd &m) override;
    bool time(double &t) const override;
    int timedPoseCount() const override;
    const Eigen::VectorXd &stateRef() const override { return state; }
    Eigen::MatrixXd covarianceCopy() const override { return covariance; }
    const Eigen::MatrixXd &covarianceRef() const override { return covariance; }
    Eigen::MatrixXd trailShiftMatrix() const override;
    Eigen::MatrixXd transitionMatrix() const override;
    std::string printState() const override;
    int stateSize() const override { return stateDimension; }
    void setStationary(bool value) override { stationary = value; }
    bool isStationary() const override { return stationary; }
    const odometry::EKFStateIndex &stateIndex() const override { return layout; }
    void update(const odometry::EKFMeasurement &measurement) override;

    // The covariance step of every Kalman update: K gain (N × m), H (m × a),
    // R (m × m), HP = H·P[0..a-1, :] (m × N). Joseph form when asked.
    void updateCovariance(const Eigen::MatrixXd &K, const Eigen::Ref<const Eigen::MatrixXd> &H,
                          const Eigen::Ref<const Eigen::MatrixXd> &R, const Eigen::Ref<const Eigen::MatrixXd> &HP,
                          bool josephForm);

private:
    void setInitialCovariance();
    void setInitialValues();
    // Rest-period updates, run by processImu before the prediction.
    void stationaryStep(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc);
    void normalizeQuaternionAt(int at);
    // HP, S = H P Hᵀ + R and its factorisation, for the tests and the
    // non-linear update.
    // With factors (which must sum to H) the products take the factored form.
    void factorInnovationCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H,
                                    const Eigen::Ref<const Eigen::MatrixXd> &R,
                                    const odometry::EKFJacobianFactors *factors = nullptr);
    // HP and the lower triangle of H P Hᵀ (all the factorisation reads),
    // from the column runs of H that are not all zero.
    void projectCovariance(const Eigen::Ref<const Eigen::MatrixXd> &H);
    // The same from H = D + U V (ekf_factored_projection.cpp); the column
    // runs become those of the rows of P the factors read.
    void projectFactoredCovariance(const odometry::EKFJacobianFactors &factors);
    // The shared bodies of the plain and factored tests and updates.
    int testMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H, const odometry::EKFJacobianFactors *factors,
                        const Eigen::Ref<const Eigen::VectorXd> &predicted,
                        const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma, double rmsThreshold);
    void updateMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H, const odometry::EKFJacobianFactors *factors,
                           const Eigen::Ref<const Eigen::VectorXd> &predicted,
                           const Eigen::Ref<const Eigen::VectorXd> &measured, double sigma);
    // S = H P Hᵀ + R from the last projection, and its factorisation.
    void factorProjectedCovariance(const Eigen::Ref<const Eigen::MatrixXd> &R);
    // s · rᵀ S⁻¹ r with the factorisation of the last factorInnovationCovariance.
    double chiSquaredStatistic(const Eigen::Ref<const Eigen::VectorXd> &residual);
    // An accepted measurementTest keeps its projection for the update that
    // follows; the update takes it back only for the same H and the same
    // rows of P.
    void keepTestedMeasurement(const Eigen::Ref<const Eigen::MatrixXd> &H);
    bool takeTestedProjection(const Eigen::Ref<const Eigen::MatrixXd> &H);
    bool keptRowsUnchanged() const;
    // P ← P − HPᵀ S⁻¹ HP with the last factorisation, as a symmetric update.
    void downdateCovariance();
    // The averaged reading of a rest period as a measurement of gravity.
    void stationaryAccelerometerUpdate(const Eigen::Vector3d &meanAcc, double variance);
    // The Kalman step of every update with a gain: H P and S = H P Hᵀ + R
    // (R with s), K = P Hᵀ S⁻¹, x ← x + K ν, the covariance step, and the
    // current quaternion renormalised, each as the form says.
    void kalmanStep(const Eigen::VectorXd &innovation, const Eigen::MatrixXd &H, const Eigen::MatrixXd &R,
                    const odometry::EKFUpdateForm &form);
    void setIsotropicNoise(int rows, double variance);
    void checkTrailPose(int i) const;
    void checkPointEntry(int a) const;

    std::unique_ptr<odometry::EKFInertial> inertial;
    double scale; // s = covarianceScale²
    Eigen::Vector3d stationaryAccSum = Eigen::Vector3d::Zero();
    Eigen::Vector3d stationaryGyroSum = Eigen::Vector3d::Zero();
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    // Work matrices of the updates, kept so that repeated updates of one
    // shape reuse their storage.
    Eigen::MatrixXd updateJacobian;
    Eigen::MatrixXd updateGain;
    Eigen::MatrixXd updateWork;
    Eigen::MatrixXd symmetricWork;
    Eigen::MatrixXd updateNoise;
    Eigen::VectorXd measurementResidual; // of the measurement in update()
    Eigen::VectorXd trailStateWork; // S x of the trail moves
    // Those whose shape follows the measurement's length, which changes from
    // one visual track to the next: their storage only grows.
    util::ScratchMatrix updateProduct; // H P
    util::ReusableLdlt innovationFactor;
    util::ScratchMatrix isotropicNoise;
    util::ScratchMatrix projectedCovariance; // H P Hᵀ, lower triangle
    util::ScratchMatrix downdateFactor;
    util::ScratchMatrix downdateRoots; // square roots of the innovation pivots
    util::ScratchMatrix solvedProduct; // S⁻¹ H P
    util::ScratchMatrix residualWork;
    util::ScratchMatrix solvedWork;
    odometry::ColumnRuns jacobianColumnRuns;
    // The factored projection's: V's non-zero column runs, the columns any
    // factor reads, V P and H P Vᵀ.
    odometry::ColumnRuns factorColumnRuns;
    std::vector<char> readColumns;
    util::ScratchMatrix factorProduct;
    util::ScratchMatrix factorProjection;
    struct TestedMeasurement {
        util::ScratchMatrix jacobian;
        odometry::ColumnRuns columnRuns; // of jacobian
        util::ScratchMatrix covarianceRows; // the rows of P the projection met, run after run
        util::ScratchMatrix product; // H P
        util::ScratchMatrix projected; // H P Hᵀ, lower triangle
        bool valid = false;
    } tested;
    std::unique_ptr<EKFTrailMatrices, EKFTrailMatricesDeleter> trail;
    Eigen::Vector3d bmaDefault = Eigen::Vector3d::Zero();
    // The filter keeps its own copy of the record.
    const odometry::Parameters ownParameters;
    const odometry::Parameters *parameters = &ownParameters;
    // Read once at construction; also refuses contradicting settings there.
    const odometry::EKFUpdateSettings settings{*parameters};
    odometry::EKFStateIndex layout;
    int trailLength;
    int pointValueCount;
    int stateDimension;
    std::vector<double> trailTimeStamps; // newest first
    // Per trail slot, position and quaternion as the slot was filled (laid
    // out like the trail block of the state); a slot without one reads the
    // state.
    Eigen::VectorXd trailFirstEstimates;
    std::vector<char> hasFirstEstimate;
    Eigen::Matrix<double, 7, 1> currentFirstEstimate = Eigen::Matrix<double, 7, 1>::Zero();
    bool holdsCurrentFirstEstimate = false; // until the next IMU step
    // The held value, else the inertial propagation's first estimate, else
    // the current pose: one linearisation point for the current pose in the
    // propagation and in the visual update.
    Eigen::Matrix<double, 7, 1> currentPoseFirstEstimate() const;
    // Before the state becomes `next`: a slot that `next` writes over takes
    // its new value as its first estimate.
    void refreshChangedFirstEstimates(const Eigen::VectorXd &next);
    // A rigid change of world coordinates (positions p ← M p + offset,
    // quaternions q ← E q) applied to every first estimate, the inertial
    // propagation's too.
    void moveFirstEstimates(const Eigen::Matrix3d &M, const Eigen::Matrix4d &E, const Eigen::Vector3d &offset);
    double timeOffset = 0; // filter time minus timeBase
    double lastInitialZeroVelocityTime = -1;
    bool stationary = false;
    bool wasStationary = false; // `stationary` as the last IMU step saw it
    bool zeroVelocityApplied = false;
    double stationaryWeight = 0;
    double previousImuTime = -1;
    double timeBase = -1;
    bool timeUnset = true;

    // Builds `trail`; with the trail operations.
    void buildTrailMatrices();
};

#endif
