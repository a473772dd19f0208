// The reprojection cost functions with a camera model: the camera-point
// kernel of the own solver's reprojection term, followed by the record's
// projection function.

#include "solver/ceres/ceres_cost_functions.h"

#include "util/base/error.h"

#include <Eigen/Core>

namespace solver::optimization {
namespace {

using Row2 = Eigen::Matrix<double, 2, 1>;
using ResidualBlock = ProblemAdapter::ResidualBlock;

// The pixel of a normalised point and its Jacobians (row-major outputs of the
// column-major function outputs). Without a function the pixel is the point.
struct Projected {
    Row2 pixel;
    // The default serves records without a projection function: the derivative of a point with
    // respect to itself is the identity.
    Eigen::Matrix2d pointJacobian = Eigen::Matrix2d::Identity();
};

// A false return means the projection function refused the point. The callers return false in
// turn, which tells Ceres that the evaluation failed. Derivatives are requested through non-null
// pointers, so a residual-only evaluation passes null for both Jacobians.
template <int N>
bool project(const ProblemAdapter::ProjectionFunction *projection, const Row2 &point, const double *intrinsics,
             bool wantJacobians, double *intrinsicsJacobian, Projected &out) {
    if (!projection) {
        out.pixel = point;
        // The intrinsics Jacobian is left untouched here. The callers zero it beforehand, so
        // intrinsics that no function reads get zero columns instead of stale memory.
        return true;
    }
    Eigen::Matrix2d pointJacobian; // column-major, as the function writes it
    if (!(*projection)(point, intrinsics, out.pixel.data(), wantJacobians ? pointJacobian.data() : nullptr,
                       intrinsicsJacobian))
        return false;
    // Copied only on request: without Jacobians the local matrix was never filled, and copying it
    // would replace the identity with undefined values.
    if (wantJacobians) out.pointJacobian = pointJacobian;
    return true;
}

// The camera-point blocks of a depth record: its free pose and point, its
// fixed camera transform.
const double *const *depthBlocks(const double *const *parameters,
                                 const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record,
                                 const double *(&blocks)[5]) {
    // The order is that of the first five blocks of the variable-camera term, so one kernel serves
    // both. The last two entries point into the record instead of Ceres' parameters, so the record
    // must live as long as the array is used.
    blocks[0] = parameters[0];
    blocks[1] = parameters[1];
    blocks[2] = parameters[2];
    blocks[3] = record.cameraTranslation.data();
    blocks[4] = record.cameraRotation.data();
    return blocks;
}

// A record without motion gives a value-initialised CameraPointMotion, and its time shift is
// dropped. Otherwise the result only points into the motion object, which must stay alive while
// the kernel reads it.
CameraPointMotion motionOf(const ResidualBlock::CameraMotion *motion, float timeShift) {
    if (!motion) return {};
    return {motion->rotationRate.data(), motion->velocity.data(), timeShift};
}

// r = S·((u, v, 1/c_z) - measurement) and its Jacobians; N intrinsics at
// parameters[3] (none for N = 0).
template <int N>
bool evaluateDepth(const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record,
                   const double *const *parameters, double *residuals, double **jacobians) {
    const double *blocks[5];
    const CameraPoint<double> c =
        cameraPoint<double>(depthBlocks(parameters, record, blocks), motionOf(record.motion, record.timeShift));
    const Row2 n(c.pc.x() / c.pc.z(), c.pc.y() / c.pc.z());
    // With N = 0 there are three parameter blocks, so index 3 would lie past the end of both
    // arrays; testing N first keeps it from being read. Ceres also passes a null entry for a block
    // held constant, and then no intrinsics derivative is requested.
    double *intrinsicsOutput = N > 0 && jacobians ? jacobians[3] : nullptr;
    // Column-major; zero when no projection function writes it.
    Eigen::Matrix<double, 2, N == 0 ? 1 : N> intrinsicsJacobian = Eigen::Matrix < double, 2, N == 0 ? 1 : N > ::Zero();
    Projected projected;
    if (!project<N>(record.projection, n, N > 0 ? parameters[3] : nullptr, jacobians != nullptr,
                    intrinsicsOutput ? intrinsicsJacobian.data() : nullptr, projected))
        return false;
    const Eigen::Matrix3d s =
        Eigen::Map<const Eigen::Matrix<float, 3, 3>>(record.sqrtInformation.data()).cast<double>();
    // A camera point (1, 2, 4) gives the normalised point (0.25, 0.5) and the inverse depth 0.25.
    // Without a projection function the prediction is therefore (0.25, 0.5, 0.25).
    const Eigen::Vector3d predicted(projected.pixel.x(), projected.pixel.y(), 1.0 / c.pc.z());
    Eigen::Map<Eigen::Vector3d> residual(residuals);
    residual = s * (predicted - Eigen::Map<const Eigen::Vector3f>(record.measurement.data()).cast<double>());
    if (!jacobians) return true;
    Eigen::Matrix3d outer;
    // Chain rule for the first two rows: pixel over normalised point (2x2) times normalised point
    // over camera point (2x3).
    outer.topRows<2>() = projected.pointJacobian * normalisationJacobian(c, n);
    // The derivative of 1/z is -1/z², and x and y do not enter. At z = 4 the entry is -0.0625.
    outer.row(2) << 0, 0, -1.0 / (c.pc.z() * c.pc.z());
    // The fixed camera transform has no block in Ceres, so its two slots are null, the same mark
    // Ceres uses for a derivative nobody wants.
    double *cameraJacobians[5] = {jacobians[0], jacobians[1], jacobians[2], nullptr, nullptr};
    writeCameraPointJacobians<double, 3>(c, s * outer, cameraJacobians);
    // This must be a compile-time branch: for N = 0 the placeholder Jacobian has one column and
    // would not fit a matrix with none.
    if constexpr (N > 0) {
        if (intrinsicsOutput) {
            // The third row stays zero because inverse depth does not depend on the intrinsics.
            // The product with S can still fill it when S has off-diagonal entries.
            Eigen::Matrix<double, 3, N> k = Eigen::Matrix<double, 3, N>::Zero();
            k.template topRows<2>() = intrinsicsJacobian;
            // Ceres expects row-major Jacobians: for N = 4, entry (r, c) lies at 4r + c.
            Eigen::Map<Eigen::Matrix<double, 3, N, Eigen::RowMajor>> out(intrinsicsOutput);
            out = s * k;
        }
    }
    return true;
}

} // namespace

template <int N>
bool ReprojectionErrorWithVariableCamera<N>::Evaluate(double const *const *parameters, double *residuals,
                                                      double **jacobians) const {
    // The camera transform is free here, so Ceres' own parameter array already starts with the
    // five blocks the kernel reads; the intrinsics follow at index 5.
    const CameraPoint<double> c = cameraPoint<double>(parameters, motionOf(record.motion, record.timeShift));
    const Row2 n(c.pc.x() / c.pc.z(), c.pc.y() / c.pc.z());
    double *intrinsicsOutput = jacobians ? jacobians[5] : nullptr;
    // Column-major; zero when no projection function writes it.
    Eigen::Matrix<double, 2, N> intrinsicsJacobian = Eigen::Matrix<double, 2, N>::Zero();
    Projected projected;
    if (!project<N>(record.projection, n, parameters[5], jacobians != nullptr,
                    intrinsicsOutput ? intrinsicsJacobian.data() : nullptr, projected))
        return false;
    const Eigen::Matrix2d s = Eigen::Map<const Eigen::Matrix2f>(record.sqrtInformation.data()).cast<double>();
    Eigen::Map<Row2> residual(residuals);
    residual = s * (projected.pixel - Eigen::Map<const Eigen::Vector2f>(record.measurement.data()).cast<double>());
    if (!jacobians) return true;
    // The kernel deals with the first five entries of the array; the sixth, for the intrinsics, is
    // written separately below.
    writeCameraPointJacobians<double, 2>(c, s * projected.pointJacobian * normalisationJacobian(c, n), jacobians);
    if (intrinsicsOutput) {
        Eigen::Map<Eigen::Matrix<double, 2, N, Eigen::RowMajor>> out(intrinsicsOutput);
        out = s * intrinsicsJacobian;
    }
    return true;
}

template <int N>
bool ErrDepthAndVariableIntrinsics<N>::Evaluate(double const *const *parameters, double *residuals,
                                                double **jacobians) const {
    return evaluateDepth<N>(record, parameters, residuals, jacobians);
}

// A projection function set on a record without intrinsics gets none (null):
// it must not read them.
bool ErrDepthAndZeroVariableIntrinsics::Evaluate(double const *const *parameters, double *residuals,
                                                 double **jacobians) const {
    return evaluateDepth<0>(record, parameters, residuals, jacobians);
}

// Evaluate is defined in this source file, so other sources can link just these counts. A further
// count needs an instantiation here and a case in its factory.
template class ReprojectionErrorWithVariableCamera<3>;
template class ReprojectionErrorWithVariableCamera<4>;
template class ErrDepthAndVariableIntrinsics<3>;
template class ErrDepthAndVariableIntrinsics<4>;

// N is a template argument, so the run-time count has to be turned into a type here. The cost
// function keeps its own copy of the record.
std::unique_ptr<ceres::CostFunction> variableCameraCostFunction(
    const ResidualBlock::VariableCameraReprojectionError &record) {
    switch (record.intrinsicsCount) {
    case 3: return std::make_unique<ReprojectionErrorWithVariableCamera<3>>(record);
    case 4: return std::make_unique<ReprojectionErrorWithVariableCamera<4>>(record);
    default: util::throwError("unsupported number of intrinsics %d", int(record.intrinsicsCount));
    }
}

std::unique_ptr<ceres::CostFunction> variableIntrinsicsDepthCostFunction(
    const ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth &record) {
    switch (record.intrinsicsCount) {
    // Zero has its own class because a Ceres sized cost function cannot declare a parameter block
    // of size 0.
    case 0: return std::make_unique<ErrDepthAndZeroVariableIntrinsics>(record);
    case 3: return std::make_unique<ErrDepthAndVariableIntrinsics<3>>(record);
    case 4: return std::make_unique<ErrDepthAndVariableIntrinsics<4>>(record);
    default: util::throwError("unsupported number of intrinsics %d", int(record.intrinsicsCount));
    }
}

} // namespace solver::optimization
