/*
 * Supplies inputs for cost function tests: State owns the parameter values, and its builder
 * methods return residual records whose block pointers lead back into that State. The constructor
 * makes two key frames, places the point from the first and then moves the second to fit it, so
 * the records share one geometry. The constructor and several builders pass on the same random
 * generator, so the numbers they get can depend on the order of calls. Pinhole supplies the two
 * projections that the variable-intrinsics records point to.
 */
#ifndef ORVANTA_TESTS_SOLVER_CERES_CERES_TERM_RECORDS_H
#define ORVANTA_TESTS_SOLVER_CERES_CERES_TERM_RECORDS_H

// One state (two key frames, a free camera, a map point ahead of both,
// intrinsics, a switch weight, camera motion) and a record of every residual
// type over it, for the tests of the Ceres cost functions and adapter.

#include "solver/terms/term_fixtures.h"

#include <array>
#include <vector>

namespace ceres_term_records {

using namespace term_fixtures;

// A pinhole camera model on normalised points: (f, cx, cy) for three
// intrinsics (one focal length), (fx, fy, cx, cy) for four. Fails when told
// to, to test the failing path.
struct Pinhole {
    // Either 3 or 4; the code tests only for 4 and treats other values as the single focal length
    // layout.
    int count;
    bool fail = false;
    bool operator()(const Eigen::Vector2d &n, const double *k, double *pixel, double *pointJacobian,
                    double *intrinsicsJacobian) const {
        // Returns before anything is written, so the output buffers keep their old contents on
        // failure.
        if (fail) return false;
        // The principal point is the last two entries in both layouts. With {400, 320, 240} and
        // the point (0.04, -0.03), cx is k[1], cy is k[2] and the pixel is (336, 228).
        const double fx = k[0], fy = count == 4 ? k[1] : k[0], cx = k[count - 2], cy = k[count - 1];
        pixel[0] = fx * n.x() + cx;
        pixel[1] = fy * n.y() + cy;
        if (pointJacobian) { // column-major 2×2
            pointJacobian[0] = fx, pointJacobian[1] = 0, pointJacobian[2] = 0, pointJacobian[3] = fy;
        }
        if (intrinsicsJacobian) { // column-major 2×count
            // Maps the caller's buffer, which must hold 2 × count doubles. It is zeroed first
            // because only the nonzero entries are assigned below.
            Eigen::Map<Eigen::MatrixXd> j(intrinsicsJacobian, 2, count);
            j.setZero();
            if (count == 4) {
                j(0, 0) = n.x(), j(1, 1) = n.y(), j(0, 2) = 1, j(1, 3) = 1;
            } else {
                // The shared focal length moves both pixel coordinates, so column 0 has two
                // entries and the principal point columns shift left by one.
                j(0, 0) = n.x(), j(1, 0) = n.y(), j(0, 1) = 1, j(1, 2) = 1;
            }
        }
        return true;
    }
};

// Records hold raw pointers to these members, so a State must outlive its records. Records built
// from one State keep addressing it even if it is copied.
struct State {
    std::vector<Block> frames; // p1, q1, s1, p2, q2, s2
    Block point;
    Block cameraPosition{0.05, -0.02, 0.01};
    Block cameraOrientation = blockOf(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())));
    Block intrinsics3{400, 320, 240}, intrinsics4{410, 390, 320, 240};
    Block switchWeight{0.7};
    // The same six numbers as in motion, as a flat array: reprojection() points here, the
    // variable-intrinsics records point to motion. Change both together.
    std::array<double, 6> rates{0.3, -0.2, 0.5, 0.4, 0.1, -0.3}; // rotation rate, velocity
    ResidualBlock::CameraMotion motion{{0.3, -0.2, 0.5}, {0.4, 0.1, -0.3}};
    solver::ProblemAdapter::ProjectionFunction projection3 = Pinhole{3};
    solver::ProblemAdapter::ProjectionFunction projection4 = Pinhole{4};
    Random random{5};

    State() {
        frames = twoKeyFrames(random);
        // Point in the axes of the first key frame, 4 units along its z axis; the next step
        // rotates it by q1 and adds p1.
        const Eigen::Vector3d inBody(0.2, -0.1, 4);
        point = vectorBlock(Eigen::Map<Eigen::Vector3d>(frames[0].data()) + quaternionOf(frames[1]) * inBody);
        // The second key frame looks at the point too.
        const Eigen::Vector3d p2 =
            Eigen::Map<Eigen::Vector3d>(point.data()) - quaternionOf(frames[4]) * Eigen::Vector3d(-0.3, 0.2, 5);
        // Solves point = p2 + q2 · (-0.3, 0.2, 5) for p2 and keeps the generated q2. Replacing the
        // block here is harmless to the records, since no pointer to it has been handed out yet.
        frames[3] = vectorBlock(p2);
    }

    std::array<double *, 6> inertialBlocks() {
        return {frames[0].data(), frames[1].data(), frames[2].data(),
                frames[3].data(), frames[4].data(), frames[5].data()};
    }
    // Order is body position, body orientation, point, camera position, camera orientation;
    // variableCamera() relies on it when it appends the intrinsics.
    std::array<double *, 5> cameraBlocks() {
        return {frames[0].data(), frames[1].data(), point.data(), cameraPosition.data(), cameraOrientation.data()};
    }

    ResidualBlock::ReprojectionError reprojection(bool moving) {
        ResidualBlock::ReprojectionError r;
        r.measurement = {0.04f, -0.03f};
        // The off-diagonal entries differ, so reading this matrix transposed gives a different
        // residual.
        r.weight = {50, 3, -2, 40};
        r.timeOffset = moving ? 0.02f : 0.0f;
        r.motion = moving ? rates.data() : nullptr;
        r.parameterBlocks = cameraBlocks();
        return r;
    }
    ResidualBlock::ReprojectionErrorWithDepth depth() {
        ResidualBlock::ReprojectionErrorWithDepth r;
        r.measuredInverseDepth = 0.2f;
        r.sqrtInformation = {30, 1, 0, -2, 25, 0, 0, 0, 5};
        // Same numbers as cameraPosition, but stored in the record by value, so the camera is not
        // among the parameter blocks here.
        r.bodyToCameraTranslation = {0.05, -0.02, 0.01};
        r.parameterBlocks = {frames[0].data(), frames[1].data(), point.data()};
        return r;
    }
    ResidualBlock::PoseGraphConstraint poseGraph() {
        ResidualBlock::PoseGraphConstraint c;
        c.relativeTranslation = {0.5, 0.1, -0.2};
        c.relativeRotation = {0.1, -0.05, 0.2, 0.97};
        c.sqrtInformation = weightMatrix<6>(random);
        c.parameterBlocks = {frames[0].data(), frames[1].data(), frames[3].data(), frames[4].data()};
        return c;
    }
    // Same relative pose as poseGraph(), with its own weight matrix and the switch weight as a
    // fifth block, which must come last.
    ResidualBlock::RobustPoseGraphConstraint robustPoseGraph() {
        ResidualBlock::RobustPoseGraphConstraint c;
        c.relativeTranslation = {0.5, 0.1, -0.2};
        c.relativeRotation = {0.1, -0.05, 0.2, 0.97};
        c.sqrtInformation = weightMatrix<6>(random);
        c.switchPriorWeight = 2.5f;
        c.parameterBlocks = {frames[0].data(), frames[1].data(), frames[3].data(), frames[4].data(),
                             switchWeight.data()};
        return c;
    }
    ResidualBlock::PositionPrior positionPrior() {
        ResidualBlock::PositionPrior p;
        p.position = {0.3, -0.2, 0.1};
        p.sqrtInformation = {2, 0, 0, 0.5f, 1, 0, 0.25f, 0.75f, 3}; // upper triangular
        p.parameterBlocks = {frames[3].data()};
        return p;
    }
    ResidualBlock::OrientationPrior orientationPrior() {
        ResidualBlock::OrientationPrior p;
        p.orientation = {0.1, 0.2, -0.1, 0.97};
        // Read column by column, this is a 4×4 upper triangular matrix with diagonal 2, 1, 3, 4.
        p.sqrtInformation = {2, 0, 0, 0, 0.5f, 1, 0, 0, 0.25f, 0.75f, 3, 0, 1, 0.5f, 0.25f, 4};
        p.parameterBlocks = {frames[4].data()};
        return p;
    }
    ResidualBlock::PosePrior posePrior() {
        ResidualBlock::PosePrior p;
        p.position = {1, 2, 3};
        p.orientation = {0.1, 0.2, -0.1, 0.97};
        p.sqrtInformation = weightMatrix<6>(random);
        p.parameterBlocks = {frames[0].data(), frames[1].data()};
        return p;
    }
    ResidualBlock::AbsolutePositionPrior absolutePositionPrior() {
        ResidualBlock::AbsolutePositionPrior p;
        p.position = {0.5, 0.5, 0.5};
        p.pointOffset = {0.1f, 0.2f, -0.1f};
        p.sqrtInformation = weightMatrix<3>(random);
        p.parameterBlocks = {frames[3].data(), frames[4].data()};
        return p;
    }
    ResidualBlock::GravityPrior gravityPrior() {
        ResidualBlock::GravityPrior g;
        // Two consecutive unit vectors at right angles, (1, 0, 0) and (0, 0.6, 0.8), as 0.36 +
        // 0.64 = 1.
        g.gravityBasis = {1, 0, 0, 0, 0.6f, 0.8f};
        g.sqrtInformation = {4, 0.5f, 0, 3};
        g.parameterBlocks = {frames[1].data()};
        return g;
    }
    ResidualBlock::GaugeFixConstraint gaugeFix() {
        ResidualBlock::GaugeFixConstraint g;
        g.referenceOrientation = {0.1f, 0.2f, 0.3f, 0.927f};
        g.parameterBlocks = {frames[1].data()};
        return g;
    }
    ResidualBlock::ImuFactor imuFactor() {
        ResidualBlock::ImuFactor f;
        f.deltaTime = 0.1f;
        f.angularRate = {0.1f, -0.2f, 0.3f};
        f.specificForce = {0.2f, 0.1f, 9.7f};
        f.parameterBlocks = inertialBlocks();
        return f;
    }
    ResidualBlock::RecoveredImuFactor recoveredImuFactor() {
        ResidualBlock::RecoveredImuFactor r;
        // The member pointer tells the helper which field of this factor type takes the weight
        // matrix; vioFactor() uses the same helper with another field.
        r.factor = reducedStateFactor(random, frames, &solver::NonLinearRecoveredImuFactor::weightedJacobian, 0.1);
        // Must follow the assignment above, which replaces the whole factor.
        r.factor.deltaTime = 0.1f;
        r.parameterBlocks = inertialBlocks();
        return r;
    }
    ResidualBlock::VioFactor vioFactor() {
        ResidualBlock::VioFactor v =
            reducedStateFactor(random, frames, &ResidualBlock::VioFactor::sqrtInformation, 0.1);
        v.parameterBlocks = inertialBlocks();
        return v;
    }
    ResidualBlock::SpeedBiasPrior speedBiasPrior(bool velocityOnly) {
        ResidualBlock::SpeedBiasPrior p;
        p.velocityOnly = velocityOnly;
        p.parameterBlocks = {frames[2].data()};
        return p;
    }
    // Pass 3 or 4 as count: it picks the projection and the intrinsics block together, so the two
    // agree in size. The projection is held by pointer, so assigning a failing Pinhole to
    // projection3 or projection4 also affects records built earlier.
    ResidualBlock::VariableCameraReprojectionError variableCamera(int count, bool moving) {
        ResidualBlock::VariableCameraReprojectionError r;
        // In pixels, unlike reprojection(): with intrinsics3 it corresponds to the normalised
        // point (10 / 400, 10 / 400) = (0.025, 0.025).
        r.measurement = {330, 250};
        r.sqrtInformation = {0.5f, 0.02f, -0.01f, 0.4f};
        r.timeShift = moving ? 0.02f : 0.0f;
        r.motion = moving ? &motion : nullptr;
        r.intrinsicsCount = count;
        r.projection = count == 4 ? &projection4 : &projection3;
        const auto c = cameraBlocks();
        r.parameterBlocks = {c[0], c[1], c[2], c[3], c[4], count == 4 ? intrinsics4.data() : intrinsics3.data()};
        return r;
    }
    // A count of 0 means no camera model: the measurement is then in normalised coordinates, and
    // both the projection and the intrinsics block are null.
    ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth variableDepth(int count, bool moving) {
        ResidualBlock::VariableIntrinsicsReprojectionErrorWithDepth r;
        r.measurement = count == 0 ? std::array<float, 3>{0.05f, -0.02f, 0.2f} : std::array<float, 3>{330, 250, 0.2f};
        // The 0.1 couples the inverse depth with the second image coordinate; in depth() the third
        // coordinate stands alone.
        r.sqrtInformation = {0.5f, 0.02f, 0, -0.01f, 0.4f, 0, 0, 0.1f, 8};
        r.cameraTranslation = {0.05, -0.02, 0.01};
        // Quaternion with w last: sin 0.05 = 0.0499792 and cos 0.05 = 0.99875, a turn of 0.1 rad
        // about x, whereas cameraOrientation turns about y.
        r.cameraRotation = {0.0499792, 0, 0, 0.99875};
        r.intrinsicsCount = count;
        r.projection = count == 0 ? nullptr : count == 4 ? &projection4 : &projection3;
        r.timeShift = moving ? 0.02f : 0.0f;
        r.motion = moving ? &motion : nullptr;
        // The list keeps four entries for every count, so code that walks it must expect a null
        // last entry when count is 0.
        r.parameterBlocks = {frames[0].data(), frames[1].data(), point.data(),
                             count == 4   ? intrinsics4.data()
                             : count == 3 ? intrinsics3.data()
                                          : nullptr};
        return r;
    }
};

} // namespace ceres_term_records

#endif
