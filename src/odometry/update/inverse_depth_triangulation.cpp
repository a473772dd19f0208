// The iterative inverse-depth model: Gauss-Newton on (x/z, y/z, 1/z) in the
// first observation's camera, carrying the exact derivatives of the estimate
// by every observation's trail pose (and the time shift) through the
// starting point and every step.

#include "odometry/update/camera_poses.h"
#include "odometry/update/measurement_model.h"
#include "odometry/update/two_pose_triangulation.h"

#include "parameters/parameters.h"
#include "util/math/pose_math.h"

#include <Eigen/Cholesky>

#include <cmath>
#include <stdexcept>

namespace odometry {
namespace {

using Matrix2x3 = Eigen::Matrix<double, 2, 3>;

constexpr double INITIAL_COST = 1e10;

// Derivative of (x/z, y/z) at h.
Matrix2x3 projectionJacobian(const Eigen::Vector3d &h) {
    const double iz = 1 / h.z();
    Matrix2x3 p;
    p << iz, 0, -h.x() * iz * iz, 0, iz, -h.y() * iz * iz;
    return p;
}

// Change of projectionJacobian(h) along dh.
Matrix2x3 projectionJacobianChange(const Eigen::Vector3d &h, const Eigen::Vector3d &dh) {
    const double iz = 1 / h.z();
    const double iz2 = iz * iz;
    const double iz3 = iz2 * iz;
    Matrix2x3 d;
    d << -dh.z() * iz2, 0, -dh.x() * iz2 + 2 * h.x() * dh.z() * iz3, 0, -dh.z() * iz2,
        -dh.y() * iz2 + 2 * h.y() * dh.z() * iz3;
    return d;
}

// Observation i seen from the estimate θ: h = E θ + C e_z with
// C = A_i A_0ᵀ, t' = A_i (c_0 - c_i) and E = [C e_x, C e_y, t'].
struct Residual {
    Eigen::Matrix3d relativeRotation; // C
    Eigen::Matrix3d estimateMap; // E
    Eigen::Vector3d h;
    Matrix2x3 projection; // Π, derivative of the projection at h
    Matrix2x3 jacobian; // J = ∂r/∂θ = -Π E
    Eigen::Vector2d r;
};

Residual residual(const TrailCameraPose &first, const TrailCameraPose &camera, const Eigen::Vector2d &viewPoint,
                  const Eigen::Vector3d &theta) {
    Residual s;
    s.relativeRotation = camera.rotation * first.rotation.transpose();
    s.estimateMap.leftCols<2>() = s.relativeRotation.leftCols<2>();
    s.estimateMap.col(2) = camera.rotation * (first.center - camera.center);
    s.h = s.estimateMap * theta + s.relativeRotation.col(2);
    s.projection = projectionJacobian(s.h);
    s.jacobian = -s.projection * s.estimateMap;
    s.r = viewPoint - s.h.head<2>() / s.h.z();
    return s;
}

// Changes of H = JᵀJ and g = Jᵀr of one observation along a change of the
// relative pose (dC, dt') with θ and the view point held.
struct NormalChange {
    Eigen::Matrix3d dH;
    Eigen::Vector3d dg;
};

NormalChange poseChange(const Residual &s, const Eigen::Vector3d &theta, const Eigen::Matrix3d &dC,
                        const Eigen::Vector3d &dTranslation) {
    Eigen::Matrix3d dE;
    dE.leftCols<2>() = dC.leftCols<2>();
    dE.col(2) = dTranslation;
    const Eigen::Vector3d dh = dE * theta + dC.col(2);
    const Matrix2x3 dJ = -(projectionJacobianChange(s.h, dh) * s.estimateMap + s.projection * dE);
    const Eigen::Vector2d dr = -s.projection * dh;
    return {dJ.transpose() * s.jacobian + s.jacobian.transpose() * dJ,
            dJ.transpose() * s.r + s.jacobian.transpose() * dr};
}

// The normal equations H θ = g of one Gauss-Newton step, and with
// derivatives their changes along each estimate component; the changes along
// the trail poses and the time shift go to the workspace's G and K.
struct NormalEquations {
    Eigen::Matrix3d normal;
    Eigen::Vector3d rightSide;
    double squaredResiduals;
    std::array<Eigen::Matrix3d, 3> normalByEstimate;
    std::array<Eigen::Vector3d, 3> rightSideByEstimate;
};

// The derivative columns carried through the iteration: 7 per observation,
// then the time shift.
struct DerivativeLayout {
    Eigen::Index columns;
    Eigen::Index timeColumn;
};

DerivativeLayout derivativeLayout(Eigen::Index observations) {
    const Eigen::Index columns = 7 * observations + 1;
    return {columns, columns - 1};
}

// The two-pose triangulation of the first observation and its partner as
// the starting estimate θ, with D seeded from its derivatives. False when
// there is no starting point.
bool startEstimate(MeasurementModelWorkspace &workspace, const MeasuredTrack &track, Eigen::Index partner,
                   Eigen::Vector3d &theta, TriangulatedPoint &result) {
    const std::vector<TrailCameraPose> &cameras = track.cameraPoses;
    const bool withDerivatives = track.withDerivatives;
    const bool withTimeShift = withDerivatives && track.withTimeShift;
    const TrailCameraPose &first = cameras[0];
    const auto velocity = [&](Eigen::Index i) -> Eigen::Vector2d {
        return withTimeShift ? track.imageVelocities[i] : Eigen::Vector2d::Zero();
    };
    TwoPoseTriangulation start{first,       cameras[partner], track.viewPoints[0], track.viewPoints[partner],
                               velocity(0), velocity(partner)};
    start.withJacobian = withDerivatives;
    start.withTimeShift = withTimeShift;
    Eigen::Vector3d startPoint;
    TwoPoseJacobian startJacobian;
    if (!start.triangulate(startPoint, withDerivatives ? &startJacobian : nullptr)) return false;
    result.position = startPoint; // scratch until the end
    if (withDerivatives && track.withCenterTurn) {
        for (int k = 0; k < 4; ++k) {
            startJacobian.col(3 + k) += startJacobian.leftCols<3>() * first.centerTurn(k);
            startJacobian.col(10 + k) += startJacobian.middleCols<3>(7) * cameras[partner].centerTurn(k);
        }
    }

    Eigen::Matrix3d startToEstimate;
    theta = util::inverseDepthProjection(startPoint, startToEstimate);
    if (!withDerivatives) return true;
    const DerivativeLayout layout = derivativeLayout(static_cast<Eigen::Index>(cameras.size()));
    Eigen::MatrixXd &estimateChange = workspace.estimateDerivatives; // D
    result.positionJacobians.clear();
    result.orientationJacobians.clear();
    prepareColumns(estimateChange, layout.columns);
    estimateChange.block<3, 7>(0, 0) = startToEstimate * startJacobian.leftCols<7>();
    estimateChange.block<3, 7>(0, 7 * partner) = startToEstimate * startJacobian.middleCols<7>(7);
    estimateChange.block<3, 1>(0, layout.timeColumn) = startToEstimate * startJacobian.col(14);
    return true;
}

// Observation i's share of the changes of H and g along each estimate component.
void addEstimateChanges(const Residual &s, NormalEquations &equations) {
    for (int c = 0; c < 3; ++c) {
        const Eigen::Vector3d dh = s.estimateMap.col(c);
        const Matrix2x3 dJ = -projectionJacobianChange(s.h, dh) * s.estimateMap;
        const Eigen::Vector2d dr = s.jacobian.col(c);
        equations.normalByEstimate[c] += dJ.transpose() * s.jacobian + s.jacobian.transpose() * dJ;
        equations.rightSideByEstimate[c] += dJ.transpose() * s.r + s.jacobian.transpose() * dr;
    }
}

// Observation i's share of the changes of H and g (K and G) along its own
// trail pose and the first observation's, then along the time shift.
void addPoseChanges(MeasurementModelWorkspace &workspace, const MeasuredTrack &track, Eigen::Index i, const Residual &s,
                    const Eigen::Vector3d &theta, Eigen::Index timeColumn) {
    Eigen::MatrixXd &rightSideChange = workspace.rightSideDerivatives; // G
    Eigen::MatrixXd &normalChange = workspace.normalMatrixDerivatives; // K
    const TrailCameraPose &first = track.cameraPoses[0];
    const TrailCameraPose &camera = track.cameraPoses[i];
    const auto add = [&](Eigen::Index column, const NormalChange &change) {
        normalChange.block<3, 3>(0, 3 * column) += change.dH;
        rightSideChange.block<3, 1>(0, column) += change.dg;
    };
    const Eigen::Vector3d toFirst = first.center - camera.center;
    for (int j = 0; j < 3; ++j) {
        if (i == 0) break; // moving both centres together changes nothing
        // The observation's own centre, then the first camera's.
        add(7 * i + j, poseChange(s, theta, Eigen::Matrix3d::Zero(), -camera.rotation.col(j)));
        add(j, poseChange(s, theta, Eigen::Matrix3d::Zero(), camera.rotation.col(j)));
    }
    for (int k = 0; k < 4; ++k) {
        // A quaternion component turns the camera and moves its centre
        // by -(∂A/∂q)ᵀ t.
        const Eigen::Matrix3d &dA = camera.rotationDerivatives[k];
        const Eigen::Matrix3d &dFirst = first.rotationDerivatives[k];
        if (i == 0) {
            add(3 + k, poseChange(s, theta, dA * first.rotation.transpose() + first.rotation * dA.transpose(),
                                  Eigen::Vector3d::Zero()));
            continue;
        }
        add(7 * i + 3 + k,
            poseChange(s, theta, dA * first.rotation.transpose(),
                       dA * toFirst + camera.rotation * (dA.transpose() * camera.imuToCameraTranslation)));
        add(3 + k, poseChange(s, theta, camera.rotation * dFirst.transpose(),
                              -camera.rotation * (dFirst.transpose() * first.imuToCameraTranslation)));
    }
    if (track.withTimeShift)
        rightSideChange.block<3, 1>(0, timeColumn) += s.jacobian.transpose() * track.imageVelocities[i];
}

// The normal equations at θ over every observation, with their changes when
// the track wants derivatives.
void buildNormalEquations(MeasurementModelWorkspace &workspace, const MeasuredTrack &track,
                          const Eigen::Vector3d &theta, NormalEquations &equations) {
    const std::vector<TrailCameraPose> &cameras = track.cameraPoses;
    const Eigen::Index n = static_cast<Eigen::Index>(cameras.size());
    const DerivativeLayout layout = derivativeLayout(n);
    equations.normal = Eigen::Matrix3d::Zero();
    equations.rightSide = Eigen::Vector3d::Zero();
    equations.squaredResiduals = 0;
    if (track.withDerivatives) {
        prepareColumns(workspace.rightSideDerivatives, layout.columns);
        prepareColumns(workspace.normalMatrixDerivatives, 3 * layout.columns);
        for (int c = 0; c < 3; ++c) {
            equations.normalByEstimate[c].setZero();
            equations.rightSideByEstimate[c].setZero();
        }
    }
    for (Eigen::Index i = 0; i < n; ++i) {
        const Residual s = residual(cameras[0], cameras[i], track.viewPoints[i], theta);
        equations.normal += s.jacobian.transpose() * s.jacobian;
        equations.rightSide += s.jacobian.transpose() * s.r;
        equations.squaredResiduals += s.r.squaredNorm();
        if (!track.withDerivatives) continue;
        addEstimateChanges(s, equations);
        addPoseChanges(workspace, track, i, s, theta, layout.timeColumn);
    }
}

// Carries D through the step θ -= λ H⁻¹ g: each column moves by λ times the
// solution of the step's change along it, dg − dH·step with dg = g'ⱼ + Σ_c
// Dcⱼ g_c and dH = H'ⱼ + Σ_c Dcⱼ H_c (`step` is the full step H⁻¹ g; a
// halved step keeps its fraction fixed). All columns at once: G' − [H'ⱼ
// step]ⱼ + M D with M's column c = g_c − H_c step, then one solve with every
// column as its right side.
void propagateStep(MeasurementModelWorkspace &workspace, const NormalEquations &equations,
                   const Eigen::LDLT<Eigen::Matrix3d> &factorization, const Eigen::Vector3d &step, double fraction,
                   Eigen::Index columns) {
    Eigen::Matrix3d M;
    for (int c = 0; c < 3; ++c) M.col(c) = equations.rightSideByEstimate[c] - equations.normalByEstimate[c] * step;
    // H'ⱼ is the 3 × 3 block at columns 3j: nine values in a row, so the
    // blocks are the columns of a 9-row view and H'ⱼ step sums its three
    // 3-row slices.
    const Eigen::Map<const Eigen::Matrix<double, 9, Eigen::Dynamic>> normalChanges(
        workspace.normalMatrixDerivatives.data(), 9, columns);
    prepareColumns(workspace.stepRightSides, columns);
    auto rightSides = workspace.stepRightSides.leftCols(columns);
    auto estimateChange = workspace.estimateDerivatives.leftCols(columns);
    rightSides = workspace.rightSideDerivatives.leftCols(columns);
    for (int k = 0; k < 3; ++k) rightSides -= step(k) * normalChanges.middleRows<3>(3 * k);
    rightSides.noalias() += M * estimateChange;
    factorization.solveInPlace(rightSides);
    estimateChange -= fraction * rightSides;
}

// Σ |r_i|² at θ, without the normal equations.
double squaredResidualsAt(const MeasuredTrack &track, const Eigen::Vector3d &theta) {
    const std::vector<TrailCameraPose> &cameras = track.cameraPoses;
    double sum = 0;
    for (std::size_t i = 0; i < cameras.size(); ++i)
        sum += residual(cameras[0], cameras[i], track.viewPoints[i], theta).r.squaredNorm();
    return sum;
}

// Halvings of a step before the cost counts as at its least: 2⁻⁴⁰ of a step
// is below what the cost's rounding can tell.
constexpr int MAX_STEP_HALVINGS = 40;

// The fraction of the full step (1, ½, ¼, …) that first does not raise the
// squared residuals above `current`, or 0 when none does: the estimate then
// sits at the cost's least value as far as its rounding tells.
double descentFraction(const MeasuredTrack &track, const Eigen::Vector3d &theta, const Eigen::Vector3d &step,
                       double current) {
    double fraction = 1.0;
    for (int k = 0; k <= MAX_STEP_HALVINGS; ++k, fraction *= 0.5) {
        const double next = squaredResidualsAt(track, theta - fraction * step);
        if (std::isfinite(next) && next <= current) return fraction;
    }
    return 0.0;
}

// Gauss-Newton steps on θ (and D) until the relative change of the cost is
// below the convergence threshold; false when the iteration limit comes
// first. With `halving` each step is halved until it does not raise the
// cost, and an estimate no step improves has converged. `factorization` is
// left with the last step's normal matrix.
bool iterateToConvergence(MeasurementModelWorkspace &workspace, const MeasuredTrack &track, Eigen::Vector3d &theta,
                          Eigen::LDLT<Eigen::Matrix3d> &factorization, bool halving) {
    const ParametersCore &parameters = workspace.parameters;
    if (parameters.triangulationMaxIterations == 0) return false;
    const double costScale = parameters.triangulationCostScale;
    const Eigen::Index columns = derivativeLayout(static_cast<Eigen::Index>(track.cameraPoses.size())).columns;
    double previous = INITIAL_COST;
    std::uint32_t iterations = 0;
    NormalEquations equations;
    while (true) {
        buildNormalEquations(workspace, track, theta, equations);
        factorization.compute(equations.normal);
        const Eigen::Vector3d step = factorization.solve(equations.rightSide);
        const double fraction = halving ? descentFraction(track, theta, step, equations.squaredResiduals) : 1.0;
        if (fraction == 0.0) return true;
        theta -= fraction * step;
        if (track.withDerivatives) propagateStep(workspace, equations, factorization, step, fraction, columns);

        const double cost = 0.5 * equations.squaredResiduals / (costScale * costScale);
        if (parameters.triangulationConvergence > std::abs((cost - previous) / cost)) return true;
        if (++iterations >= parameters.triangulationMaxIterations) return false;
        previous = cost;
    }
}

// The plain iteration; where it does not converge and the settings ask,
// the halving one from the starting point again.
bool solveFromStart(MeasurementModelWorkspace &workspace, const MeasuredTrack &track, Eigen::Index partner,
                    Eigen::Vector3d &theta, Eigen::LDLT<Eigen::Matrix3d> &factorization, TriangulatedPoint &result) {
    if (iterateToConvergence(workspace, track, theta, factorization, false)) return true;
    if (!workspace.parameters.triangulationStepHalving || workspace.parameters.triangulationMaxIterations == 0)
        return false;
    startEstimate(workspace, track, partner, theta, result);
    return iterateToConvergence(workspace, track, theta, factorization, true);
}

// The world point's derivatives by every observation's trail pose and the
// time shift, from D and the map of θ into the first camera.
void writePointDerivatives(const MeasurementModelWorkspace &workspace, const MeasuredTrack &track,
                           const Eigen::Matrix3d &estimateToCamera, const Eigen::Vector3d &inFirstCamera,
                           TriangulatedPoint &result) {
    const TrailCameraPose &first = track.cameraPoses[0];
    const Eigen::Index n = static_cast<Eigen::Index>(track.cameraPoses.size());
    const Eigen::MatrixXd &estimateChange = workspace.estimateDerivatives;
    const Eigen::Matrix3d toWorld = first.rotation.transpose() * estimateToCamera;
    for (Eigen::Index i = 0; i < n; ++i) {
        Eigen::Matrix3d byPosition = toWorld * estimateChange.block<3, 3>(0, 7 * i);
        Eigen::Matrix<double, 3, 4> byOrientation = toWorld * estimateChange.block<3, 4>(0, 7 * i + 3);
        if (i == 0) {
            // The first camera carries the point; its centre is taken
            // as fixed under its own orientation unless the track asks.
            byPosition += Eigen::Matrix3d::Identity();
            for (int k = 0; k < 4; ++k) {
                byOrientation.col(k) += first.rotationDerivatives[k].transpose() * inFirstCamera;
                if (track.withCenterTurn) byOrientation.col(k) += first.centerTurn(k);
            }
        }
        result.positionJacobians.push_back(byPosition);
        result.orientationJacobians.push_back(byOrientation);
    }
    result.timeShiftJacobian = toWorld * estimateChange.block<3, 1>(0, derivativeLayout(n).timeColumn);
}

} // namespace

MeasurementModelStatus triangulateInverseDepthIterative(MeasurementModelWorkspace &workspace,
                                                        const MeasuredTrack &track, TriangulatedPoint &result) {
    const std::vector<TrailCameraPose> &cameras = track.cameraPoses;
    const Eigen::Index n = static_cast<Eigen::Index>(cameras.size());
    const bool withDerivatives = track.withDerivatives;
    const bool withTimeShift = withDerivatives && track.withTimeShift;
    if (track.viewPoints.size() < cameras.size() || (withTimeShift && track.imageVelocities.size() < cameras.size()))
        throw std::out_of_range("invalid vector subscript");
    if (n < 2) return MeasurementModelStatus::NO_STARTING_POINT;
    const Eigen::Index partner = track.selectionCode == 1 ? n / 2 - 1 : n - 1;
    if (partner < 1) return MeasurementModelStatus::NO_STARTING_POINT;

    Eigen::Vector3d theta;
    if (!startEstimate(workspace, track, partner, theta, result)) return MeasurementModelStatus::NO_STARTING_POINT;

    Eigen::LDLT<Eigen::Matrix3d> factorization;
    if (!solveFromStart(workspace, track, partner, theta, factorization, result))
        return MeasurementModelStatus::NOT_CONVERGED;
    if (factorization.rcond() < workspace.parameters.triangulationMinConditioning)
        return MeasurementModelStatus::DEGENERATE;

    Eigen::Matrix3d estimateToCamera;
    const Eigen::Vector3d inFirstCamera = util::inverseDepthProjection(theta, estimateToCamera);
    const TrailCameraPose &first = cameras[0];
    const Eigen::Vector3d position = first.rotation.transpose() * inFirstCamera + first.center;
    result.position = position;
    if (position == first.center) return MeasurementModelStatus::AT_FIRST_CAMERA;
    if (withDerivatives) writePointDerivatives(workspace, track, estimateToCamera, inFirstCamera, result);
    return isBehindAnyCamera(position, cameras) ? MeasurementModelStatus::BEHIND_CAMERA : MeasurementModelStatus::VALID;
}

} // namespace odometry
