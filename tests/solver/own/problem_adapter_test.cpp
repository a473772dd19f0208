// Registration, ordering, residual ids and offsets, steps and the factory of
// the sliding-window solver's problem adapter.

#include "parameters/parameters.h"
#include "solver/ceres/ceres_problem_adapter.h"
#include "solver/own/problem_adapter_impl.h"
#include "solver/own/residual_block_store.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Core>

#include <cmath>
#include <stdexcept>

namespace {

using solver::ProblemAdapter;
using Blocks = ProblemAdapter::ResidualBlock;

struct Pose {
    double p[3] = {1, 2, 3};
    // The identity rotation, with the scalar part last. checkApplyStep relies on this layout when
    // it expects a rotation step to move the 1 from q[3] to q[0].
    double q[4] = {0, 0, 0, 1};
};

// The flag selects the scalar type of the problem inside the adapter: asDoubleProblem gives the
// problem when it is false, asFloatProblem when it is true.
std::unique_ptr<solver::ProblemAdapterWithGetType> ownAdapter(bool singlePrecision = false) {
    odometry::Parameters parameters;
    parameters.slam.singlePrecisionSolver = singlePrecision;
    return solver::buildProblemAdapter(parameters, 0);
}

// Serves as the cheapest residual in these tests. It touches a single three-value block, and
// adding it is enough to make the adapter fix its ordering.
Blocks::PositionPrior positionPrior(double *block) {
    Blocks::PositionPrior prior;
    prior.sqrtInformation = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    prior.parameterBlocks = {block};
    return prior;
}

struct OrderingExample {
    Pose a, b;
    double speedBias[9] = {};
    double point[3] = {0, 0, 5};

    // Poses and the speed-bias block are registered in the order in which the offsets are later
    // expected. orderWithPoses decides whether the speed-bias block counts as kept or falls into
    // the first group after the kept range.
    void registerAll(ProblemAdapter &adapter, bool orderWithPoses) {
        adapter.addPoseBlock({a.p, a.q});
        adapter.addPoseBlock({b.p, b.q});
        adapter.addSpeedBiasBlock({speedBias}, orderWithPoses);
        adapter.addPointBlock({point});
    }
};

TEST(ProblemAdapter, OrdersPosesCamerasSpeedBiasAndPoints) {
    auto adapter = ownAdapter();
    OrderingExample e;
    e.registerAll(*adapter, false);
    auto *problem = solver::asDoubleProblem(*adapter);
    ASSERT_NE(problem, nullptr);
    // State -1 means that no ordering has been made yet. Until then the records exist but carry
    // offset -1, so offsets must not be read after registration alone.
    EXPECT_EQ(problem->ordering().state, -1);
    EXPECT_EQ(adapter->blockRecord(e.b.q).tangentOffset, -1);
    EXPECT_EQ(adapter->blockRecord(e.point).valueOffset, -1);

    // The first residual makes the ordering, so every offset checked below comes from this call.
    adapter->addPositionPrior(positionPrior(e.point));
    const double *blocks[] = {e.a.p, e.a.q, e.b.p, e.b.q, e.speedBias, e.point};
    // Tangent and value offsets drift apart because a rotation has three tangent entries but four
    // stored values. Pose a takes tangent 0 to 5 and values 0 to 6, so b.p starts at 6 and 7.
    // After two poses the speed bias starts at 12 and 14, and its nine entries put the point at 21
    // and 23.
    const int tangent[] = {0, 3, 6, 9, 12, 21};
    const int value[] = {0, 3, 7, 10, 14, 23};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(adapter->blockRecord(blocks[i]).tangentOffset, tangent[i]) << i;
        EXPECT_EQ(adapter->blockRecord(blocks[i]).valueOffset, value[i]) << i;
    }
    EXPECT_EQ(problem->ordering().state, 0);
    // Two poses of six tangent entries are kept. The totals add nine for the speed bias and three
    // for the point: 12 + 9 + 3 = 24 tangent entries and 14 + 9 + 3 = 26 values.
    EXPECT_EQ(problem->ordering().keptSize, 12);
    EXPECT_EQ(problem->tangentSize(), 24);
    EXPECT_EQ(problem->stateSize(), 26);
    adapter->beginGroup();
    ASSERT_EQ(problem->ordering().groups.size(), 1u);
    // The group begins where the kept range ends and holds the speed bias alone. The point at
    // tangent offset 21 lies behind it and belongs to neither.
    EXPECT_EQ(problem->ordering().groups[0].start, 12);
    EXPECT_EQ(problem->ordering().groups[0].size, 9);
}

TEST(ProblemAdapter, SpeedBiasOrderedWithPosesIsKept) {
    auto adapter = ownAdapter();
    OrderingExample e;
    e.registerAll(*adapter, true);
    // With no residual added, beginGroup itself makes the ordering. It returns the id of the
    // latest residual, here 0 because ids start at 1.
    EXPECT_EQ(adapter->beginGroup(), 0u);
    EXPECT_EQ(adapter->blockRecord(e.speedBias).tangentOffset, 12);
    // The nine speed-bias entries now extend the kept range, 12 + 9 = 21, which leaves the group
    // present but empty.
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->ordering().keptSize, 21);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->ordering().groups[0].size, 0);
}

TEST(ProblemAdapter, ResidualBeforeAnyRegistrationKeepsNothing) {
    auto adapter = ownAdapter();
    // An adapter without blocks is valid input: the ordering is made with nothing in it instead of
    // failing.
    EXPECT_EQ(adapter->beginGroup(), 0u);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->ordering().keptSize, 0);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->tangentSize(), 0);
}

TEST(ProblemAdapter, IdsAndResidualRows) {
    auto adapter = ownAdapter();
    Pose pose;
    double point[3] = {1, 2, 8};
    double camera[3] = {}, cameraRotation[4] = {0, 0, 0, 1};
    adapter->addPoseBlock({pose.p, pose.q});
    adapter->addPointBlock({point});
    adapter->addCameraBlock({camera, cameraRotation, nullptr, 0, true, true, true});
    Blocks::ReprojectionError reprojection;
    reprojection.parameterBlocks = {pose.p, pose.q, point, camera, cameraRotation};
    Blocks::PosePrior posePrior;
    posePrior.parameterBlocks = {pose.p, pose.q};
    Blocks::GravityPrior gravity;
    gravity.parameterBlocks = {pose.q};
    // Ids run through all residual kinds in one sequence, in the order of the calls, and start at
    // 1. They are not row offsets: three residuals here take ten rows.
    EXPECT_EQ(adapter->addReprojectionError(reprojection), 1u);
    EXPECT_EQ(adapter->addPosePrior(posePrior), 2u);
    EXPECT_EQ(adapter->addGravityPrior(gravity), 3u);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->residualSize(), 10);
    EXPECT_EQ(adapter->beginGroup(), 3u);
    adapter->refresh();
    EXPECT_GE(adapter->residualBlockCost(3), 0.0);
    // Zero is never a valid id, so it has to be rejected rather than wrap around to some entry.
    // The id just past the last one is rejected too.
    EXPECT_THROW(adapter->residualBlockCost(0), std::out_of_range);
    EXPECT_THROW(adapter->residualBlockCost(4), std::out_of_range);

    // Clearing drops the residuals and the ordering together, so ids handed out earlier stop being
    // valid and the state returns to -1.
    adapter->clear();
    EXPECT_THROW(adapter->residualBlockCost(1), std::out_of_range);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->ordering().state, -1);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->residualSize(), 0);
}

TEST(ResidualBlockStore, OrderListKeepsGlobalOrder) {
    odometry::Parameters parameters;
    solver::ResidualBlockStore store{solver::NoiseParameters(parameters)};
    solver::BlockRecord record;
    // One record can stand for every parameter block because pushing does not evaluate anything;
    // only the bookkeeping of the entries is under test.
    store.push(Blocks::ReprojectionError(), {&record, &record, &record, &record, &record});
    store.push(Blocks::ImuFactor(), {&record, &record, &record, &record, &record, &record});
    store.push(Blocks::ReprojectionError(), {&record, &record, &record, &record, &record});
    ASSERT_EQ(store.size(), 3u);
    // Each pair is a tag for the residual kind and an index within that kind. The third push is
    // the second reprojection error, so it gets index 1 under tag 0, while the entry list still
    // shows it after the IMU factor.
    const std::pair<int, long> expected[] = {{0, 0}, {10, 0}, {0, 1}};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(store.entries()[i].tag, expected[i].first);
        EXPECT_EQ(store.entries()[i].index, expected[i].second);
    }
    store.clear();
    EXPECT_THROW(store.evaluate<double>(0, 0, nullptr, nullptr), std::out_of_range);
    // This adds an entry without the residual data that normally goes with it, which lets the test
    // reach the failure paths of evaluate. Tag 3 ends in an internal error, while tag 4 fails on
    // the index into its empty vector.
    store.pushEntryForTesting(3, 0);
    EXPECT_EQ(errorOf([&] { store.evaluate<float>(0, 0, nullptr, nullptr); }), "Orvanta error: x:85");
    store.clear();
    store.pushEntryForTesting(4, 0); // a tag whose vector is empty
    EXPECT_THROW(store.evaluate<double>(0, 0, nullptr, nullptr), std::out_of_range);
}

template <class T>
void checkApplyStep() {
    auto adapter = ownAdapter(std::is_same<T, float>::value);
    Pose pose;
    // The value has more digits than a float can hold. The comparisons below therefore fail if the
    // single-precision problem ever passes the state through float.
    pose.p[0] = 0.1234567890123;
    double constantPoint[3] = {7, 8, 9};
    adapter->addPoseBlock({pose.p, pose.q});
    // The prior needs a registered block, and a constant one satisfies it without adding to the
    // state: the size stays 3 + 4 = 7 for the pose alone.
    adapter->addPointBlock({constantPoint, true});
    adapter->addPositionPrior(positionPrior(constantPoint));
    // Both branches are compiled for either T and have different pointer types, so they meet as
    // void pointers. The cast back is valid only because the condition picks the problem whose
    // scalar type is T.
    auto *problem = std::is_same<T, float>::value ? static_cast<void *>(solver::asFloatProblem(*adapter))
                                                  : static_cast<void *>(solver::asDoubleProblem(*adapter));
    auto &p = *static_cast<solver::OptimizationProblem<T> *>(problem);
    Eigen::VectorXd x(p.stateSize());
    // Without a callback the call still fills x with the current block values, which gives the
    // starting point for the steps.
    p.evaluate(x, nullptr);
    const Eigen::VectorXd before = x;

    Eigen::Matrix<T, Eigen::Dynamic, 1> step = Eigen::Matrix<T, Eigen::Dynamic, 1>::Zero(p.tangentSize());
    step(0) = T(1);
    // The rotation step is half the rotation angle: the new quaternion has sin(π/2) = 1 in q[0]
    // and cos(π/2) = 0 in q[3], which is a half turn about the first axis.
    step(3) = T(M_PI / 2);
    ASSERT_TRUE(p.applyStep(x, step));
    EXPECT_DOUBLE_EQ(pose.p[0], before(0) + 1);
    EXPECT_NEAR(pose.q[0], 1, 1e-6);
    EXPECT_NEAR(pose.q[3], 0, 1e-6);
    EXPECT_EQ(x, before); // the state itself is not changed

    // A step is applied to the state passed in, not to what the blocks hold now. A zero step from
    // the same x therefore undoes the previous one exactly, with no rounding left over.
    step.setZero();
    p.applyStep(x, step);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(pose.p[i], before(i));
    for (int i = 0; i < 4; ++i) EXPECT_EQ(pose.q[i], before(3 + i));
    // A constant block is read from its own memory and never written.
    EXPECT_EQ(constantPoint[0], 7);
    EXPECT_EQ(p.stateSize(), 7);
}

TEST(ProblemAdapter, ApplyStepDouble) { checkApplyStep<double>(); }
TEST(ProblemAdapter, ApplyStepFloat) { checkApplyStep<float>(); }

TEST(ProblemAdapter, UnsupportedOperationsAndVariants) {
    auto adapter = ownAdapter();
    EXPECT_EQ(errorOf([&] { adapter->addScaledPrior({}); }), "Orvanta error: x:329");
    EXPECT_EQ(errorOf([&] { adapter->addReprojectionErrorWithDepthVariableIntrinsics({}); }), "Orvanta error: x:324");
    EXPECT_EQ(errorOf([&] { adapter->addReprojectionErrorWithVariableCamera({}); }), "Orvanta error: x:319");
    EXPECT_EQ(adapter->getType(), 1);
    odometry::Parameters parameters;
    // Variant 2 and an unknown variant fail with different messages, so the two cases can be told
    // apart.
    EXPECT_EQ(errorOf([&] { solver::buildProblemAdapter(parameters, 2); }), "Orvanta error: x:131");
    EXPECT_EQ(errorOf([&] { solver::buildProblemAdapter(parameters, 7); }), "Orvanta error: not supported");
}

TEST(ProblemAdapter, Factory) {
    odometry::Parameters parameters;
    EXPECT_EQ(errorOf([&] { ProblemAdapter::build(parameters, 5); }), "Orvanta error: built without support 5");
    // Type 4 ends in the same error as variant 2 of buildProblemAdapter above, whereas type 5 is
    // refused with its own message that repeats the number.
    EXPECT_EQ(errorOf([&] { ProblemAdapter::build(parameters, 4); }), "Orvanta error: x:131");
    // Automatic with the flag clear, and Ceres asked for: the Ceres adapter.
    for (int type : {0, 1}) {
        const auto instance = ProblemAdapter::build(parameters, type);
        EXPECT_EQ(instance.type, 1) << type;
        EXPECT_NE(dynamic_cast<solver::CeresProblemAdapter *>(instance.adapter.get()), nullptr) << type;
    }
    // Both requests lead to the sliding-window adapter, and the instance reports 3 for either, so
    // its type is the one built and not the one asked for.
    for (int type : {2, 3}) {
        const auto instance = ProblemAdapter::build(parameters, type);
        EXPECT_EQ(instance.type, 3);
        EXPECT_NE(dynamic_cast<solver::ProblemAdapterWithGetType *>(instance.adapter.get()), nullptr);
    }
    parameters.slam.useSlidingWindowSolver = true;
    parameters.slam.singlePrecisionSolver = true;
    auto instance = ProblemAdapter::build(parameters, 0);
    EXPECT_EQ(instance.type, 3);
    // The reference form of the cast throws on a mismatch, so the lines below cannot run on a
    // wrong adapter. Note that the factory's type, 3, and the adapter's own getType, 1, are
    // separate numberings.
    auto &own = dynamic_cast<solver::ProblemAdapterWithGetType &>(*instance.adapter);
    EXPECT_EQ(own.getType(), 1);
    EXPECT_NE(solver::asFloatProblem(own), nullptr);
}

// Broken calling orders that would leave blocks without values or offsets.
TEST(ProblemAdapter, RejectsUnregisteredDuplicateAndLateBlocks) {
    auto adapter = ownAdapter();
    double point[3] = {}, other[3] = {}, late[3] = {};
    adapter->addPointBlock({point});
    EXPECT_EQ(errorOf([&] { adapter->addPointBlock({point}); }), "Orvanta error: x:336");
    EXPECT_EQ(errorOf([&] { adapter->addPositionPrior(positionPrior(other)); }), "Orvanta error: x:338");
    // This residual fixes the ordering. A block registered afterwards would have no place in it,
    // which is why the next call is refused.
    adapter->addPositionPrior(positionPrior(point));
    EXPECT_EQ(errorOf([&] { adapter->addPointBlock({late}); }), "Orvanta error: x:337");
    // None of the refused calls has left a trace in the state: only the three values of the first
    // point count.
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->stateSize(), 3);
}

TEST(ProblemAdapter, RefreshMakesTheOrdering) {
    auto adapter = ownAdapter();
    double point[3] = {1, 2, 3};
    adapter->addPointBlock({point});
    // No residual is added here, so the offsets can only come from refresh.
    adapter->refresh();
    EXPECT_EQ(adapter->blockRecord(point).valueOffset, 0);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->ordering().state, 0);
}

TEST(ProblemAdapter, SwitchWeightIsHeldConstant) {
    auto adapter = ownAdapter();
    Pose a, b;
    double weight = 0.75;
    adapter->addPoseBlock({a.p, a.q});
    adapter->addPoseBlock({b.p, b.q});
    Blocks::RobustPoseGraphConstraint constraint;
    // The weight is not registered beforehand, unlike the poses. Adding the constraint gives it a
    // record that points at its own memory, and it adds nothing to the tangent size, which stays 2
    // × 6 = 12.
    constraint.parameterBlocks = {a.p, a.q, b.p, b.q, &weight};
    EXPECT_EQ(adapter->addRobustPoseGraphConstraint(constraint), 1u);
    EXPECT_EQ(adapter->blockRecord(&weight).constantMemory, &weight);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->tangentSize(), 12);
    adapter->refresh();
    EXPECT_GE(adapter->residualBlockCost(1), 0.0);
}

TEST(ProblemAdapter, SecondDensePriorIsRejected) {
    auto adapter = ownAdapter();
    double point[3] = {1, 2, 3};
    adapter->addPointBlock({point});
    solver::MarginalPrior prior;
    prior.form = 1;
    prior.matrix = Eigen::MatrixXd::Identity(3, 3);
    prior.vector = Eigen::VectorXd::Zero(3);
    prior.linearizationPoint = Eigen::VectorXd::Zero(3);
    EXPECT_EQ(adapter->addGenericResidual(prior, {point}), 1u);
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->residualSize(), 3);
    // The refusal must come before any rows are reserved, as the unchanged residual size below
    // confirms.
    EXPECT_EQ(errorOf([&] { adapter->addGenericResidual(prior, {point}); }), "Orvanta error: x:346");
    EXPECT_EQ(solver::asDoubleProblem(*adapter)->residualSize(), 3);
    adapter->refresh();
    // With an identity matrix, a zero vector and a zero linearization point the residual is the
    // point itself, (1, 2, 3).
    EXPECT_DOUBLE_EQ(adapter->residualBlockCost(1), 7.0); // ½(1 + 4 + 9)
}

} // namespace
