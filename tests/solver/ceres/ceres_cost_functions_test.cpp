// The Ceres cost functions against central differences on the tangent space
// (Ceres' gradient checker with the quaternion manifold on orientations),
// and their edge cases.

#include "ceres_term_records.h"
#include "solver/ceres/ceres_cost_functions.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>

namespace {

using namespace ceres_term_records;
using namespace solver::optimization;
using Blocks = solver::ProblemAdapter::ResidualBlock;

// Checks the Ceres cost functions in isolation, without a problem or a solver. costCases() holds
// one factory per case; the parameterised test calls it on a fresh State and gets a Term: the
// cost, the addresses of its parameter blocks and a flag for each block that is a quaternion. The
// analytic Jacobians are then compared with numeric ones taken on copies of the block values. The
// edge tests build Terms directly and read them through evaluate(). A Term does not own the values
// behind its block pointers, so the State must outlive it.
struct Term {
    std::unique_ptr<ceres::CostFunction> cost;
    std::vector<double *> blocks;
    std::vector<bool> orientation; // per block
};

// The blocks are taken in the order of the record's list, which has to be the order of the cost's
// own block sizes. The orientation flags are read by the tangent space comparison alone, so the
// edge tests pass an empty list.
template <class Cost, class Record>
Term term(const Record &record, std::vector<bool> orientation) {
    Term t{std::make_unique<Cost>(record), {}, std::move(orientation)};
    for (double *b : record.parameterBlocks) t.blocks.push_back(b);
    return t;
}

// Same as term(), for costs whose constructor also takes the noise parameters.
template <class Cost, class Record>
Term noisyTerm(const Record &record, const solver::NoiseParameters &noise, std::vector<bool> orientation) {
    Term t{std::make_unique<Cost>(record, noise), {}, std::move(orientation)};
    for (double *b : record.parameterBlocks) t.blocks.push_back(b);
    return t;
}

// One static value for all terms, so it outlives each of them whether a cost copies the parameters
// or refers to them.
const solver::NoiseParameters &noise() {
    static const solver::NoiseParameters n = defaultNoise();
    return n;
}

// A case holds a factory and not a finished Term, because the list is built when the tests are
// registered, while the block addresses must lie in the State local to the running test.
struct CostCase {
    std::string name;
    std::function<Term(State &)> make;
};

// True marks the blocks of four values that are quaternions: the sizes 3, 4, 3, 3, 4 have them at
// the second and fifth place. The inertial sizes 3, 4, 9, 3, 4, 9 have them at the same two
// places.
const std::vector<bool> CAMERA{false, true, false, false, true};
const std::vector<bool> INERTIAL{false, true, false, false, true, false};

std::vector<CostCase> costCases() {
    return {
        {"Reprojection",
         [](State &s) {
             // The numbers after the record type are the block sizes in list order: position,
             // orientation, point, camera position, camera orientation.
             return term<GenericCeresErrorTerm<Blocks::ReprojectionError, 3, 4, 3, 3, 4>>(s.reprojection(false),
                                                                                          CAMERA);
         }},
        {"ReprojectionMoving",
         [](State &s) {
             return term<GenericCeresErrorTerm<Blocks::ReprojectionError, 3, 4, 3, 3, 4>>(s.reprojection(true), CAMERA);
         }},
        {"ReprojectionWithDepth",
         [](State &s) {
             return term<GenericCeresErrorTerm<Blocks::ReprojectionErrorWithDepth, 3, 4, 3>>(s.depth(),
                                                                                             {false, true, false});
         }},
        {"PoseGraph",
         [](State &s) {
             return term<GenericCeresErrorTerm<Blocks::PoseGraphConstraint, 3, 4, 3, 4>>(s.poseGraph(),
                                                                                         {false, true, false, true});
         }},
        {"RobustPoseGraph",
         [](State &s) {
             return term<GenericCeresErrorTerm<Blocks::RobustPoseGraphConstraint, 3, 4, 3, 4, 1>>(
                 s.robustPoseGraph(), {false, true, false, true, false});
         }},
        {"PosePrior",
         [](State &s) {
             return term<GenericCeresErrorTerm<Blocks::PosePrior, 3, 4>>(s.posePrior(), {false, true});
         }},
        {"AbsolutePositionPrior",
         [](State &s) {
             return term<GenericCeresErrorTerm<Blocks::AbsolutePositionPrior, 3, 4>>(s.absolutePositionPrior(),
                                                                                     {false, true});
         }},
        {"GravityPrior",
         [](State &s) { return term<GenericCeresErrorTerm<Blocks::GravityPrior, 4>>(s.gravityPrior(), {true}); }},
        {"VioFactor",
         [](State &s) {
             return term<GenericCeresErrorTerm<Blocks::VioFactor, 3, 4, 9, 3, 4, 9>>(s.vioFactor(), INERTIAL);
         }},
        {"RecoveredImuFactor",
         [](State &s) {
             return term<GenericCeresErrorTerm<Blocks::RecoveredImuFactor, 3, 4, 9, 3, 4, 9>>(s.recoveredImuFactor(),
                                                                                              INERTIAL);
         }},
        {"ImuFactor",
         [](State &s) {
             return noisyTerm<GenericCeresErrorTermWithNoiseParameters<Blocks::ImuFactor, 3, 4, 9, 3, 4, 9>>(
                 s.imuFactor(), noise(), INERTIAL);
         }},
        {"GaugeFix",
         [](State &s) {
             return noisyTerm<GenericCeresErrorTermWithNoiseParameters<Blocks::GaugeFixConstraint, 4>>(s.gaugeFix(),
                                                                                                       noise(), {true});
         }},
        {"VariableCamera3",
         [](State &s) {
             return term<ReprojectionErrorWithVariableCamera<3>>(s.variableCamera(3, false),
                                                                 {false, true, false, false, true, false});
         }},
        {"VariableCamera4Moving",
         [](State &s) {
             // The last block has four intrinsics, the same size as a quaternion, yet its flag is
             // false. This is why the flags are written out and not derived from the block sizes.
             return term<ReprojectionErrorWithVariableCamera<4>>(s.variableCamera(4, true),
                                                                 {false, true, false, false, true, false});
         }},
        {"Depth0",
         [](State &s) {
             Term t = term<ErrDepthAndZeroVariableIntrinsics>(s.variableDepth(0, false), {false, true, false});
             // This cost has no intrinsics block. Only the first three addresses are kept, so that
             // each block has a size and a flag; a fourth would fail the size check in the test
             // and index past the cost's sizes.
             t.blocks.resize(3);
             return t;
         }},
        {"Depth0Moving",
         [](State &s) {
             Term t = term<ErrDepthAndZeroVariableIntrinsics>(s.variableDepth(0, true), {false, true, false});
             t.blocks.resize(3);
             return t;
         }},
        {"Depth3",
         [](State &s) {
             return term<ErrDepthAndVariableIntrinsics<3>>(s.variableDepth(3, false), {false, true, false, false});
         }},
        {"Depth4Moving",
         [](State &s) {
             return term<ErrDepthAndVariableIntrinsics<4>>(s.variableDepth(4, true), {false, true, false, false});
         }},
    };
}

class CeresCostFunctions : public ::testing::TestWithParam<CostCase> {};

// The residual of a cost function at block values (the blocks' addresses
// are the term's own; values are copied in and back).
Eigen::VectorXd residualAt(const Term &t, const std::vector<Block> &values) {
    // The cost reads from the given values, not from the term's own blocks, so a perturbed copy
    // never changes the State.
    std::vector<const double *> pointers;
    for (const Block &b : values) pointers.push_back(b.data());
    Eigen::VectorXd r(t.cost->num_residuals());
    // Null Jacobians ask for the residual alone. A failure is recorded without stopping, since a
    // fatal assertion cannot be used in a function that returns a value.
    EXPECT_TRUE(t.cost->Evaluate(pointers.data(), r.data(), nullptr));
    return r;
}

TEST_P(CeresCostFunctions, JacobiansMatchCentralDifferencesOnTheTangentSpace) {
    State s;
    Term t = GetParam().make(s);
    // Sizes, flags and blocks are all indexed together below, so a case with a missing flag has to
    // stop here.
    ASSERT_EQ(t.orientation.size(), t.blocks.size());
    const std::vector<int> &sizes = t.cost->parameter_block_sizes();
    std::vector<Block> values;
    for (std::size_t i = 0; i < t.blocks.size(); ++i) values.emplace_back(t.blocks[i], t.blocks[i] + sizes[i]);
    const int rows = t.cost->num_residuals();
    std::vector<std::vector<double>> jacobians;
    std::vector<double *> outputs;
    // One buffer per block for rows × size values, stored row by row as Ceres writes them: two
    // residuals over a quaternion take 8 values.
    for (int size : sizes) jacobians.emplace_back(std::size_t(rows * size));
    for (auto &j : jacobians) outputs.push_back(j.data());
    Eigen::VectorXd residual(rows);
    ASSERT_TRUE(t.cost->Evaluate(t.blocks.data(), residual.data(), outputs.data()));
    EXPECT_TRUE(residual.allFinite());
    EXPECT_GT(residual.norm(), 0.0); // a test at an optimum would hide Jacobian faults
    // Evaluating with and without Jacobians may take different paths through a cost, and the
    // numeric side uses only the latter. Both must give the same residual for the comparison to
    // mean anything.
    EXPECT_LT((residual - residualAt(t, values)).norm(), 1e-12 * std::max(1.0, residual.norm()));
    const auto f = [&t](const std::vector<Block> &b) { return residualAt(t, b); };
    for (std::size_t b = 0; b < values.size(); ++b) {
        // A quaternion has four stored values but three degrees of freedom. Both Jacobians are
        // taken on the tangent space, because the derivative along the quaternion's own length has
        // no effect on a solve and need not agree.
        const Eigen::MatrixXd analytic = finite_difference::onTangentSpace(jacobianMatrix(jacobians[b], rows, sizes[b]),
                                                                           values[b], t.orientation[b]);
        const Eigen::MatrixXd numeric = finite_difference::numericJacobian(f, values, int(b), t.orientation[b]);
        EXPECT_LT(finite_difference::relativeError(analytic, numeric), 1e-6) << "block " << b << "\nanalytic\n"
                                                                             << analytic << "\nnumeric\n"
                                                                             << numeric;
    }
}

// The case names become part of the test names, so they must be unique and free of spaces and
// punctuation.
INSTANTIATE_TEST_SUITE_P(EveryCostFunction, CeresCostFunctions, ::testing::ValuesIn(costCases()),
                         [](const auto &info) { return info.param.name; });

// The residual and Jacobians of a cost function at the state.
struct Evaluation {
    // What Evaluate returned. When it is false, the residual and Jacobians hold nothing usable.
    bool ok = false;
    std::vector<double> residual;
    std::vector<std::vector<double>> jacobians;
};

// Asks for the Jacobian of every block passed in. The list may be no longer than the cost's own
// list of block sizes, which gives each buffer its length.
Evaluation evaluate(const ceres::CostFunction &cost, const std::vector<double *> &blocks) {
    Evaluation e;
    e.residual.resize(cost.num_residuals());
    std::vector<double *> outputs;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        e.jacobians.emplace_back(cost.num_residuals() * cost.parameter_block_sizes()[i]);
        // The address stays valid while the outer vector grows, because moving an inner vector
        // keeps its heap buffer.
        outputs.push_back(e.jacobians.back().data());
    }
    e.ok = cost.Evaluate(blocks.data(), e.residual.data(), outputs.data());
    return e;
}

TEST(CeresCostFunctionEdges, FailingProjectionFailsTheEvaluation) {
    State s;
    solver::ProblemAdapter::ProjectionFunction failing = Pinhole{4, true};
    auto camera = s.variableCamera(4, false);
    // The record holds only a pointer to the function, so the function object has to live until
    // the last evaluation.
    camera.projection = &failing;
    Term t = term<ReprojectionErrorWithVariableCamera<4>>(camera, {});
    EXPECT_FALSE(evaluate(*t.cost, t.blocks).ok);
    auto depth = s.variableDepth(4, false);
    depth.projection = &failing;
    Term d = term<ErrDepthAndVariableIntrinsics<4>>(depth, {});
    EXPECT_FALSE(evaluate(*d.cost, d.blocks).ok);
}

// A record without a projection function predicts the normalised point; its
// intrinsics then do not matter, and their Jacobian is written as zeros.
TEST(CeresCostFunctionEdges, NoProjectionFunctionWritesZeroIntrinsicsJacobian) {
    State s;
    auto camera = s.variableCamera(4, false);
    camera.projection = nullptr;
    Term t = term<ReprojectionErrorWithVariableCamera<4>>(camera, {});
    auto depth = s.variableDepth(3, false);
    depth.projection = nullptr;
    Term d = term<ErrDepthAndVariableIntrinsics<3>>(depth, {});
    for (Term *x : {&t, &d}) {
        const int rows = x->cost->num_residuals();
        // The intrinsics are the last block in both records: four values for the camera term,
        // three for the depth term.
        const int n = x->cost->parameter_block_sizes().back();
        // The NaN filling shows up any entry the cost leaves unwritten, since NaN compares unequal
        // to zero.
        std::vector<double> residual(rows), intrinsics(std::size_t(rows * n), std::nan(""));
        // Only the intrinsics Jacobian is requested. The null entries also check that a cost skips
        // the blocks nobody asked for.
        std::vector<double *> outputs(x->blocks.size(), nullptr);
        outputs.back() = intrinsics.data();
        EXPECT_TRUE(x->cost->Evaluate(x->blocks.data(), residual.data(), outputs.data()));
        for (double v : intrinsics) EXPECT_EQ(v, 0.0);
    }
}

TEST(CeresCostFunctionEdges, MotionWithZeroTimeShiftEqualsNoMotion) {
    State s;
    auto still = s.variableCamera(4, false);
    auto moving = s.variableCamera(4, true);
    moving.timeShift = 0;
    Term a = term<ReprojectionErrorWithVariableCamera<4>>(still, {});
    Term b = term<ReprojectionErrorWithVariableCamera<4>>(moving, {});
    const Evaluation ea = evaluate(*a.cost, a.blocks), eb = evaluate(*b.cost, b.blocks);
    // Compared exactly, without a tolerance: a shift of zero times any rate must leave the point
    // the same to the last bit.
    EXPECT_EQ(ea.residual, eb.residual);
    EXPECT_EQ(ea.jacobians, eb.jacobians);
    // And a non-zero shift does move the point.
    Term c = term<ReprojectionErrorWithVariableCamera<4>>(s.variableCamera(4, true), {});
    // Without this check, a cost that ignored motion altogether would pass the equalities above.
    EXPECT_NE(evaluate(*c.cost, c.blocks).residual, ea.residual);

    auto depthMoving = s.variableDepth(3, true);
    depthMoving.timeShift = 0;
    Term d = term<ErrDepthAndVariableIntrinsics<3>>(s.variableDepth(3, false), {});
    Term e = term<ErrDepthAndVariableIntrinsics<3>>(depthMoving, {});
    EXPECT_EQ(evaluate(*d.cost, d.blocks).residual, evaluate(*e.cost, e.blocks).residual);
}

TEST(CeresCostFunctionEdges, GaugeFixZeroAtReferenceAndItsJacobian) {
    State s;
    auto gauge = s.gaugeFix();
    const auto &r = gauge.referenceOrientation;
    const double w = noise().gaugeFixWeight;
    // The derivatives by x, y, z and w of the weighted z part of q ⊗ r⁻¹, with r the unit
    // reference. For the reference (0, 0, 0, 1) they are 0, 0, w, 0, so only q's z counts. Putting
    // q = r makes the terms cancel in pairs, which gives the zero residual at the reference.
    const std::vector<double> expected{-w * double(r[1]), w * double(r[0]), w * double(r[3]), -w * double(r[2])};
    for (bool atReference : {true, false}) {
        Block q = atReference ? Block{r[0], r[1], r[2], r[3]} : s.frames[1];
        // q is new in each round, so the record is pointed at it before the term copies the
        // address.
        gauge.parameterBlocks = {q.data()};
        auto t = noisyTerm<GenericCeresErrorTermWithNoiseParameters<Blocks::GaugeFixConstraint, 4>>(gauge, noise(), {});
        const Evaluation e = evaluate(*t.cost, t.blocks);
        EXPECT_TRUE(e.ok);
        if (atReference)
            EXPECT_NEAR(e.residual[0], 0.0, 1e-12 * w);
        else
            EXPECT_GT(std::abs(e.residual[0]), 1e-3 * w);
        // The residual is linear in q, so the same four values hold at the reference and away from
        // it. The tolerance scales with the weight, as the Jacobian does.
        for (int i = 0; i < 4; ++i) EXPECT_NEAR(e.jacobians[0][i], expected[i], 1e-12 * w) << i;
    }
}

TEST(CeresCostFunctionEdges, UnsupportedIntrinsicsCounts) {
    State s;
    auto camera = s.variableCamera(4, false);
    camera.intrinsicsCount = 5;
    EXPECT_EQ(errorOf([&] { variableCameraCostFunction(camera); }),
              "Orvanta error: unsupported number of intrinsics 5");
    // Zero intrinsics are refused for the variable camera but accepted for the depth term below.
    camera.intrinsicsCount = 0;
    EXPECT_EQ(errorOf([&] { variableCameraCostFunction(camera); }),
              "Orvanta error: unsupported number of intrinsics 0");
    auto depth = s.variableDepth(4, false);
    depth.intrinsicsCount = 2;
    EXPECT_EQ(errorOf([&] { variableIntrinsicsDepthCostFunction(depth); }),
              "Orvanta error: unsupported number of intrinsics 2");
    for (int count : {0, 3, 4}) {
        depth.intrinsicsCount = count;
        // With no intrinsics the depth cost has three blocks; with three or four it gains the
        // intrinsics as a fourth.
        EXPECT_EQ(variableIntrinsicsDepthCostFunction(depth)->parameter_block_sizes().size(), count == 0 ? 3u : 4u);
    }
}

// The generic reprojection term is the own solver's evaluation: a variable
// camera whose projection is the identity gives the same residual and
// Jacobians.
TEST(CeresCostFunctionEdges, IdentityProjectionEqualsTheNormalisedTerm) {
    State s;
    // The point Jacobian is the 2×2 identity and may be null when not requested. The intrinsics
    // are ignored and their Jacobian is left unwritten.
    solver::ProblemAdapter::ProjectionFunction identity = [](const Eigen::Vector2d &n, const double *, double *pixel,
                                                             double *pointJacobian, double *) {
        pixel[0] = n.x(), pixel[1] = n.y();
        if (pointJacobian) pointJacobian[0] = 1, pointJacobian[1] = 0, pointJacobian[2] = 0, pointJacobian[3] = 1;
        return true;
    };
    auto plain = s.reprojection(false);
    // Offset and rates must be those the moving camera record uses, or the two terms would shift
    // the point differently and the residuals would part.
    plain.timeOffset = 0.02f;
    plain.motion = s.rates.data();
    auto camera = s.variableCamera(3, true);
    camera.projection = &identity;
    camera.measurement = plain.measurement;
    // The same weight under another field name; measurement and weight must both match for the
    // residuals to be comparable.
    camera.sqrtInformation = plain.weight;
    Term a = term<GenericCeresErrorTerm<Blocks::ReprojectionError, 3, 4, 3, 3, 4>>(plain, {});
    Term b = term<ReprojectionErrorWithVariableCamera<3>>(camera, {});
    const Evaluation ea = evaluate(*a.cost, a.blocks), eb = evaluate(*b.cost, b.blocks);
    for (int i = 0; i < 2; ++i) EXPECT_NEAR(ea.residual[i], eb.residual[i], 1e-12);
    // Only the five blocks both terms share are compared. The camera term's sixth, the intrinsics,
    // has no counterpart in the plain term.
    for (int block = 0; block < 5; ++block)
        for (std::size_t i = 0; i < ea.jacobians[block].size(); ++i)
            EXPECT_NEAR(ea.jacobians[block][i], eb.jacobians[block][i], 1e-9) << block << "," << i;
}

} // namespace
