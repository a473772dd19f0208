/*
 * Checks the public pose, camera and helper functions against values worked out by hand or
 * computed independently with Eigen. Small converters carry data between the library's plain
 * structs and Eigen, so each expected transform comes from separate arithmetic. The pose tests go
 * from a single matrix to camera poses, pixel rays and lever-arm velocity, and many of them start
 * from one shared sample pose whose numbers reappear in the checks. The camera tests cover pinhole
 * and rescaled calibrations, including what the output arguments hold after a failed conversion.
 * The helper tests end with covariance and Euler angle conventions.
 */
#include "api/public/camera_impl.h"
#include "orvanta/camera.h"
#include "orvanta/helpers.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>

namespace {

using Matrix3 = std::array<std::array<double, 3>, 3>;
using Matrix4 = std::array<std::array<double, 4>, 4>;
using orvanta::CameraPose;
using orvanta::PixelCoordinates;
using orvanta::Pose;
using orvanta::Quaternion;
using orvanta::Vector3d;

// Copies by index because the nested arrays hold rows while Eigen stores columns by default;
// mapping the memory directly would give the transpose.
Eigen::Matrix4d eigen(const Matrix4 &m) {
    Eigen::Matrix4d e;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) e(r, c) = m[r][c];
    return e;
}

// The public struct lists x, y, z, w, but Eigen's four-number constructor takes w first. Going
// back the other way therefore needs the reordering seen in the tests below.
Quaternion publicQuaternion(const Eigen::Quaterniond &q) { return {q.x(), q.y(), q.z(), q.w()}; }

// Time 12.5 and position (1, -2, 3) are repeated as literals in later tests, so changing them here
// means changing those too. The axis is normalised because AngleAxisd expects a unit vector.
Pose samplePose() {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1.0, -2.0, 0.5).normalized()));
    return {12.5, {1.0, -2.0, 3.0}, publicQuaternion(q)};
}

// Fills the matrix by rows: focal lengths on the diagonal, principal point in the last column.
std::shared_ptr<const orvanta::Camera> pinhole(double fx, double fy, double cx, double cy, int w, int h) {
    return orvanta::Camera::buildPinhole({{{fx, 0, cx}, {0, fy, cy}, {0, 0, 1}}}, w, h);
}

TEST(Pose, IdentityOrientationMatrix) {
    const Pose pose{0.0, {1.0, 2.0, 3.0}, {0.0, 0.0, 0.0, 1.0}};
    const Matrix4 expected = {{{1, 0, 0, 1}, {0, 1, 0, 2}, {0, 0, 1, 3}, {0, 0, 0, 1}}};
    // Exact comparison works here because an identity rotation and whole-number positions involve
    // no rounding.
    EXPECT_EQ(pose.asMatrix(), expected);
}

TEST(Pose, MatrixRoundTripKeepsPositionAndRotation) {
    // The trace of a rotation is 1 + 2cos(angle): about 2.91 at 0.3 and 0.17 at 2.0, but -1.00 at
    // 3.1 and -1 at pi. The list thus covers both signs.
    for (double angle : {0.3, 2.0, 3.1, M_PI}) { // includes the branches with non-positive trace
        const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, Eigen::Vector3d(0.2, 1.0, -0.4).normalized()));
        const Pose pose{4.0, {5.0, 6.0, 7.0}, publicQuaternion(q)};
        // The time passed in, 9.0, differs from the pose's 4.0, since a matrix holds no time and
        // the result must take it from the argument.
        const Pose back = Pose::fromMatrix(9.0, pose.asMatrix());
        EXPECT_EQ(back.time, 9.0);
        EXPECT_EQ(back.position.x, 5.0);
        EXPECT_EQ(back.position.z, 7.0);
        const Eigen::Quaterniond r(back.orientation.w, back.orientation.x, back.orientation.y, back.orientation.z);
        // q and -q are the same rotation, so the sign of the dot product is ignored; an absolute
        // value of 1 means equal orientations.
        EXPECT_NEAR(std::abs(r.dot(q)), 1.0, 1e-12) << angle;
        // The matrix rotates local into world coordinates.
        const Eigen::Vector3d local(0.3, -0.1, 2.0);
        const Eigen::Vector4d world = eigen(pose.asMatrix()) * Eigen::Vector4d(local.x(), local.y(), local.z(), 1.0);
        EXPECT_LT((world.head<3>() - (q * local + Eigen::Vector3d(5, 6, 7))).norm(), 1e-12);
    }
}

TEST(CameraPose, WorldToCameraInvertsCameraToWorld) {
    const CameraPose cameraPose{samplePose(), {0, 0, 0}, nullptr};
    const Eigen::Matrix4d product =
        eigen(cameraPose.getWorldToCameraMatrix()) * eigen(cameraPose.getCameraToWorldMatrix());
    EXPECT_LT((product - Eigen::Matrix4d::Identity()).norm(), 1e-14);
    // The position is the camera's place in the world, not the translation column of the
    // world-to-camera matrix.
    EXPECT_EQ(cameraPose.getPosition().y, -2.0);
}

TEST(CameraPose, PixelToWorldAndBack) {
    // Not const, because the orientation is replaced further down while the same camera and
    // position stay in use.
    CameraPose cameraPose{samplePose(), {0, 0, 0}, pinhole(500, 500, 320, 240, 640, 480)};
    Vector3d origin{}, direction{};
    ASSERT_TRUE(cameraPose.pixelToWorld({100.0f, 50.0f}, origin, direction));
    EXPECT_EQ(origin.x, 1.0);
    // Any positive distance along the ray projects to the same pixel; 4.0 moves the point off the
    // camera centre, where projection is undefined.
    const Vector3d point{origin.x + 4.0 * direction.x, origin.y + 4.0 * direction.y, origin.z + 4.0 * direction.z};
    PixelCoordinates pixel{};
    ASSERT_TRUE(cameraPose.worldToPixel(point, pixel));
    EXPECT_NEAR(pixel.x, 100.0f, 1e-3);
    EXPECT_NEAR(pixel.y, 50.0f, 1e-3);

    // The principal point of an upright camera looks along z.
    cameraPose.pose.orientation = {0, 0, 0, 1};
    // Pixel (320, 240) equals cx and cy, so both offsets are zero and the ray is (0, 0, 1)
    // whatever the focal length.
    ASSERT_TRUE(cameraPose.pixelToWorld({320.0f, 240.0f}, origin, direction));
    EXPECT_NEAR(direction.x, 0.0, 1e-15);
    EXPECT_NEAR(direction.y, 0.0, 1e-15);
    EXPECT_NEAR(direction.z, 1.0, 1e-15);
}

TEST(CameraPose, WithoutACameraNothingConverts) {
    const CameraPose cameraPose{samplePose(), {0, 0, 0}, nullptr};
    // The 7s are markers. After the failed call the origin has still been set from the pose, while
    // the direction keeps its marker.
    Vector3d origin{}, direction{7, 7, 7};
    EXPECT_FALSE(cameraPose.pixelToWorld({1.0f, 2.0f}, origin, direction));
    EXPECT_EQ(origin.x, 1.0);
    EXPECT_EQ(direction.x, 7.0);
    PixelCoordinates pixel{5.0f, 6.0f};
    EXPECT_FALSE(cameraPose.worldToPixel({0, 0, 10}, pixel));
    EXPECT_EQ(pixel.x, 5.0f);
}

TEST(CameraPose, FromOutputPoseAddsTheLeverArmVelocity) {
    const Pose output = samplePose();
    const Vector3d v{1.0, 0.5, -0.2}, w{0.1, -0.3, 0.2};
    const Matrix4 identity = {{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
    // With an identity offset the camera sits at the output position, so the lever arm is zero and
    // the velocity must come through unchanged despite the rotation rate.
    CameraPose same = CameraPose::fromOutputPose(output, v, w, nullptr, identity);
    EXPECT_LT((eigen(same.pose.asMatrix()) - eigen(output.asMatrix())).norm(), 1e-14);
    EXPECT_NEAR(same.velocity.x, v.x, 1e-15);
    EXPECT_NEAR(same.velocity.z, v.z, 1e-15);

    // The rotation part cycles the axes, which is a proper rotation with determinant 1, and the
    // translation is a lever arm given in output coordinates.
    const Matrix4 offset = {{{0, 0, 1, 0.1}, {1, 0, 0, -0.2}, {0, 1, 0, 0.3}, {0, 0, 0, 1}}};
    auto camera = pinhole(400, 400, 320, 240, 640, 480);
    CameraPose shifted = CameraPose::fromOutputPose(output, v, w, camera, offset);
    EXPECT_EQ(shifted.camera, camera);
    EXPECT_EQ(shifted.pose.time, output.time);
    // The offset multiplies on the right: it maps camera to output coordinates, and the output
    // pose then maps those to the world.
    const Eigen::Matrix4d expected = eigen(output.asMatrix()) * eigen(offset);
    EXPECT_LT((eigen(shifted.pose.asMatrix()) - expected).norm(), 1e-12);
    // Subtracting the output position leaves the lever arm in world axes. The cross product with w
    // needs it there, not in the local axes of the offset matrix.
    const Eigen::Vector3d lever = expected.topRightCorner<3, 1>() - Eigen::Vector3d(1.0, -2.0, 3.0);
    const Eigen::Vector3d velocity = Eigen::Vector3d(v.x, v.y, v.z) + Eigen::Vector3d(w.x, w.y, w.z).cross(lever);
    EXPECT_NEAR(shifted.velocity.x, velocity.x(), 1e-14);
    EXPECT_NEAR(shifted.velocity.y, velocity.y(), 1e-14);
    EXPECT_NEAR(shifted.velocity.z, velocity.z(), 1e-14);
}

TEST(PublicCamera, IntrinsicAndOpenGlMatrices) {
    auto centred = pinhole(500, 500, 320, 240, 640, 480);
    const Matrix4 p = centred->getProjectionMatrixOpenGL(0.1, 100.0);
    // By hand: 2 * 500 / 640 = 1.5625 across, the same with 480 and a minus sign down, then (far +
    // near) / (far - near) and -2 * far * near / (far - near). The last row copies z into w, so
    // depth grows along +z.
    const double expected[4][4] = {
        {1.5625, 0, 0, 0}, {0, -2.0 * 500.0 / 480.0, 0, 0}, {0, 0, 100.1 / 99.9, -20.0 / 99.9}, {0, 0, 1, 0}};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(p[r][c], expected[r][c], 1e-12) << r << ", " << c;
    auto shifted = pinhole(500, 500, 300, 200, 640, 480);
    const Matrix4 q = shifted->getProjectionMatrixOpenGL(0.1, 100.0);
    // An off-centre principal point fills the third column: 2 * 300 / 640 - 1 = -0.0625 across,
    // and 1 - 2 * 200 / 480 = 1/6 down, with the sign flipped like the y scale.
    EXPECT_NEAR(q[0][2], -0.0625, 1e-12);
    EXPECT_NEAR(q[1][2], 1.0 / 6.0, 1e-12);

    // The skew of 0.7 and the stray 0.1 in the bottom row are dropped; only the focal lengths and
    // principal point survive into the returned matrix.
    auto built = orvanta::Camera::buildPinhole({{{500, 0.7, 320}, {0, 510, 240}, {0.1, 0, 1}}}, 640, 480);
    const Matrix3 k = {{{500, 0, 320}, {0, 510, 240}, {0, 0, 1}}};
    EXPECT_EQ(built->getIntrinsicMatrix(), k);
}

TEST(PublicCamera, ScaledCameraPresentsAnotherResolution) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = 1000;
    parameters.focalLengthY = 1010;
    parameters.principalPointX = 640;
    parameters.principalPointY = 360;
    parameters.model = tracker::Camera::KANNALA_BRANDT;
    parameters.distortionCoefficients = {0.01, -0.02, 0.003, 0.0};
    std::shared_ptr<const tracker::Camera> calibrated = tracker::Camera::create(parameters, 1280, 720);
    // Half of 1280x720, so pixel coordinates and intrinsics halve: 1010 becomes 505 and 360
    // becomes 180. Distortion works on rays and needs no scaling.
    api::ScaledCamera scaled(calibrated, 640, 360);
    api::CameraImpl full(calibrated);

    const Matrix3 k = scaled.getIntrinsicMatrix();
    const Matrix3 expected = {{{500, 0, 320}, {0, 505, 180}, {0, 0, 1}}};
    EXPECT_EQ(k, expected);

    Vector3d a{}, b{};
    ASSERT_TRUE(scaled.pixelToRay({320.0f, 180.0f}, a));
    ASSERT_TRUE(full.pixelToRay({640.0f, 360.0f}, b));
    EXPECT_EQ(a.x, b.x);
    EXPECT_EQ(a.z, b.z);
    // A pixel away from the centre makes the round trip pass through the distortion model, which
    // the principal point does not exercise.
    ASSERT_TRUE(scaled.pixelToRay({100.0f, 300.0f}, a));
    PixelCoordinates pixel{};
    ASSERT_TRUE(scaled.rayToPixel(a, pixel));
    EXPECT_NEAR(pixel.x, 100.0f, 1e-3);
    EXPECT_NEAR(pixel.y, 300.0f, 1e-3);

    const Matrix4 p = scaled.getProjectionMatrixOpenGL(0.5, 50.0);
    EXPECT_NEAR(p[0][0], 2.0 * 500.0 / 640.0, 1e-12);
    EXPECT_NEAR(p[1][1], -2.0 * 505.0 / 360.0, 1e-12);
}

TEST(PublicCamera, FailedProjectionOfARayBehindTheCamera) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = parameters.focalLengthY = 500;
    parameters.principalPointX = 320;
    parameters.principalPointY = 240;
    std::shared_ptr<const tracker::Camera> calibrated = tracker::Camera::create(parameters, 640, 480);
    api::ScaledCamera scaled(calibrated, 320, 240);
    // Odd marker values show that a failed projection leaves the caller's pixel untouched.
    PixelCoordinates pixel{11.0f, 12.0f};
    EXPECT_FALSE(scaled.rayToPixel({0, 0, -1}, pixel));
    EXPECT_EQ(pixel.x, 11.0f);
    EXPECT_EQ(pixel.y, 12.0f);
    api::CameraImpl plain(calibrated);
    EXPECT_FALSE(plain.rayToPixel({0, 0, -1}, pixel));
}

TEST(Helpers, VersionAndCovariances) {
    EXPECT_EQ(orvanta::getSdkVersion(), "1.53.1");
    // The arguments are standard deviations: 2 and 3 become variances 4 and 9.
    const auto c = orvanta::buildCovarianceMatrix(2.0, 3.0);
    const Matrix3 expected = {{{4, 0, 0}, {0, 4, 0}, {0, 0, 9}}};
    EXPECT_EQ(c, expected);
    EXPECT_DOUBLE_EQ(orvanta::getVerticalUncertainty(c), 3.0);
    // Agrees with the square root of the Frobenius norm of the upper 2x2 block: sqrt(16 + 16) = 4
    // * sqrt(2), whose root is 2 * 2^0.25. The correlated matrix gives sqrt(1 + 4 + 4 + 16) = 5,
    // then sqrt(5), so off-diagonal terms count.
    EXPECT_NEAR(orvanta::getHorizontalUncertainty(c), 2.0 * std::pow(2.0, 0.25), 1e-12);
    const Matrix3 correlated = {{{1, 2, 0}, {2, 4, 0}, {0, 0, 0}}};
    EXPECT_DOUBLE_EQ(orvanta::getHorizontalUncertainty(correlated), std::sqrt(5.0));
}

TEST(Helpers, EulerAnglesToQuaternion) {
    // A quaternion holds half angles, so 90 degrees gives sin 45 = cos 45 = sqrt(0.5).
    const double h = std::sqrt(0.5);
    struct Case {
        double yaw, pitch, roll;
        Quaternion q;
    };
    for (const Case &c : {Case{0, 0, 90, {h, 0, 0, h}}, Case{90, 0, 0, {0, 0, h, h}}, Case{0, 90, 0, {0, h, 0, h}}}) {
        const Quaternion q = orvanta::eulerToQuaternion(c.yaw, c.pitch, c.roll);
        EXPECT_NEAR(q.x, c.q.x, 1e-15);
        EXPECT_NEAR(q.y, c.q.y, 1e-15);
        EXPECT_NEAR(q.z, c.q.z, 1e-15);
        EXPECT_NEAR(q.w, c.q.w, 1e-15);
    }
    // Roll acts first, then pitch, then yaw (fixed axes).
    const Quaternion q = orvanta::eulerToQuaternion(30, 20, 10);
    const Eigen::Quaterniond e(q.w, q.x, q.y, q.z);
    // Starts from the y axis because roll turns about x and would leave the x axis unmoved, hiding
    // a wrong order.
    const Eigen::Vector3d rolled =
        Eigen::AngleAxisd(10 * M_PI / 180, Eigen::Vector3d::UnitX()) * Eigen::Vector3d(0, 1, 0);
    const Eigen::Vector3d pitched = Eigen::AngleAxisd(20 * M_PI / 180, Eigen::Vector3d::UnitY()) * rolled;
    const Eigen::Vector3d yawed = Eigen::AngleAxisd(30 * M_PI / 180, Eigen::Vector3d::UnitZ()) * pitched;
    EXPECT_LT((e * Eigen::Vector3d(0, 1, 0) - yawed).norm(), 1e-14);
}

TEST(Helpers, QuaternionAnglesReadBack) {
    struct Case {
        double yaw, pitch, roll;
    };
    for (const Case &c : {Case{30, 20, 10}, Case{120, -45, 60}, Case{0, 0, 0}, Case{179, 5, -5}}) {
        const Quaternion q = orvanta::eulerToQuaternion(c.yaw, c.pitch, c.roll);
        EXPECT_NEAR(orvanta::getQuaternionYaw(q), c.yaw, 1e-9);
        EXPECT_NEAR(orvanta::getQuaternionPitch(q), c.pitch, 1e-9);
        EXPECT_NEAR(orvanta::getQuaternionRoll(q), c.roll, 1e-9);
        // Scaling a quaternion does not change its rotation, so the getters must not depend on
        // unit length.
        const Quaternion doubled{2 * q.x, 2 * q.y, 2 * q.z, 2 * q.w};
        EXPECT_NEAR(orvanta::getQuaternionYaw(doubled), c.yaw, 1e-9);
        EXPECT_NEAR(orvanta::getQuaternionRoll(doubled), c.roll, 1e-9);
    }
    // A negative yaw is reported on the other branch.
    const Quaternion negative = orvanta::eulerToQuaternion(-30, 0, 0);
    // Yaw 150 with pitch and roll of 180 is the same rotation as yaw -30: the two half turns
    // combine into a half turn about z, and 150 + 180 = 330. Callers cannot expect a negative yaw
    // back. Pitch and roll are compared by size since +180 and -180 are equal.
    EXPECT_NEAR(orvanta::getQuaternionYaw(negative), 150.0, 1e-9);
    EXPECT_NEAR(std::abs(orvanta::getQuaternionPitch(negative)), 180.0, 1e-9);
    EXPECT_NEAR(std::abs(orvanta::getQuaternionRoll(negative)), 180.0, 1e-9);
    // A zero quaternion is left as it is rather than divided by zero.
    EXPECT_FALSE(std::isnan(orvanta::getQuaternionYaw({0, 0, 0, 0})));
}

} // namespace
