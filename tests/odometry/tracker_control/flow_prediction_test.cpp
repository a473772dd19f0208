/*
 * Checks where the flow predictor starts a point of frame A in frame B, given extrinsics alone,
 * poses and known tracks, a height above ground or a gyroscope rotation. The tests change the
 * fixture's frames, input and settings first and then call predict, which makes the predictor in
 * both ways and compares them; one test looks at heap use instead. Expected pixels follow from a
 * focal length of 400 and the image centre (320, 240).
 */
#include "odometry/tracker_control/flow_prediction.h"

#include "odometry/tracker_control/callbacks_double.h"
#include "support/test_frame.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

// Replaces malloc: after every system header.
#include "support/allocation_counting.h"

namespace {

using Point = tracker::Feature::Point;

// Both frames get the same camera, so a difference between them comes from the extrinsics or the
// poses a test sets. Each test runs on a new fixture, so no setting carries over.
struct PredictionFixture : ::testing::Test {
    test::TestFrame frameA{640, 480, 0};
    test::TestFrame frameB{640, 480, 1};
    odometry::TrackerControl::Input input;
    odometry::FlowPredictionSettings settings;

    PredictionFixture() {
        frameA.camera = frameB.camera = test::pinhole(640, 480, 400.0);
        // Points without a known position are placed at this depth, hence the divisions by 3 in
        // the expected pixels.
        settings.depth = 3.0;
    }

    std::vector<Point> predict(const odometry::OpticalFlowPredictorCallbacks &callbacks, const std::vector<Point> &in,
                               int aIsPrevious, int bIsPrevious, std::vector<int> ids = {}) {
        // Without ids every point belongs to track 1, which no test that leaves the ids out has
        // given a position.
        if (ids.empty()) ids.assign(in.size(), 1);
        // The output starts with a stale point: a predictor that appended instead of replacing
        // would return one point too many.
        std::vector<Point> out{Point{7, 7}};
        odometry::makeFlowPredictor(input, settings, callbacks)(in, ids, &frameA, &frameB, aIsPrevious, bIsPrevious,
                                                                out);
        EXPECT_EQ(out.size(), in.size());
        // Tracker control's own road, through a context it keeps: the same.
        const odometry::FlowPredictionContext context{&input, &settings, &callbacks};
        std::vector<Point> viaContext{Point{7, 7}};
        odometry::makeFlowPredictor(context)(in, ids, &frameA, &frameB, aIsPrevious, bIsPrevious, viaContext);
        EXPECT_EQ(viaContext.size(), out.size());
        // EXPECT does not stop the function, and ASSERT cannot be used where a value is returned,
        // so the loop stays within the shorter vector. Coordinates must agree exactly, not just
        // within a tolerance.
        for (std::size_t i = 0; i < std::min(out.size(), viaContext.size()); ++i) {
            EXPECT_EQ(viaContext[i].x, out[i].x) << i;
            EXPECT_EQ(viaContext[i].y, out[i].y) << i;
        }
        return out;
    }
};

TEST_F(PredictionFixture, WithoutPosesOnlyFramesOfOneSetAreMovedByTheirExtrinsics) {
    frameB.imuToCameraMatrix = test::imuToCamera(Eigen::Vector3d(0.1, 0, 0));
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    const std::vector<Point> in{{320, 240}, {100, 50}};
    // Two zero flags mean two current frames, with only the baseline between them. Camera B sits
    // 0.1 m to the right, so the centre point moves left, from 320 to about 306.67, and keeps its
    // row.
    const std::vector<Point> stereo = predict(*disabled, in, 0, 0);
    // 0.1 m baseline at 3 m: 400 x 0.1 / 3 pixels of disparity.
    EXPECT_NEAR(stereo[0].x, 320 - 400 * 0.1 / 3, 1e-3);
    EXPECT_NEAR(stereo[0].y, 240, 1e-3);
    // Without poses, two previous frames (1, 1) are expected to leave the point in place just like
    // frames of different times. In gyroscope mode the same flags do apply the extrinsics, see the
    // last test.
    for (auto flags : {std::pair{1, 0}, std::pair{0, 1}, std::pair{1, 1}}) {
        const std::vector<Point> out = predict(*disabled, in, flags.first, flags.second);
        EXPECT_EQ(out[1].x, 100.0f);
        EXPECT_EQ(out[1].y, 50.0f);
    }
}

TEST_F(PredictionFixture, PredictorOfAContextIsMadeWithoutAHeapAllocation) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    const odometry::FlowPredictionContext context{&input, &settings, disabled.get()};
    // Callbacks and context are built before counting starts, because building them may allocate;
    // only the making of the predictor is measured.
    allocation_counting::start();
    const tracker::OpticalFlowPredictor predictor = odometry::makeFlowPredictor(context);
    EXPECT_EQ(allocation_counting::stop(), 0);
    EXPECT_TRUE(predictor);
}

TEST_F(PredictionFixture, PointsBehindCameraBComeBackUnchanged) {
    // Camera B looks backwards.
    frameB.imuToCameraMatrix = test::imuToCamera(Eigen::Vector3d::Zero(),
                                                 Eigen::AngleAxisd(M_PI, Eigen::Vector3d::UnitY()).toRotationMatrix());
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    const std::vector<Point> out = predict(*disabled, {{200, 100}}, 0, 0);
    EXPECT_EQ(out[0].x, 200.0f);
    // The half turn about y puts the point at negative depth in camera B. Dividing by that depth
    // regardless would give (200, 380), so it is the row that tells an unchanged point from a
    // mirrored one.
    EXPECT_EQ(out[0].y, 100.0f);
}

TEST_F(PredictionFixture, KnownTrackPositionsAreProjectedIntoTheNewPose) {
    test::CallbacksDouble callbacks;
    callbacks.currentPosition = Eigen::Vector3d(0.2, 0, 0);
    callbacks.tracks[5] = Eigen::Vector3d(1.0, 0.5, 5.0);
    // Pixel (400, 280) is where track 5 appears from the previous pose at the origin: 320 + 400 x
    // 1 / 5 and 240 + 400 x 0.5 / 5. From the current pose the track lies at (0.8, 0.5, 5), which
    // is pixel (384, 280).
    const std::vector<Point> out = predict(callbacks, {{400, 280}, {320, 240}}, 1, 0, {5, 6});
    EXPECT_NEAR(out[0].x, 320 + 400 * 0.8 / 5, 1e-3);
    EXPECT_NEAR(out[0].y, 240 + 400 * 0.5 / 5, 1e-3);
    // Track 6 is unknown: placed at 3 m along its ray, then seen 0.2 m further right.
    EXPECT_NEAR(out[1].x, 320 - 400 * 0.2 / 3, 1e-3);
}

TEST_F(PredictionFixture, HeightAboveGroundPlacesDownwardRaysOnTheGround) {
    test::CallbacksDouble callbacks;
    // The camera looks straight down (its z axis is the world's -z).
    const Eigen::Matrix3d down = Eigen::Vector3d(1, -1, -1).asDiagonal();
    // Both poses share the rotation, so only the 0.5 m step along x separates them.
    callbacks.previousRotation = callbacks.currentRotation = down;
    callbacks.currentPosition = Eigen::Vector3d(0.5, 0, 0);
    input.hasHeightAboveGround = true;
    input.heightAboveGround = 2.0;
    // Pixel 360 is 0.1 along x: the ground point lies 0.2 m off the axis, 2 m down.
    const std::vector<Point> out = predict(callbacks, {{360, 240}}, 1, 0);
    // This gives 260. Had the point been placed at the default 3 m instead of on the ground, it
    // would land near 293, so the two placements cannot be confused.
    EXPECT_NEAR(out[0].x, 320 + 400 * (0.2 - 0.5) / 2.0, 1e-3);
    EXPECT_NEAR(out[0].y, 240, 1e-3);
}

// Camera z forward on an IMU whose x points forward and z up, a little off
// the IMU's origin: the calibration's rotation must be applied both ways.
Eigen::Matrix4d forwardCamera(const Eigen::Vector3d &position) {
    Eigen::Matrix3d cameraToImu;
    cameraToImu << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    return test::imuToCamera(position, cameraToImu);
}

// Compares the prediction with full geometry: a point 2 km along the ray of A is carried through
// the world into B and projected there. Rotation alone should explain the move. Turning about the
// IMU with points at 3 m would let the camera's offset add about 0.2 pixels in the yaw case, more
// than the tolerance.
TEST_F(PredictionFixture, GyroscopeRotationMovesFarPointsWhereTheTurnedCameraSeesThem) {
    settings.fromGyroscope = true;
    frameA.imuToCameraMatrix = frameB.imuToCameraMatrix = forwardCamera(Eigen::Vector3d(0.02, 0.01, -0.03));
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    const std::vector<Point> in{{320, 240}, {40, 30}, {600, 450}, {100, 400}};
    struct Case {
        const char *name;
        Eigen::Vector3d rotationVector; // IMU now to IMU then
        int aIsPrevious, bIsPrevious;
    };
    // The direction of a rotation vector is the axis and its length the angle in radians. A yaw of
    // 0.08 moves the centre point by about 400 x tan(0.08) = 32 pixels. The last case swaps the
    // roles of the frames, so a rotation applied the wrong way round would show.
    const std::vector<Case> cases{
        {"yaw, previous to current", {0, 0, 0.08}, 1, 0},
        {"pitch, previous to current", {0, -0.05, 0}, 1, 0},
        {"roll and yaw, previous to current", {0.1, 0.02, -0.06}, 1, 0},
        {"roll and yaw, current to previous", {0.1, 0.02, -0.06}, 0, 1},
    };
    // The device also travels 5 cm; at 2 km that is 0.02 px at most.
    const Eigen::Vector3d travel(0.03, -0.04, 0.0);
    for (const Case &c : cases) {
        const Eigen::Matrix3d nowToThen =
            Eigen::AngleAxisd(c.rotationVector.norm(), c.rotationVector.normalized()).toRotationMatrix();
        input.hasGyroscopeRotation = true;
        input.gyroscopeRotation = nowToThen;
        // IMU-to-world of frames A and B, with the world the IMU frame then.
        Eigen::Matrix4d then = Eigen::Matrix4d::Identity(), now = Eigen::Matrix4d::Identity();
        // Since the world is the IMU frame then, the gyroscope rotation is already the
        // IMU-to-world rotation of now, and `then` stays the identity.
        now.topLeftCorner<3, 3>() = nowToThen;
        now.topRightCorner<3, 1>() = travel;
        const Eigen::Matrix4d worldToA = frameA.imuToCameraMatrix * (c.aIsPrevious ? then : now).inverse();
        const Eigen::Matrix4d worldToB = frameB.imuToCameraMatrix * (c.bIsPrevious ? then : now).inverse();
        const std::vector<Point> out = predict(*disabled, in, c.aIsPrevious, c.bIsPrevious);
        for (std::size_t i = 0; i < in.size(); ++i) {
            Eigen::Vector3d ray;
            ASSERT_TRUE(frameA.camera->pixelToRay(Eigen::Vector2d(in[i].x, in[i].y), ray));
            // The ray is normalized first so that 2000 is a distance in metres whatever length the
            // camera returns.
            const Eigen::Vector4d inA = (2000.0 * ray.normalized()).homogeneous();
            const Eigen::Vector4d inB = worldToB * worldToA.inverse() * inA;
            Eigen::Vector2d truth;
            ASSERT_TRUE(frameB.camera->rayToPixel(inB.head<3>(), truth)) << c.name << " " << i;
            // The predictor is never told of the travel, so the tolerance has to cover its effect
            // as well as rounding.
            EXPECT_NEAR(out[i].x, truth.x(), 0.05) << c.name << " " << i;
            EXPECT_NEAR(out[i].y, truth.y(), 0.05) << c.name << " " << i;
        }
    }
}

// Runs the same points with misleading callbacks and with disabled ones and expects identical
// results, for each flag pair, with and without a rotation. Track 5 has a known position and track
// 6 has none, so both lookups are covered.
TEST_F(PredictionFixture, GyroscopePredictionLeansOnNothingTheEstimatorKnows) {
    settings.fromGyroscope = true;
    frameB.imuToCameraMatrix = test::imuToCamera(Eigen::Vector3d(0.1, 0, 0));
    // Poses a metre and a turn apart and a known track: none of it may count.
    test::CallbacksDouble callbacks;
    callbacks.currentPosition = Eigen::Vector3d(1.0, 0.2, 0);
    callbacks.currentRotation = Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY()).toRotationMatrix();
    callbacks.tracks[5] = Eigen::Vector3d(1.0, 0.5, 5.0);
    auto disabled = odometry::DisabledOpticalFlowPredictor::build();
    const std::vector<Point> in{{320, 240}, {100, 50}};
    const std::vector<int> ids{5, 6};
    for (bool rotationKnown : {false, true}) {
        input.hasGyroscopeRotation = rotationKnown;
        // The rotation is set even when it is flagged as unknown; the checks below then expect it
        // to have no effect.
        input.gyroscopeRotation = Eigen::AngleAxisd(0.02, Eigen::Vector3d::UnitX()).toRotationMatrix();
        for (auto flags : {std::pair{1, 0}, std::pair{0, 1}, std::pair{0, 0}, std::pair{1, 1}}) {
            const std::vector<Point> withPoses = predict(callbacks, in, flags.first, flags.second, ids);
            const std::vector<Point> without = predict(*disabled, in, flags.first, flags.second, ids);
            for (std::size_t i = 0; i < in.size(); ++i) {
                EXPECT_EQ(withPoses[i].x, without[i].x) << rotationKnown << flags.first << flags.second << i;
                EXPECT_EQ(withPoses[i].y, without[i].y) << rotationKnown << flags.first << flags.second << i;
            }
            if (flags.first == flags.second) {
                // One frame set: the extrinsics, 0.1 m baseline at 3 m.
                EXPECT_NEAR(without[0].x, 320 - 400 * 0.1 / 3, 1e-3);
            } else if (!rotationKnown) {
                // With frames of different times and no rotation there is nothing to predict from,
                // so the point comes back exactly as it went in.
                EXPECT_EQ(without[1].x, 100.0f);
                EXPECT_EQ(without[1].y, 50.0f);
            }
        }
    }
}

} // namespace
