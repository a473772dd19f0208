/*
 * Builds a reproducible optimisation problem from a seed and loads it into a problem adapter of
 * the chosen precision. The constructor first creates the variable blocks and registers them, then
 * adds the visual residuals and, after beginGroup, the inertial factors and priors. Variables and
 * residuals are tied together by raw pointers: a residual names its variables by the same
 * addresses that were registered. The struct owns that memory, so the blocks must stay alive and
 * in place for as long as the adapter is used.
 */
#ifndef ORVANTA_TESTS_SOLVER_OWN_MIXED_PROBLEM_H
#define ORVANTA_TESTS_SOLVER_OWN_MIXED_PROBLEM_H

// A small problem with every residual type the own solver evaluates: two key
// frames, a held-constant camera, map points seen by both frames, inertial
// factors, priors and a gauge fix.

#include "solver/own/problem_adapter_impl.h"
#include "solver/terms/term_fixtures.h"

#include <memory>

namespace mixed_problem {

using namespace term_fixtures;

// Members are destroyed in reverse order, so the adapter, declared last, goes before the blocks it
// was given pointers to. Keep it last.
struct MixedProblem {
    std::vector<Block> frames; // p1, q1, s1, p2, q2, s2
    Block cameraPosition{0.05, -0.02, 0.01};
    Block cameraOrientation = blockOf(Eigen::Quaterniond(Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitY())));
    std::vector<Block> points;
    std::unique_ptr<solver::ProblemAdapterWithGetType> adapter;

    MixedProblem(bool singlePrecision, unsigned seed) {
        // All random values below are drawn in sequence from this one source, so the seed fixes
        // the whole problem; inserting or moving a draw changes every value after it.
        Random random(seed);
        frames = twoKeyFrames(random);
        odometry::Parameters parameters;
        parameters.slam.singlePrecisionSolver = singlePrecision;
        parameters.slam.huberThreshold = 1e6; // every reprojection in the quadratic region
        adapter = solver::buildProblemAdapter(parameters, 0);
        auto &a = *adapter;
        a.addPoseBlock({frames[0].data(), frames[1].data()});
        a.addPoseBlock({frames[3].data(), frames[4].data()});
        a.addCameraBlock({cameraPosition.data(), cameraOrientation.data(), nullptr, 0, true, true, true});
        a.addSpeedBiasBlock({frames[2].data()}, false);
        a.addSpeedBiasBlock({frames[5].data()}, false);
        // Points ahead of the camera of frame 1.
        const Eigen::Quaterniond q1 = quaternionOf(frames[1]);
        for (int i = 0; i < 3; ++i) {
            // In the axes of frame 1 the points are (-0.3, 0.2, 4), (0, 0.2, 5) and (0.3, 0.2, 6);
            // q1 and the frame's position then take them to world coordinates.
            const Eigen::Vector3d inBody(0.3 * i - 0.3, 0.2, 4 + i);
            points.push_back(vectorBlock(Eigen::Map<Eigen::Vector3d>(frames[0].data()) + q1 * inBody));
        }
        // Addresses are taken in a second loop, once the vector has its final size, so that no
        // later push_back can move a block already registered.
        for (Block &point : points) a.addPointBlock({point.data()});

        for (Block &point : points) {
            // 0 and 3 are the indices of the two positions in frames, and frame + 1 is the
            // matching orientation. Three points in two frames give six reprojection residuals.
            for (int frame : {0, 3}) {
                ResidualBlock::ReprojectionError r;
                r.measurement = {float(random.uniform(-0.2, 0.2)), float(random.uniform(-0.2, 0.2))};
                r.weight = {50, 3, -2, 40};
                r.parameterBlocks = {frames[frame].data(), frames[frame + 1].data(), point.data(),
                                     cameraPosition.data(), cameraOrientation.data()};
                a.addReprojectionError(r);
            }
        }
        ResidualBlock::ReprojectionErrorWithDepth depth;
        // 0.2 is 1 / 5, matching the 5 units at which points[1] was placed ahead of frame 1.
        depth.measuredInverseDepth = 0.2f;
        depth.parameterBlocks = {frames[0].data(), frames[1].data(), points[1].data()};
        a.addReprojectionErrorWithDepth(depth);

        a.beginGroup();
        ResidualBlock::ImuFactor imu;
        imu.deltaTime = 0.1f;
        imu.angularRate = {0.1f, -0.2f, 0.3f};
        // About 9.7 on the third axis is near the gravity reaction that a body almost at rest
        // measures.
        imu.specificForce = {0.2f, 0.1f, 9.7f};
        imu.parameterBlocks = blockPointers();
        a.addImuFactor(imu);
        ResidualBlock::RecoveredImuFactor recovered;
        // The pointer to member tells the shared helper which matrix to fill, since the two factor
        // types name theirs differently.
        recovered.factor =
            reducedStateFactor(random, frames, &solver::NonLinearRecoveredImuFactor::weightedJacobian, 0.1);
        // This has to follow the assignment above, which replaces the whole factor.
        recovered.factor.deltaTime = 0.1f;
        recovered.parameterBlocks = blockPointers();
        a.addRecoveredImuFactor(recovered);
        ResidualBlock::VioFactor vio =
            reducedStateFactor(random, frames, &ResidualBlock::VioFactor::sqrtInformation, 0.1);
        vio.parameterBlocks = blockPointers();
        a.addVioFactor(vio);

        ResidualBlock::PosePrior posePrior;
        posePrior.position = {1, 2, 3};
        posePrior.sqrtInformation = weightMatrix<6>(random);
        posePrior.parameterBlocks = {frames[0].data(), frames[1].data()};
        a.addPosePrior(posePrior);
        ResidualBlock::GaugeFixConstraint gauge;
        // Nearly a unit quaternion: 0.01 + 0.04 + 0.09 + 0.859 is about 0.999.
        gauge.referenceOrientation = {0.1f, 0.2f, 0.3f, 0.927f};
        gauge.parameterBlocks = {frames[1].data()};
        a.addGaugeFixConstraint(gauge);
        ResidualBlock::SpeedBiasPrior speedBias;
        // Only the variable is set; the other fields keep the defaults of the type.
        speedBias.parameterBlocks = {frames[2].data()};
        a.addSpeedBiasPrior(speedBias);
        ResidualBlock::PositionPrior position;
        position.sqrtInformation = weightMatrix<3>(random);
        position.parameterBlocks = {frames[3].data()};
        a.addPositionPrior(position);
        ResidualBlock::OrientationPrior orientation;
        orientation.sqrtInformation = weightMatrix<4>(random);
        orientation.parameterBlocks = {frames[4].data()};
        a.addOrientationPrior(orientation);
        ResidualBlock::GravityPrior gravity;
        // Read as two triples, these are the x and y axes, which span the plane perpendicular to
        // z.
        gravity.gravityBasis = {1, 0, 0, 0, 1, 0};
        gravity.parameterBlocks = {frames[1].data()};
        a.addGravityPrior(gravity);
        ResidualBlock::PoseGraphConstraint poseGraph;
        poseGraph.relativeTranslation = {0.5, 0.1, -0.2};
        poseGraph.sqrtInformation = weightMatrix<6>(random);
        poseGraph.parameterBlocks = {frames[0].data(), frames[1].data(), frames[3].data(), frames[4].data()};
        a.addPoseGraphConstraint(poseGraph);
        ResidualBlock::AbsolutePositionPrior absolute;
        absolute.pointOffset = {0.1f, 0.2f, -0.1f};
        absolute.sqrtInformation = weightMatrix<3>(random);
        absolute.parameterBlocks = {frames[3].data(), frames[4].data()};
        a.addAbsolutePositionPrior(absolute);
    }

    // Returns position, orientation and speed-bias of frame 1, then of frame 2. The three inertial
    // factors share this order, so changing it here changes what each of them is attached to.
    std::array<double *, 6> blockPointers() {
        return {frames[0].data(), frames[1].data(), frames[2].data(),
                frames[3].data(), frames[4].data(), frames[5].data()};
    }
};

} // namespace mixed_problem

#endif
