// What one evaluation reports to the callback, and what each block costs.

#include "parameters/parameters.h"
#include "recording_callback.h"
#include "solver/own/problem_adapter_impl.h"
#include "solver/records/noise_parameters.h"
#include "solver/terms/quaternion_helpers.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <array>
#include <cmath>

namespace {

using Blocks = solver::ProblemAdapter::ResidualBlock;
using Kinds = std::vector<std::string>;

// One key frame at the origin looking down +z through an identity camera,
// and one map point.
struct Scene {
    double p[3] = {0, 0, 0};
    double q[4] = {0, 0, 0, 1};
    double point[3] = {0, 0, 1};
    double cameraPosition[3] = {0, 0, 0};
    double cameraOrientation[4] = {0, 0, 0, 1};
    std::unique_ptr<solver::ProblemAdapterWithGetType> adapter;

    explicit Scene(float huberThreshold = 1.5f, bool singlePrecision = false, bool poseConstant = false,
                   bool pointConstant = false) {
        odometry::Parameters parameters;
        parameters.slam.huberThreshold = huberThreshold;
        parameters.slam.singlePrecisionSolver = singlePrecision;
        adapter = solver::buildProblemAdapter(parameters, 0);
        adapter->addPoseBlock({p, q, poseConstant, poseConstant});
        adapter->addPointBlock({point, pointConstant});
        adapter->addCameraBlock({cameraPosition, cameraOrientation, nullptr, 0, true, true, true});
    }

    Blocks::ReprojectionError reprojection(float mx, float my) {
        Blocks::ReprojectionError r;
        r.measurement = {mx, my};
        r.parameterBlocks = {p, q, point, cameraPosition, cameraOrientation};
        return r;
    }

    solver::OptimizationProblem<double> &problem() { return *solver::asDoubleProblem(*adapter); }

    // Costs and calls of one evaluation with a recording callback.
    double evaluate(RecordingCallback<double> &callback) {
        Eigen::VectorXd x(problem().stateSize());
        return problem().evaluate(x, &callback);
    }
};

TEST(EvaluationProtocol, EveryBlockCostsHalfItsSquaredNorm) {
    Scene scene(0);
    scene.adapter->addReprojectionError(scene.reprojection(-3, -4));
    Blocks::PositionPrior prior;
    prior.position = {-3, -4, 1};
    prior.sqrtInformation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    prior.parameterBlocks = {scene.point};
    scene.adapter->addPositionPrior(prior);
    scene.adapter->refresh();
    EXPECT_NEAR(scene.adapter->residualBlockCost(1), 12.5, 1e-9);
    EXPECT_NEAR(scene.adapter->residualBlockCost(2), 12.5, 1e-9);
    Eigen::VectorXd x(scene.problem().stateSize());
    EXPECT_NEAR(scene.problem().evaluate(x, nullptr), 25.0, 1e-9);
}

TEST(EvaluationProtocol, HuberScalesResidualButNotTheReportedBlockCost) {
    const float c = 1.5f;
    Scene scene(c);
    scene.adapter->addReprojectionError(scene.reprojection(-3, -4)); // s = 25 ≥ c²
    RecordingCallback<double> callback;
    const double cost = scene.evaluate(callback);
    EXPECT_NEAR(cost, c * 5.0 - c * c / 2.0, 1e-9);
    ASSERT_EQ(callback.calls[0].kind, "begin");
    const double scaling = std::sqrt(c / 5.0);
    EXPECT_NEAR(callback.calls[0].values[0], 3 * scaling, 1e-9);
    Eigen::VectorXd x(scene.problem().stateSize());
    EXPECT_NEAR(scene.problem().evaluate(x, nullptr), cost, 1e-12);
    scene.adapter->refresh();
    EXPECT_NEAR(scene.adapter->residualBlockCost(1), 12.5, 1e-9);
}

// After a cost-only evaluation the per-block costs without the loss come
// from it, but only while the blocks hold the values it saw: moved blocks,
// or a new problem over the same values, must be costed afresh.
TEST(EvaluationProtocol, BlockCostsAreThoseOfTheValuesAtRefresh) {
    const float c = 1.5f;
    const auto reprojection = [](Scene &scene, float mx, float my) {
        scene.adapter->addReprojectionError(scene.reprojection(mx, my));
    };
    // ½ s of the measurement (-3, -4) at the point (0, 0, 1) is 12.5; at
    // (1, 0, 1) it projects to (1, 0), and ½ s is 16.
    Scene fresh(c);
    reprojection(fresh, -3, -4);
    fresh.adapter->refresh();
    const double unevaluated = fresh.adapter->residualBlockCost(1);
    ASSERT_NEAR(unevaluated, 12.5, 1e-9);

    Scene scene(c);
    reprojection(scene, -3, -4);
    Eigen::VectorXd x(scene.problem().stateSize());
    scene.problem().evaluate(x, nullptr);
    scene.adapter->refresh();
    EXPECT_EQ(scene.adapter->residualBlockCost(1), unevaluated); // to the bit
    // A later evaluation (a failed solve's, say) keeps the costs those of
    // the refreshed values until the next refresh.
    scene.point[0] = 1;
    scene.problem().evaluate(x, nullptr);
    EXPECT_EQ(scene.adapter->residualBlockCost(1), unevaluated);
    scene.adapter->refresh();
    EXPECT_NEAR(scene.adapter->residualBlockCost(1), 16.0, 1e-9);

    // The same values, another problem: the kept costs were the old one's.
    scene.point[0] = 0;
    scene.problem().evaluate(x, nullptr);
    scene.adapter->clear();
    scene.adapter->addPoseBlock({scene.p, scene.q});
    scene.adapter->addPointBlock({scene.point});
    scene.adapter->addCameraBlock({scene.cameraPosition, scene.cameraOrientation, nullptr, 0, true, true, true});
    reprojection(scene, -1, 0);
    scene.adapter->refresh();
    EXPECT_NEAR(scene.adapter->residualBlockCost(1), 0.5, 1e-9);
}

TEST(EvaluationProtocol, BlocksArriveInOrderWithTheirWidths) {
    Scene scene(1.5f, false, false, true);
    double speedBias[9] = {0.1, 0, 0, 0, 0, 0, 0, 0, 0};
    scene.adapter->addSpeedBiasBlock({speedBias}, false);
    scene.adapter->addReprojectionError(scene.reprojection(0.1f, 0.05f));
    Blocks::SpeedBiasPrior prior;
    prior.parameterBlocks = {speedBias};
    scene.adapter->addSpeedBiasPrior(prior);
    RecordingCallback<double> first;
    scene.evaluate(first);
    EXPECT_EQ(first.kinds(), (Kinds{"begin", "jacobian", "jacobian", "end", "begin", "jacobian", "end"}));
    EXPECT_EQ(first.calls[1].cols, 3); // position
    EXPECT_EQ(first.calls[2].cols, 3); // orientation, projected
    EXPECT_EQ(first.calls[2].offset, 3);
    EXPECT_EQ(first.calls[5].cols, 9);
    EXPECT_EQ(first.calls[4].offset, 2); // residual rows of the reprojection
    EXPECT_EQ(first.calls[5].offset, 6); // after the pose
    // Blocks without a plus-Jacobian arrive as the term computed them.
    const Eigen::Matrix<float, 9, 9> weight =
        solver::NoiseParameters(odometry::Parameters()).speedBiasPriorSqrtInformation();
    for (int r = 0; r < 9; ++r)
        for (int c = 0; c < 9; ++c) EXPECT_EQ(first.calls[5].values[r * 9 + c], double(weight(r, c)));
}

TEST(EvaluationProtocol, HeldConstantBlocks) {
    Scene scene(1.5f, false, true, true);
    double p2[3] = {1, 0, 0}, q2[4] = {0, 0, 0, 1}, weight = 0.5;
    scene.adapter->addPoseBlock({p2, q2, true, true});
    scene.adapter->addReprojectionError(scene.reprojection(0.1f, 0.05f));
    Blocks::PositionPrior position;
    position.parameterBlocks = {scene.point};
    scene.adapter->addPositionPrior(position);
    Blocks::GravityPrior gravity;
    gravity.parameterBlocks = {scene.q};
    scene.adapter->addGravityPrior(gravity);
    Blocks::GaugeFixConstraint gauge;
    gauge.parameterBlocks = {scene.q};
    scene.adapter->addGaugeFixConstraint(gauge);
    Blocks::RobustPoseGraphConstraint poseGraph;
    poseGraph.parameterBlocks = {scene.p, scene.q, p2, q2, &weight};
    scene.adapter->addRobustPoseGraphConstraint(poseGraph);
    RecordingCallback<double> callback;
    scene.evaluate(callback);
    // A multi-block term whose blocks are all constant: begin, end; position prior: nothing;
    // gravity and gauge fix: begin, end; pose graph: begin, end.
    EXPECT_EQ(callback.kinds(), (Kinds{"begin", "end", "begin", "end", "begin", "end", "begin", "end"}));
}

TEST(EvaluationProtocol, EndFollowsBeginOnceWhenDeliveryThrows) {
    Scene scene;
    scene.adapter->addReprojectionError(scene.reprojection(0.1f, 0.05f));
    RecordingCallback<double> callback;
    callback.throwOnJacobian = true;
    EXPECT_THROW(scene.evaluate(callback), std::runtime_error);
    EXPECT_EQ(callback.kinds(), (Kinds{"begin", "jacobian", "end"}));
}

TEST(EvaluationProtocol, FloatProjectionUsesRoundedPlusJacobian) {
    Scene scene(1.5f, true, false, true);
    const Eigen::Quaterniond turned(Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()));
    scene.q[0] = turned.x(), scene.q[1] = turned.y(), scene.q[2] = turned.z(), scene.q[3] = turned.w();
    Blocks::OrientationPrior prior;
    prior.sqrtInformation = {1.1f, 0.2f, 0.3f, 0.4f, 0.5f, 1.6f, 0.7f, 0.8f,
                             0.9f, 1.0f, 2.1f, 1.2f, 1.3f, 1.4f, 1.5f, 0.6f};
    prior.parameterBlocks = {scene.q};
    scene.adapter->addOrientationPrior(prior);
    auto &problem = *solver::asFloatProblem(*scene.adapter);
    Eigen::VectorXd x(problem.stateSize());
    RecordingCallback<float> callback;
    problem.evaluate(x, &callback);
    ASSERT_EQ(callback.kinds(), (Kinds{"begin", "jacobian", "end"}));
    const Eigen::Matrix<double, 4, 3> plus =
        solver::quaternionLeftMatrixVectorRows(Eigen::Map<const Eigen::Vector4d>(scene.q));
    for (int r = 0; r < 4; ++r) {
        for (int i = 0; i < 3; ++i) {
            float expected = 0;
            // The residual is W(q - q0), W stored column-major in the record.
            for (int k = 0; k < 4; ++k) expected += prior.sqrtInformation[k * 4 + r] * float(plus(k, i));
            EXPECT_EQ(float(callback.calls[1].values[r * 3 + i]), expected) << r << "," << i;
        }
    }
}

// The residual and Jacobian block that a problem of one free prior delivers,
// in the problem's precision.
template <class T>
void priorDelivery(solver::OptimizationProblem<T> &problem, std::vector<double> &residual,
                   std::vector<double> &jacobian) {
    Eigen::VectorXd x(problem.stateSize());
    RecordingCallback<T> callback;
    problem.evaluate(x, &callback);
    ASSERT_EQ(callback.kinds(), (Kinds{"begin", "jacobian", "end"}));
    residual = callback.calls[0].values;
    jacobian = callback.calls[1].values;
}

// An upper-triangular weight tells W·(x - x0) from Wᵀ·(x - x0); a symmetric
// one would not.
TEST(EvaluationProtocol, PositionPriorWeighsByTheColumnMajorMatrix) {
    // W = [[2, .5, .25], [0, 1, .75], [0, 0, 3]], stored column by column.
    const std::array<float, 9> columnMajor = {2, 0, 0, 0.5f, 1, 0, 0.25f, 0.75f, 3};
    const std::vector<double> rowMajor = {2, 0.5, 0.25, 0, 1, 0.75, 0, 0, 3};
    for (bool single : {false, true}) {
        Scene scene(1.5f, single, true, false);
        Blocks::PositionPrior prior;
        // x - x0 = (0.5, 1, 2) at the point (0, 0, 1).
        prior.position = {-0.5, -1, -1};
        prior.sqrtInformation = columnMajor;
        prior.parameterBlocks = {scene.point};
        scene.adapter->addPositionPrior(prior);
        std::vector<double> residual, jacobian;
        if (single)
            priorDelivery(*solver::asFloatProblem(*scene.adapter), residual, jacobian);
        else
            priorDelivery(scene.problem(), residual, jacobian);
        EXPECT_EQ(residual, (std::vector<double>{2.0, 2.5, 6.0})) << single;
        EXPECT_EQ(jacobian, rowMajor) << single;
    }
}

TEST(EvaluationProtocol, OrientationPriorWeighsByTheColumnMajorMatrix) {
    // W upper triangular, stored column by column; q - q0 = (0.5, 1, 2, -1).
    const std::array<float, 16> columnMajor = {2, 0, 0, 0, 0.5f, 1, 0, 0, 0.25f, 0.75f, 3, 0, 1, 0.5f, 0.25f, 4};
    for (bool single : {false, true}) {
        Scene scene(1.5f, single, false, true);
        Blocks::OrientationPrior prior;
        prior.orientation = {-0.5, -1, -2, 2};
        prior.sqrtInformation = columnMajor;
        prior.parameterBlocks = {scene.q};
        scene.adapter->addOrientationPrior(prior);
        std::vector<double> residual, jacobian;
        if (single)
            priorDelivery(*solver::asFloatProblem(*scene.adapter), residual, jacobian);
        else
            priorDelivery(scene.problem(), residual, jacobian);
        // (2·.5 + .5·1 + .25·2 + 1·-1, 1 + 1.5 - .5, 6 - .25, -4)
        EXPECT_EQ(residual, (std::vector<double>{1.0, 2.0, 5.75, -4.0})) << single;
    }
}

TEST(EvaluationProtocol, GaugeFixMeasuresTurnAboutVertical) {
    for (double angle : {0.0, 0.4, -1.2}) {
        Scene scene;
        const Eigen::Quaterniond reference(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -1, 2).normalized()));
        const Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ())) *
                                     Eigen::Quaterniond(reference.cast<float>().cast<double>());
        scene.q[0] = q.x(), scene.q[1] = q.y(), scene.q[2] = q.z(), scene.q[3] = q.w();
        Blocks::GaugeFixConstraint gauge;
        gauge.referenceOrientation = {float(reference.x()), float(reference.y()), float(reference.z()),
                                      float(reference.w())};
        gauge.parameterBlocks = {scene.q};
        scene.adapter->addGaugeFixConstraint(gauge);
        RecordingCallback<double> callback;
        scene.evaluate(callback);
        const double k = solver::NoiseParameters(odometry::Parameters()).gaugeFixWeight;
        EXPECT_NEAR(callback.calls[0].values[0], k * std::sin(angle / 2), 1e-6 * std::max(1.0, k)) << angle;
    }
}

} // namespace
