/*
 * Brings the filter to its starting state and advances it with IMU samples. Construction sizes the
 * state, fills its initial values and then a diagonal covariance, and last builds the inertial
 * predictor. From then on processImu keeps the clock and hands the samples that move it forward to
 * that predictor, together with the state and covariance. The clock is a base time plus an offset
 * and counts as unset until setTime runs, directly or through the first sample.
 */
#include "odometry/filter/ekf_implementation.h"

#include "parameters/parameters.h"
#include "util/base/error.h"

namespace {

// A configured list sets a three-value block only when it holds exactly three.
bool isTriple(const std::vector<double> &values) { return values.size() == 3; }

// Reads three entries without a size check, so callers ask isTriple first.
Eigen::Vector3d tripleOf(const std::vector<double> &values) { return Eigen::Vector3d(values[0], values[1], values[2]); }

Eigen::Vector3d tripleOf(const std::array<double, 3> &values) {
    return Eigen::Vector3d(values[0], values[1], values[2]);
}

} // namespace

namespace odometry {

std::unique_ptr<EKF> EKF::build(const Parameters &parameters) {
    return std::make_unique<EKFImplementation>(parameters);
}

} // namespace odometry

EKFImplementation::EKFImplementation(const odometry::Parameters &parameters)
    : scale(parameters.core.covarianceScale * parameters.core.covarianceScale), ownParameters(parameters),
      layout(parameters), trailLength(parameters.core.cameraTrailLength),
      pointValueCount(3 * parameters.core.stateExtraPointCount), stateDimension(0) {
    // Checked before the counts size the vectors below, where a negative length would turn into a
    // huge unsigned one.
    if (parameters.core.cameraTrailLength < 0 || parameters.core.stateExtraPointCount < 0)
        util::throwError("Filter needs a camera trail length and a point count of at least 0, got %d and %d.",
                         parameters.core.cameraTrailLength, parameters.core.stateExtraPointCount);
    stateDimension = static_cast<int>(layout.stateSize());
    const int n = stateDimension;
    trailTimeStamps.reserve(trailLength + 1);
    trailFirstEstimates = Eigen::VectorXd::Zero(7 * trailLength);
    hasFirstEstimate.assign(std::size_t(trailLength), 0);

    state = Eigen::VectorXd::Zero(n);
    covariance = Eigen::MatrixXd::Zero(n, n);
    for (Eigen::MatrixXd *m : {&updateJacobian, &updateGain, &updateWork, &symmetricWork, &updateNoise})
        m->setZero(n, n);
    jacobianColumnRuns.reserve(n);

    setInitialValues();
    setInitialCovariance();
    buildTrailMatrices();
    // Built last, so that the covariance handed over already has its size and initial values.
    inertial = odometry::buildEKFInertial(layout.cam, ownParameters, covariance);
}

EKFImplementation::~EKFImplementation() = default;

void EKFImplementation::setInitialValues() {
    const odometry::Parameters &p = *parameters;
    const odometry::ParametersCore &core = p.core;
    const Eigen::Vector4d identity(1, 0, 0, 0);
    state.segment<4>(layout.ori) = identity;
    // Unused trail slots get the identity too, since an all-zero quaternion is no rotation.
    for (int i = 0; i < trailLength; ++i) state.segment<4>(layout.orientationIndex(i)) = identity;

    if (isTriple(core.initialPosition)) state.segment<3>(layout.pos) = tripleOf(core.initialPosition);
    // The velocity belongs in its own block; the initialiser may replace it.
    if (isTriple(core.initialVelocity)) state.segment<3>(layout.vel) = tripleOf(core.initialVelocity);

    // The order decides which setting wins: these biases are written first, and an initial bias
    // list of exactly three values then replaces them.
    state.segment<3>(layout.baa) = tripleOf(p.accelerometerAdditiveBias);
    state.segment<3>(layout.bga) = tripleOf(p.gyroscopeAdditiveBias);
    if (isTriple(core.initialGyroBias)) state.segment<3>(layout.bga) = tripleOf(core.initialGyroBias);
    if (isTriple(core.initialAccBias)) state.segment<3>(layout.baa) = tripleOf(core.initialAccBias);
    if (isTriple(core.initialMagnetometerBias)) {
        // Kept even when the state has no such block, because biasBma then reports this value.
        bmaDefault = tripleOf(core.initialMagnetometerBias);
        if (layout.bma >= 0) state.segment<3>(layout.bma) = bmaDefault;
    }
    if (layout.bat >= 0) {
        // Ones are the neutral value of this block; a configured triple replaces them.
        state.segment<3>(layout.bat).setOnes();
        if (isTriple(core.initialAccTransform)) state.segment<3>(layout.bat) = tripleOf(core.initialAccTransform);
    }
}

void EKFImplementation::setInitialCovariance() {
    const odometry::ParametersCore &core = parameters->core;
    const auto setBlock = [this](int at, int size, double std) {
        // A negative index marks a block the layout leaves out, and nothing is written for it.
        if (at >= 0) covariance.diagonal().segment(at, size).setConstant(std * std);
    };
    // These settings are standard deviations, whatever their names say.
    setBlock(layout.pos, 3, core.initialPositionVariance);
    setBlock(layout.vel, 3, core.initialVelocityVariance);
    setBlock(layout.ori, 4, 1.0);
    setBlock(layout.bga, 3, core.initialGyroBiasVariance);
    setBlock(layout.baa, 3, core.initialAccBiasVariance);
    setBlock(layout.bma, 3, core.initialMagnetometerBiasVariance);
    setBlock(layout.bat, 3, core.initialAccTransformVariance);
    setBlock(layout.sft, 1, core.initialTimeShiftStd);
    for (int i = 0; i < trailLength; ++i) {
        setBlock(layout.positionIndex(i), 3, core.initialTrailPositionStd);
        setBlock(layout.orientationIndex(i), 4, core.initialTrailOrientationStd);
    }
    // Scaled once at the end, so the blocks above are set in plain units. With a covarianceScale
    // of 10, a deviation of 0.1 becomes 0.01 and then 1.
    covariance *= scale;
}

void EKFImplementation::processImu(double t, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc) {
    if (timeUnset) {
        setTime(t);
        return;
    }
    // After samples at 100.0 and 100.5, one at 100.2 gives -0.3 and is dropped, and the next at
    // 100.7 gives 0.2, measured from 100.5.
    const double dt = t - previousImuTime;
    // A sample that does not advance the clock is dropped. The clock keeps the
    // latest time, so a late sample cannot make the next step cover time
    // already propagated.
    if (dt <= 0) return;
    previousImuTime = t;
    timeOffset = t - timeBase;
    // The held estimate belongs to the pose before this step, so it is released before the
    // prediction moves that pose.
    holdsCurrentFirstEstimate = false;

    stationaryStep(dt, gyro, acc);
    wasStationary = stationary;
    inertial->predict(dt, gyro, acc, stationary, state, covariance, layout);
}

Eigen::MatrixXd EKFImplementation::transitionMatrix() const { return inertial->transitionMatrix(); }

// Sets the previous sample time as well, so the next step is measured from t and no earlier span
// is propagated. The state and covariance stay as they are.
void EKFImplementation::setTime(double t) {
    timeBase = t;
    previousImuTime = t;
    timeOffset = 0;
    timeUnset = false;
}

// Writes t even when the clock is unset, so the caller must check the result before using it.
bool EKFImplementation::time(double &t) const {
    t = timeBase + timeOffset;
    return !timeUnset;
}
