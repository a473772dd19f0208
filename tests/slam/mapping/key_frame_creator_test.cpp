// Key frame creator: poses, the VIO constraint and its weights, priors,
// cameras, the rolling-shutter record, map points of VIO tracks with depth,
// the key-frame id bound and the VIO-to-map correction.

#include "slam/mapping/key_frame_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "tracker/frame/frame_fixtures.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <memory>
#include <vector>

namespace {

// The fixture's pinhole cameras and the hand projection in track() share these numbers, so they
// have to change together. With them the point (0.2, -0.1, 2.0) used below projects to pixel (180,
// 90) in the first camera and (170, 90) in the second.
constexpr int KFC_WIDTH = 320, KFC_HEIGHT = 200;
constexpr double KFC_FOCAL = 200.0;

// A two-camera layout (the second 0.1 m along x) with blank images and pinhole
// cameras, and inputs whose newest pose-trail entry puts the first camera at
// a given place.
struct KfcScene {
    test::SetBuilder frames;
    std::shared_ptr<tracker::FrameSet> frameSet;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    unsigned nextMapPointId = 1;
    std::unique_ptr<slam::KeyFrameCreator> creator;

    explicit KfcScene(slam::KeyFrameCreator::Settings settings = {}, double readoutSeconds = 0.0) {
        for (int i = 0; i < 2; ++i) {
            frames.add(test::greyBitmap(KFC_WIDTH, KFC_HEIGHT)).camera =
                test::pinhole(KFC_WIDTH, KFC_HEIGHT, KFC_FOCAL);
            frames.shutters.push_back({readoutSeconds, false});
        }
        frames.build();
        frames.set.time = 12.5;
        // Aliasing an empty shared_ptr gives a pointer that owns nothing, so it never deletes the
        // set, which is a member of this struct. Every input copies this pointer and must
        // therefore not be used after its scene is gone.
        frameSet = std::shared_ptr<tracker::FrameSet>(std::shared_ptr<void>(), &frames.set);
        creator = slam::KeyFrameCreator::build(nextMapPointId, frames.set, frames.parameters, settings, nullptr);
    }

    // Newest first: one entry per frame number, the camera at x = number / 10.
    slam::Slam::Input input(int frameNumber, int trailLength = 1) const {
        slam::Slam::Input in;
        in.frameSet = frameSet;
        in.frameNumber = frameNumber;
        // Entry k describes frame frameNumber - k, so input(13, 5) holds the frames 13, 12, 11, 10
        // and 9. The previous key frame has to be among them for a constraint to be made.
        for (int k = 0; k < trailLength; ++k) {
            slam::Slam::Input::PoseTrailEntry entry;
            const util::SE3d cameraToWorld = util::SE3d::fromTranslationQuaternion({0.1 * (frameNumber - k), 0.0, 0.0},
                                                                                   Eigen::Quaterniond::Identity());
            // The trail stores world-to-camera matrices, hence the inverse of the camera's
            // placement in the world.
            entry.cameraPose = cameraToWorld.inverse().matrix();
            entry.frameNumber = frameNumber - k;
            // Every entry and element gets its own value, for example 205 for element 5 of the
            // second entry. A sum of weights then shows which entries went into it.
            for (int w = 0; w < 18; ++w) entry.linkUncertainty.data()[w] = (k + 1) * 100 + w;
            in.poseTrail.push_back(entry);
        }
        return in;
    }

    // Leaves the key frame pending in the map, where a test can inspect it, commit it or discard
    // it. The reference is to the map's own object.
    slam::KeyFrame &make(const slam::Slam::Input &in, bool notTracking = false) {
        creator->createKeyFrame(*map, in, notTracking);
        return *map->newKeyFrame();
    }

    // Needed whenever a later key frame is to have a predecessor. Tests compare the returned
    // object's address with the next key frame's previous pointer.
    slam::KeyFrame &makeAndCommit(const slam::Slam::Input &in, bool notTracking = false) {
        make(in, notTracking);
        return map->commitNewKeyFrame();
    }

    // A track of the world point seen by both cameras of the newest key frame.
    tracker::Feature track(int id, const Eigen::Vector3d &inFirstCamera, float depth) const {
        // The point is given in the first camera's coordinates. The depth is passed separately so
        // a test can leave it out: callers give the distance along the ray, point.norm(), not the
        // z coordinate, or -1 for a track without depth.
        tracker::Feature feature;
        feature.id = id;
        feature.frameIndex = {0, 1};
        feature.status = {tracker::Feature::TRACKED, tracker::Feature::TRACKED};
        // The second camera sits at x = +0.1 without rotation, so the same point has an x smaller
        // by 0.1 in its coordinates.
        const Eigen::Vector3d second = inFirstCamera - Eigen::Vector3d(0.1, 0, 0);
        feature.point[0] = {float(KFC_FOCAL * inFirstCamera.x() / inFirstCamera.z() + KFC_WIDTH / 2.0),
                            float(KFC_FOCAL * inFirstCamera.y() / inFirstCamera.z() + KFC_HEIGHT / 2.0)};
        feature.point[1] = {float(KFC_FOCAL * second.x() / second.z() + KFC_WIDTH / 2.0),
                            float(KFC_FOCAL * second.y() / second.z() + KFC_HEIGHT / 2.0)};
        feature.depth = depth;
        return feature;
    }
};

TEST(KeyFrameCreator, FirstKeyFrameOfAnEmptyMapTakesTheCorrectedVioPose) {
    KfcScene scene;
    // A correction that the first pose does not undo.
    scene.creator->updateVioToMapCorrection(
        util::SE3d::fromTranslationQuaternion({1.0, 2.0, 0.5},
                                              Eigen::Quaterniond(Eigen::AngleAxisd(0.4, Eigen::Vector3d::UnitZ()))),
        true);
    // The correction is set before any key frame exists, so the very first pose already has to go
    // through it.
    slam::KeyFrame &keyFrame = scene.make(scene.input(10));
    EXPECT_EQ(keyFrame.id, 1);
    EXPECT_EQ(keyFrame.frameNumber, 10);
    EXPECT_EQ(keyFrame.time, 12.5);
    EXPECT_EQ(keyFrame.previous, nullptr);
    EXPECT_TRUE(scene.map->odometryLinks().empty());
    // The expectation is built from the creator's own correction, multiplied from the left onto
    // the raw camera-to-world pose at x = 1. It checks how the correction is applied; the
    // correction's value is checked in the last test.
    const util::SE3d expected = scene.creator->vioToMapCorrection() *
                                util::SE3d::fromTranslationQuaternion({1.0, 0, 0}, Eigen::Quaterniond::Identity());
    EXPECT_LT((keyFrame.pose.matrix() - expected.matrix()).norm(), 1e-12);
    EXPECT_LT((keyFrame.odometryPose.matrix() - expected.matrix()).norm(), 1e-12);
    ASSERT_EQ(scene.map->cameraCount(), 2u);
    // Camera poses map from the first camera's coordinates into the camera's own, so a camera
    // placed at +0.1 has the translation -0.1.
    EXPECT_LT((scene.map->camera(1).pose.translation() - Eigen::Vector3d(-0.1, 0, 0)).norm(), 1e-12);
    EXPECT_TRUE(scene.map->camera(0).pose.translation().isZero());
    // Without a predecessor there is no odometry link, and the first key frame gets a prior on its
    // odometry pose.
    ASSERT_NE(scene.map->keyFramePrior(1, slam::KeyFramePrior::ODOMETRY_POSE), nullptr);
}

TEST(KeyFrameCreator, ConstraintWeightsSumTheTrailEntriesSinceThePreviousKeyFrame) {
    struct Case {
        const char *what;
        int gap; // frames since the previous key frame
        int entries; // entries summed
    };
    // At gap 3 the trail is 13, 12, 11, 10, 9 and the previous key frame is at index 3. Entries 0
    // to 2 are summed, its own entry left out, which gives 600 + 3w for element w. At gap 0 it is
    // at index 0, yet one entry still counts, giving 100 + w.
    const std::vector<Case> cases = {{"previous frame at index 0", 0, 1}, {"previous frame at index 3", 3, 3}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KfcScene scene;
        slam::KeyFrame &first = scene.makeAndCommit(scene.input(10));
        slam::KeyFrame &second = scene.make(scene.input(10 + c.gap, 5));
        EXPECT_EQ(second.previous, &first);
        const slam::OdometryLink &link = scene.map->odometryLink(1, 2);
        for (int w = 0; w < 18; ++w) {
            float sum = 0.0f;
            for (int k = 0; k < c.entries; ++k) sum += float((k + 1) * 100 + w);
            // Exact comparison is fine here: the sums are whole numbers of at most 651, which a
            // float holds without rounding.
            EXPECT_EQ(link.weights[std::size_t(w)], sum) << w;
        }
        // The trail moved the camera 0.1 m a frame along x.
        EXPECT_NEAR(second.pose.translation().x() - first.pose.translation().x(), 0.1 * c.gap, 1e-12);
        // The relative pose takes points from the previous camera's coordinates to the new one's,
        // so a forward move of 0.3 m appears as -0.3.
        EXPECT_NEAR(link.relativePose.translation().x(), -0.1 * c.gap, 1e-12);
    }
}

TEST(KeyFrameCreator, MissingPreviousFrameInTheTrailSkipsTheConstraint) {
    KfcScene scene;
    scene.makeAndCommit(scene.input(10));
    testing::internal::CaptureStderr();
    // The trail covers only frames 20, 19 and 18, while the previous key frame was made from frame
    // 10.
    slam::KeyFrame &second = scene.make(scene.input(20, 3));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: missing key frame in pose trail, skipping VIO constraint\n");
    // Only the link is skipped. The key frame still gets its predecessor, and its pose is the
    // odometry pose unchanged.
    EXPECT_NE(second.previous, nullptr);
    EXPECT_TRUE(scene.map->odometryLinks().empty());
    EXPECT_LT((second.pose.matrix() - second.odometryPose.matrix()).norm(), 1e-12);
}

TEST(KeyFrameCreator, NotTrackingGivesNoPreviousKeyFrameAndNoConstraint) {
    KfcScene scene;
    scene.makeAndCommit(scene.input(10));
    // Frame 10 is in this trail, so a link would be possible; it is the notTracking flag alone
    // that prevents both the predecessor and the link.
    slam::KeyFrame &second = scene.make(scene.input(11, 3), true);
    EXPECT_EQ(second.previous, nullptr);
    EXPECT_TRUE(scene.map->odometryLinks().empty());
}

TEST(KeyFrameCreator, TrackMapPoints) {
    KfcScene scene;
    slam::Slam::Input in = scene.input(10);
    const Eigen::Vector3d point(0.2, -0.1, 2.0);
    // Only the first track has a depth. The second, with -1, must not create a map point, which is
    // why a single point is expected.
    in.tracks = {scene.track(1, point, float(point.norm())), scene.track(2, point + Eigen::Vector3d(0.3, 0, 0), -1.0f)};
    slam::KeyFrame &first = scene.make(in);
    ASSERT_EQ(scene.map->mapPointCount(), 1u);
    const int id = scene.map->mapPoints().begin()->id;
    // Pixels and depth pass through floats, so the position is compared with a looser tolerance
    // than the poses above.
    EXPECT_LT((scene.map->mapPoint(id).position - first.pose * point).norm(), 1e-5);
    EXPECT_EQ(scene.creator->trackOfMapPoint(id), 1);
    // An id that belongs to no track gives -1 rather than an error.
    EXPECT_EQ(scene.creator->trackOfMapPoint(id + 100), -1);
    scene.map->commitNewKeyFrame();

    // Two tracks on one point: the second observation is dropped.
    slam::Slam::Input again = scene.input(11, 2);
    again.tracks = {scene.track(1, point, float(point.norm()))};
    scene.make(again);
    ASSERT_EQ(scene.map->observedMapPointIds(2).size(), 1u);
    scene.map->commitNewKeyFrame();

    // A culled point: with depth a new id, without depth nothing.
    scene.map->removeMapPoint(id);
    slam::Slam::Input culled = scene.input(12, 2);
    culled.tracks = {scene.track(1, point, -1.0f)};
    scene.make(culled);
    EXPECT_EQ(scene.map->mapPointCount(), 0u);
    // Dropping the pending key frame lets the same input be tried again, this time with a depth.
    scene.map->discardNewKeyFrame();
    culled.tracks = {scene.track(1, point, float(point.norm()))};
    scene.make(culled);
    ASSERT_EQ(scene.map->mapPointCount(), 1u);
    // The removed id is not given out again, so an old id can't come to mean a different point.
    EXPECT_NE(scene.map->mapPoints().begin()->id, id);
}

TEST(KeyFrameCreator, TrackDescriptorsGetTheirViewingDirectionAndLogScale) {
    struct Case {
        const char *what;
        float scale;
        bool known;
    };
    const std::vector<Case> cases = {{"scale 1.44", 1.44f, true}, {"zero scale", 0.0f, false}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        KfcScene scene;
        slam::Slam::Input in = scene.input(10);
        const Eigen::Vector3d point(0.2, -0.1, 2.0);
        in.tracks = {scene.track(1, point, float(point.norm()))};
        std::array<std::uint8_t, 32> first{}, second{};
        first[0] = 1;
        second[0] = 2;
        slam::DescriptorObservationBase keyPoint;
        // Slot 3 carries the key point's scale. The 7s fill the slots the creator has to
        // overwrite, so a value left untouched would show up in the checks below.
        keyPoint.values = {7.0f, 7.0f, 7.0f, c.scale, 7.0f};
        in.descriptors.reserveForAppend(keyPoint, first.data(), first.size());
        in.descriptors.reserveForAppend(keyPoint, second.data(), second.size());
        // One pair for the one track: its first view uses descriptor 0 and its second view
        // descriptor 1. Their first bytes, 1 and 2, reveal a swap.
        in.descriptorSlots = {{0, 1}};
        const slam::KeyFrame &keyFrame = scene.make(in);
        const int id = scene.map->mapPoints().begin()->id;

        int view = 0;
        for (const slam::DescriptorObservationView &stored : scene.map->descriptorObservations(id)) {
            SCOPED_TRACE(view);
            EXPECT_EQ(stored.descriptor()[0], view + 1);
            EXPECT_EQ(stored.values[3], c.scale);
            // From each view's camera centre (the second 0.1 m along x) to the point.
            const Eigen::Vector3d centre = keyFrame.pose * Eigen::Vector3d(0.1 * view, 0, 0);
            const Eigen::Vector3d toPoint = scene.map->mapPoint(id).position - centre;
            if (c.known) {
                EXPECT_LT((Eigen::Vector3d(stored.values[0], stored.values[1], stored.values[2]) - toPoint.normalized())
                              .norm(),
                          1e-6);
                // For the first view the distance is about 2.012 and focal length times scale is
                // 288, so the stored logarithm is about -4.96. Each view uses its own distance.
                EXPECT_NEAR(stored.values[4], std::log(toPoint.norm() / (KFC_FOCAL * c.scale)), 1e-5);
            } else {
                // A zero scale would mean dividing by zero, so -1 is stored in place of the
                // logarithm.
                EXPECT_EQ(stored.values[4], -1.0f);
            }
            ++view;
        }
        // Guards against a loop that passes because it visited no views, or only one.
        EXPECT_EQ(view, 2);
    }
}

TEST(KeyFrameCreator, StereoViewsSwitch) {
    for (bool stereoViews : {false, true}) {
        SCOPED_TRACE(stereoViews ? "on" : "off");
        slam::KeyFrameCreator::Settings settings;
        settings.stereoViews = stereoViews;
        KfcScene scene(settings);
        slam::Slam::Input in = scene.input(10);
        const Eigen::Vector3d point(0.2, -0.1, 2.0);
        in.tracks = {scene.track(1, point, float(point.norm()))};
        scene.make(in);
        const slam::Observation &o = scene.map->observation(1, scene.map->mapPoints().begin()->id);
        // With stereo views on, the observation holds a measurement from each camera and doesn't
        // use the depth. With them off, the single measurement is paired with the depth instead.
        EXPECT_EQ(o.measurements.size(), stereoViews ? 2u : 1u);
        EXPECT_EQ(o.useDepth, !stereoViews);
    }
}

TEST(KeyFrameCreator, RollingShutterRecord) {
    struct Case {
        const char *what;
        double readout;
        bool switchOn;
        float expectedRowTime;
    };
    // Readout divided by image height is the time per pixel row; multiplying by the focal length
    // makes it time per unit of normalised y. For 10 ms that is 0.01 * 200 / 200 = 0.01.
    const std::vector<Case> cases = {
        {"readout 0", 0.0, true, 0.0f},
        {"readout 10 ms", 0.01, true, float(0.01 * KFC_FOCAL / KFC_HEIGHT)},
        {"switched off", 0.01, false, 0.0f},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        slam::KeyFrameCreator::Settings settings;
        settings.rollingShutter = c.switchOn;
        KfcScene scene(settings, c.readout);
        slam::Slam::Input in = scene.input(10);
        in.cameraMotion.angularVelocity = {1, 2, 3};
        in.cameraMotion.velocity = {4, 5, 6};
        scene.make(in);
        const slam::RollingShutterMotion &motion = scene.map->rollingShutterMotion(1);
        // The motion is recorded in every case, even with the switch off. Only the row time drops
        // to zero.
        EXPECT_EQ(motion.motionA, Eigen::Vector3d(1, 2, 3));
        EXPECT_EQ(motion.motionB, Eigen::Vector3d(4, 5, 6));
        EXPECT_NEAR(motion.rowTime, c.expectedRowTime, 1e-9);
        // The principal row in the camera model's undistorted (normalised) space.
        EXPECT_EQ(motion.referenceRow, 0.0f);
    }
}

TEST(KeyFrameCreator, NextKeyFrameIdOnlyGrows) {
    KfcScene scene;
    // Zero is refused with a code of its own, before any bound has been set. After 5, a smaller id
    // is refused but 5 itself may be repeated, and the next key frame takes exactly that id.
    EXPECT_EQ(errorOf([&] { scene.creator->setNextKeyFrameId(0); }), "Orvanta error: x:110");
    scene.creator->setNextKeyFrameId(5);
    EXPECT_EQ(errorOf([&] { scene.creator->setNextKeyFrameId(4); }), "Orvanta error: x:111");
    EXPECT_EQ(errorOf([&] { scene.creator->setNextKeyFrameId(5); }), "<no exception>");
    EXPECT_EQ(scene.make(scene.input(10)).id, 5);
}

TEST(KeyFrameCreator, CorrectionMovesOnePercentOfTheWayUnlessImmediate) {
    KfcScene scene;
    // The correction is worked out against the VIO pose of a key frame, so one has to be made
    // first.
    scene.make(scene.input(10));
    // The VIO pose is x = 1; the map wants it at (3, 1, 0.2) turned 90° about z
    // (plus a tilt, which the yaw-only correction leaves out).
    const Eigen::Quaterniond yaw(Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()));
    const util::SE3d target = util::SE3d::fromTranslationQuaternion(
        {3.0, 1.0, 0.2}, yaw * Eigen::Quaterniond(Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitX())));
    scene.creator->updateVioToMapCorrection(target, false);
    const util::SE3d &c = scene.creator->vioToMapCorrection();
    // One percent of the way from the identity to a 90° yaw is a turn of 0.9°.
    const Eigen::Quaterniond expectedRotation = Eigen::Quaterniond::Identity().slerp(0.01, yaw);
    EXPECT_LT(c.rotation().angularDistance(expectedRotation), 1e-9);
    // The full correction maps x = 1 onto (3, 1, 0.2): yaw, then a translation.
    const Eigen::Vector3d fullTranslation = Eigen::Vector3d(3.0, 1.0, 0.2) - yaw * Eigen::Vector3d(1.0, 0, 0);
    // The yaw takes (1, 0, 0) to (0, 1, 0), so the full translation is (3, 0, 0.2) and one step of
    // it is (0.03, 0, 0.002).
    EXPECT_LT((c.translation() - 0.01 * fullTranslation).norm(), 1e-9);

    // Immediate mode lands on the full correction at once, whatever part of the way was already
    // covered.
    scene.creator->updateVioToMapCorrection(target, true);
    EXPECT_LT(scene.creator->vioToMapCorrection().rotation().angularDistance(yaw), 1e-9);
    EXPECT_LT((scene.creator->vioToMapCorrection().translation() - fullTranslation).norm(), 1e-9);
}

} // namespace
