/*
 * Evaluates two linear forms of an IMU factor between key frames i and j, and converts the first
 * into the second and the second into the recovered factor. An evaluation stacks the parameter
 * blocks into one error vector, applies a constant matrix and offset, and chains the orientation
 * columns through a 3x4 quaternion derivative. The conversions project the matrix columns onto
 * fewer quantities and recompute the constant term, so that the new record yields input.offset at
 * the given states. Column positions are literals, so a change of layout must be carried through
 * the evaluations and the conversions together.
 */
#include "aft/imu/imu_factor_records.h"

#include "solver/terms/quaternion_helpers.h"
#include "solver/terms/term_support.h"
#include "util/math/lie.h"

#include <Eigen/QR>

namespace aft {

namespace {

using Matrix15x3 = Eigen::Matrix<double, 15, 3>;

Eigen::Vector4d imuStoredQuaternion(const std::array<double, 4> &q) {
    return Eigen::Map<const Eigen::Vector4d>(q.data());
}
Eigen::Vector4d imuPoseQuaternion(const util::SE3d &pose) { return util::quaternionToScalarLast(pose.rotation()); }

// Δp = p_j - p_i - T·v_i.
Eigen::Vector3d imuDisplacement(const double *pi, const double *pj, const double *speedBiasI, double dt) {
    return Eigen::Map<const Eigen::Vector3d>(pj) - Eigen::Map<const Eigen::Vector3d>(pi) -
           dt * Eigen::Map<const Eigen::Vector3d>(speedBiasI);
}
Eigen::Vector3d imuVelocityChange(const double *speedBiasI, const double *speedBiasJ) {
    return Eigen::Map<const Eigen::Vector3d>(speedBiasJ) - Eigen::Map<const Eigen::Vector3d>(speedBiasI);
}

// Derivative of the 11 non-bias quantities of the recovered factor (tilt,
// relative rotation, a, b) by the 12 of the increment form (e_i, e_j, Δp,
// Δv).
Eigen::Matrix<double, 11, 12> recoveredStateDerivative(const Eigen::Matrix<double, 3, 2> &basis,
                                                       const Eigen::Vector3d &down, const Eigen::Vector4d &reference,
                                                       const Eigen::Vector3d &a, const Eigen::Vector3d &b,
                                                       const Eigen::Matrix3d &intoFrameI) {
    // Rows are tilt 0-1, relative rotation 2-4, a 5-7 and b 8-10; columns are e_i 0-2, e_j 3-5, Δp
    // 6-8 and Δv 9-11. Blocks left at zero are quantities that do not depend on that increment.
    Eigen::Matrix<double, 11, 12> x = Eigen::Matrix<double, 11, 12>::Zero();
    // The factor 2 comes from e being the vector part of a quaternion: a small rotation by θ has e
    // = θ/2. Turning frame i by 2e moves a fixed world direction d, seen in that frame, by
    // 2·hat(d)·e, and the basis keeps the two components across down.
    x.block<2, 3>(0, 0) = 2 * basis.transpose() * util::lie::hat(down);
    // The relative error is the vector part of reference* ⊗ (e_i, 1)* ⊗ reference ⊗ (e_j, 1),
    // which to first order is e_j - R(reference)ᵀ·e_i.
    x.block<3, 3>(2, 0) = -solver::unitRotationMatrix<double>(reference).transpose();
    x.block<3, 3>(2, 3).setIdentity();
    x.block<3, 3>(5, 0) = 2 * util::lie::hat(a);
    x.block<3, 3>(5, 6) = intoFrameI;
    x.block<3, 3>(8, 0) = 2 * util::lie::hat(b);
    x.block<3, 3>(8, 9) = intoFrameI;
    return x;
}

// Minimum-norm right inverse Xᵀ(XXᵀ)⁻¹ = Q·R⁻ᵀ from Xᵀ = Q·R.
Eigen::Matrix<double, 12, 11> minimumNormRightInverse(const Eigen::Matrix<double, 11, 12> &x) {
    // X needs full row rank for R to be invertible. It has it when down is not zero: the tilt rows
    // use e_i alone, and the other three groups have an invertible block of their own in e_j, Δp
    // and Δv.
    const Eigen::HouseholderQR<Eigen::Matrix<double, 12, 11>> qr(x.transpose());
    const Eigen::Matrix<double, 12, 11> q = qr.householderQ() * Eigen::Matrix<double, 12, 11>::Identity();
    const Eigen::Matrix<double, 11, 11> rTransposed =
        qr.matrixQR().topRows<11>().triangularView<Eigen::Upper>().transpose();
    const Eigen::Matrix<double, 11, 11> rInverseTransposed =
        rTransposed.triangularView<Eigen::Lower>().solve(Eigen::Matrix<double, 11, 11>::Identity());
    return q * rInverseTransposed;
}

} // namespace

bool LinearImuFactor::evaluate(const double *const *parameters, double *residuals, double *const *jacobians) const {
    solver::Matrix34<double> d0Jacobian, d1Jacobian;
    const bool wanted = jacobians != nullptr;
    Eigen::Matrix<double, 15, 1> x0, x1;
    x0 << Eigen::Map<const Eigen::Vector3d>(parameters[0]),
        solver::rotationDifference<double>(Eigen::Map<const Eigen::Vector4d>(parameters[1]),
                                           imuStoredQuaternion(firstOrientation), wanted ? &d0Jacobian : nullptr),
        Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[2]);
    x1 << Eigen::Map<const Eigen::Vector3d>(parameters[3]),
        solver::rotationDifference<double>(Eigen::Map<const Eigen::Vector4d>(parameters[4]),
                                           imuStoredQuaternion(secondOrientation), wanted ? &d1Jacobian : nullptr),
        Eigen::Map<const Eigen::Matrix<double, 9, 1>>(parameters[5]);
    solver::residualOutput<double, 15>(residuals) = c + j0 * x0 + j1 * x1;
    // A null array asks for the residual alone, and a null entry in it skips that block.
    if (!jacobians) return true;
    if (double *j = jacobians[0]) solver::jacobianOutput<double, 15, 3>(j) = j0.leftCols<3>();
    // The matrix columns are by the 3-vector e but the parameter block holds four quaternion
    // coefficients, so 15x3 times 3x4 gives the 15x4 the solver expects.
    if (double *j = jacobians[1]) solver::jacobianOutput<double, 15, 4>(j) = j0.middleCols<3>(3) * d0Jacobian;
    if (double *j = jacobians[2]) solver::jacobianOutput<double, 15, 9>(j) = j0.rightCols<9>();
    if (double *j = jacobians[3]) solver::jacobianOutput<double, 15, 3>(j) = j1.leftCols<3>();
    if (double *j = jacobians[4]) solver::jacobianOutput<double, 15, 4>(j) = j1.middleCols<3>(3) * d1Jacobian;
    if (double *j = jacobians[5]) solver::jacobianOutput<double, 15, 9>(j) = j1.rightCols<9>();
    return true;
}

bool IncrementImuFactor::evaluate(const double *const *parameters, double *residuals, double *const *jacobians) const {
    solver::Matrix34<double> diJacobian, djJacobian;
    const bool wanted = jacobians != nullptr;
    const double dt = double(deltaTime);
    Eigen::Matrix<double, 24, 1> w;
    // The offset of 3 into the speed-and-biases skips the velocity, which enters w only through Δp
    // and Δv.
    w << solver::rotationDifference<double>(Eigen::Map<const Eigen::Vector4d>(parameters[1]),
                                            imuStoredQuaternion(firstOrientation), wanted ? &diJacobian : nullptr),
        Eigen::Map<const Eigen::Matrix<double, 6, 1>>(parameters[2] + 3),
        solver::rotationDifference<double>(Eigen::Map<const Eigen::Vector4d>(parameters[4]),
                                           imuStoredQuaternion(secondOrientation), wanted ? &djJacobian : nullptr),
        Eigen::Map<const Eigen::Matrix<double, 6, 1>>(parameters[5] + 3),
        imuDisplacement(parameters[0], parameters[3], parameters[2], dt),
        imuVelocityChange(parameters[2], parameters[5]);
    solver::residualOutput<double, 15>(residuals) = m * w + r;
    if (!jacobians) return true;
    const Matrix15x3 displacement = m.middleCols<3>(18);
    const Matrix15x3 velocityChange = m.middleCols<3>(21);
    if (double *j = jacobians[0]) solver::jacobianOutput<double, 15, 3>(j) = -displacement;
    if (double *j = jacobians[3]) solver::jacobianOutput<double, 15, 3>(j) = displacement;
    if (double *j = jacobians[1]) solver::jacobianOutput<double, 15, 4>(j) = m.leftCols<3>() * diJacobian;
    if (double *j = jacobians[4]) solver::jacobianOutput<double, 15, 4>(j) = m.middleCols<3>(9) * djJacobian;
    if (double *j = jacobians[2]) {
        auto out = solver::jacobianOutput<double, 15, 9>(j);
        // v_i appears in both increments, with derivative -dt in Δp and -1 in Δv. With dt = 0.05
        // and entries 2 and 3 in the two columns, the result is -0.1 - 3 = -3.1.
        out.leftCols<3>() = -dt * displacement - velocityChange;
        out.rightCols<6>() = m.middleCols<6>(3);
    }
    if (double *j = jacobians[5]) {
        auto out = solver::jacobianOutput<double, 15, 9>(j);
        out.leftCols<3>() = velocityChange;
        out.rightCols<6>() = m.middleCols<6>(12);
    }
    return true;
}

void fillImuFactor(const ImuFactorConversionInput<LinearImuFactor> &input, IncrementImuFactor &out) {
    const LinearImuFactor &f = input.factor;
    const double dt = double(input.deltaTime);
    out.firstOrientation = f.firstOrientation;
    out.secondOrientation = f.secondOrientation;
    out.m.middleCols<3>(0) = f.j0.middleCols<3>(3);
    out.m.middleCols<6>(3) = f.j0.middleCols<6>(9);
    out.m.middleCols<3>(9) = f.j1.middleCols<3>(3);
    out.m.middleCols<6>(12) = f.j1.middleCols<6>(9);

    // (p_i, p_j, v_i, v_j) in terms of (Δp, Δv); its pseudo-inverse fits the
    // four position and velocity blocks by the two increments.
    Eigen::Matrix<double, 4, 2> coefficients;
    coefficients << -1, 0, 1, 0, -dt, -1, 0, 1;
    // The two columns are independent for any finite dt, so the solve yields the 2x4
    // pseudo-inverse. For dt = 1 its rows are (-0.4, 0.4, -0.2, -0.2) and (0.2, -0.2, -0.4, 0.6);
    // multiplied by the coefficients they give the identity, so blocks that already depend on the
    // increments alone are recovered exactly.
    const Eigen::Matrix<double, 2, 4> fit = coefficients.householderQr().solve(Eigen::Matrix4d::Identity()).eval();
    const Matrix15x3 blocks[4] = {f.j0.leftCols<3>(), f.j1.leftCols<3>(), f.j0.middleCols<3>(6), f.j1.middleCols<3>(6)};
    // The loop accumulates, so whatever a reused record held must be cleared first.
    out.m.middleCols<6>(18).setZero();
    for (int k = 0; k < 4; ++k) {
        out.m.middleCols<3>(18) += fit(0, k) * blocks[k];
        out.m.middleCols<3>(21) += fit(1, k) * blocks[k];
    }

    const double *pi = input.poseI.translation().data();
    const double *pj = input.poseJ.translation().data();
    // Both orientation errors stay zero, which fits poses whose rotations equal the stored
    // orientations. Only the translations of the poses are read here.
    Eigen::Matrix<double, 24, 1> w = Eigen::Matrix<double, 24, 1>::Zero();
    w.segment<6>(3) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(input.speedBiasI + 3);
    w.segment<6>(12) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(input.speedBiasJ + 3);
    w.segment<3>(18) = imuDisplacement(pi, pj, input.speedBiasI, dt);
    w.segment<3>(21) = imuVelocityChange(input.speedBiasI, input.speedBiasJ);
    out.r = Eigen::Map<const Eigen::Matrix<double, 15, 1>>(input.offset) - out.m * w;
    out.deltaTime = input.deltaTime;
}

Eigen::Matrix<double, 3, 2> gravityBasis(const Eigen::Vector3d &down) {
    const Eigen::Vector3d a = down.cwiseAbs();
    // Ties go to x, then y. For down = (0, 0, -1) the axis is x, u is (0, -1, 0) and the second
    // column is (-1, 0, 0). With a unit down the smallest component is at most 0.577, so the cross
    // product is never shorter than about 0.816.
    int axis = 2;
    if (a.x() <= a.y() && a.x() <= a.z()) {
        axis = 0;
    } else if (a.y() <= a.x() && a.y() <= a.z()) {
        axis = 1;
    }
    Eigen::Vector3d u = down.cross(Eigen::Vector3d::Unit(axis));
    const double norm = u.norm();
    // A zero down gives a zero basis instead of a division by zero.
    if (norm > 0) u /= norm;
    Eigen::Matrix<double, 3, 2> basis;
    basis << u, down.cross(u);
    return basis;
}

void buildRecoveredImuFactor(const ImuFactorConversionInput<IncrementImuFactor> &input,
                             solver::NonLinearRecoveredImuFactor &out) {
    const IncrementImuFactor &f = input.factor;
    const double dt = double(input.deltaTime);
    const Eigen::Vector4d qi = imuPoseQuaternion(input.poseI);
    const Eigen::Vector4d qj = imuPoseQuaternion(input.poseJ);
    const Eigen::Vector4d reference = solver::quaternionMultiply<double>(solver::quaternionConjugate<double>(qi), qj);
    const Eigen::Matrix3d intoFrameI = solver::unitRotationMatrix<double>(qi).transpose();
    const Eigen::Vector3d down = intoFrameI * Eigen::Vector3d(0, 0, -1);
    const Eigen::Matrix<double, 3, 2> basis = gravityBasis(down);
    const double *pi = input.poseI.translation().data();
    const double *pj = input.poseJ.translation().data();
    const Eigen::Vector3d a = intoFrameI * imuDisplacement(pi, pj, input.speedBiasI, dt);
    const Eigen::Vector3d b = intoFrameI * imuVelocityChange(input.speedBiasI, input.speedBiasJ);

    const Eigen::Matrix<double, 12, 11> rightInverse =
        minimumNormRightInverse(recoveredStateDerivative(basis, down, reference, a, b, intoFrameI));

    Eigen::Matrix<double, 15, 12> nonBias;
    nonBias << f.m.middleCols<3>(0), f.m.middleCols<3>(9), f.m.middleCols<6>(18);
    Eigen::Map<Eigen::Matrix<double, 15, 23>> m(out.weightedJacobian.data());
    // The recovered form has one non-bias quantity fewer than the increments: a common rotation
    // about the vertical changes none of its eleven. The product is the least-squares solution of
    // M·X = nonBias, so a part of nonBias along that direction is dropped.
    m.leftCols<11>() = nonBias * rightInverse;
    m.middleCols<6>(11) = f.m.middleCols<6>(3);
    m.middleCols<6>(17) = f.m.middleCols<6>(12);

    // Tilt and relative rotation stay zero because the basis and the reference are taken from
    // these same poses.
    Eigen::Matrix<double, 23, 1> xLin = Eigen::Matrix<double, 23, 1>::Zero();
    xLin.segment<3>(5) = a;
    xLin.segment<3>(8) = b;
    xLin.segment<6>(11) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(input.speedBiasI + 3);
    xLin.segment<6>(17) = Eigen::Map<const Eigen::Matrix<double, 6, 1>>(input.speedBiasJ + 3);
    Eigen::Map<Eigen::Matrix<double, 15, 1>>(out.offset.data()) =
        Eigen::Map<const Eigen::Matrix<double, 15, 1>>(input.offset) - m * xLin;
    Eigen::Map<Eigen::Vector4d>(out.relativeRotation.data()) = reference;
    Eigen::Map<Eigen::Matrix<double, 3, 2>>(out.gravityBasis.data()) = basis;
    out.deltaTime = input.deltaTime;
}

void makeRecoveredImuFactor(const ImuFactorConversionInput<LinearImuFactor> &input,
                            solver::NonLinearRecoveredImuFactor &out) {
    IncrementImuFactor increment;
    // The second conversion reads only the matrix of the increment form, not its r, so passing the
    // same offset to both does not count it twice.
    fillImuFactor(input, increment);
    buildRecoveredImuFactor(
        {increment, input.poseI, input.poseJ, input.speedBiasI, input.speedBiasJ, input.deltaTime, input.offset}, out);
}

} // namespace aft
