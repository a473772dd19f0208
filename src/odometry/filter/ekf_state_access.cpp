// Block access, the initial state, quaternion and covariance upkeep, and the
// state printout.

#include "odometry/filter/ekf_implementation.h"

#include "odometry/filter/constant_tables.h"
#include "parameters/parameters.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <sstream>

namespace {

Eigen::Vector3d blockOrDefault(const Eigen::VectorXd &x, int at, const Eigen::Vector3d &absent) {
    return at >= 0 ? Eigen::Vector3d(x.segment<3>(at)) : absent;
}

// Variances come back as stored, still multiplied by the filter's scale; an absent block reads as
// zero.
Eigen::Vector3d varianceOrZero(const Eigen::MatrixXd &P, int at) {
    return at >= 0 ? Eigen::Vector3d(P.diagonal().segment<3>(at)) : Eigen::Vector3d::Zero();
}

} // namespace

Eigen::Vector3d EKFImplementation::position() const { return state.segment<3>(layout.pos); }
Eigen::Vector3d EKFImplementation::velocity() const { return state.segment<3>(layout.vel); }
Eigen::Vector4d EKFImplementation::orientation() const { return state.segment<4>(layout.ori); }
Eigen::Vector3d EKFImplementation::biasGyroscopeAdditive() const { return state.segment<3>(layout.bga); }
Eigen::Vector3d EKFImplementation::biasAccelerometerAdditive() const { return state.segment<3>(layout.baa); }
Eigen::Vector3d EKFImplementation::biasBma() const { return blockOrDefault(state, layout.bma, bmaDefault); }

Eigen::Vector3d EKFImplementation::biasAccelerometerTransform() const {
    return blockOrDefault(state, layout.bat, Eigen::Vector3d::Ones());
}

Eigen::Vector3d EKFImplementation::biasGyroscopeAdditiveVariance() const {
    return varianceOrZero(covariance, layout.bga);
}
Eigen::Vector3d EKFImplementation::biasAccelerometerAdditiveVariance() const {
    return varianceOrZero(covariance, layout.baa);
}
Eigen::Vector3d EKFImplementation::biasBmaVariance() const { return varianceOrZero(covariance, layout.bma); }
Eigen::Vector3d EKFImplementation::biasAccelerometerTransformVariance() const {
    return varianceOrZero(covariance, layout.bat);
}
Eigen::Matrix3d EKFImplementation::positionCovariance() const { return covariance.block<3, 3>(layout.pos, layout.pos); }
Eigen::Matrix3d EKFImplementation::velocityCovariance() const { return covariance.block<3, 3>(layout.vel, layout.vel); }

double EKFImplementation::timeShift() const { return layout.sft >= 0 ? state(layout.sft) : 0.0; }

void EKFImplementation::checkTrailPose(int i) const { layout.requirePose(i); }

// Counts in entries of three values: with pointValueCount 6, entries 0 and 1 pass, while 2 and -1
// are refused.
void EKFImplementation::checkPointEntry(int a) const {
    if (a < 0 || 3 * a >= pointValueCount)
        util::throwError("Point entry %d does not exist (%d entries).", a, pointValueCount / 3);
}

Eigen::Vector3d EKFImplementation::posePosition(int i) const {
    checkTrailPose(i);
    return state.segment<3>(layout.positionIndex(i));
}

Eigen::Vector4d EKFImplementation::poseOrientation(int i) const {
    checkTrailPose(i);
    return state.segment<4>(layout.orientationIndex(i));
}

// Until its flag is set, a trail pose is linearised at its present mean. Stored estimates take
// seven values per pose, position first: pose 2 has its position at 14 and its orientation at 17.
Eigen::Vector3d EKFImplementation::poseFirstEstimatePosition(int i) const {
    checkTrailPose(i);
    if (i == -1) return currentPoseFirstEstimate().head<3>();
    if (!hasFirstEstimate[std::size_t(i)]) return posePosition(i);
    return trailFirstEstimates.segment<3>(7 * i);
}

Eigen::Vector4d EKFImplementation::poseFirstEstimateOrientation(int i) const {
    checkTrailPose(i);
    if (i == -1) return currentPoseFirstEstimate().tail<4>();
    if (!hasFirstEstimate[std::size_t(i)]) return poseOrientation(i);
    return trailFirstEstimates.segment<4>(7 * i + 3);
}

// A held estimate comes first, then the one the inertial part offers, and the current mean only
// when it has none.
Eigen::Matrix<double, 7, 1> EKFImplementation::currentPoseFirstEstimate() const {
    if (holdsCurrentFirstEstimate) return currentFirstEstimate;
    Eigen::Vector3d p;
    Eigen::Vector4d q;
    if (!inertial->firstEstimatePose(p, q, layout)) {
        p = position();
        q = orientation();
    }
    Eigen::Matrix<double, 7, 1> pose;
    pose << p, q;
    return pose;
}

// The value is fetched before the flag is set; the other way round, currentPoseFirstEstimate would
// hand back the old held value. A call while one is held keeps it.
void EKFImplementation::holdCurrentPoseFirstEstimate() {
    currentFirstEstimate = currentPoseFirstEstimate();
    holdsCurrentFirstEstimate = true;
}

double EKFImplementation::poseTime(int i) const {
    if (i == -1) {
        double t = 0;
        ORVANTA_ASSERT(time(t), 881);
        return t;
    }
    return util::at(trailTimeStamps, static_cast<std::size_t>(i));
}

int EKFImplementation::timedPoseCount() const { return static_cast<int>(trailTimeStamps.size()) + 1; }

Eigen::Vector3d EKFImplementation::pointEntry(int a) const {
    checkPointEntry(a);
    return state.segment<3>(pointEntryIndex(a));
}

// Point entries fill the end of the state: with 50 values of which 6 are points, entry 0 starts at
// 44 and entry 1 at 47. Apart from passing -1 through, no range is checked here.
int EKFImplementation::pointEntryIndex(int a) const {
    if (a == -1) return -1;
    return stateDimension - pointValueCount + 3 * a;
}

void EKFImplementation::setState(const Eigen::VectorXd &v) {
    if (v.size() != stateDimension)
        util::throwError("Filter state needs %d values, got %d.", stateDimension, static_cast<int>(v.size()));
    // Has to come before the assignment, while state still holds the old values that v can be
    // compared with.
    refreshChangedFirstEstimates(v);
    state = v;
}

// Unlike setState this leaves the first estimates as they are, and the quaternions are not
// renormalised after the sum.
void EKFImplementation::addStateChange(const Eigen::VectorXd &change) {
    if (change.size() != stateDimension)
        util::throwError("Filter state change needs %d values, got %d.", stateDimension,
                         static_cast<int>(change.size()));
    state += change;
}

// The matrix is taken as it is, so it must already be symmetric and in the filter's scaled units.
void EKFImplementation::setCovariance(const Eigen::MatrixXd &m) {
    if (m.rows() != stateDimension || m.cols() != stateDimension)
        util::throwError("Filter covariance needs %d x %d values, got %d x %d.", stateDimension, stateDimension,
                         static_cast<int>(m.rows()), static_cast<int>(m.cols()));
    covariance = m;
}

void EKFImplementation::setInitialState(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                                        const Eigen::Vector3d &velocity, bool fullOrientationUncertainty,
                                        double velocityStd) {
    // A new start: the trail's poses are linearised afresh.
    std::fill(hasFirstEstimate.begin(), hasFirstEstimate.end(), 0);
    // Both sources that currentPoseFirstEstimate asks before the mean are cleared, or it could go
    // on returning the pose from before the restart.
    holdsCurrentFirstEstimate = false;
    inertial->forgetFirstEstimate();
    state.segment<4>(layout.ori) = orientation;
    for (int i = 0; i < trailLength; ++i) state.segment<4>(layout.orientationIndex(i)) = orientation;

    // Directions of the quaternion: its norm, tilt about the two horizontal
    // world axes, heading about the vertical one.
    const odometry::ParametersCore &core = parameters->core;
    const double orientationStd = core.slamPriorStd;
    Eigen::Vector4d directions(1, 1, 1, 1);
    // The weights multiply the variance, not the deviation: with orientationStd 0.1 and
    // initialCovarianceOption 0.01 the heading variance is 0.01 * 0.01 = 0.0001 before scaling, a
    // deviation of 0.01. With all four at 1, a unit quaternion gives a multiple of the identity.
    if (!fullOrientationUncertainty) directions << 1e-6, 1, 1, core.initialCovarianceOption;
    const Eigen::Matrix4d left = util::leftProductMatrix(orientation);
    covariance.block<4, 4>(layout.ori, layout.ori) =
        orientationStd * orientationStd * scale * left * directions.asDiagonal() * left.transpose();

    reanchorPose(position, orientation, -1);
    state.segment<3>(layout.vel) = velocity;
    // In the filter's scaled units, like every other block.
    if (velocityStd > 0)
        covariance.block<3, 3>(layout.vel, layout.vel) =
            Eigen::Matrix3d::Identity() * (velocityStd * velocityStd * scale);
}

void EKFImplementation::setInitialPose(const Eigen::Vector3d &position, const Eigen::Vector4d &orientation,
                                       bool fullOrientationUncertainty) {
    // The -1 fails the velocityStd > 0 test, so the velocity becomes zero but setInitialState does
    // not write its covariance block.
    setInitialState(position, orientation, Eigen::Vector3d::Zero(), fullOrientationUncertainty, -1);
}

// A zero or NaN quaternion fails n > 0 and stays as it is. Only the mean is rescaled; the
// covariance is not touched.
void EKFImplementation::normalizeQuaternionAt(int at) {
    const double n = state.segment<4>(at).squaredNorm();
    if (n > 0) state.segment<4>(at) /= std::sqrt(n);
}

// Trail orientations can be correlated with what is measured, so an update may shift them as well;
// updateMeasurement and orientationUpdate therefore pass false.
void EKFImplementation::normalizeQuaternions(bool onlyCurrent) {
    normalizeQuaternionAt(layout.ori);
    if (onlyCurrent) return;
    for (int i = 0; i < trailLength; ++i) normalizeQuaternionAt(layout.orientationIndex(i));
}

// The solver reads only the lower triangle, so an asymmetric matrix is judged by that half. The
// bound is exact: an eigenvalue of -1e-18 left by rounding already gives false.
bool EKFImplementation::isPositiveSemiDefinite() const {
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver(covariance, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
        util::warn("isPositiveSemiDefinite(): EigenSolver failed.");
        return false;
    }
    return solver.eigenvalues().minCoeff() >= 0;
}

// Averages mirrored entries, so 2.0 and 2.2 both become 2.1. The work matrix is needed because
// writing into covariance while reading its transpose would mix new entries with old; the swap
// then avoids a copy.
void EKFImplementation::symmetrizeCovariance() {
    symmetricWork = (covariance + covariance.transpose()) * 0.5;
    covariance.swap(symmetricWork);
}

std::string EKFImplementation::printState() const {
    const Eigen::VectorXd variances = covariance.diagonal().head(layout.cam);
    std::ostringstream out;
    for (odometry::EkfVariable v : {odometry::POS, odometry::VEL, odometry::ORI, odometry::BGA, odometry::BAA,
                                    odometry::BMA, odometry::BAT, odometry::SFT}) {
        const int i = layout.index(v);
        if (i < 0) continue;
        const int n = v == odometry::ORI ? 4 : v == odometry::SFT ? 1 : 3;
        out << util::at(odometry::ekfVariableNames, static_cast<int>(v)) << " ";
        out.precision(3);
        bool negative = false;
        for (int k = 0; k < n; ++k) {
            out << state(i + k) << " ";
            negative = negative || variances(i + k) < 0;
        }
        if (negative) out << " [NEGATIVE VARIANCE] ";
        out.precision(2);
        // One deviation stands for the block, the root of its largest variance: 4, 1 and -1 print
        // 2, which is why a negative variance is flagged separately.
        out << " [" << std::sqrt(variances.segment(i, n).maxCoeff()) << "], ";
        if (v == odometry::ORI) out << "\n ";
    }
    // Up to here precision counts significant digits, so 12.3456 prints as 12.3; from here it
    // counts decimals, giving 12.346.
    out << std::fixed;
    out.precision(3);
    out << "t " << timeOffset;
    if (stationary) out << " [stat.]";
    return out.str();
}
