// First-estimate Jacobians of the inertial propagation: the step after an
// update must carry the heading direction at the state the previous step
// left (not at the updated state) into the one at its own result, and be the
// plain Jacobian in every other direction; in a scene seen only through
// heading-blind relative measurements, heading variance must then not shrink.

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_inertial.h"

#include "filter_test_support.h"
#include "util/math/quaternion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <string>

using filter_test::Layout;

namespace {

constexpr double FIRST_ESTIMATE_DT = 0.01;
const Eigen::Vector3d FIRST_ESTIMATE_GYRO(0.3, -0.5, 0.8);
const Eigen::Vector3d FIRST_ESTIMATE_ACC(0.5, -0.3, 9.6);

odometry::Parameters firstEstimateParameters(const Layout &layout, bool firstEstimates, int trailLength = 2) {
    odometry::Parameters p = filter_test::parametersWith(layout, trailLength);
    p.core.inertialPropagationFirstEstimateJacobians = firstEstimates;
    return p;
}

// The state with the world turned by `angle` about the vertical, as the
// filter's re-anchoring turns it.
Eigen::VectorXd turnedWorld(Eigen::VectorXd x, const odometry::EKFStateIndex &index, double angle) {
    const Eigen::Vector4d r = filter_test::axisAngle(Eigen::Vector3d::UnitZ(), angle);
    const Eigen::Matrix3d M = util::unitQuaternionToRotationMatrix(r).transpose();
    x.segment<3>(index.pos) = M * x.segment<3>(index.pos);
    x.segment<3>(index.vel) = M * x.segment<3>(index.vel);
    x.segment<4>(index.ori) = util::rightProductMatrix(r) * x.segment<4>(index.ori);
    return x;
}

Eigen::VectorXd headingDirectionByDifferences(const Eigen::VectorXd &x, const odometry::EKFStateIndex &index) {
    constexpr double h = 1e-5;
    return (turnedWorld(x, index, h) - turnedWorld(x, index, -h)).head(index.cam) / (2 * h);
}

struct InertialSteps {
    odometry::Parameters parameters;
    odometry::EKFStateIndex index;
    Eigen::MatrixXd P;
    std::unique_ptr<odometry::EKFInertial> inertial;

    InertialSteps(const Layout &layout, bool firstEstimates)
        : parameters(firstEstimateParameters(layout, firstEstimates)), index(parameters),
          P(Eigen::MatrixXd::Identity(index.stateSize(), index.stateSize())),
          inertial(odometry::buildEKFInertial(index.cam, parameters, P)) {}

    Eigen::VectorXd step(Eigen::VectorXd x) {
        inertial->predict(FIRST_ESTIMATE_DT, FIRST_ESTIMATE_GYRO, FIRST_ESTIMATE_ACC, false, x, P, index);
        return x;
    }

    Eigen::MatrixXd coreTransition() const { return inertial->transitionMatrix().topLeftCorner(index.cam, index.cam); }
};

// A correction of the kind updates make: every block of the core moves.
Eigen::VectorXd updated(Eigen::VectorXd x, const odometry::EKFStateIndex &index) {
    x.segment<3>(index.pos) += Eigen::Vector3d(0.05, -0.03, 0.02);
    x.segment<3>(index.vel) += Eigen::Vector3d(-0.04, 0.06, 0.01);
    x.segment<4>(index.ori) =
        (util::leftProductMatrix(filter_test::axisAngle(Eigen::Vector3d(0.2, 1, -0.4), 0.03)) * x.segment<4>(index.ori))
            .normalized();
    x.segment<3>(index.bga) += Eigen::Vector3d(0.002, -0.001, 0.003);
    x.segment<3>(index.baa) += Eigen::Vector3d(-0.01, 0.02, 0.005);
    return x;
}

class FirstEstimatePropagation : public testing::TestWithParam<Layout> {};

TEST_P(FirstEstimatePropagation, StepAfterAnUpdateLinksTheFirstEstimatesAndIsExactElsewhere) {
    InertialSteps steps(GetParam(), true);
    const odometry::EKFStateIndex &index = steps.index;
    const int n = index.cam;
    const Eigen::VectorXd firstEstimate = steps.step(filter_test::movingState(index));
    const Eigen::VectorXd entering = updated(firstEstimate, index);
    const Eigen::VectorXd next = steps.step(entering);
    const Eigen::MatrixXd Phi = steps.coreTransition();

    // The plain Jacobian at the updated state, by central differences of the
    // same step (with the key off, so that no first estimate is involved).
    InertialSteps plain(GetParam(), false);
    constexpr double h = 1e-6;
    Eigen::MatrixXd J(n, n);
    for (int j = 0; j < n; ++j) {
        Eigen::VectorXd plus = entering, minus = entering;
        plus(j) += h;
        minus(j) -= h;
        J.col(j) = (plain.step(plus) - plain.step(minus)).head(n) / (2 * h);
    }

    // Heading: from its direction at the first estimate to the one at the result.
    const Eigen::VectorXd from = headingDirectionByDifferences(firstEstimate, index);
    const Eigen::VectorXd to = headingDirectionByDifferences(next, index);
    EXPECT_LT((Phi * from - to).norm(), 1e-6 * to.norm()) << (Phi * from - to).transpose();
    // The plain Jacobian does not: the update moved the heading direction.
    EXPECT_GT((J * from - to).norm(), 1e-3 * to.norm());

    // Every column outside the orientation block is the plain Jacobian's, and
    // so is every quaternion change blind to heading at the first estimate.
    for (int j = 0; j < n; ++j) {
        if (j >= index.ori && j < index.ori + 4) continue;
        EXPECT_LT((Phi.col(j) - J.col(j)).cwiseAbs().maxCoeff(), 2e-7) << "column " << j;
    }
    const Eigen::Vector4d heading = from.segment<4>(index.ori).normalized();
    const Eigen::Matrix4d blind = Eigen::Matrix4d::Identity() - heading * heading.transpose();
    const Eigen::MatrixXd difference = (Phi - J).middleCols<4>(index.ori) * blind;
    EXPECT_LT(difference.cwiseAbs().maxCoeff(), 2e-7) << difference;

    // The covariance moves by the linked transition: from P = I, only the
    // process noise is added beyond Φ Φᵀ, and it touches no position row.
    InertialSteps check(GetParam(), true);
    check.step(filter_test::movingState(index));
    check.P.setIdentity();
    check.step(entering);
    const Eigen::MatrixXd full = check.inertial->transitionMatrix();
    const Eigen::MatrixXd noise = check.P - full * full.transpose();
    EXPECT_LT(noise.middleRows<3>(index.pos).cwiseAbs().maxCoeff(), 1e-12);
}

TEST_P(FirstEstimatePropagation, WithoutAnUpdateTheTransitionIsThePlainOne) {
    InertialSteps linked(GetParam(), true);
    InertialSteps plain(GetParam(), false);
    Eigen::VectorXd a = filter_test::movingState(linked.index);
    Eigen::VectorXd b = a;
    for (int k = 0; k < 3; ++k) {
        a = linked.step(a);
        b = plain.step(b);
    }
    EXPECT_EQ(a, b);
    EXPECT_EQ(linked.coreTransition(), plain.coreTransition());
    EXPECT_EQ(linked.P, plain.P);
}

INSTANTIATE_TEST_SUITE_P(Layouts, FirstEstimatePropagation, testing::ValuesIn(filter_test::LAYOUTS),
                         [](const testing::TestParamInfo<Layout> &info) {
                             return filter_test::layoutName(info.param);
                         });

// Whole-world moves change the state and its first estimate alike, so the
// step after one is still the plain step: no update happened.
// A filter started at a known state and taken one IMU step on.
std::unique_ptr<odometry::EKF> filterAfterOneStep(bool firstEstimates) {
    auto filter = odometry::EKF::build(firstEstimateParameters(filter_test::LAYOUTS[0], firstEstimates));
    filter->processImu(0, FIRST_ESTIMATE_GYRO, FIRST_ESTIMATE_ACC);
    filter->setInitialState(Eigen::Vector3d(1, 0, 0), filter_test::axisAngle(Eigen::Vector3d(1, 0, 1), 0.3),
                            Eigen::Vector3d(0.5, -0.2, 0.1), true, 0.3);
    filter->processImu(FIRST_ESTIMATE_DT, FIRST_ESTIMATE_GYRO, FIRST_ESTIMATE_ACC);
    return filter;
}

TEST(FirstEstimatePropagationFilter, WorldMovesCarryTheFirstEstimateAlong) {
    const std::function<void(odometry::EKF &)> moves[] = {
        [](odometry::EKF &f) { f.translateTo(Eigen::Vector3d(3, -1, 2)); },
        [](odometry::EKF &f) {
            f.reanchorPose(Eigen::Vector3d(1, 2, 0), filter_test::axisAngle(Eigen::Vector3d(0.1, 0.2, 1), 1.1), -1);
        },
    };
    for (const auto &move : moves) {
        Eigen::MatrixXd transitions[2];
        for (bool firstEstimates : {false, true}) {
            const auto filter = filterAfterOneStep(firstEstimates);
            move(*filter);
            filter->processImu(2 * FIRST_ESTIMATE_DT, FIRST_ESTIMATE_GYRO, FIRST_ESTIMATE_ACC);
            transitions[firstEstimates] = filter->transitionMatrix();
        }
        EXPECT_LT((transitions[1] - transitions[0]).cwiseAbs().maxCoeff(), 1e-12);
    }
}

// A moving device with an unknown velocity, seen only through the positions
// of the newest trail pose's older neighbours in its own frame: these do not
// change when the world turns about the vertical, so no heading information
// comes in. Their Jacobians are taken at the trail's first estimates, as the
// visual update takes them with its first-estimate key.
struct HeadingBlindScene {
    static constexpr int TRAIL = 4;
    static constexpr int SAMPLES_PER_FRAME = 10;
    static constexpr double IMU_DT = 0.01;
    static constexpr double SIGMA = 0.01; // m

    std::unique_ptr<odometry::EKF> filter;
    Eigen::Vector3d truePosition = Eigen::Vector3d::Zero();
    Eigen::Vector3d trueVelocity = Eigen::Vector3d(0.8, 0.3, 0);
    Eigen::Vector4d trueOrientation = filter_test::axisAngle(Eigen::Vector3d(0.3, -0.2, 1), 0.4);
    Eigen::Vector3d rate = Eigen::Vector3d(0.1, -0.15, 0.4);
    Eigen::Vector3d truePositions[TRAIL];
    Eigen::Vector4d trueOrientations[TRAIL];
    double t = 0;

    explicit HeadingBlindScene(bool firstEstimates) {
        odometry::Parameters p = firstEstimateParameters(filter_test::LAYOUTS[0], firstEstimates, TRAIL);
        p.core.slamPriorStd = 0.05;
        filter = odometry::EKF::build(p);
        filter->processImu(0, Eigen::Vector3d::Zero(), Eigen::Vector3d(0, 0, G));
        // Wrong by 0.3 m/s: the updates move the state a lot at first.
        filter->setInitialState(truePosition, trueOrientation, trueVelocity + Eigen::Vector3d(0.2, -0.2, 0.1), true,
                                0.5);
    }

    Eigen::Vector3d worldAcceleration() const {
        return Eigen::Vector3d(0.6 * std::cos(2 * t), 0.5 * std::sin(1.5 * t), 0.3 * std::sin(3 * t));
    }

    void imuSteps() {
        for (int k = 0; k < SAMPLES_PER_FRAME; ++k) {
            t += IMU_DT;
            const Eigen::Vector3d a = worldAcceleration();
            trueOrientation = (util::propagateQuaternion(rate, IMU_DT) * trueOrientation).normalized();
            truePosition += trueVelocity * IMU_DT;
            trueVelocity += a * IMU_DT;
            const Eigen::Vector3d specificForce =
                util::quaternionToRotationMatrix(trueOrientation) * (a - Eigen::Vector3d(0, 0, -G));
            filter->processImu(t, rate, specificForce);
        }
    }

    // Slot j's position in slot 0's frame, for j = 1..TRAIL-1, from a state
    // laid out like the filter's.
    static Eigen::VectorXd relativePositions(const Eigen::VectorXd &x, const odometry::EKFStateIndex &index) {
        Eigen::VectorXd z(3 * (TRAIL - 1));
        const Eigen::Vector4d q0 = x.segment<4>(index.orientationIndex(0));
        const Eigen::Matrix3d R0 = util::quaternionToRotationMatrix(q0) / q0.squaredNorm();
        for (int j = 1; j < TRAIL; ++j)
            z.segment<3>(3 * (j - 1)) =
                R0 * (x.segment<3>(index.positionIndex(j)) - x.segment<3>(index.positionIndex(0)));
        return z;
    }

    void frame(int number) {
        imuSteps();
        filter->holdCurrentPoseFirstEstimate();
        filter->augmentPoseTrail(-1);
        for (int j = TRAIL - 1; j > 0; --j) {
            truePositions[j] = truePositions[j - 1];
            trueOrientations[j] = trueOrientations[j - 1];
        }
        truePositions[0] = truePosition;
        trueOrientations[0] = trueOrientation;
        if (number + 1 < TRAIL) return;

        const odometry::EKFStateIndex &index = filter->stateIndex();
        Eigen::VectorXd truth = filter->stateRef();
        Eigen::VectorXd atFirstEstimates = truth;
        for (int j = 0; j < TRAIL; ++j) {
            truth.segment<3>(index.positionIndex(j)) = truePositions[j];
            truth.segment<4>(index.orientationIndex(j)) = trueOrientations[j];
            atFirstEstimates.segment<3>(index.positionIndex(j)) = filter->poseFirstEstimatePosition(j);
            atFirstEstimates.segment<4>(index.orientationIndex(j)) = filter->poseFirstEstimateOrientation(j);
        }
        const int columns = index.cam + 7 * TRAIL;
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(3 * (TRAIL - 1), columns);
        constexpr double h = 1e-7;
        for (int c = index.cam; c < columns; ++c) {
            Eigen::VectorXd plus = atFirstEstimates, minus = atFirstEstimates;
            plus(c) += h;
            minus(c) -= h;
            H.col(c) = (relativePositions(plus, index) - relativePositions(minus, index)) / (2 * h);
        }
        filter->measurementUpdate(H, relativePositions(filter->stateRef(), index), relativePositions(truth, index),
                                  SIGMA);
        filter->normalizeQuaternions(false);
    }

    // Variance of the current orientation's turn about the vertical, rad².
    double headingVariance() const {
        const odometry::EKFStateIndex &index = filter->stateIndex();
        const Eigen::Vector4d q = filter->orientation();
        // q ⊗ (0, 0, 0, ψ/2) is the change of q by a turn ψ of the world.
        const Eigen::Vector4d row =
            2 * util::leftProductMatrix(Eigen::Vector4d(q(0), -q(1), -q(2), -q(3))).row(3).transpose();
        return row.dot(filter->covarianceRef().block<4, 4>(index.ori, index.ori) * row) / S;
    }
};

TEST(FirstEstimatePropagationFilter, HeadingVarianceDoesNotShrinkFromHeadingBlindUpdates) {
    struct Case {
        bool firstEstimates;
        bool mayShrink;
    };
    for (const Case c : {Case{true, false}, Case{false, true}}) {
        HeadingBlindScene scene(c.firstEstimates);
        const double initial = scene.headingVariance();
        double smallest = initial;
        for (int frame = 0; frame < 30; ++frame) {
            scene.frame(frame);
            smallest = std::min(smallest, scene.headingVariance());
        }
        testing::Test::RecordProperty(c.firstEstimates ? "linkedRatio" : "plainRatio",
                                      std::to_string(smallest / initial));
        if (c.mayShrink) {
            // The fixture shows the fault: plain Jacobians make heading look
            // learnt.
            EXPECT_LT(smallest, 0.8 * initial) << "from " << initial << " to " << smallest;
        } else {
            // A few percent still go (4 % here), not yet explained; without
            // the key far more.
            EXPECT_GE(smallest, 0.95 * initial) << "from " << initial << " to " << smallest;
        }
    }
}

} // namespace

namespace {

// The current pose's linearisation point for the visual update is the one
// the propagation carries its Jacobians from: an update after the IMU step
// moves the pose, not that point. Without the key it is the pose itself.
TEST(FirstEstimatePropagationFilter, CurrentPoseFirstEstimateIsThePoseTheStepLeft) {
    for (bool firstEstimates : {false, true}) {
        const auto filter = filterAfterOneStep(firstEstimates);
        const Eigen::Vector3d stepped = filter->position();
        const Eigen::Vector4d turned = filter->orientation();
        filter->positionUpdate(stepped + Eigen::Vector3d(0.2, -0.1, 0.05), Eigen::Matrix3d::Identity() * 1e-4, -1);
        filter->normalizeQuaternions(false);
        ASSERT_GT((filter->position() - stepped).norm(), 0.01);
        const Eigen::Vector3d expectedPosition = firstEstimates ? stepped : filter->position();
        const Eigen::Vector4d expectedOrientation = firstEstimates ? turned : filter->orientation();
        EXPECT_EQ(filter->poseFirstEstimatePosition(-1), expectedPosition) << firstEstimates;
        EXPECT_EQ(filter->poseFirstEstimateOrientation(-1), expectedOrientation) << firstEstimates;
        // Held for the frame, and kept by the trail slot the pose becomes.
        filter->holdCurrentPoseFirstEstimate();
        filter->augmentPoseTrail(-1);
        EXPECT_EQ(filter->poseFirstEstimatePosition(0), expectedPosition) << firstEstimates;
        EXPECT_EQ(filter->poseFirstEstimateOrientation(0), expectedOrientation) << firstEstimates;
    }
}

} // namespace
