// Evaluation of a dense prior as the problem's generic residual.

#include "parameters/parameters.h"
#include "solver/marginalisation/marginal_prior_evaluation.h"
#include "solver/own/problem_adapter_impl.h"
#include "solver/own/recording_callback.h"
#include "solver/terms/quaternion_helpers.h"
#include "support/exception_message.h"
#include "support/finite_difference.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <stdexcept>

// Replaces malloc: after every other include.
#include "support/allocation_counting.h"

namespace {

// Three blocks over one state: a position (tangent 0-2), an orientation
// (tangent 3-5) and a point held constant in its own memory.
struct PriorScene {
    // The first two blocks read their values from `state` at valueOffset and report derivatives at
    // tangentOffset. The constant one reads through its own pointer and has no columns among the
    // six variable tangents.
    solver::BlockRecord position, orientation, constant;
    Eigen::VectorXd state = Eigen::VectorXd::Zero(7);
    double constantValues[3] = {0.5, -1.0, 2.0};
    solver::MarginalPrior prior;

    PriorScene() {
        position.valueOffset = 0;
        position.tangentOffset = 0;
        position.size = position.tangentSize = 3;
        orientation.valueOffset = 3;
        orientation.tangentOffset = 3;
        // Four stored values but three tangent directions, which is why the prior below has 9
        // columns (3 + 3 + 3) while its linearisation point has 10 values (3 + 4 + 3).
        orientation.size = 4;
        orientation.tangentSize = 3;
        orientation.quaternion = true;
        constant.size = constant.tangentSize = 3;
        // Points into this object, so a test that edits constantValues changes what the next
        // evaluation reads. The pointer is tied to this scene's own array, so the scene has to
        // stay in place while its blocks are used.
        constant.constantMemory = constantValues;
        state << 1, 2, 3, 0, 0, 0, 1;
        Eigen::Quaterniond q = Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, -2, 0.5).normalized()));
        // The scalar part goes last, at state index 6.
        state.segment<4>(3) << q.x(), q.y(), q.z(), q.w();
        // Form 1 is the square-root form: the residual is vector + matrix·δ and the cost is half
        // its squared norm. Form 0 reads the same two members as H and b.
        prior.form = 1;
        prior.matrix = Eigen::MatrixXd::Random(9, 9).triangularView<Eigen::Upper>();
        prior.vector = Eigen::VectorXd::LinSpaced(9, -1, 1);
        prior.linearizationPoint.resize(10);
        // Values are stacked in block order and copied, so δ starts at zero and later edits to the
        // state or to constantValues show up as a nonzero δ.
        prior.linearizationPoint << state.head<7>(), constantValues[0], constantValues[1], constantValues[2];
    }
    // The orientation's plusJacobian depends on the current quaternion, so it is recomputed on
    // each call; tests may change the state freely between evaluations. The returned pointers
    // refer to members of this scene.
    std::vector<const solver::BlockRecord *> blocks() {
        orientation.plusJacobian = solver::quaternionLeftMatrixVectorRows(state.segment<4>(3));
        return {&position, &orientation, &constant};
    }
    double cost(RecordingCallback<double> *callback, int offset = 0) {
        return solver::evaluateMarginalPrior<double>(prior, blocks(), offset, state.data(), callback);
    }
    // Evaluates with a recording callback and assembles the rows into a dense vector. The 6 is the
    // number of variable tangent columns; the Jacobian assembled alongside is dropped.
    Eigen::VectorXd residual() {
        RecordingCallback<double> callback;
        cost(&callback);
        Eigen::VectorXd r;
        Eigen::MatrixXd j;
        callback.assemble(int(prior.matrix.rows()), 6, r, j);
        return r;
    }
};

TEST(DensePriorEvaluation, CostAtLinearisationPointIsHalfSquaredResidual) {
    PriorScene scene;
    // With δ = 0 the residual is the prior's vector itself: -1, -0.75, ..., 1, whose squares sum
    // to 3.75, giving a cost of 1.875.
    EXPECT_NEAR(scene.cost(nullptr), 0.5 * scene.prior.vector.squaredNorm(), 1e-14);
    EXPECT_NEAR(solver::evaluateMarginalPrior<float>(scene.prior, scene.blocks(), 0, scene.state.data(), nullptr),
                0.5 * scene.prior.vector.squaredNorm(), 1e-6);
}

TEST(DensePriorEvaluation, OneRowPerResidualAtConsecutiveOffsets) {
    PriorScene scene;
    RecordingCallback<double> callback;
    // A start offset of 40 must put the nine rows at 40 to 48, each opened by its own "begin".
    scene.cost(&callback, 40);
    int row = 0;
    for (const auto &call : callback.calls) {
        if (call.kind != "begin") continue;
        EXPECT_EQ(call.rows, 1);
        EXPECT_EQ(call.offset, 40 + row);
        ++row;
    }
    EXPECT_EQ(row, 9);
}

TEST(DensePriorEvaluation, OrientationDeltaIsHalfTheRotationVector) {
    PriorScene scene;
    // An identity matrix and a zero vector make the residual equal to δ, so δ can be read off
    // directly.
    scene.prior.matrix = Eigen::MatrixXd::Identity(9, 9);
    scene.prior.vector.setZero();
    const Eigen::Vector3d phi(0.3, -0.2, 0.9);
    const Eigen::Vector4d x0 = scene.state.segment<4>(3);
    const Eigen::Vector4d step = solver::quaternionExpWithJacobian(phi);
    scene.state.segment<4>(3) = solver::quaternionMultiply<double>(x0, step);
    const Eigen::VectorXd r = scene.residual();
    // The rotation angle is about 0.97 rad, where the vector part of the unit quaternion is some
    // 4% shorter than phi / 2. The tight tolerance therefore tells the half rotation vector from
    // that vector part.
    EXPECT_TRUE(r.segment<3>(3).isApprox(phi / 2, 1e-12)) << r.transpose();
    EXPECT_TRUE(r.head<3>().isZero(0));
}

TEST(DensePriorEvaluation, ConstantBlockMovesResidualButGetsNoJacobian) {
    PriorScene scene;
    RecordingCallback<double> callback;
    scene.constantValues[1] += 0.25;
    scene.cost(&callback);
    Eigen::VectorXd r;
    Eigen::MatrixXd j;
    callback.assemble(9, 6, r, j);
    // The constant block owns columns 6 to 8, so its second coordinate is column 7. A move of 0.25
    // from the linearisation point adds a quarter of that column.
    const Eigen::VectorXd expected = scene.prior.vector + scene.prior.matrix.col(7) * 0.25;
    EXPECT_TRUE(r.isApprox(expected, 1e-12));
    for (const auto &call : callback.calls) {
        if (call.kind == "jacobian") {
            EXPECT_LT(call.offset, 6);
        }
    }
}

TEST(DensePriorEvaluation, JacobianRowsMatchFiniteDifferences) {
    PriorScene scene;
    // Moves away from the linearisation point, so the Jacobian is also checked where δ is not
    // zero, in both position and orientation.
    scene.state.head<3>() += Eigen::Vector3d(0.1, -0.3, 0.2);
    const Eigen::Vector4d q = scene.state.segment<4>(3);
    scene.state.segment<4>(3) =
        solver::quaternionMultiply<double>(q, solver::quaternionExpWithJacobian({0.2, 0.1, -0.3}));
    RecordingCallback<double> callback;
    scene.cost(&callback);
    Eigen::VectorXd r;
    Eigen::MatrixXd analytic;
    callback.assemble(9, 6, r, analytic);

    using finite_difference::Blocks;
    const Blocks start = {{scene.state(0), scene.state(1), scene.state(2)},
                          {scene.state(3), scene.state(4), scene.state(5), scene.state(6)}};
    // Writes the perturbed values into the scene itself, which leaves the state changed
    // afterwards. The analytic Jacobian and the start values therefore have to be taken first.
    const auto f = [&scene](const Blocks &b) {
        for (int i = 0; i < 3; ++i) scene.state(i) = b[0][i];
        for (int i = 0; i < 4; ++i) scene.state(3 + i) = b[1][i];
        return scene.residual();
    };
    const Eigen::MatrixXd position = finite_difference::numericJacobian(f, start, 0, false);
    // The last argument is true for the quaternion block, whose four values must yield three
    // tangent columns to be comparable with rightCols(3).
    const Eigen::MatrixXd orientation = finite_difference::numericJacobian(f, start, 1, true);
    EXPECT_LT(finite_difference::relativeError(analytic.leftCols(3), position), 1e-8);
    EXPECT_LT(finite_difference::relativeError(analytic.rightCols(3), orientation), 1e-6);
}

TEST(DensePriorEvaluation, UnknownFormIsAnInternalError) {
    PriorScene scene;
    scene.prior.form = 2;
    EXPECT_EQ(errorOf([&] { scene.cost(nullptr); }), "Orvanta error: x:878");
    // Even an empty block list must raise the error, so the form is checked whether or not there
    // is anything to evaluate.
    EXPECT_EQ(errorOf([&] { solver::evaluateMarginalPrior<double>(scene.prior, {}, 0, scene.state.data(), nullptr); }),
              "Orvanta error: x:878");
}

TEST(DensePriorEvaluation, ThrowingCallbackStillEndsTheRowOnce) {
    PriorScene scene;
    RecordingCallback<double> callback;
    callback.throwOnJacobian = true;
    EXPECT_THROW(scene.cost(&callback), std::runtime_error);
    // The exception reaches the caller, yet the row that was opened is closed exactly once, and no
    // further row begins.
    EXPECT_EQ(callback.kinds(), (std::vector<std::string>{"begin", "jacobian", "end"}));
}

TEST(DensePriorEvaluation, InformationFormGradientFollowsTheState) {
    // Variable position and orientation, constant point; H from the scene's
    // square root, b arbitrary. At a moved state the handed-on gradient is
    // b - H·δ over the variable blocks, and the constant block gets nothing.
    PriorScene scene;
    // Random entries lie in [-1, 1], so adding 3 keeps the triangular factor's diagonal in [2, 4]
    // and makes H = UᵀU positive definite.
    const Eigen::MatrixXd u = scene.prior.matrix + 3 * Eigen::MatrixXd::Identity(9, 9);
    scene.prior.form = 0;
    scene.prior.matrix = u.transpose() * u;
    const Eigen::VectorXd b = Eigen::VectorXd::LinSpaced(9, 2, -1);
    scene.prior.vector = b;
    scene.state.head<3>() += Eigen::Vector3d(0.1, 0.2, -0.1);
    scene.constantValues[2] -= 0.5;
    Eigen::VectorXd delta = Eigen::VectorXd::Zero(9);
    delta.head<3>() << 0.1, 0.2, -0.1;
    // Third coordinate of the constant point: 6 + 2 = 8.
    delta(8) = -0.5;
    RecordingCallback<double> callback;
    const double cost = scene.cost(&callback);
    // This form's cost is measured from the linearisation point: it is zero at δ = 0 and may be
    // negative elsewhere.
    EXPECT_NEAR(cost, 0.5 * delta.dot(scene.prior.matrix * delta) - b.dot(delta), 1e-10);
    Eigen::VectorXd gradient = Eigen::VectorXd::Zero(6);
    for (const auto &call : callback.calls) {
        // The information form hands on Hessian and gradient blocks directly, without residual
        // rows.
        ASSERT_NE(call.kind, "begin");
        EXPECT_LT(call.offset, 6) << call.kind;
        if (call.kind == "hessian") {
            EXPECT_LT(call.offset2, 6);
        }
        if (call.kind == "gradient")
            for (long i = 0; i < call.rows; ++i) gradient(call.offset + i) = call.values[i];
    }
    // Taking the first six entries after the product matters: the constant point's δ still shifts
    // the variable blocks' gradient through column 8 of H.
    const Eigen::VectorXd expected = (b - scene.prior.matrix * delta).head<6>();
    EXPECT_TRUE(gradient.isApprox(expected, 1e-12)) << gradient.transpose() << "\n" << expected.transpose();
}

std::unique_ptr<solver::ProblemAdapterWithGetType> adapterWithPoint(double *point) {
    odometry::Parameters parameters;
    auto adapter = solver::buildProblemAdapter(parameters, 0);
    adapter->addPointBlock({point});
    return adapter;
}

TEST(DensePriorEvaluation, AdapterStoresInformationFormFinalised) {
    double point[3] = {1, 2, 3};
    auto adapter = adapterWithPoint(point);
    solver::MarginalPrior prior;
    // The form is left at its default of 0. The factor of H is diag(2, 3, 1) and r0 is -b divided
    // by it, entry by entry. Unconverted, the cost at this point would be 0 instead of 1.5.
    prior.matrix = Eigen::Vector3d(4, 9, 1).asDiagonal();
    prior.vector = Eigen::Vector3d(2, 3, -1);
    prior.linearizationPoint = Eigen::Vector3d(1, 2, 3);
    EXPECT_EQ(adapter->addGenericResidual(prior, {point}), 1u);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->residualSize(), 3);
    adapter->refresh();
    // r0 = (-1, -1, 1): half its squared norm at the linearisation point.
    EXPECT_NEAR(adapter->residualBlockCost(1), 1.5, 1e-12);
}

TEST(DensePriorEvaluation, AdapterRefusesPriorThatCannotBeFinalised) {
    double point[3] = {1, 2, 3};
    auto adapter = adapterWithPoint(point);
    solver::MarginalPrior prior;
    // The negative diagonal entry rules out a Cholesky factor, so the prior must be refused when
    // it is added, before any evaluation.
    prior.matrix = Eigen::Vector3d(4, -9, 1).asDiagonal();
    prior.vector = Eigen::Vector3d(2, 3, -1);
    prior.linearizationPoint = Eigen::Vector3d(1, 2, 3);
    EXPECT_EQ(errorOf([&] { adapter->addGenericResidual(prior, {point}); }), "Orvanta error: x:881");
}

// Receives rows and Jacobian blocks without storing them.
class CountingPriorCallback final : public solver::Callback<double> {
public:
    // Just bumps a counter, so the callback adds no allocations of its own to the measured
    // evaluations.
    void beginResidualBlock(const double *, std::int64_t, std::int32_t) override { ++rows; }
    void addJacobianBlock(const solver::JacobianBlockView<double> &) override { ++jacobians; }
    void endResidualBlock() override {}
    void addHessianBlock(std::int32_t, std::int32_t, const double *, std::int64_t, std::int64_t) override {}
    void addGradientBlock(std::int32_t, const double *, std::int64_t) override {}
    int rows = 0, jacobians = 0;
};

TEST(DensePriorEvaluation, EvaluatingAgainAllocatesNothing) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    double position[3] = {1, 2, 3}, orientation[4] = {0, 0, 0.6, 0.8}, speedBias[9] = {};
    odometry::Parameters parameters;
    auto adapter = solver::buildProblemAdapter(parameters, 0);
    adapter->addPoseBlock({position, orientation});
    adapter->addSpeedBiasBlock({speedBias}, true);
    solver::MarginalPrior prior;
    prior.form = 1;
    prior.matrix = Eigen::MatrixXd::Identity(15, 15);
    prior.vector = Eigen::VectorXd::Ones(15);
    prior.linearizationPoint = Eigen::VectorXd::Zero(16);
    // Index 6 is the quaternion's scalar part, which makes the linearisation orientation the
    // identity rotation.
    prior.linearizationPoint(6) = 1;
    adapter->addGenericResidual(prior, {position, orientation, speedBias});
    solver::OptimizationProblem<double> &problem = *solver::asDoubleProblem(*adapter);
    Eigen::VectorXd state(problem.stateSize());
    CountingPriorCallback callback;
    // Runs once before counting starts, so that storage set up by a first evaluation is not
    // counted.
    problem.evaluate(state, &callback);
    allocation_counting::start();
    problem.evaluate(state, &callback);
    problem.evaluate(state, nullptr);
    EXPECT_EQ(allocation_counting::stop(), 0);
    // Two evaluations with the callback give 15 rows each; the one with a null callback adds none.
    EXPECT_EQ(callback.rows, 30);
    // Three blocks for each of the 30 rows, so blocks that are zero in the identity matrix are
    // handed on too.
    EXPECT_EQ(callback.jacobians, 90);
}

} // namespace
