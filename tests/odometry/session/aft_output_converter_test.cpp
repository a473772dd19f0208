#include "odometry/windowsession/aft_output_converter.h"

#include "odometry/records/output.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

namespace {

// Names map points by a fixed table; the rest of the estimator is not used.
class TrackTable final : public slam::SlamAft {
public:
    // Map-point id to track id. Tests may fill it after the converter is built.
    std::map<int, int> trackOf;
    bool processFrame(const slam::FrameInput &, FrameResult &) override { return false; }
    const slam::KeyFrame *addSample(const Sample &) override { return nullptr; }
    int trackIdOfMapPoint(int mapPointId) const override {
        // A point missing from the table gets -1, which the converter must read as having no track
        // rather than as an id.
        auto it = trackOf.find(mapPointId);
        return it == trackOf.end() ? -1 : it->second;
    }
};

// Pixels are the stored points shifted by (100, 50); points left of x = 0
// cannot be converted.
class ShiftedModel final : public slam::Camera::Model {
public:
    int modelType() const override { return 0; }
    int parameterCount() const override { return 0; }
    double *parameters() override { return nullptr; }
    const double *parameters() const override { return nullptr; }
    bool distort(const Eigen::Vector2f &undistorted, Eigen::Vector2f &pixel) const override {
        // On failure pixel is left untouched, so a caller must look at the result before using it.
        if (undistorted.x() < 0.0f) return false;
        pixel = undistorted + Eigen::Vector2f(100.0f, 50.0f);
        return true;
    }
    bool undistort(const Eigen::Vector2f &, Eigen::Vector2f &) const override { return false; }
    bool normalizedToUndistorted(const Eigen::Vector2d &, Eigen::Vector2d &, const double *, double *,
                                 double *) const override {
        return false;
    }
    bool undistortedToNormalized(const Eigen::Vector2f &, Eigen::Vector2d &) const override { return false; }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) override { return Eigen::Matrix2f::Identity(); }
};

Eigen::Quaterniond turn(double degrees, const Eigen::Vector3d &axis) {
    return Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, axis.normalized()));
}

// Key frames 3, 5 and 8 (the newest), each at its own pose; the newest sees
// three map points.
struct Window {
    // Members are initialised in declaration order: the converter's initialiser uses parameters
    // and tracks, so both must stay above it.
    odometry::Parameters parameters;
    TrackTable tracks;
    std::unique_ptr<aft::OutputConverter> converter = odometry::buildAftOutputConverter(parameters, tracks);
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::SlamAft::Sample imu;

    Window() {
        addKeyFrame(3, 1.0, Eigen::Vector3d(0, 0, 0), turn(10, {0, 0, 1}));
        addKeyFrame(5, 1.5, Eigen::Vector3d(1, 0, 0), turn(20, {1, 2, 3}));
        addKeyFrame(8, 2.0, Eigen::Vector3d(2, 1, 0), turn(90, {0, 0, 1}));
        map->addCamera(0).model = std::make_unique<ShiftedModel>();
        // The three points cover the three outcomes: 11 converts but has no track, 12 has a
        // negative x and cannot be converted, and 13 converts and has track 42.
        addPoint(11, Eigen::Vector3d(5, 0, 1), Eigen::Vector2f(1, 2));
        addPoint(12, Eigen::Vector3d(6, 0, 1), Eigen::Vector2f(-1, 2));
        addPoint(13, Eigen::Vector3d(7, 0, 1), Eigen::Vector2f(3, 4));
        tracks.trackOf[13] = 42;
        imu.gyroscope = Eigen::Vector3f(0.1f, 0.2f, 0.3f);
        imu.accelerometer = Eigen::Vector3f(0.5f, -0.25f, 9.75f);
    }

    void addKeyFrame(int id, double time, const Eigen::Vector3d &position, const Eigen::Quaterniond &q) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = time;
        // The offset of 100 keeps frame numbers apart from ids, so a mix-up of the two shows in
        // the trail.
        keyFrame.frameNumber = 100 + id;
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(position, q);
        keyFrame.odometryPose = keyFrame.pose;
    }

    void addPoint(int id, const Eigen::Vector3d &position, const Eigen::Vector2f &stored) {
        map->addMapPoint(id).position = position;
        slam::Observation &observation = map->addObservation(8, id);
        observation.measurements.push_back({0, stored.x(), stored.y()});
    }

    const slam::KeyFrame &newest() const { return map->keyFrame(8, false); }

    // The output is new on each call but the converter is not: a second call within one window
    // starts from the pose the first one gave.
    odometry::Output convert(bool tracking, bool failed) {
        odometry::Output output;
        converter->reset(output);
        converter->convert(*map, newest(), imu, tracking, failed, output);
        return output;
    }
};

// The inverse rotation, scalar first: key-frame poses map IMU to world, outputs world to IMU. A
// turn of 90 degrees about z becomes (0.707, 0, 0, -0.707).
Eigen::Vector4d odometryConvention(const Eigen::Quaterniond &q) { return {q.w(), -q.x(), -q.y(), -q.z()}; }

TEST(AftOutputConverter, EveryOutcomeCarriesTheNewestKeyFramesTimeAndPose) {
    struct Case {
        bool tracking, failed;
        int status;
        bool trailAndPoints;
    };
    // Failure wins over tracking, so both cases with failed set expect status 3. Without failure
    // the status is 2 when tracking and 0 when not.
    for (const Case &c : {Case{true, true, 3, false}, Case{false, true, 3, false}, Case{false, false, 0, false},
                          Case{true, false, 2, true}}) {
        Window window;
        // The velocity is present in every case, so a zero in the output shows that the converter
        // held it back.
        window.map->addSpeedAndBias(8).velocity = Eigen::Vector3d(1, 2, 3);
        odometry::Output output;
        // A previous step's trail and points and a global status.
        auto trail = std::make_shared<odometry::Output::PoseTrail>(1);
        auto points = std::make_shared<std::vector<odometry::PointFeature>>(1);
        output.setPoseTrail(trail);
        output.pointCloud = points;
        output.globalStatus = 1;
        // Called directly rather than through convert(), whose reset would clear the values of the
        // previous step that this test looks for.
        window.converter->convert(*window.map, window.newest(), window.imu, c.tracking, c.failed, output);
        SCOPED_TRACE(c.status);
        EXPECT_EQ(output.status, c.status);
        EXPECT_EQ(output.time, 2.0);
        EXPECT_EQ(output.position(), Eigen::Vector3d(2, 1, 0));
        EXPECT_TRUE(output.orientation().isApprox(odometryConvention(turn(90, {0, 0, 1}))));
        // Comparing the pointers tells a kept trail from a replaced one, even if their contents
        // were equal.
        EXPECT_EQ(output.poseTrail == trail, !c.trailAndPoints);
        EXPECT_EQ(output.pointCloud == points, !c.trailAndPoints);
        EXPECT_EQ(output.velocity(), c.trailAndPoints ? Eigen::Vector3d(1, 2, 3) : Eigen::Vector3d::Zero());
        // The previous global status was 1, so a zero here means that a failure clears it.
        if (c.failed) EXPECT_EQ(output.globalStatus, 0);
    }
}

TEST(AftOutputConverter, MotionComesFromTheSpeedAndBiasBlockAndTheSample) {
    Window window;
    // The block stays in the map and is changed through this reference, so the converter sees the
    // values set below.
    slam::SpeedAndBias &state = window.map->addSpeedAndBias(8);
    state.velocity = Eigen::Vector3d(0.5, -1, 2);
    state.gyroscopeBias = Eigen::Vector3d(0.01, 0.02, 0.03);
    state.accelerometerBias = Eigen::Vector3d(0.25, 0.5, -0.25);
    // The reading of a device at the newest key frame's pose accelerating
    // at a known rate in the world, with the bias on top.
    const Eigen::Vector3d worldAcceleration(0.5, -1.5, 2.0);
    const Eigen::Vector3d gravityUp(0, 0, window.parameters.core.gravity);
    const Eigen::Matrix3d imuToWorld = window.newest().pose.rotationMatrix();
    // The converter has to undo this: subtract the bias, rotate into the world, then take gravity
    // off. At 90 degrees about z, (0.5, -1.5, 2 + g) is (-1.5, -0.5, 2 + g) in the device, and
    // (-1.25, 0, 1.75 + g) with the bias. Taking gravity off before the rotation would go
    // unnoticed here, as the turn is about the vertical. The sample is stored as float, hence the
    // looser tolerance of 1e-5 on the acceleration.
    window.imu.accelerometer =
        (imuToWorld.transpose() * (worldAcceleration + gravityUp) + state.accelerometerBias).cast<float>();
    const odometry::Output output = window.convert(true, false);
    EXPECT_EQ(output.velocity(), state.velocity);
    EXPECT_EQ(output.velocityCovariance(), Eigen::Matrix3d::Zero());
    EXPECT_EQ(output.biasMeanGyroscopeAdditive(), state.gyroscopeBias);
    EXPECT_EQ(output.biasMeanAccelerometerAdditive(), state.accelerometerBias);
    // The block has no scale factors, so they are reported as ones; a zero would mean that nothing
    // was written.
    EXPECT_EQ(output.biasMeanAccelerometerTransform(), Eigen::Vector3d::Ones());
    EXPECT_EQ(output.biasCovarianceDiagonalGyroscopeAdditive(), Eigen::Vector3d::Zero());
    // In world axes without gravity, as the angular velocity.
    EXPECT_LT((output.acceleration.cast<double>() - worldAcceleration).norm(), 1e-5);
    // The gyroscope less its bias, (0.09, 0.18, 0.27), turned into the world
    // by the newest key frame's 90° about z.
    EXPECT_TRUE(output.angularVelocity.isApprox(Eigen::Vector3f(-0.18f, 0.09f, 0.27f), 1e-6f));
}

TEST(AftOutputConverter, WithoutSpeedAndBiasTheMotionStaysAtReset) {
    Window window;
    const odometry::Output output = window.convert(true, false);
    EXPECT_EQ(output.status, 2);
    EXPECT_EQ(output.velocity(), Eigen::Vector3d::Zero());
    EXPECT_EQ(output.acceleration, Eigen::Vector3f::Zero());
    EXPECT_EQ(output.angularVelocity, Eigen::Vector3f::Zero());
    // Zero instead of ones shows that the motion part was skipped as a whole, not filled from an
    // empty block.
    EXPECT_EQ(output.biasMeanAccelerometerTransform(), Eigen::Vector3d::Zero());
    // The trail and the points do not depend on the missing block and are still given.
    EXPECT_EQ(output.poseTrailSize(), 2u);
    ASSERT_TRUE(output.pointCloud);
    EXPECT_EQ(output.pointCloud->size(), 2u);
}

TEST(AftOutputConverter, TheTrailHoldsTheOlderKeyFramesNewestFirstInOdometryConvention) {
    Window window;
    const odometry::Output output = window.convert(true, false);
    ASSERT_EQ(output.poseTrailSize(), 2u);
    const odometry::Output::PoseTrail &trail = *output.poseTrail;
    EXPECT_EQ(trail[0].time, 1.5);
    EXPECT_EQ(trail[0].frameNumber, 105);
    EXPECT_EQ(trail[0].position, Eigen::Vector3d(1, 0, 0));
    EXPECT_TRUE(trail[0].orientation.isApprox(odometryConvention(turn(20, {1, 2, 3}))));
    EXPECT_EQ(trail[1].time, 1.0);
    EXPECT_EQ(trail[1].frameNumber, 103);
    EXPECT_TRUE(trail[1].orientation.isApprox(odometryConvention(turn(10, {0, 0, 1}))));
    // The same convention as the key-frame pose query, which the odometry
    // reads the predicted pose through.
    Eigen::Vector3d position;
    Eigen::Vector4d orientation;
    // Compared exactly, not within a tolerance: both ways must apply the same conversion to the
    // same pose, or a predicted pose would not match the trail.
    window.converter->keyFramePose(window.map->keyFrame(5, false), position, orientation);
    EXPECT_EQ(position, trail[0].position);
    EXPECT_EQ(orientation, trail[0].orientation);

    window.map->removeKeyFrame(3, false);
    window.map->removeKeyFrame(5, false);
    // Key frame 8 alone is left. Being the newest, it is the output's own pose and not part of the
    // trail.
    EXPECT_EQ(window.convert(true, false).poseTrailSize(), 0u);
}

TEST(AftOutputConverter, PointsAreTheNewestKeyFramesConvertibleObservations) {
    Window window;
    const odometry::Output output = window.convert(true, false);
    ASSERT_TRUE(output.pointCloud);
    const std::vector<odometry::PointFeature> &points = *output.pointCloud;
    // Point 12's stored point cannot be converted to a pixel.
    ASSERT_EQ(points.size(), 2u);
    // Without a track: the negated map-point id, status 3.
    EXPECT_EQ(points[0].id, -11);
    EXPECT_EQ(points[0].status, 3);
    // The stored point (1, 2) shifted by (100, 50).
    EXPECT_EQ(points[0].pixelX, 101.0f);
    EXPECT_EQ(points[0].pixelY, 52.0f);
    EXPECT_EQ(points[0].position, Eigen::Vector3d(5, 0, 1));
    // The second entry is map point 13: the dropped point 12 leaves no gap in the list. A point
    // with a track carries the track's id and status 1.
    EXPECT_EQ(points[1].id, 42);
    EXPECT_EQ(points[1].status, 1);
    EXPECT_EQ(points[1].pixelX, 103.0f);
    EXPECT_EQ(points[1].position, Eigen::Vector3d(7, 0, 1));
}

TEST(AftOutputConverter, OutputsKeptByTheirHoldersDoNotShareVectors) {
    Window window;
    const odometry::Output first = window.convert(true, false);
    // The map is changed while first is still held. If outputs pointed into the map or shared a
    // buffer of the converter, the values checked on first below would change with it.
    window.map->mapPoint(11).position = Eigen::Vector3d(9, 9, 9);
    window.map->keyFrame(5, false).pose = util::SE3d();
    const odometry::Output second = window.convert(true, false);
    EXPECT_NE(first.pointCloud, second.pointCloud);
    EXPECT_NE(first.poseTrail, second.poseTrail);
    // Point 11 and key frame 5 come first in their lists, so these entries are the ones changed
    // above.
    EXPECT_EQ((*first.pointCloud)[0].position, Eigen::Vector3d(5, 0, 1));
    EXPECT_EQ((*first.poseTrail)[0].position, Eigen::Vector3d(1, 0, 0));
    EXPECT_EQ((*second.pointCloud)[0].position, Eigen::Vector3d(9, 9, 9));
}

} // namespace

// An answer moves the whole window at once (here a turn and a shift). The
// outputs keep the key frame they gave last where they had it and ease onto
// the window by the follow share a frame: the offset from the window, in
// position and in angle, shrinks by (1 - share) each frame. Share 1 and a move
// of more than 0.3 m (a relocalisation) go with the window at once.
TEST(AftOutputConverter, OutputsEaseOntoAWindowAnAnswerMoved) {
    struct Case {
        float share;
        double metres;
        bool eased;
    };
    for (const Case &c :
         {Case{1.0f, 0.1, false}, Case{0.25f, 0.1, true}, Case{0.5f, 0.1, true}, Case{0.25f, 0.5, false}}) {
        SCOPED_TRACE(testing::Message() << "share " << c.share << ", move " << c.metres);
        Window window;
        window.parameters.slam.windowOutputFollowShare = c.share;
        // Built anew after the share is set, in place of the one the window made with the default
        // share. It has given no output yet, so the first conversion takes the window's pose as it
        // is.
        window.converter = odometry::buildAftOutputConverter(window.parameters, window.tracks);
        const odometry::Output first = window.convert(true, false);
        EXPECT_EQ(first.position(), Eigen::Vector3d(2, 1, 0));

        const util::SE3d move =
            util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0, c.metres, 0), turn(2, {0, 0, 1}));
        // Multiplying from the left moves the window rigidly in the world, so the poses of the key
        // frames relative to each other stay the same.
        for (slam::KeyFrame &keyFrame : window.map->keyFrames()) keyFrame.pose = move * keyFrame.pose;
        const util::SE3d &moved = window.newest().pose;
        // Larger than the shift alone, because the 2 degree turn about the origin also carries the
        // key frame at (2, 1). A shift of 0.1 m gives about 0.17 m, below the 0.3 m limit; 0.5 m
        // gives about 0.57 m, above it.
        const double offset = (moved.translation() - first.position()).norm();
        const double angle = 2.0 * M_PI / 180.0;
        // The part of the offset still left. It starts at zero where the output is expected to go
        // with the window at once.
        double left = c.eased ? 1.0 : 0.0;
        for (int frame = 0; frame < 6; ++frame) {
            const odometry::Output output = window.convert(true, false);
            // Reduced before the check, since the first conversion after the move already eases.
            // With a share of 0.25 the rest is 0.75, then 0.5625, and about 0.18 after six frames.
            left *= 1.0 - c.share;
            EXPECT_NEAR((output.position() - moved.translation()).norm(), left * offset, 1e-9) << frame;
            // The vector part is negated to get back from the output's convention to the
            // IMU-to-world rotation of the window's pose.
            const Eigen::Quaterniond outputTurn(output.orientation()(0), -output.orientation()(1),
                                                -output.orientation()(2), -output.orientation()(3));
            EXPECT_NEAR(outputTurn.angularDistance(moved.rotation()), left * angle, 1e-9) << frame;
        }
    }
}
