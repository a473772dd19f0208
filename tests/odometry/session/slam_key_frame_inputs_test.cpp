// The numbers the SLAM handler computes for key-frame inputs, against ground
// truth: rigid motion differenced over a short step, the conditional
// covariance read off the precision matrix, the image motion of projected
// points, and the alignment's threshold.

#include "odometry/filter/ekf.h"
#include "odometry/slambridge/coordinate_transformer.h"
#include "odometry/slambridge/slam_key_frame_inputs.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame_fixtures.h"

#include <Eigen/Dense>
#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <random>

namespace {

// World-to-IMU quaternion (w, x, y, z) of an IMU-to-world rotation.
Eigen::Vector4d worldToImu(const Eigen::Matrix3d &imuToWorld) {
    const Eigen::Quaterniond q(Eigen::Matrix3d(imuToWorld.transpose()));
    return Eigen::Vector4d(q.w(), q.x(), q.y(), q.z());
}

Eigen::Matrix3d exponential(const Eigen::Vector3d &w) {
    const double angle = w.norm();
    return angle == 0.0 ? Eigen::Matrix3d::Identity() : Eigen::AngleAxisd(angle, w / angle).toRotationMatrix();
}

TEST(SlamKeyFrameInputs, CameraMotionMatchesTheDifferencedCameraPose) {
    odometry::Parameters parameters;
    auto filter = odometry::EKF::build(parameters);
    const odometry::EKFStateIndex &index = filter->stateIndex();
    const Eigen::Matrix3d imuToWorld =
        Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
    const Eigen::Vector3d position(1.0, -2.0, 0.5), velocity(0.3, -0.4, 0.2), bias(0.01, -0.02, 0.03);
    const Eigen::Vector3d gyroscope(0.4, 0.1, -0.6);
    Eigen::VectorXd state = filter->stateRef();
    state.segment<3>(index.pos) = position;
    state.segment<3>(index.vel) = velocity;
    state.segment<4>(index.ori) = worldToImu(imuToWorld);
    state.segment<3>(index.bga) = bias;
    filter->setState(state);
    const Eigen::Matrix4d imuToCamera = test::imuToCamera(
        Eigen::Vector3d(0.1, 0.05, -0.02), Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix());

    const slam::Slam::Input::CameraMotion motion = odometry::cameraMotionAt(*filter, gyroscope, imuToCamera);

    // The camera's pose (camera to world) now and dt later, the IMU turning
    // at the unbiased rate in its own frame and moving at the velocity.
    const double dt = 1e-6;
    const Eigen::Matrix4d cameraToImu = imuToCamera.inverse();
    const auto cameraPose = [&](double t) {
        Eigen::Matrix4d imuPose = Eigen::Matrix4d::Identity();
        imuPose.topLeftCorner<3, 3>() = imuToWorld * exponential((gyroscope - bias) * t);
        imuPose.topRightCorner<3, 1>() = position + velocity * t;
        return Eigen::Matrix4d(imuPose * cameraToImu);
    };
    const Eigen::Matrix4d a = cameraPose(0.0), b = cameraPose(dt);
    const Eigen::Matrix3d ra = a.topLeftCorner<3, 3>();
    const Eigen::AngleAxisd turn(Eigen::Matrix3d(ra.transpose() * b.topLeftCorner<3, 3>()));
    const Eigen::Vector3d expectedAngular = turn.axis() * turn.angle() / dt;
    const Eigen::Vector3d expectedVelocity = ra.transpose() * (b.col(3) - a.col(3)).head<3>() / dt;
    EXPECT_TRUE(motion.angularVelocity.isApprox(expectedAngular, 1e-5)) << motion.angularVelocity.transpose();
    EXPECT_TRUE(motion.velocity.isApprox(expectedVelocity, 1e-5)) << motion.velocity.transpose();
}

TEST(SlamKeyFrameInputs, LinkUncertaintyIsTheConditionalCovarianceOfTheTwoTrailPoses) {
    odometry::Parameters parameters;
    auto filter = odometry::EKF::build(parameters);
    const int size = filter->stateSize();
    std::mt19937 random(3);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd a(size, size);
    for (int i = 0; i < size; ++i)
        for (int j = 0; j < size; ++j) a(i, j) = normal(random);
    const Eigen::MatrixXd sigma = a * a.transpose() + 0.1 * Eigen::MatrixXd::Identity(size, size);
    filter->setCovariance(sigma);
    Eigen::VectorXd state = filter->stateRef();
    // World to IMU at pose 3.
    const Eigen::Matrix3d poseRotation = Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    state.segment<4>(filter->stateIndex().orientationIndex(3)) = worldToImu(poseRotation.transpose());
    filter->setState(state);
    const Eigen::Matrix3d toCamera = Eigen::AngleAxisd(-0.2, Eigen::Vector3d::UnitX()).toRotationMatrix();

    const Eigen::Matrix<double, 3, 6> link = odometry::trailLinkUncertainty(*filter, 2, 3, toCamera);

    // Conditioning on pose 3: the inverse of pose 2's block of the joint
    // precision matrix of the two poses.
    const int i2 = filter->stateIndex().positionIndex(2), i3 = filter->stateIndex().positionIndex(3);
    Eigen::MatrixXd joint(14, 14);
    joint << sigma.block(i2, i2, 7, 7), sigma.block(i2, i3, 7, 7), sigma.block(i3, i2, 7, 7), sigma.block(i3, i3, 7, 7);
    const Eigen::MatrixXd conditional = Eigen::MatrixXd(joint.inverse().topLeftCorner(7, 7)).inverse();
    const double s = conditional.block(3, 3, 4, 4).norm();
    const Eigen::Matrix3d c = toCamera * poseRotation;
    EXPECT_TRUE(link.leftCols<3>().isApprox(s * Eigen::Matrix3d::Identity(), 1e-9)) << link;
    EXPECT_TRUE(link.rightCols<3>().isApprox(c * conditional.topLeftCorner(3, 3) * c.transpose(), 1e-9)) << link;
}

TEST(SlamKeyFrameInputs, CandidateScoreIsMinusFiftyTimesTheMeanImageMotion) {
    const auto camera = test::pinhole(640, 480, 400.0);
    slam::Slam::Input::CameraMotion motion;
    // Motion parallel to the image plane (turning about the optical axis,
    // moving sideways), where the score's flow is the exact image motion.
    motion.angularVelocity = Eigen::Vector3d(0.0, 0.0, 0.2);
    motion.velocity = Eigen::Vector3d(0.5, -0.2, 0.0);
    std::vector<tracker::Feature> features;
    const std::vector<Eigen::Vector3d> points{{0.3, -0.2, 2.0}, {-1.0, 0.5, 4.0}, {0.0, 0.0, 1.5}};
    for (const Eigen::Vector3d &p : points) {
        tracker::Feature &feature = features.emplace_back();
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera->rayToPixel(p, pixel));
        feature.point[0] = {float(pixel.x()), float(pixel.y())};
        feature.depth = float(p.norm());
    }
    features.emplace_back(); // no depth: does not count

    // Normalised image motion of each point while the camera moves: the
    // point moves by -(v + w x P) in the camera frame.
    const double dt = 1e-6;
    double sum = 0.0;
    for (const Eigen::Vector3d &p : points) {
        const Eigen::Vector3d later = p - dt * (motion.velocity + motion.angularVelocity.cross(p));
        sum += ((later.head<2>() / later.z() - p.head<2>() / p.z()) / dt).norm();
    }
    EXPECT_NEAR(odometry::keyFrameCandidateScore(features, *camera, motion), -50.0 * sum / 3.0, 1e-3);
    EXPECT_EQ(odometry::keyFrameCandidateScore({features.back()}, *camera, motion), -1000000.0f);
}

// Over a fixed map: the first alignment (half a metre) at once, exactly;
// then a key frame 4 cm or 4 degrees (about the camera) from the alignment
// moves it a quarter of the way, and the same key frame seen again draws it
// in, never by more than that first quarter.
TEST(SlamKeyFrameInputs, OverAFixedMapTheOutputsJumpIntoTheMapOnceThenFollowItsKeyFramesAQuarterAtATime) {
    odometry::Parameters parameters;
    auto transformer = odometry::CoordinateTransformer::build(parameters);
    Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
    cameraToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
    const Eigen::Matrix4d odometryPose = cameraToWorld.inverse();
    auto mapped = [&] { return (odometryPose * transformer->mapToOdometry()).inverse(); };

    Eigen::Matrix4d mapCamera = cameraToWorld;
    mapCamera(0, 3) += 0.5;
    EXPECT_TRUE(odometry::followKeyFrame(*transformer, odometryPose, mapCamera.inverse(), {0.25, 0.0}));
    EXPECT_TRUE(mapped().isApprox(mapCamera, 1e-12)) << mapped();
    EXPECT_TRUE((transformer->odometryToMap() * transformer->mapToOdometry()).isIdentity(1e-12));

    struct Case {
        const char *name;
        Eigen::Vector3d shift;
        double turnDegrees;
    };
    for (const Case &c :
         {Case{"shifted", Eigen::Vector3d(0.0, 0.04, 0.0), 0.0}, Case{"turned", Eigen::Vector3d::Zero(), 4.0}}) {
        SCOPED_TRACE(c.name);
        const Eigen::Matrix4d start = mapped();
        Eigen::Matrix4d target = start;
        target.topRightCorner<3, 1>() += c.shift;
        target.topLeftCorner<3, 3>() =
            Eigen::AngleAxisd(c.turnDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()).toRotationMatrix() *
            start.topLeftCorner<3, 3>();
        auto turnedDegrees = [&](const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
            return Eigen::AngleAxisd(Eigen::Matrix3d(a.topLeftCorner<3, 3>() * b.topLeftCorner<3, 3>().transpose()))
                       .angle() *
                   180.0 / M_PI;
        };
        EXPECT_FALSE(odometry::followKeyFrame(*transformer, odometryPose, target.inverse(), {0.25, 0.0}));
        const Eigen::Vector3d moved = mapped().topRightCorner<3, 1>() - start.topRightCorner<3, 1>();
        EXPECT_TRUE(moved.isApprox(0.25 * c.shift, 1e-9) || (c.shift.isZero() && moved.norm() < 1e-9)) << moved;
        EXPECT_NEAR(turnedDegrees(mapped(), start), 0.25 * c.turnDegrees, 1e-6);
        Eigen::Matrix4d before = mapped();
        for (int i = 0; i < 40; ++i) {
            odometry::followKeyFrame(*transformer, odometryPose, target.inverse(), {0.25, 0.0});
            const Eigen::Matrix4d now = mapped();
            EXPECT_LE((now.topRightCorner<3, 1>() - before.topRightCorner<3, 1>()).norm(),
                      0.25 * c.shift.norm() + 1e-9);
            before = now;
        }
        EXPECT_LT((mapped().topRightCorner<3, 1>() - target.topRightCorner<3, 1>()).norm(), 1e-4);
        EXPECT_LT(turnedDegrees(mapped(), target), 1e-3);
    }
}

// A walk whose odometry is exact but whose map key frames scatter up to 1 cm
// (each axis) about the truth, then a drift of the odometry that the map
// corrects. Without a margin the outputs take on the key frames' scatter;
// with a 3 cm margin they stay on the exact odometry, and once the odometry
// drifts they still follow the map to within the margin, without a step
// larger than a quarter of an offset.
TEST(SlamKeyFrameInputs, AFollowMarginKeepsTheOutputsOffTheKeyFramesScatterButNotOffTheMapsCorrection) {
    struct Case {
        const char *name;
        double margin;
        double scatterErrorAtMost;
        double scatterErrorAtLeast;
    };
    for (const Case &c : {Case{"no margin", 0.0, 1.0, 0.002}, Case{"3 cm margin", 0.03, 1e-12, 0.0}}) {
        SCOPED_TRACE(c.name);
        odometry::Parameters parameters;
        auto transformer = odometry::CoordinateTransformer::build(parameters);
        std::mt19937 generator(5);
        std::uniform_real_distribution<double> scatter(-0.01, 0.01);
        auto cameraAt = [](int k) {
            Eigen::Matrix4d cameraToWorld = Eigen::Matrix4d::Identity();
            cameraToWorld.topLeftCorner<3, 3>() =
                Eigen::AngleAxisd(0.05 * k, Eigen::Vector3d::UnitZ()).toRotationMatrix();
            cameraToWorld.topRightCorner<3, 1>() = Eigen::Vector3d(0.4 * k, 0.1 * std::sin(0.3 * k), 0.0);
            return cameraToWorld;
        };
        const odometry::KeyFrameFollowing following{0.25, c.margin};
        auto outputError = [&](const Eigen::Matrix4d &odometryCamera, const Eigen::Matrix4d &truth) {
            const Eigen::Matrix4d output = (odometryCamera.inverse() * transformer->mapToOdometry()).inverse();
            return (output.topRightCorner<3, 1>() - truth.topRightCorner<3, 1>()).norm();
        };
        double squared = 0.0;
        for (int k = 0; k < 60; ++k) {
            const Eigen::Matrix4d truth = cameraAt(k);
            Eigen::Matrix4d map = truth;
            map.topRightCorner<3, 1>() += Eigen::Vector3d(scatter(generator), scatter(generator), scatter(generator));
            odometry::followKeyFrame(*transformer, truth.inverse(), map.inverse(), following);
            const double e = outputError(cameraAt(k + 1), cameraAt(k + 1));
            squared += e * e;
        }
        const double rms = std::sqrt(squared / 60.0);
        EXPECT_LE(rms, c.scatterErrorAtMost);
        EXPECT_GE(rms, c.scatterErrorAtLeast);

        // The odometry drifts 10 cm sideways over 20 key frames; the map
        // stays on the truth.
        double previous = outputError(cameraAt(60), cameraAt(60));
        for (int k = 60; k < 100; ++k) {
            const Eigen::Matrix4d truth = cameraAt(k);
            Eigen::Matrix4d odometryCamera = truth;
            odometryCamera(1, 3) += 0.005 * std::min(k - 59, 20);
            odometry::followKeyFrame(*transformer, odometryCamera.inverse(), truth.inverse(), following);
            const double e = outputError(odometryCamera, truth);
            EXPECT_LE(std::abs(e - previous), 0.25 * 0.1 + 1e-9) << k;
            previous = e;
        }
        EXPECT_LE(previous, c.margin + 0.001);
    }
}

} // namespace
