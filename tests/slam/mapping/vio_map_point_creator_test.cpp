// VIO map point creator: track map points placed from depth, from a stereo
// pair or between key frames, the key frames that observe them, the
// association triples and descriptor records, and the bound on tracks that
// wait for a second view.

#include "slam/mapping/vio_map_point_creator.h"

#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

namespace {

// The map cameras put the principal point at half of these, (320, 240), and pixelOf adds the same
// offsets, so the two have to change together.
constexpr int VMC_WIDTH = 640, VMC_HEIGHT = 480;
// In pixels. At 2 m, a sideways move of 0.1 m shifts a point by 400 * 0.1 / 2 = 20 px, and one of
// 0.3 m by 60 px.
constexpr double VMC_FOCAL = 400.0;

// A map with camera 0 and, for stereo, camera 1 0.1 m to its right (x), the
// matching tracker frames, and key frames placed by their camera-0 centre.
struct VmcScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    test::SetBuilder frameSet;
    std::vector<const tracker::Frame *> frames;
    // The creator advances this counter in place: it reads 1001 after the first point. It is
    // declared before `creator` so that it outlives it.
    unsigned nextMapPointId = 1000;
    std::unique_ptr<slam::VioMapPointCreator> creator;
    // Inverse links between live tracks and their points. The scene owns them and hands them to
    // each run, so they carry over from one key frame to the next, and tests may edit them in
    // between.
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    std::vector<slam::TrackAssociation> associations;

    // Camera i and tracker frame i are made together, so one index serves for both in a feature's
    // frameIndex.
    explicit VmcScene(int cameraCount = 1, slam::VioMapPointCreator::Settings settings = {}) {
        creator = slam::VioMapPointCreator::build(nextMapPointId, settings);
        const double pinhole[] = {VMC_FOCAL, VMC_FOCAL, VMC_WIDTH / 2.0, VMC_HEIGHT / 2.0};
        for (int i = 0; i < cameraCount; ++i) {
            frameSet.add(test::greyBitmap(VMC_WIDTH, VMC_HEIGHT)).camera =
                test::pinhole(VMC_WIDTH, VMC_HEIGHT, VMC_FOCAL);
            slam::Camera &camera = map->addCamera(i);
            camera.model = slam::Camera::Model::create(1, pinhole, 4);
            // A camera pose maps key-frame coordinates to camera coordinates, hence the minus: the
            // camera standing at x = +0.1 has the translation -0.1.
            camera.pose = util::SE3d::fromTranslationQuaternion({-0.1 * i, 0.0, 0.0}, Eigen::Quaterniond::Identity());
        }
        // The pointers collected next are borrowed from frameSet, so the set has to be built first
        // and must not be rebuilt or resized afterwards.
        frameSet.build();
        for (const auto &frame : frameSet.set.frames) frames.push_back(frame.get());
    }

    // The rotation is the identity, so key frames differ only in position and every baseline in
    // the tests is a plain difference of centres.
    slam::KeyFrame &addKeyFrame(int id, const Eigen::Vector3d &centre) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(centre, Eigen::Quaterniond::Identity());
        return keyFrame;
    }

    // Projects a world point with the pinhole model. From a key frame at the origin, (0.3, -0.2,
    // 2) lands at (400 * 0.3 / 2 + 320, 400 * -0.2 / 2 + 240) = (380, 200) in camera 0 and at x =
    // 360 in camera 1. The point has to lie in front of the camera, as z is not checked, nor are
    // the image bounds.
    tracker::Feature::Point pixelOf(const slam::KeyFrame &keyFrame, int camera, const Eigen::Vector3d &world) const {
        // The key frame's pose goes from key frame to world and the camera's from key frame to
        // camera, so the second is inverted before the two are chained.
        const util::SE3d worldToCamera = (keyFrame.pose * map->camera(camera).pose.inverse()).inverse();
        const Eigen::Vector3d p = worldToCamera * world;
        return {float(VMC_FOCAL * p.x() / p.z() + VMC_WIDTH / 2.0),
                float(VMC_FOCAL * p.y() / p.z() + VMC_HEIGHT / 2.0)};
    }

    // A track of `world` seen from camera 0 (and camera 1 with `stereo`).
    tracker::Feature track(int id, const slam::KeyFrame &keyFrame, const Eigen::Vector3d &world, bool withDepth,
                           bool stereo = false) const {
        tracker::Feature feature;
        feature.id = id;
        // A frame index of -1 goes with the status NO_VIEW: the track has no second view.
        feature.frameIndex = {0, stereo ? 1 : -1};
        feature.status = {tracker::Feature::TRACKED, stereo ? tracker::Feature::TRACKED : tracker::Feature::NO_VIEW};
        feature.point[0] = pixelOf(keyFrame, 0, world);
        if (stereo) feature.point[1] = pixelOf(keyFrame, 1, world);
        const Eigen::Vector3d centre = keyFrame.pose.translation();
        // Depth is the distance along the ray, not z: a point at (0.3, -0.2, 2) has depth 2.032.
        // Camera 0 sits at the key frame's own position, so the centre can be read from the pose.
        // A depth of -1 stands for none.
        feature.depth = withDepth ? float((world - centre).norm()) : -1.0f;
        return feature;
    }

    void run(slam::KeyFrame &keyFrame, const slam::VioTracks &tracks) {
        creator->createVioMapPoints(*map, keyFrame, trackToMapPoint, mapPointToTrack, associations, frames, tracks);
    }

    // Wraps plain features for tests that need no descriptors; the descriptor fields keep their
    // defaults.
    void run(slam::KeyFrame &keyFrame, const std::vector<tracker::Feature> &features) {
        slam::VioTracks tracks;
        tracks.tracks = features;
        run(keyFrame, tracks);
    }

    // Gives -1 for a track without a point. That cannot be mistaken for an id, since the scene's
    // ids start at 1000.
    int pointOfTrack(int trackId) const {
        const auto it = trackToMapPoint.find(trackId);
        return it == trackToMapPoint.end() ? -1 : it->second;
    }
};

// Used as a world position when the key frames stand near the origin, and as key-frame coordinates
// where a test multiplies it by a pose.
const Eigen::Vector3d VMC_POINT(0.3, -0.2, 2.0);

TEST(VioMapPointCreator, TrackWithDepthIsPlacedInItsFirstKeyFrameFromTheFirstView) {
    VmcScene scene(2);
    slam::KeyFrame &keyFrame = scene.addKeyFrame(1, {1.0, 2.0, 0.5});
    // This is (1.3, 1.8, 2.5). With the key frame away from the origin, a point left in key-frame
    // coordinates would fail the position check.
    const Eigen::Vector3d world = keyFrame.pose * VMC_POINT;
    tracker::Feature feature = scene.track(7, keyFrame, world, true, true);
    // The second view is off by 40 px: only the first view and the depth place the point.
    feature.point[1].x += 40.0f;
    // The shift turns the disparity from 380 - 360 = 20 px into 380 - 400 = -20 px. Such rays do
    // not meet in front of the cameras, so a position drawn from both views could not pass the
    // 1e-5 check.
    scene.run(keyFrame, {feature});

    const int id = scene.pointOfTrack(7);
    ASSERT_EQ(id, 1000);
    EXPECT_EQ(scene.nextMapPointId, 1001u);
    EXPECT_LT((scene.map->mapPoint(id).position - world).norm(), 1e-5);
    EXPECT_EQ(scene.mapPointToTrack.at(id), 7);
    const slam::Observation &observation = scene.map->observation(1, id);
    // The second view does not place the point but is still stored as a measurement.
    EXPECT_EQ(observation.measurements.size(), 2u);
    EXPECT_FLOAT_EQ(observation.depth, feature.depth);
    // The depth is stored with the observation, yet its useDepth flag stays off.
    EXPECT_FALSE(observation.useDepth);
    EXPECT_EQ(scene.creator->pendingTrackCount(), 0u);
}

TEST(VioMapPointCreator, StereoPairWithoutDepthIsTriangulatedInOneKeyFrame) {
    VmcScene scene(2);
    slam::KeyFrame &keyFrame = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
    // The 0.1 m between the cameras gives 20 px of disparity at 2 m, so one key frame is enough
    // and the track never has to wait.
    scene.run(keyFrame, {scene.track(3, keyFrame, VMC_POINT, false, true)});
    const int id = scene.pointOfTrack(3);
    ASSERT_GE(id, 0);
    EXPECT_LT((scene.map->mapPoint(id).position - VMC_POINT).norm(), 1e-3);
    EXPECT_EQ(scene.map->observation(1, id).measurements.size(), 2u);
}

TEST(VioMapPointCreator, MonocularTrackIsRememberedThenTriangulatedAndObservedByBothKeyFrames) {
    VmcScene scene;
    slam::KeyFrame &first = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
    scene.run(first, {scene.track(5, first, VMC_POINT, false)});
    EXPECT_EQ(scene.pointOfTrack(5), -1);
    EXPECT_EQ(scene.map->mapPointCount(), 0u);
    EXPECT_EQ(scene.creator->pendingTrackCount(), 1u);

    // From 0.3 m to the right the point moves from x = 380 to 320, and the two rays meet at about
    // 8.5 degrees.
    slam::KeyFrame &second = scene.addKeyFrame(2, {0.3, 0.0, 0.0});
    scene.run(second, {scene.track(5, second, VMC_POINT, false)});
    const int id = scene.pointOfTrack(5);
    ASSERT_GE(id, 0);
    EXPECT_LT((scene.map->mapPoint(id).position - VMC_POINT).norm(), 1e-3);
    // The first key frame made no observation in its own run; it gets one now, from the view
    // remembered for it.
    EXPECT_EQ(scene.map->mapPointObservationCount(id), 2u);
    // The remembered observation gets the distance from its own camera.
    EXPECT_NEAR(scene.map->observation(1, id).depth, VMC_POINT.norm(), 1e-3);
    EXPECT_EQ(scene.creator->pendingTrackCount(), 0u);
}

TEST(VioMapPointCreator, CoLocatedKeyFramesRememberAgainUntilABaselineAppears) {
    VmcScene scene;
    slam::KeyFrame &first = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
    scene.run(first, {scene.track(5, first, VMC_POINT, false)});
    slam::KeyFrame &same = scene.addKeyFrame(2, {0.0, 0.0, 0.0});
    scene.run(same, {scene.track(5, same, VMC_POINT, false)});
    EXPECT_EQ(scene.map->mapPointCount(), 0u);

    // This baseline runs along y, so the shift is vertical: the point goes from y = 200 to 140.
    slam::KeyFrame &moved = scene.addKeyFrame(3, {0.0, 0.3, 0.0});
    scene.run(moved, {scene.track(5, moved, VMC_POINT, false)});
    const int id = scene.pointOfTrack(5);
    ASSERT_GE(id, 0);
    EXPECT_LT((scene.map->mapPoint(id).position - VMC_POINT).norm(), 1e-3);
    // Both co-located views were kept while waiting, so each becomes an observation next to the
    // new one.
    EXPECT_EQ(scene.map->mapPointObservationCount(id), 3u);
}

// A standing camera: its second key frame lies 1 mm off the first (the pose's
// noise) and sees the point 0.3 px off (the track's), so the sine rule puts
// it at 0.8 m instead of 2.1. With a minimum angle between the rays the views
// wait until the camera has moved 0.3 m, which places the point true.
TEST(VioMapPointCreator, AStandingCamerasKeyFramesPlaceAPointOnlyAtTheMinimumAngle) {
    const struct {
        double degrees;
        bool placedStanding;
    } cases[] = {{0.0, true}, {0.5, false}, {1.0, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.degrees);
        slam::VioMapPointCreator::Settings settings;
        // With 0 degrees no angle is too small, which gives the case where the standing camera
        // does place the point.
        settings.minTriangulationDegrees = c.degrees;
        VmcScene scene(1, settings);
        slam::KeyFrame &first = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
        scene.run(first, {scene.track(5, first, VMC_POINT, false)});
        slam::KeyFrame &standing = scene.addKeyFrame(2, {0.001, 0.0, 0.0});
        tracker::Feature noisy = scene.track(5, standing, VMC_POINT, false);
        // The 1 mm step alone shifts the point by 400 * 0.001 / 2 = 0.2 px. With 0.3 px more the
        // shift is 0.5 px, which reads as a depth of 400 * 0.001 / 0.5 = 0.8 m. The rays are then
        // about 0.07 degrees apart, below both non-zero limits.
        noisy.point[0].x -= 0.3f;
        scene.run(standing, {noisy});
        const int standingId = scene.pointOfTrack(5);
        ASSERT_EQ(standingId >= 0, c.placedStanding);
        // The point slides along its ray from 2 m to about 0.8 m, an error of some 1.2 m. Nothing
        // is left waiting in this case, so the remaining steps do not apply.
        if (c.placedStanding) {
            // The fault the minimum angle keeps out: a point at a depth the noise chose.
            EXPECT_GT((scene.map->mapPoint(standingId).position - VMC_POINT).norm(), 0.5);
            continue;
        }
        EXPECT_EQ(scene.map->mapPointCount(), 0u);
        slam::KeyFrame &moved = scene.addKeyFrame(3, {0.3, 0.0, 0.0});
        scene.run(moved, {scene.track(5, moved, VMC_POINT, false)});
        const int id = scene.pointOfTrack(5);
        ASSERT_GE(id, 0);
        EXPECT_LT((scene.map->mapPoint(id).position - VMC_POINT).norm(), 1e-3);
        // The standing key frame's noisy view also becomes an observation, but it must not pull
        // the position off by more than 1 mm.
        EXPECT_EQ(scene.map->mapPointObservationCount(id), 3u);
    }
}

TEST(VioMapPointCreator, RememberedKeyFrameThatLeftTheMapIsDropped) {
    VmcScene scene;
    slam::KeyFrame &first = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
    scene.run(first, {scene.track(5, first, VMC_POINT, false)});
    // The creator is not told of the removal, so it has to find out in the next run that the
    // remembered view's key frame is gone.
    scene.map->removeKeyFrame(1, false);
    slam::KeyFrame &second = scene.addKeyFrame(2, {0.3, 0.0, 0.0});
    scene.run(second, {scene.track(5, second, VMC_POINT, false)});
    EXPECT_EQ(scene.map->mapPointCount(), 0u);
    // The count is still 1 because the second key frame's view now waits in place of the dropped
    // one.
    EXPECT_EQ(scene.creator->pendingTrackCount(), 1u);

    slam::KeyFrame &third = scene.addKeyFrame(3, {0.6, 0.0, 0.0});
    scene.run(third, {scene.track(5, third, VMC_POINT, false)});
    const int id = scene.pointOfTrack(5);
    ASSERT_GE(id, 0);
    // Key frame 1 must not come back as an observer; the point rests on the 0.3 m between key
    // frames 2 and 3.
    EXPECT_EQ(scene.map->sortedObservingKeyFrames(id), (std::vector<int>{2, 3}));
}

TEST(VioMapPointCreator, KnownTrackAddsObservationsAndAReappearingTrackGetsANewPoint) {
    VmcScene scene;
    slam::KeyFrame &first = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
    scene.run(first, {scene.track(5, first, VMC_POINT, true)});
    const int id = scene.pointOfTrack(5);
    ASSERT_GE(id, 0);

    slam::KeyFrame &second = scene.addKeyFrame(2, {0.1, 0.0, 0.0});
    // A second track on the same point in one key frame adds no second observation.
    scene.trackToMapPoint[6] = id;
    // Two tracks now lead to one point, while the reverse map can name just one of them, here
    // track 5.
    scene.mapPointToTrack[id] = 5;
    scene.run(second, {scene.track(5, second, VMC_POINT, true), scene.track(6, second, VMC_POINT, true)});
    EXPECT_EQ(scene.map->mapPointCount(), 1u);
    EXPECT_EQ(scene.map->mapPointObservationCount(id), 2u);

    slam::KeyFrame &third = scene.addKeyFrame(3, {0.2, 0.0, 0.0});
    // An empty key frame ends every track, so both link maps have to be emptied. The vector type
    // is spelled out because a bare {} would fit both overloads of run.
    scene.run(third, std::vector<tracker::Feature>{});
    EXPECT_TRUE(scene.trackToMapPoint.empty());
    EXPECT_TRUE(scene.mapPointToTrack.empty());

    slam::KeyFrame &fourth = scene.addKeyFrame(4, {0.3, 0.0, 0.0});
    scene.run(fourth, {scene.track(5, fourth, VMC_POINT, true)});
    // The link went with the empty key frame, so track 5 counts as new although its id is the
    // same. The old point stays in the map without a track.
    EXPECT_NE(scene.pointOfTrack(5), id);
    EXPECT_TRUE(scene.map->hasMapPoint(id));
}

TEST(VioMapPointCreator, TrackWhosePointWasCulledGetsAFreshId) {
    VmcScene scene;
    slam::KeyFrame &first = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
    scene.run(first, {scene.track(5, first, VMC_POINT, true)});
    const int id = scene.pointOfTrack(5);
    // Only the map is changed here. Both link maps still name the removed point, and the creator
    // has to notice that before it adds an observation to it.
    scene.map->removeMapPoint(id);
    slam::KeyFrame &second = scene.addKeyFrame(2, {0.1, 0.0, 0.0});
    scene.run(second, {scene.track(5, second, VMC_POINT, true)});
    const int newId = scene.pointOfTrack(5);
    EXPECT_NE(newId, id);
    EXPECT_TRUE(scene.map->hasMapPoint(newId));
    // Replacing the point must also erase the old reverse entry, or a removed id would still lead
    // to track 5.
    EXPECT_FALSE(scene.mapPointToTrack.contains(id));
    EXPECT_EQ(scene.mapPointToTrack.at(newId), 5);
}

TEST(VioMapPointCreator, AssociationTriplesFollowTheViewsKeyPoints) {
    struct Case {
        const char *what;
        std::array<int, 2> frameIndex;
        std::array<int, 2> status;
        // A value of -1 means that the view has no key point.
        std::array<int, 2> keyPointIndex;
        std::vector<std::array<int, 2>> expected; // (frame, key point)
    };
    const int T = tracker::Feature::TRACKED, L = tracker::Feature::LOST, N = tracker::Feature::NO_VIEW;
    const std::vector<Case> cases = {
        {"both views", {0, 1}, {T, T}, {4, 9}, {{0, 4}, {1, 9}}},
        {"first view without key point stops", {0, 1}, {T, T}, {-1, 9}, {}},
        {"second view without key point", {0, 1}, {T, T}, {4, -1}, {{0, 4}}},
        {"lost second view skipped", {0, 1}, {T, L}, {4, 9}, {{0, 4}}},
        {"absent second view", {0, -1}, {T, N}, {4, 9}, {{0, 4}}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        slam::VioMapPointCreator::Settings settings;
        settings.reportAssociations = true;
        VmcScene scene(2, settings);
        slam::KeyFrame &keyFrame = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
        // Each case starts from a full stereo track with depth and then overwrites its view
        // fields. The depth places the point in every case, so only the triples differ.
        tracker::Feature feature = scene.track(2, keyFrame, VMC_POINT, true, true);
        feature.frameIndex = c.frameIndex;
        feature.status = c.status;
        feature.keyPointIndex = c.keyPointIndex;
        scene.run(keyFrame, {feature});
        const int id = scene.pointOfTrack(2);
        ASSERT_GE(id, 0);
        // This has to stop the test on a mismatch, since the loop indexes both lists. The order is
        // checked too: the first view's triple comes before the second's.
        ASSERT_EQ(scene.associations.size(), c.expected.size());
        for (std::size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(scene.associations[i].frameIndex, std::uint64_t(c.expected[i][0]));
            EXPECT_EQ(scene.associations[i].keyPointIndex, std::uint64_t(c.expected[i][1]));
            EXPECT_EQ(scene.associations[i].mapPointId, id);
        }
    }
    // The same input as the first case would give two triples, but reporting is left at its
    // default, which is off.
    VmcScene quiet(2);
    slam::KeyFrame &keyFrame = quiet.addKeyFrame(1, {0.0, 0.0, 0.0});
    tracker::Feature feature = quiet.track(2, keyFrame, VMC_POINT, true, true);
    feature.keyPointIndex = {4, 9};
    quiet.run(keyFrame, {feature});
    EXPECT_TRUE(quiet.associations.empty());
}

TEST(VioMapPointCreator, DescriptorRecordsHoldViewingDirectionAndLogScale) {
    struct Case {
        const char *what;
        float scale;
        bool known;
    };
    const std::vector<Case> cases = {
        {"scale 1.2", 1.2f, true},
        {"negative scale", -1.0f, false},
        {"zero scale", 0.0f, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        VmcScene scene;
        slam::KeyFrame &keyFrame = scene.addKeyFrame(1, {1.0, 0.0, 0.0});
        // The key frame stands at x = 1, so a direction measured from the world origin would
        // differ from the expected one, which is measured from the key frame.
        const Eigen::Vector3d world = keyFrame.pose * VMC_POINT;
        slam::VioTracks tracks;
        tracks.tracks = {scene.track(2, keyFrame, world, true),
                         scene.track(3, keyFrame, world + Eigen::Vector3d(0.5, 0, 0), true)};
        std::array<std::uint8_t, 32> descriptor{};
        descriptor[0] = 42;
        slam::DescriptorObservationBase keyPoint;
        // The nines are markers that the creator has to overwrite in slots 0, 1, 2 and 4; slot 3
        // carries the scale in and must come out unchanged.
        keyPoint.values = {9.0f, 9.0f, 9.0f, c.scale, 9.0f};
        // The record becomes number 0, which the first entry of track 2's slot pair refers to. An
        // entry of -1 means no descriptor.
        tracks.descriptors.reserveForAppend(keyPoint, descriptor.data(), descriptor.size());
        // Track 3 has no descriptor of its own.
        tracks.descriptorSlots = {{0, -1}, {-1, -1}};
        scene.run(keyFrame, tracks);

        const int id = scene.pointOfTrack(2);
        std::vector<slam::DescriptorObservationView> views;
        for (const slam::DescriptorObservationView &view : scene.map->descriptorObservations(id)) views.push_back(view);
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views[0].descriptor()[0], 42);
        EXPECT_EQ(views[0].values[3], c.scale);
        // Slots 0 to 2 hold the unit vector from key frame to point, slot 4 the log of distance
        // over focal length times scale: log(2.032 / (400 * 1.2)) is about -5.46.
        if (c.known) {
            const Eigen::Vector3d direction = VMC_POINT.normalized();
            EXPECT_NEAR(views[0].values[0], direction.x(), 1e-5);
            EXPECT_NEAR(views[0].values[1], direction.y(), 1e-5);
            EXPECT_NEAR(views[0].values[2], direction.z(), 1e-5);
            EXPECT_NEAR(views[0].values[4], std::log(VMC_POINT.norm() / (VMC_FOCAL * c.scale)), 1e-5);
        } else {
            // A scale of zero or less has no usable logarithm, so the record is kept with a zero
            // direction and -1 in slot 4.
            EXPECT_EQ(views[0].values[0], 0.0f);
            EXPECT_EQ(views[0].values[2], 0.0f);
            EXPECT_EQ(views[0].values[4], -1.0f);
        }
        EXPECT_FALSE(scene.map->hasDescriptorObservations(scene.pointOfTrack(3)));
    }
}

TEST(VioMapPointCreator, ShortTracksLeaveNoWaitingViewsBehind) {
    VmcScene scene;
    // Each key frame sees one new monocular track that ends before a second view.
    for (int k = 1; k <= 300; ++k) {
        slam::KeyFrame &keyFrame = scene.addKeyFrame(k, {0.01 * k, 0.0, 0.0});
        // Each track id is used once. A view that outlived its track would raise the count by one
        // per key frame, up to 300, so the bound is checked after every run.
        scene.run(keyFrame, {scene.track(k, keyFrame, keyFrame.pose * VMC_POINT, false)});
        ASSERT_LE(scene.creator->pendingTrackCount(), 1u);
    }
    EXPECT_EQ(scene.map->mapPointCount(), 0u);
}

TEST(VioMapPointCreator, SwitchedOffCreatesNothing) {
    slam::VioMapPointCreator::Settings settings;
    settings.createFromTracks = false;
    VmcScene scene(1, settings);
    slam::KeyFrame &keyFrame = scene.addKeyFrame(1, {0.0, 0.0, 0.0});
    // Track 99 is not among the tracks of this run, so a creator that was switched on would drop
    // its link. The link's survival shows that the maps are left alone too.
    scene.trackToMapPoint[99] = 5;
    scene.run(keyFrame, {scene.track(2, keyFrame, VMC_POINT, true)});
    EXPECT_EQ(scene.map->mapPointCount(), 0u);
    EXPECT_EQ(scene.trackToMapPoint.size(), 1u);
}

} // namespace
