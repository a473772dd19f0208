/*
 * Checks the filter's measurement classes numerically, in two ways: a measurement made from a
 * state must leave almost no residual at that state, and its Jacobian must equal minus the
 * derivative of its residual. A table of named factories builds each measurement from a random
 * state, and linearizeAt evaluates it. Both checks run for each state layout. In the derivative
 * check a measurement is built once and then evaluated at shifted states, so that the measured
 * value stays fixed while the prediction moves. A final test covers inputs for which linearize
 * must return false.
 */
#include "odometry/filter/ekf_measurement.h"
#include "odometry/filter/filter_test_support.h"
#include "odometry/measurements/altitude_measurement.h"
#include "odometry/measurements/gyro_bias_measurement.h"
#include "odometry/measurements/horizontal_direction_measurement.h"
#include "odometry/measurements/magnetometer_heading_measurement.h"
#include "odometry/measurements/orientation_measurement.h"
#include "odometry/measurements/position_measurement.h"
#include "odometry/measurements/relative_trail_pose_measurement.h"
#include "odometry/measurements/speed_measurement.h"
#include "odometry/measurements/stationary_accelerometer_measurement.h"
#include "odometry/measurements/trail_pose_measurement.h"
#include "odometry/measurements/velocity_measurement.h"
#include "odometry/measurements/vertical_speed_measurement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// Trail poses have indices 0 to 3, and -1 means the current pose. The cases and randomState use
// index 3 directly, so a smaller value would make them read outside the trail.
constexpr int TRAIL = 4;

// Rotation of a unit quaternion (w, x, y, z) that takes world coordinates
// into device coordinates, written out here rather than taken from the code
// under test.
Eigen::Matrix3d worldToDevice(const Eigen::Vector4d &q) {
    // Each matrix term multiplies two components, so q and -q give the same matrix. The formula is
    // a rotation only for a unit quaternion.
    const double w = q(0), x = q(1), y = q(2), z = q(3);
    // The initialiser below fills the matrix row by row, three values to a row, so its text lines
    // of four values do not match the matrix rows.
    Eigen::Matrix3d r;
    // clang-format off
    r << 1 - 2 * (y * y + z * z), 2 * (x * y - w * z), 2 * (x * z + w * y), 2 * (x * y + w * z),
        1 - 2 * (x * x + z * z), 2 * (y * z - w * x), 2 * (x * z - w * y), 2 * (y * z + w * x),
        1 - 2 * (x * x + y * y);
    // clang-format on
    return r;
}

// Compass heading (degrees) of a device vector seen from a pose.
double compassHeading(const Eigen::Vector4d &q, const Eigen::Vector3d &device) {
    const Eigen::Vector3d world = worldToDevice(q).transpose() * device;
    // With x before y, atan2 counts clockwise from north: world (1, 0) gives 90 and (0, 1) gives
    // 0. Only the direction of the vector matters, not its length.
    return std::atan2(world.x(), world.y()) * 180 / M_PI;
}

// Random values with unit quaternions of assorted axes and an accelerometer
// transform near one.
Eigen::VectorXd randomState(const odometry::EKFStateIndex &layout, unsigned seed) {
    // Eigen's Random draws from std::rand, so a fixed seed makes the state repeatable from run to
    // run.
    std::srand(seed);
    Eigen::VectorXd x = Eigen::VectorXd::Random(layout.stateSize());
    // Starts at -1 to include the current pose. The rotation angles go from 0.1 for that pose to
    // 1.3 for trail pose 3, and overwrite the random numbers, which would not form unit
    // quaternions.
    for (int i = -1; i < layout.camPoseCount; ++i)
        x.segment<4>(layout.orientationIndex(i)) =
            filter_test::axisAngle(Eigen::Vector3d(0.3 * i, 1, -0.5) + Eigen::Vector3d::Random(), 0.4 + 0.3 * i);
    // A trail pose on the other side of the quaternion sphere from the
    // current orientation, as trail poses may be.
    x.segment<4>(layout.orientationIndex(3)) *= -1;
    // A negative index means the layout lacks this part. Random values lie between -1 and 1, so
    // the shift puts them between 0.2 and 2.2, away from zero, which matters because the
    // stationary accelerometer case divides by them.
    if (layout.bat >= 0) x.segment<3>(layout.bat) += Eigen::Vector3d::Constant(1.2);
    return x;
}

// Owns the outputs of one linearisation. The matrices are meaningful only while valid is true.
struct Linearized {
    bool valid = false;
    Eigen::MatrixXd jacobian;
    Eigen::VectorXd residual;
    Eigen::MatrixXd noise;
};

Linearized linearizeAt(const odometry::EKFMeasurement &m, const Eigen::VectorXd &x,
                       const odometry::EKFStateIndex &layout) {
    Linearized l;
    // The linearisation is given l's own members to write to, so l is filled by the time linearize
    // returns.
    odometry::EKFLinearization out{l.jacobian, l.residual, l.noise};
    l.valid = m.linearize({x, layout}, out);
    return l;
}

Eigen::Vector4d poseQuaternion(const Eigen::VectorXd &x, const odometry::EKFStateIndex &layout, int i) {
    return x.segment<4>(layout.orientationIndex(i));
}

odometry::EKF::PoseMeasurement poseOf(const Eigen::VectorXd &x, const odometry::EKFStateIndex &layout, int i,
                                      double offset) {
    // An offset of 0.1 moves the position by (0.1, -0.2, 0.05).
    return {x.segment<3>(layout.positionIndex(i)) + offset * Eigen::Vector3d(1, -2, 0.5),
            // The other sign, and off the unit sphere when moved.
            -(poseQuaternion(x, layout, i) + offset * Eigen::Vector4d(0.2, 0.1, -0.3, 0.4)), i};
}

// A measurement of the state x whose measured value is `offset` (in some
// direction of the measurement's own) away from what x predicts.
using Maker = std::function<std::unique_ptr<odometry::EKFMeasurement>(
    const Eigen::VectorXd &x, const odometry::EKFStateIndex &layout, double offset)>;

struct Case {
    std::string name;
    Maker make;
};

// Not of unit length and not horizontal, so a heading taken from it is right only if length and
// the vertical part are handled.
const Eigen::Vector3d FORWARD(0.2, 1, 0.3);
const Eigen::Vector3d READING(0.4, 0.6, -0.7);
const Eigen::Vector3d DIRECTION(1, -2, 0.5);

std::vector<Case> cases() {
    using odometry::EKFStateIndex;
    using Vector = Eigen::VectorXd;
    // A local variable, while the returned lambdas outlive this function. Those that need it
    // capture by value with [=]; a reference would dangle.
    Eigen::Matrix3d covariance;
    covariance << 0.04, 0.01, 0, 0.01, 0.09, -0.02, 0, -0.02, 0.01;
    return {
        {"velocity",
         [=](const Vector &x, const EKFStateIndex &l, double d) {
             // The pattern for the whole table: take the predicted value from x, add d times some
             // direction and build the measurement from that. With d = 0 it agrees with the state.
             return std::make_unique<odometry::VelocityMeasurement>(x.segment<3>(l.vel) + d * DIRECTION, covariance);
         }},
        {"gyroBias",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             return std::make_unique<odometry::GyroBiasMeasurement>(x.segment<3>(l.bga) + d * DIRECTION, 1e-3);
         }},
        {"trailPosition",
         [=](const Vector &x, const EKFStateIndex &l, double d) {
             return std::make_unique<odometry::PositionMeasurement>(x.segment<3>(l.positionIndex(2)) + d * DIRECTION,
                                                                    covariance, 2);
         }},
        {"horizontalPosition",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // Index -1 selects the current pose, so the measured value comes from l.pos rather
             // than from a trail position.
             return std::make_unique<odometry::HorizontalPositionMeasurement>(
                 x.segment<2>(l.pos) + d * Eigen::Vector2d(1, 3), Eigen::Matrix2d::Identity() * 0.5, -1);
         }},
        {"altitude",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // The altitude is passed as a float, and the cast rounds the double from the state.
             // That is why the zero-residual check cannot ask for full double precision.
             return std::make_unique<odometry::AltitudeMeasurement>(static_cast<float>(x(l.positionIndex(1) + 2) + d),
                                                                    0.3, 1);
         }},
        {"verticalSpeed",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             return std::make_unique<odometry::VerticalSpeedMeasurement>(static_cast<float>(x(l.vel + 2) + d), 0.2);
         }},
        {"trailOrientation",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // The minus sign gives the opposite quaternion for the same rotation. The residual
             // must still vanish at d = 0, so the measurement has to choose the sign nearer to the
             // state.
             return std::make_unique<odometry::OrientationMeasurement>(
                 -(poseQuaternion(x, l, 3) + d * Eigen::Vector4d(0.2, 0.1, -0.3, 0.4)), 1e-3, 3);
         }},
        {"currentOrientation",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             return std::make_unique<odometry::OrientationMeasurement>(
                 poseQuaternion(x, l, -1) + d * Eigen::Vector4d(0.2, 0.1, -0.3, 0.4), 1e-3, -1);
         }},
        {"speed",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             return std::make_unique<odometry::SpeedMeasurement>(
                 odometry::SpeedMeasurement::speed(x.segment<3>(l.vel).norm() + d, 0.01));
         }},
        {"horizontalSpeed",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // Takes only the first two velocity components, so vertical motion does not add to
             // the measured value.
             return std::make_unique<odometry::SpeedMeasurement>(
                 odometry::SpeedMeasurement::horizontalSpeed(x.segment<2>(l.vel).norm() + d, 0.01));
         }},
        // The form with bias derivatives takes a vector the caller has already
        // freed of the bias, so its residual does not follow the state's bias:
        // the magnetometer case below covers those columns.
        {"headingOfTrailPose",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // Headings are in degrees, hence the larger factor: d = 0.1 turns the heading by 2
             // degrees and d = 0.05 by 1 degree, well away from the opposite direction.
             return std::make_unique<odometry::HorizontalDirectionMeasurement>(
                 compassHeading(poseQuaternion(x, l, 2), FORWARD) + 20 * d, FORWARD, 1e-3, 2, -1, false);
         }},
        {"magnetometerHeading",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // Used for layouts without a magnetometer bias in the state. The same vector goes to
             // the measurement, so both sides remove the same bias from the reading.
             const Eigen::Vector3d absentBias(0.05, -0.1, 0.02);
             // The explicit conversion gives both branches one type; a segment expression and a
             // Vector3d do not match in a conditional.
             const Eigen::Vector3d bias = l.bma >= 0 ? Eigen::Vector3d(x.segment<3>(l.bma)) : absentBias;
             return std::make_unique<odometry::MagnetometerHeadingMeasurement>(
                 READING, compassHeading(poseQuaternion(x, l, -1), READING - bias) + 20 * d, 1e-3, -1, absentBias);
         }},
        {"trailPoses",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // The poses are out of index order, include the current one and have different
             // offsets, one of them zero, so rows tied to the wrong pose would show up.
             return std::make_unique<odometry::TrailPoseMeasurement>(
                 std::vector<odometry::EKF::PoseMeasurement>{poseOf(x, l, 2, d), poseOf(x, l, -1, -d),
                                                             poseOf(x, l, 0, 0)},
                 1e-4, true);
         }},
        {"trailPositions",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             return std::make_unique<odometry::TrailPoseMeasurement>(
                 std::vector<odometry::EKF::PoseMeasurement>{poseOf(x, l, 1, d), poseOf(x, l, 3, 2 * d)}, 1e-4, false);
         }},
        {"relativeTrailPoses",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // Only the middle pose is moved. Shifting all poses alike could cancel out when they
             // are compared with each other, and the offset would go unnoticed.
             return std::make_unique<odometry::RelativeTrailPoseMeasurement>(
                 std::vector<odometry::EKF::PoseMeasurement>{poseOf(x, l, 3, 0), poseOf(x, l, 1, d),
                                                             poseOf(x, l, -1, 0)},
                 1e-4, true);
         }},
        {"relativeTrailPositions",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             return std::make_unique<odometry::RelativeTrailPoseMeasurement>(
                 std::vector<odometry::EKF::PoseMeasurement>{poseOf(x, l, 0, d), poseOf(x, l, 2, 0)}, 1e-4, false);
         }},
        {"stationaryAccelerometer",
         [](const Vector &x, const EKFStateIndex &l, double d) {
             // At rest the transformed reading is the bias minus gravity in
             // device coordinates.
             const Eigen::Vector3d gravity(0, 0, -G);
             // Gravity points down, so subtracting it adds G along the device's up direction: a
             // level device reads its bias plus G in z.
             Eigen::Vector3d reading =
                 x.segment<3>(l.baa) - worldToDevice(poseQuaternion(x, l, -1)) * gravity + d * DIRECTION;
             // The filter scales the raw reading by this part of the state, so the raw value is
             // found by dividing. With a scale of 1.2, a transformed 9.81 needs a raw reading of
             // 8.175.
             if (l.bat >= 0) reading = reading.cwiseQuotient(x.segment<3>(l.bat));
             return std::make_unique<odometry::StationaryAccelerometerMeasurement>(reading, 1e-4, G);
         }},
    };
}

// Each parameter is one combination of optional state parts. The cases check for a negative index
// before they read such a part.
class EveryMeasurement : public ::testing::TestWithParam<filter_test::Layout> {
protected:
    const odometry::EKFStateIndex layout{GetParam().bma, GetParam().bat, GetParam().sft, TRAIL, 2};
};

TEST_P(EveryMeasurement, AMeasurementOfTheStateItselfLeavesNoResidual) {
    const Eigen::VectorXd x = randomState(layout, 5);
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        const Linearized l = linearizeAt(*c.make(x, layout, 0), x, layout);
        ASSERT_TRUE(l.valid);
        // Single-precision inputs round by up to about 6e-8.
        EXPECT_LT(l.residual.cwiseAbs().maxCoeff(), 1e-7);
        // Guards against a measurement that passes the first check because its residual is zero
        // whatever it is given.
        const Linearized moved = linearizeAt(*c.make(x, layout, 0.1), x, layout);
        EXPECT_GT(moved.residual.cwiseAbs().maxCoeff(), 1e-3) << "an offset measurement differs";
    }
}

TEST_P(EveryMeasurement, JacobianIsMinusTheDerivativeOfTheResidual) {
    const Eigen::VectorXd x = randomState(layout, 7);
    const int n = static_cast<int>(x.size());
    // The step is a compromise: the error of a central difference shrinks with h squared, while
    // rounding grows as h gets smaller. Both stay well under the 1e-6 tolerance for values of this
    // size.
    const double h = 1e-6;
    for (const Case &c : cases()) {
        SCOPED_TRACE(c.name);
        // The offset keeps the residual away from zero, so Jacobian terms that vanish together
        // with the residual are tested too.
        const auto measurement = c.make(x, layout, 0.05);
        const Linearized at = linearizeAt(*measurement, x, layout);
        ASSERT_TRUE(at.valid);
        const Eigen::Index m = at.residual.size();
        ASSERT_EQ(at.jacobian.rows(), m);
        // A measurement may return fewer columns than the state has values, but not more, or the
        // copy into H below would not fit.
        ASSERT_LE(at.jacobian.cols(), n);
        ASSERT_EQ(at.noise.rows(), m);
        ASSERT_EQ(at.noise.cols(), m);
        EXPECT_EQ(at.noise, at.noise.transpose());
        // H is as wide as it needs to be; every later column counts as zero.
        Eigen::MatrixXd H = Eigen::MatrixXd::Zero(m, n);
        H.leftCols(at.jacobian.cols()) = at.jacobian;
        for (int k = 0; k < n; ++k) {
            // Components are shifted singly and quaternions are not normalised again, so the
            // Jacobian must hold for raw state values, including steps off the unit sphere.
            Eigen::VectorXd plus = x, minus = x;
            plus(k) += h;
            minus(k) -= h;
            const Linearized p = linearizeAt(*measurement, plus, layout);
            const Linearized q = linearizeAt(*measurement, minus, layout);
            ASSERT_TRUE(p.valid && q.valid) << k;
            const Eigen::VectorXd derivative = (p.residual - q.residual) / (2 * h);
            // The residual is measured minus predicted, so its derivative is -H and the sum should
            // vanish. For a prediction equal to x itself, H is 1 and the derivative is -1.
            EXPECT_LT((derivative + H.col(k)).cwiseAbs().maxCoeff(), 1e-6) << "state value " << k;
        }
    }
}

// The last argument names each instance after its layout; GoogleTest needs these names to be
// unique.
INSTANTIATE_TEST_SUITE_P(Layouts, EveryMeasurement, ::testing::ValuesIn(filter_test::LAYOUTS),
                         [](const auto &info) { return filter_test::layoutName(info.param); });

// Measurements that have nothing to say at a state leave no linearisation.
TEST(MeasurementsWithoutLinearisation, SayNothing) {
    // The optional parts are all left out, because the silent cases depend only on velocity,
    // orientation and the number of poses.
    const odometry::EKFStateIndex layout(false, false, false, TRAIL, 0);
    Eigen::VectorXd x = randomState(layout, 9);
    // Total speed is tiny but not zero, and horizontal speed is exactly zero. The derivative of a
    // norm is v / |v|, which has no usable direction in either case.
    x.segment<3>(layout.vel) = Eigen::Vector3d(0, 0, 1e-8);
    // The heading the state itself predicts, so the offsets of 180 and 89 degrees below are exact
    // differences between measurement and prediction.
    const double ahead = compassHeading(poseQuaternion(x, layout, -1), FORWARD);
    const odometry::EKF::PoseMeasurement pose = poseOf(x, layout, 1, 0);
    const struct {
        const char *name;
        std::unique_ptr<odometry::EKFMeasurement> measurement;
    } silent[] = {
        {"speed without motion",
         std::make_unique<odometry::SpeedMeasurement>(odometry::SpeedMeasurement::speed(1, 0.01))},
        {"horizontal speed of a vertical motion",
         std::make_unique<odometry::SpeedMeasurement>(odometry::SpeedMeasurement::horizontalSpeed(1, 0.01))},
        {"heading of a zero vector", std::make_unique<odometry::HorizontalDirectionMeasurement>(
                                         ahead, Eigen::Vector3d::Zero(), 1e-3, -1, -1, false)},
        {"opposite heading",
         std::make_unique<odometry::HorizontalDirectionMeasurement>(ahead + 180, FORWARD, 1e-3, -1, -1, false)},
        {"empty pose list",
         std::make_unique<odometry::TrailPoseMeasurement>(std::vector<odometry::EKF::PoseMeasurement>{}, 1e-4, true)},
        {"one relative pose", std::make_unique<odometry::RelativeTrailPoseMeasurement>(
                                  std::vector<odometry::EKF::PoseMeasurement>{pose}, 1e-4, true)},
    };
    // Has to be a reference, since the entries hold unique pointers and cannot be copied.
    for (const auto &c : silent) {
        SCOPED_TRACE(c.name);
        EXPECT_FALSE(linearizeAt(*c.measurement, x, layout).valid);
    }
    // Just inside the limits they do speak.
    EXPECT_TRUE(
        linearizeAt(odometry::HorizontalDirectionMeasurement(ahead + 89, FORWARD, 1e-3, -1, -1, false), x, layout)
            .valid);
    // At 2e-7 the speed is accepted, while 1e-8 was refused above, so the cut-off lies between the
    // two.
    x.segment<3>(layout.vel) = Eigen::Vector3d(0, 2e-7, 0);
    EXPECT_TRUE(linearizeAt(odometry::SpeedMeasurement::speed(1, 0.01), x, layout).valid);
}

} // namespace
