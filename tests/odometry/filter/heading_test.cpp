/*
 * Checks how a horizontal direction, given as a compass heading or read from a magnetic field,
 * corrects an orientation in the filter. The prediction and its Jacobian are tested alone first,
 * then the updates built on them. Headings are in degrees from world y towards world x. The helper
 * facing starts a filter at a known yaw, and toWorld with compassHeading turns its quaternion back
 * into a heading that can be compared with the measured one. A pose argument of -1 addresses the
 * current pose, 0 and above a trail pose.
 */
#include "odometry/filter/ekf.h"
#include "odometry/measurements/horizontal_direction.h"

#include "filter_test_support.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

// Compass heading (degrees) of a world vector's horizontal part.
double compassHeading(const Eigen::Vector3d &world) { return std::atan2(world.x(), world.y()) * 180 / M_PI; }

// World direction of a device vector for an orientation that maps world
// into device coordinates.
Eigen::Vector3d toWorld(const Eigen::Vector4d &q, const Eigen::Vector3d &v) {
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    // The values fill the matrix row by row, whatever the line breaks suggest. It maps world to
    // device, hence the transpose on return: a yaw of 10 degrees takes device y to (sin 10°, cos
    // 10°, 0), which compassHeading reads as 10.
    Eigen::Matrix3d r;
    // clang-format off
    r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
        1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
        1 - 2 * (x * x + y * y);
    // clang-format on
    return r.transpose() * v;
}

// Derivative of a 2-vector function by central differences.
template <int N, class Function>
Eigen::Matrix<double, 2, N> centralDifference(const Eigen::Matrix<double, N, 1> &at, const Function &f) {
    // The truncation error shrinks with h² and the rounding error grows with 1 / h; at 1e-6 both
    // stay well under the 1e-8 the caller allows.
    const double h = 1e-6;
    Eigen::Matrix<double, 2, N> result;
    for (int k = 0; k < N; ++k) {
        Eigen::Matrix<double, N, 1> plus = at, minus = at;
        plus(k) += h;
        minus(k) -= h;
        result.col(k) = (f(plus) - f(minus)) / (2 * h);
    }
    return result;
}

TEST(HorizontalDirection, JacobianMatchesFiniteDifferences) {
    const Eigen::Vector3d reading(0.3, 0.8, -0.4);
    const Eigen::Vector3d bias(0.05, -0.02, 0.1);
    // A slightly non-unit quaternion: the derivative is of the quadratic form.
    const Eigen::Vector4d q = 1.01 * filter_test::axisAngle(Eigen::Vector3d(0.2, -0.4, 1), 0.8);
    // The quaternion takes columns 6 to 9 and the bias 16 to 18, so the Jacobian must come out 19
    // wide, ending with the bias block.
    const int qCol = 6, bCol = 16;
    Eigen::Vector2d u;
    Eigen::MatrixXd H(5, 5); // wrong shape on purpose: it is replaced
    ASSERT_TRUE(odometry::predictHorizontalDirection(reading - bias, q, u, qCol, &H, bCol));
    ASSERT_EQ(H.rows(), 2);
    ASSERT_EQ(H.cols(), 19);
    EXPECT_NEAR(u.norm(), 1, 1e-15);
    // The bias is subtracted inside the function, so differentiating by b also checks the minus
    // sign the bias columns need.
    const auto direction = [&](const Eigen::Vector4d &quaternion, const Eigen::Vector3d &b) {
        Eigen::Vector2d result;
        odometry::predictHorizontalDirection(reading - b, quaternion, result, qCol, nullptr, -1);
        return result;
    };
    EXPECT_LT(
        (H.middleCols<4>(qCol) - centralDifference<4>(q, [&](const Eigen::Vector4d &a) { return direction(a, bias); }))
            .norm(),
        1e-8);
    EXPECT_LT(
        (H.middleCols<3>(bCol) - centralDifference<3>(bias, [&](const Eigen::Vector3d &b) { return direction(q, b); }))
            .norm(),
        1e-8);
    // Columns 0 to 5, and 10 to 15 below, belong to neither block and must be zero, or the update
    // would tie the heading directly to unrelated states.
    EXPECT_TRUE(H.leftCols(qCol).isZero());
    EXPECT_TRUE(H.middleCols(qCol + 4, bCol - qCol - 4).isZero());
}

TEST(HorizontalDirection, VerticalVectorHasNoDirection) {
    // Both outputs start with recognisable values, to show that a refusal leaves them as they
    // were. The vector is not exactly vertical: a horizontal part of 0.009 already counts as no
    // direction.
    Eigen::Vector2d u(7, 7);
    Eigen::MatrixXd H = Eigen::MatrixXd::Constant(2, 10, 3);
    EXPECT_FALSE(
        odometry::predictHorizontalDirection(Eigen::Vector3d(0.009, 0, 1), Eigen::Vector4d(1, 0, 0, 0), u, 6, &H, -1));
    EXPECT_EQ(u, Eigen::Vector2d(7, 7));
    EXPECT_EQ(H, Eigen::MatrixXd::Constant(2, 10, 3));
}

const Eigen::Vector3d FORWARD(0, 1, 0.2); // device y, tilted up a little

odometry::Parameters withForward(const Eigen::Vector3d &forward) {
    odometry::Parameters p;
    p.imuForward = {forward.x(), forward.y(), forward.z()};
    return p;
}

// Heading uncertain, facing `yaw` degrees.
std::unique_ptr<odometry::EKF> facing(const odometry::Parameters &p, double yawDegrees) {
    auto filter = odometry::EKF::build(p);
    // Rotating the world by -yaw about up turns the device to +yaw.
    filter->setInitialPose(Eigen::Vector3d::Zero(),
                           filter_test::axisAngle(Eigen::Vector3d(0, 0, 1), yawDegrees * M_PI / 180), true);
    return filter;
}

TEST(HeadingUpdate, PullsTheForwardAxisTowardsTheHeading) {
    const odometry::Parameters p = withForward(FORWARD);
    const auto filter = facing(p, 10);
    const double before = compassHeading(toWorld(filter->orientation(), FORWARD));
    filter->headingUpdate(20.0f, 1e-4, -1);
    const double after = compassHeading(toWorld(filter->orientation(), FORWARD));
    EXPECT_GT(std::abs(20 - before), 5);
    EXPECT_LT(std::abs(20 - after), 0.5);
}

// A residual formed by subtracting degrees would be -10 for one filter and 350 for the other; both
// must get the same correction.
TEST(HeadingUpdate, ZeroAndThreeSixtyAreTheSameHeading) {
    const odometry::Parameters p = withForward(FORWARD);
    const auto a = facing(p, 10);
    const auto b = facing(p, 10);
    a->headingUpdate(0.0f, 1e-3, -1);
    b->headingUpdate(360.0f, 1e-3, -1);
    EXPECT_LT((a->stateRef() - b->stateRef()).cwiseAbs().maxCoeff(), 1e-12);
    EXPECT_LT((a->covarianceRef() - b->covarianceRef()).cwiseAbs().maxCoeff(), 1e-6);
}

TEST(HeadingUpdate, SkippedCasesChangeNothing) {
    // The first two cases leave no horizontal forward direction to compare. The other two are 180
    // and 91 degrees off, the last one just past the limit.
    const struct {
        const char *name;
        Eigen::Vector3d forward;
        float heading;
    } cases[] = {
        {"no forward axis in the calibration", Eigen::Vector3d::Zero(), 10.0f},
        {"forward axis straight up", Eigen::Vector3d(0, 0, 1), 10.0f},
        {"opposite heading", FORWARD, 10.0f + 180.0f},
        {"more than 90 degrees off", FORWARD, 10.0f - 91.0f},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const odometry::Parameters p = withForward(c.forward);
        const auto filter = facing(p, 10);
        const Eigen::VectorXd x = filter->stateRef();
        const Eigen::MatrixXd P = filter->covarianceCopy();
        // At a variance of 1e3 an outlier statistic could hardly exceed 4 / 1e3, as unit
        // directions differ by at most 2. The skip must therefore come from the angle itself and
        // not from a statistical gate.
        for (double variance : {1e-6, 1e3}) filter->headingUpdate(c.heading, variance, -1);
        EXPECT_EQ(filter->stateRef(), x);
        EXPECT_EQ(filter->covarianceRef(), P);
    }
}

TEST(HeadingUpdate, MatchingHeadingKeepsTheStateAndShrinksTheYawVariance) {
    // Level, so that the heading measures yaw alone and not tilt with it.
    const Eigen::Vector3d forward(0, 1, 0);
    const odometry::Parameters p = withForward(forward);
    const auto filter = facing(p, 10);
    const Eigen::VectorXd x = filter->stateRef();
    const Eigen::Vector4d q = filter->orientation();
    // Yaw direction of the quaternion: q ⊗ (0, 0, 0, 1).
    const Eigen::Vector4d yaw(-q(3), -q(2), q(1), q(0));
    // The quadratic form is the variance of the quaternion along its yaw direction; the quaternion
    // sits at entries 6 to 9. The prior is 250 and the expected posterior about 6.1, below the
    // 12.5 that the last check allows.
    const double before = yaw.dot(filter->covarianceRef().block<4, 4>(6, 6) * yaw);
    filter->headingUpdate(static_cast<float>(compassHeading(toWorld(q, forward))), 1e-4, -1);
    EXPECT_LT((filter->stateRef() - x).cwiseAbs().maxCoeff(), 1e-6); // the heading went through a float
    // The angle is twice the quaternion component: prior 4 · 250, noise 1e-4 · s = 25,
    // posterior 1000 · 25 / 1025 in the angle, a quarter of it in the component.
    EXPECT_NEAR(yaw.dot(filter->covarianceRef().block<4, 4>(6, 6) * yaw), 1000.0 * 25 / 1025 / 4, 0.05);
    EXPECT_LT(yaw.dot(filter->covarianceRef().block<4, 4>(6, 6) * yaw), 0.05 * before);
}

TEST(HeadingUpdate, TrailPoseIsReachedOnlyThroughItsQuaternion) {
    odometry::Parameters p = withForward(FORWARD);
    p.core.cameraTrailLength = 3;
    // Without correlations the gain is zero outside the measured entries, so a change elsewhere
    // would mean that the Jacobian touched the wrong columns.
    const auto filter = odometry::EKF::build(p); // diagonal covariance
    const Eigen::VectorXd x = filter->stateRef();
    filter->headingUpdate(5.0f, 1e-4, 1);
    const int at = filter->stateIndex().orientationIndex(1);
    Eigen::VectorXd change = filter->stateRef() - x;
    EXPECT_GT(change.segment<4>(at).norm(), 0.01);
    // The block that may change is cleared first, so that the maximum covers only the entries that
    // must not.
    change.segment<4>(at).setZero();
    EXPECT_LT(change.cwiseAbs().maxCoeff(), 1e-15);
    EXPECT_NEAR(compassHeading(toWorld(filter->poseOrientation(1), FORWARD)), 5, 0.2);
}

TEST(HeadingUpdate, GateUsesTheScaledNoiseButTheUpdateDoesNot) {
    const Eigen::Vector3d east(1, 0, 0);
    const odometry::Parameters p{};
    // 30° off with a deviation of 0.1 rad: a statistic of about 27.
    const auto gated = facing(p, 0);
    const Eigen::VectorXd x = gated->stateRef();
    // Device x points to heading 90 at zero yaw, so 120 is 30 degrees off. The fifth argument is
    // the noise factor of the gate.
    gated->horizontalDirectionUpdate(120, east, 0.01, -1, 1, false);
    EXPECT_EQ(gated->stateRef(), x) << "rejected by the gate";

    const auto loose = facing(p, 0);
    const auto ungated = facing(p, 0);
    // With a factor of 100 the noise alone is 0.01 · 100 · S = 250000. Unit directions 30 degrees
    // apart differ by about 0.52, which keeps the statistic below 0.3. The filter given a factor
    // of 0 is the one without a gate.
    loose->horizontalDirectionUpdate(120, east, 0.01, -1, 100, false);
    // Had the factor leaked into the update, the loose filter would have moved far less than this
    // one.
    ungated->horizontalDirectionUpdate(120, east, 0.01, -1, 0, false);
    EXPECT_NE(loose->stateRef(), x) << "accepted with a factor of 100";
    EXPECT_LT((loose->stateRef() - ungated->stateRef()).cwiseAbs().maxCoeff(), 1e-15);
}

TEST(MagnetometerHeading, BiasBlockTakesPartWhenPresent) {
    const Eigen::Vector3d field(0.2, 0.9, -0.3);
    for (bool withBma : {false, true}) {
        SCOPED_TRACE(withBma);
        odometry::Parameters p;
        p.core.initialMagnetometerBiasVariance = withBma ? 0.05 : 0;
        // The configured bias applies even without a bias block: it is then a constant that is
        // subtracted but not estimated.
        p.core.initialMagnetometerBias = {0.05, 0.02, 0};
        const auto filter = facing(p, 5);
        const auto reference = facing(p, 5);
        // Less the bias, the field points to about 14.7 degrees at a yaw of 5. Measuring 30 leaves
        // an innovation large enough to move the bias when it is part of the state.
        filter->magnetometerHeadingUpdate(field, 30, 1e-3, -1);
        // Same as the general update with the bias subtracted.
        reference->horizontalDirectionUpdate(30, field - Eigen::Vector3d(0.05, 0.02, 0), 1e-3, -1, -1, withBma);
        EXPECT_LT((filter->stateRef() - reference->stateRef()).cwiseAbs().maxCoeff(), 1e-15);
        // Without the block the bias must read back exactly as configured.
        EXPECT_EQ(filter->biasBma() != Eigen::Vector3d(0.05, 0.02, 0), withBma);
    }
}

} // namespace
