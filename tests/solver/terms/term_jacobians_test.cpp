// Every block of every term, in both precisions, against central differences
// computed in double; float against double; null Jacobian entries.

#include "term_fixtures.h"
#include "util/math/rotation_between.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

namespace {

using namespace term_fixtures;
using finite_difference::numericJacobian;
using finite_difference::onTangentSpace;
using finite_difference::relativeError;

// Column counts of the parameter blocks, unscoped so that they convert to int in the `sizes`
// lists. The value 4 also serves as the mark of a quaternion: the checks compare a size with Q to
// decide whether to work on the tangent space, so no other kind of block may have four columns.
enum BlockSize { P = 3, Q = 4, S = 9, W = 1 };

// One residual term at one state, with the type of its record hidden behind two functions. Records
// of unrelated types can so share one vector and one set of parameterised tests.
struct TermCase {
    std::string name;
    int rows = 0;
    std::vector<int> sizes; // 4 marks a quaternion block
    std::vector<Block> state;
    double floatTolerance = 1e-4;
    // Residual, and the requested Jacobians (an empty entry is not requested).
    std::function<Eigen::VectorXd(const std::vector<Block> &, std::vector<std::vector<double>> *)> evaluateDouble;
    std::function<Eigen::VectorXf(const std::vector<Block> &, std::vector<std::vector<float>> *)> evaluateFloat;
};

// Found by GoogleTest when it prints a failing parameter, which would otherwise appear as raw
// bytes.
std::ostream &operator<<(std::ostream &out, const TermCase &c) { return out << c.name; }

// Wraps a record in a TermCase. `sizes` and `state` must list the blocks in the order in which the
// record's evaluate reads its parameter pointers, since evaluateAt passes them on by position.
template <class Record>
TermCase makeCase(std::string name, Record record, int rows, std::vector<int> sizes, std::vector<Block> state,
                  double floatTolerance = 1e-4) {
    TermCase c;
    c.name = std::move(name);
    c.rows = rows;
    c.sizes = std::move(sizes);
    c.state = std::move(state);
    c.floatTolerance = floatTolerance;
    // The record is captured by value, because the factory that built it has returned by the time
    // a test runs. A pointer inside the record is copied as a pointer, so its target has to live
    // as long.
    c.evaluateDouble = [record, rows](const std::vector<Block> &b, std::vector<std::vector<double>> *j) {
        return Eigen::VectorXd(evaluateAt<double>(record, b, rows, j));
    };
    c.evaluateFloat = [record, rows](const std::vector<Block> &b, std::vector<std::vector<float>> *j) {
        return Eigen::VectorXf(evaluateAt<float>(record, b, rows, j));
    };
    return c;
}

// A camera looking at a point `cameraPoint` (camera coordinates): blocks
// t_b, q_b, p_w, t_c, q_c.
std::vector<Block> reprojectionState(Random &random, const Eigen::Vector3d &cameraPoint) {
    const Eigen::Quaterniond qb = random.rotation(), qc = random.rotation();
    const Eigen::Vector3d tb = random.vector(3, 5), tc = random.vector(3, 0.2);
    // Runs the projection chain backwards, camera to body and then body to world, so the random
    // poses still see the point at `cameraPoint`, with a known depth.
    const Eigen::Vector3d pb = qc.conjugate() * (cameraPoint - tc);
    const Eigen::Vector3d pw = tb + qb * pb;
    return {vectorBlock(tb), blockOf(qb), vectorBlock(pw), vectorBlock(tc), blockOf(qc)};
}

// At namespace scope because ReprojectionError keeps a pointer to it, which the stored test cases
// follow after reprojectionCase has returned.
const double MOTION[6] = {0.4, -0.7, 0.3, 0.5, 0.2, -0.4};

TermCase reprojectionCase(bool motion) {
    Random random(motion ? 11 : 12);
    ResidualBlock::ReprojectionError record;
    record.measurement = {0.05f, -0.1f};
    // The off-diagonal entries differ, 20 and −10, so a weight applied transposed in the Jacobian
    // but not in the residual would show.
    record.weight = {300.0f, 20.0f, -10.0f, 280.0f};
    record.timeOffset = motion ? 0.03f : 0.0f;
    record.motion = motion ? MOTION : nullptr;
    return makeCase(motion ? "ReprojectionMotion" : "Reprojection", record, 2, {P, Q, P, P, Q},
                    reprojectionState(random, Eigen::Vector3d(0.4, -0.3, 3.0)));
}

// Depth term: the ray to `cameraPoint` is measured at depth 2.5.
TermCase depthCase(const std::string &name, const Eigen::Vector3d &cameraPoint, unsigned seed) {
    // For the point (0.6, −0.4, 2) the undisturbed ray (0.3, −0.2, 1) is its exact direction. For
    // (0.6, −0.4, −1) their dot product is 0.18 + 0.08 − 1 = −0.74, so the depth along the ray is
    // negative and the branch below the floor is taken.
    Random random(seed);
    const Eigen::Quaterniond qc = random.rotation();
    const Eigen::Vector3d tc = random.vector(3, 0.2);
    ResidualBlock::ReprojectionErrorWithDepth record;
    // Observed ray slightly off the true one.
    const Eigen::Vector3d ray = (Eigen::Vector3d(0.3, -0.2, 1.0) + random.vector(3, 0.02)).normalized();
    const Eigen::Matrix3f m =
        util::quaternionFromTwoVectors(ray, Eigen::Vector3d::UnitZ()).toRotationMatrix().cast<float>();
    std::copy(m.data(), m.data() + 9, record.observationRotation.begin());
    record.measuredInverseDepth = 1.0f / 2.5f;
    record.sqrtInformation = weightMatrix<3>(random);
    record.bodyToCameraTranslation = {tc.x(), tc.y(), tc.z()};
    record.bodyToCameraRotation = {qc.x(), qc.y(), qc.z(), qc.w()};
    const Eigen::Quaterniond q = random.rotation();
    const Eigen::Vector3d p = random.vector(3, 5);
    const Eigen::Vector3d x = p + q * (qc.conjugate() * (cameraPoint - tc));
    return makeCase(name, record, 3, {P, Q, P}, {vectorBlock(p), blockOf(q), vectorBlock(x)});
}

TermCase absolutePositionCase() {
    Random random(21);
    ResidualBlock::AbsolutePositionPrior record;
    record.position = {1.0, -2.0, 0.5};
    // A non-zero offset is what makes the residual depend on the orientation; at zero the Jacobian
    // of the Q block would vanish.
    record.pointOffset = {0.3f, -0.1f, 0.2f};
    record.sqrtInformation = weightMatrix<3>(random);
    return makeCase("AbsolutePositionPrior", record, 3, {P, Q}, {{1.2, -1.7, 0.4}, blockOf(random.rotation())});
}

TermCase gravityCase() {
    Random random(22);
    const Eigen::Quaterniond q = random.rotation();
    ResidualBlock::GravityPrior record;
    const auto basis = gravityBasisAt(random.near(q, 0.2));
    for (int i = 0; i < 6; ++i) record.gravityBasis[i] = float(basis[i]);
    record.sqrtInformation = {4.0f, 0.0f, 0.0f, 4.0f};
    return makeCase("GravityPrior", record, 2, {Q}, {blockOf(q)});
}

TermCase posePriorCase() {
    Random random(23);
    const Eigen::Quaterniond q0 = random.rotation();
    ResidualBlock::PosePrior record;
    record.position = {3.0, -1.0, 2.0};
    record.orientation = {q0.x(), q0.y(), q0.z(), q0.w()};
    record.sqrtInformation = weightMatrix<6>(random);
    return makeCase("PosePrior", record, 6, {P, Q}, {{3.3, -0.8, 1.6}, blockOf(random.near(q0, 0.3))});
}

template <class Record>
Record poseGraphRecord(Random &random, const std::vector<Block> &state) {
    Record record;
    const Eigen::Quaterniond q1 = quaternionOf(state[1]), q2 = quaternionOf(state[4]);
    const Eigen::Vector3d t = q2.conjugate() * (Eigen::Map<const Eigen::Vector3d>(state[0].data()) -
                                                Eigen::Map<const Eigen::Vector3d>(state[3].data()));
    const Eigen::Vector3d measured = t + random.vector(3, 0.3);
    const Eigen::Quaterniond relative = random.near(q2.conjugate() * q1, 0.2);
    record.relativeTranslation = {measured.x(), measured.y(), measured.z()};
    record.relativeRotation = {relative.x(), relative.y(), relative.z(), relative.w()};
    record.sqrtInformation = weightMatrix<6>(random);
    return record;
}

// p1, q1, p2, q2 out of the two-key-frame state.
std::vector<Block> twoPoses(Random &random) {
    auto frames = twoKeyFrames(random);
    return {frames[0], frames[1], frames[3], frames[4]};
}

TermCase poseGraphCase() {
    Random random(31);
    auto state = twoPoses(random);
    // poseGraphRecord reads p at 0 and 3, q at 1 and 4.
    const std::vector<Block> layout = {state[0], state[1], {}, state[2], state[3]};
    return makeCase("PoseGraph", poseGraphRecord<ResidualBlock::PoseGraphConstraint>(random, layout), 6, {P, Q, P, Q},
                    state);
}

TermCase robustPoseGraphCase() {
    Random random(32);
    auto state = twoPoses(random);
    const std::vector<Block> layout = {state[0], state[1], {}, state[2], state[3]};
    auto record = poseGraphRecord<ResidualBlock::RobustPoseGraphConstraint>(random, layout);
    record.switchPriorWeight = 3.0f;
    // A switch strictly between 0 and 1 keeps both parts of the term alive: the six pose rows are
    // scaled by 0.7 and the seventh is 3·(1 − 0.7) = 0.9.
    state.push_back({0.7});
    return makeCase("RobustPoseGraph", record, 7, {P, Q, P, Q, W}, state);
}

TermCase imuCase() {
    Random random(41);
    auto state = twoKeyFrames(random);
    ImuFactorWithNoise record{ResidualBlock::ImuFactor(), defaultNoise()};
    record.factor.deltaTime = 0.1f;
    record.factor.angularRate = {0.3f, -0.2f, 0.1f};
    record.factor.specificForce = {0.5f, 0.2f, 9.6f};
    // The orientations close together, as between two key frames.
    state[4] = blockOf(random.near(quaternionOf(state[1]), 0.05));
    return makeCase("ImuFactor", record, 15, {P, Q, S, P, Q, S}, state, 3e-4);
}

TermCase recoveredCase() {
    Random random(42);
    const auto state = twoKeyFrames(random);
    // The member pointer tells reducedStateFactor which array holds the matrix, as its name
    // differs between the two factor types. The 0.1 rad puts the linearisation point away from the
    // state.
    auto record = reducedStateFactor(random, state, &solver::NonLinearRecoveredImuFactor::weightedJacobian, 0.1);
    record.deltaTime = 0.4f;
    return makeCase("RecoveredImuFactor", record, 15, {P, Q, S, P, Q, S}, state);
}

TermCase vioCase() {
    Random random(43);
    const auto state = twoKeyFrames(random);
    return makeCase("VioFactor", reducedStateFactor(random, state, &ResidualBlock::VioFactor::sqrtInformation, 0.1), 26,
                    {P, Q, S, P, Q, S}, state);
}

std::vector<TermCase> allCases() {
    return {reprojectionCase(false),
            reprojectionCase(true),
            depthCase("DepthAboveFloor", Eigen::Vector3d(0.6, -0.4, 2.0), 51),
            depthCase("DepthBelowFloor", Eigen::Vector3d(0.6, -0.4, -1.0), 52),
            absolutePositionCase(),
            gravityCase(),
            posePriorCase(),
            poseGraphCase(),
            robustPoseGraphCase(),
            imuCase(),
            recoveredCase(),
            vioCase()};
}

class TermJacobians : public ::testing::TestWithParam<TermCase> {
protected:
    template <class T>
    std::vector<std::vector<T>> allJacobians(T fill) const {
        std::vector<std::vector<T>> jacobians;
        for (int size : GetParam().sizes) jacobians.emplace_back(std::size_t(GetParam().rows * size), fill);
        return jacobians;
    }
    // Differentiates the double residual even when the float Jacobians are under test, since
    // differences taken in float would drown in rounding.
    Eigen::MatrixXd numeric(int block) const {
        const TermCase &c = GetParam();
        const auto f = [&c](const std::vector<Block> &b) { return c.evaluateDouble(b, nullptr); };
        return numericJacobian(f, c.state, block, c.sizes[block] == Q);
    }
    template <class T>
    void expectMatchesNumeric(double tolerance) const {
        const TermCase &c = GetParam();
        auto jacobians = allJacobians<T>(T(0));
        // Has to be a compile-time choice: each of the two functions accepts buffers of one scalar
        // type, and the branch not taken would not compile.
        if constexpr (std::is_same_v<T, double>) {
            c.evaluateDouble(c.state, &jacobians);
        } else {
            c.evaluateFloat(c.state, &jacobians);
        }
        for (std::size_t b = 0; b < c.sizes.size(); ++b) {
            // Quaternion Jacobians are compared on the tangent space, because a unit quaternion
            // can vary in three directions and the fourth has no numeric counterpart.
            const Eigen::MatrixXd analytic =
                onTangentSpace(jacobianMatrix(jacobians[b], c.rows, c.sizes[b]), c.state[b], c.sizes[b] == Q);
            const Eigen::MatrixXd reference = numeric(int(b));
            EXPECT_LT(relativeError(analytic, reference), tolerance) << "block " << b << "\nanalytic\n"
                                                                     << analytic << "\nnumeric\n"
                                                                     << reference;
        }
    }
};

TEST_P(TermJacobians, DoubleMatchesCentralDifferences) { expectMatchesNumeric<double>(1e-6); }

TEST_P(TermJacobians, FloatMatchesCentralDifferences) { expectMatchesNumeric<float>(GetParam().floatTolerance); }

TEST_P(TermJacobians, FloatAndDoubleResidualsAgree) {
    const TermCase &c = GetParam();
    const Eigen::VectorXd d = c.evaluateDouble(c.state, nullptr);
    const Eigen::VectorXd f = c.evaluateFloat(c.state, nullptr).cast<double>();
    // Relative for large residuals and absolute for small ones: with a largest entry of 500 a
    // difference below 5e-3 passes, with 0.1 the limit is 1e-5.
    EXPECT_LT((f - d).cwiseAbs().maxCoeff() / std::max(1.0, d.cwiseAbs().maxCoeff()), 1e-5) << d.transpose();
}

TEST_P(TermJacobians, NullEntriesLeaveTheirBuffersAndTheResidualAlone) {
    const TermCase &c = GetParam();
    const double sentinel = -12345.0;
    auto all = allJacobians<double>(0.0);
    const Eigen::VectorXd withAll = c.evaluateDouble(c.state, &all);
    const Eigen::VectorXd without = c.evaluateDouble(c.state, nullptr);
    // Exact equality: asking for Jacobians must not alter the residual even by rounding.
    EXPECT_EQ(withAll, without);
    for (std::size_t only = 0; only < c.sizes.size(); ++only) {
        auto some = allJacobians<double>(sentinel);
        // The other entries stay empty, which evaluateAt turns into null pointers.
        std::vector<std::vector<double>> requested(c.sizes.size());
        requested[only] = some[only];
        const Eigen::VectorXd residual = c.evaluateDouble(c.state, &requested);
        EXPECT_EQ(residual, without);
        // Filled with a sentinel, so every element must have been written,
        // and with the values of a call that requests every block (up to
        // rounding: the reprojection terms take the rotation matrix from
        // another formula when no orientation Jacobian is wanted).
        const Eigen::MatrixXd alone = jacobianMatrix(requested[only], c.rows, c.sizes[only]);
        const Eigen::MatrixXd together = jacobianMatrix(all[only], c.rows, c.sizes[only]);
        EXPECT_LT(relativeError(alone, together), 1e-13) << "block " << only << "\n" << alone;
    }
}

// Runs the four tests above once per case. The case name becomes the end of the test name, so
// names must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(AllTerms, TermJacobians, ::testing::ValuesIn(allCases()),
                         [](const auto &info) { return info.param.name; });

} // namespace
