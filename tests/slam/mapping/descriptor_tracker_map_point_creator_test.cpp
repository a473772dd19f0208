// Descriptor-tracker map point creator: when the tracker runs, on which
// frames, the positions it is told to expect, and the merging of a key point
// that became two map points.

#include "slam/mapping/descriptor_tracker_map_point_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "tracker/descriptors/descriptor_tracker.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr int DTC_WIDTH = 640, DTC_HEIGHT = 480;
constexpr double DTC_FOCAL = 400.0;

// Pinhole projection with the principal point at the image centre: (0.4, 0.1, 2.5) lands at 400 *
// 0.16 + 320 = 384 and 400 * 0.04 + 240 = 256.
Eigen::Vector2d dtcPixelOf(const Eigen::Vector3d &p) {
    return {DTC_FOCAL * p.x() / p.z() + DTC_WIDTH / 2.0, DTC_FOCAL * p.y() / p.z() + DTC_HEIGHT / 2.0};
}

// Records what it is given, asks the predictor what the test wants to know
// and hands out the tracks the test set.
struct DtcTrackerDouble : tracker::DescriptorTracker {
    // One question for the predictor. `frameA` and `frameB` index the frame list passed to
    // `track`, and the two flags say whether each side belongs to the previous key frame.
    // `predicted` is filled during the call and read by the test afterwards.
    struct Request {
        std::vector<tracker::Feature::Point> points;
        std::vector<int> trackIds;
        int frameA, frameB, aIsPrevious, bIsPrevious;
        std::vector<tracker::Feature::Point> predicted;
    };
    int calls = 0;
    std::size_t frameCount = 0;
    std::vector<Request> requests;
    std::vector<tracker::Feature> tracks;

    void track(const std::vector<const tracker::Frame *> &frames, const tracker::OpticalFlowPredictor &predictor, int,
               Output &output, odometry::FrameVisualization *) override {
        ++calls;
        frameCount = frames.size();
        for (Request &r : requests) {
            predictor(r.points, r.trackIds, frames[std::size_t(r.frameA)], frames[std::size_t(r.frameB)], r.aIsPrevious,
                      r.bIsPrevious, r.predicted);
        }
        output.features = tracks;
    }
    void connectDebugAPI(tracker::FeaturePublisher &) override {}
};

// A camera rig, a map with key frames 1 and 2, and a creator fitted with the tracker double. The
// track tables live here so that they carry over from one `run` to the next.
struct DtcScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    test::SetBuilder frameSet;
    // Starts well above the ids 50, 500 and 501 that the tests plant by hand, to keep created
    // points apart from them.
    unsigned nextMapPointId = 1000;
    // Not owned: the factory gives the double away and keeps only this pointer, which is null
    // until then. Tests call `run(false)` first and use it afterwards.
    DtcTrackerDouble *tracker = nullptr;
    std::unique_ptr<slam::DescriptorTrackerMapPointCreator> creator;
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;

    explicit DtcScene(bool reportAssociations = true, int frameCount = 2) {
        const double pinhole[] = {DTC_FOCAL, DTC_FOCAL, DTC_WIDTH / 2.0, DTC_HEIGHT / 2.0};
        for (int i = 0; i < frameCount; ++i) {
            frameSet.add(test::greyBitmap(DTC_WIDTH, DTC_HEIGHT)).camera =
                test::pinhole(DTC_WIDTH, DTC_HEIGHT, DTC_FOCAL);
            slam::Camera &camera = map->addCamera(i);
            camera.model = slam::Camera::Model::create(1, pinhole, 4);
            // The pose maps key-frame coordinates to camera coordinates, so -0.1 * i puts camera 1
            // at x = +0.1 in the key frame.
            camera.pose = util::SE3d::fromTranslationQuaternion({-0.1 * i, 0.0, 0.0}, Eigen::Quaterniond::Identity());
        }
        frameSet.build();
        slam::DescriptorTrackerMapPointCreator::Settings settings;
        settings.reportAssociations = reportAssociations;
        // The factory captures `this` to publish the pointer, so the scene has to stay at its
        // address.
        creator = slam::DescriptorTrackerMapPointCreator::build(
            nextMapPointId, frameSet.parameters, settings,
            [this](int, const std::vector<tracker::OverlapRect> &, const odometry::Parameters &) {
                auto made = std::make_unique<DtcTrackerDouble>();
                tracker = made.get();
                return made;
            });
        map->addKeyFrame(1);
        map->addKeyFrame(2).previous = &map->keyFrame(1, false);
    }

    slam::KeyFrame &keyFrame() { return map->keyFrame(2, false); }

    int run(bool hasPrevious, const util::SE3d &previousToCurrent = util::SE3d()) {
        return creator->processSlamDescriptorTracker(*map, keyFrame(), hasPrevious, previousToCurrent, trackToMapPoint,
                                                     mapPointToTrack, frameSet.set);
    }

    // A track with depth at pixel (x, 240) of frame 0, from key point keyPoint.
    static tracker::Feature track(int id, float x, int keyPoint) {
        tracker::Feature feature;
        feature.id = id;
        // Only the first view is filled; -1 and NO_VIEW mark the second as absent, so the depth is
        // what fixes the point's distance.
        feature.frameIndex = {0, -1};
        feature.status = {tracker::Feature::TRACKED, tracker::Feature::NO_VIEW};
        feature.point[0] = {x, 240.0f};
        feature.depth = 2.0f;
        feature.keyPointIndex = {keyPoint, -1};
        return feature;
    }

    // Links a key point of frame 0 to a map point under key frame 2, the one `run` processes. Call
    // it before the run that brings in the tracks.
    void storeAssociation(int keyPoint, int mapPointId) {
        slam::FrameKeyPoints::Link link;
        link.frameIndex = 0;
        link.keyPointIndex = std::uint64_t(keyPoint);
        link.mapPointId = mapPointId;
        map->addFrameKeyPoints(2).useLinks().push_back(link);
    }
};

TEST(DescriptorTrackerMapPointCreator, WithoutPreviousKeyFrameNoTrackerRunsAndTheTrackTablesEmpty) {
    DtcScene scene;
    scene.trackToMapPoint[1] = 2;
    scene.mapPointToTrack[2] = 1;
    EXPECT_EQ(scene.run(false), 1);
    // The double exists although it was never asked to track, which lets the second half of the
    // test set its tracks.
    ASSERT_NE(scene.tracker, nullptr);
    EXPECT_EQ(scene.tracker->calls, 0);
    EXPECT_TRUE(scene.trackToMapPoint.empty());
    EXPECT_TRUE(scene.mapPointToTrack.empty());
    EXPECT_EQ(scene.map->mapPointCount(), 0u);

    scene.tracker->tracks = {DtcScene::track(4, 300.0f, 0)};
    scene.run(true);
    EXPECT_EQ(scene.tracker->calls, 1);
    EXPECT_EQ(scene.map->mapPointCount(), 1u);
}

TEST(DescriptorTrackerMapPointCreator, ThreeVioFramesAreTrackedOnTheFirstTwo) {
    DtcScene scene(true, 3);
    scene.run(false);
    scene.run(true);
    EXPECT_EQ(scene.tracker->frameCount, 2u);
}

// Track 7 is tied to map point 50, so its prediction is that point projected into frame B, and the
// pixel in frame A plays no part. Track 8 has no map point, so its pixel is lifted to a distance
// of 3.0 along the viewing ray, moved to the world and projected into frame B.
TEST(DescriptorTrackerMapPointCreator, PredictionsProjectMapPointsOrPriorDepthPointsIntoTheOtherFrame) {
    DtcScene scene;
    const util::SE3d pose = util::SE3d::fromTranslationQuaternion(
        {1.0, -0.5, 0.2}, Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 1.0, 0.1).normalized())));
    scene.keyFrame().pose = pose;
    const util::SE3d previousToCurrent = util::SE3d::fromTranslationQuaternion(
        {-0.2, 0.05, 0.1}, Eigen::Quaterniond(Eigen::AngleAxisd(-0.1, Eigen::Vector3d::UnitY())));
    const Eigen::Vector3d world = pose * Eigen::Vector3d(0.4, 0.1, 2.5);
    scene.map->addMapPoint(50).position = world;

    // Camera-to-world of frame i placed by a key-frame pose.
    const auto cameraToWorld = [](const util::SE3d &placement, int frame) {
        // Inverse of the camera pose set in the scene, hence +0.1 where that has -0.1.
        return placement * util::SE3d::fromTranslationQuaternion({0.1 * frame, 0, 0}, Eigen::Quaterniond::Identity());
    };
    // Previous key-frame coordinates go to the current key frame first and then to the world, so
    // the order of the product matters.
    const util::SE3d previous = pose * previousToCurrent;
    const Eigen::Vector2d pixel(250.0, 300.0);
    // Pixel (250, 300) gives (-0.175, 0.15, 1) before normalising. Unit length makes 3.0 a
    // distance along the ray, not a z value; z comes to about 2.92.
    const Eigen::Vector3d ray =
        Eigen::Vector3d((pixel.x() - DTC_WIDTH / 2.0) / DTC_FOCAL, (pixel.y() - DTC_HEIGHT / 2.0) / DTC_FOCAL, 1.0)
            .normalized();

    struct Case {
        const char *what;
        int trackId, frameA, frameB, aIsPrevious, bIsPrevious;
        Eigen::Vector2d expected;
    };
    const std::vector<Case> cases = {
        {"map point into the second camera", 7, 0, 1, 0, 0, dtcPixelOf(cameraToWorld(pose, 1).inverse() * world)},
        {"map point into the previous key frame", 7, 0, 0, 0, 1,
         dtcPixelOf(cameraToWorld(previous, 0).inverse() * world)},
        {"prior depth from the previous into the current key frame", 8, 0, 0, 1, 0,
         dtcPixelOf(cameraToWorld(pose, 0).inverse() * (cameraToWorld(previous, 0) * (3.0 * ray)))},
        {"prior depth across cameras", 8, 0, 1, 0, 0,
         dtcPixelOf(cameraToWorld(pose, 1).inverse() * (cameraToWorld(pose, 0) * (3.0 * ray)))},
    };
    // Needed first so that the double exists and requests can be queued on it.
    scene.run(false);
    for (const Case &c : cases) {
        scene.tracker->requests.push_back({{{float(pixel.x()), float(pixel.y())}},
                                           {c.trackId},
                                           c.frameA,
                                           c.frameB,
                                           c.aIsPrevious,
                                           c.bIsPrevious,
                                           {}});
    }
    // Set after the first call, which empties the table.
    scene.trackToMapPoint[7] = 50;
    scene.run(true, previousToCurrent);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].what);
        const auto &predicted = scene.tracker->requests[i].predicted;
        ASSERT_EQ(predicted.size(), 1u);
        EXPECT_NEAR(predicted[0].x, cases[i].expected.x(), 1e-3);
        EXPECT_NEAR(predicted[0].y, cases[i].expected.y(), 1e-3);
    }
}

// Tracks 10 and 11 start from key points 4 and 5. Where a link ties the key point to a point still
// in the map, the track's observation goes to that stored point and the track drops out of the
// tables. If the stored point is gone, the track keeps its new point; if both key points link to
// 500, only one track merges and the other keeps its own.
TEST(DescriptorTrackerMapPointCreator, KeyPointWithTwoMapPointsKeepsTheStoredOne) {
    struct Case {
        const char *what;
        bool reportAssociations;
        std::vector<std::array<int, 2>> stored; // (key point, map point)
        std::vector<int> storedPointsInMap;
        int mergedTracks;
    };
    const std::vector<Case> cases = {
        {"one duplicate", true, {{4, 500}}, {500}, 1},
        {"stored point left the map", true, {{4, 500}, {5, 501}}, {500}, 1},
        {"stored point in two pairs merges once", true, {{4, 500}, {5, 500}}, {500}, 1},
        {"both duplicates", true, {{5, 501}, {4, 500}}, {500, 501}, 2},
        {"associations off", false, {{4, 500}, {5, 501}}, {500, 501}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        DtcScene scene(c.reportAssociations);
        for (int id : c.storedPointsInMap) {
            scene.map->addMapPoint(id).position = Eigen::Vector3d(0, 0, 2);
            // Seen by key frame 1 only, so whatever key frame 2 observes after the run comes from
            // the tracks.
            scene.map->addObservation(1, id);
        }
        for (const auto &s : c.stored) scene.storeAssociation(s[0], s[1]);
        scene.run(false);
        scene.tracker->tracks = {DtcScene::track(10, 300.0f, 4), DtcScene::track(11, 340.0f, 5)};
        scene.run(true);

        int merged = 0;
        for (int trackId : {10, 11}) {
            if (!scene.trackToMapPoint.contains(trackId)) ++merged;
        }
        EXPECT_EQ(merged, c.mergedTracks);
        // Every merged track's observation went to a stored point; no point
        // is left without its track entry or the other way round.
        EXPECT_EQ(scene.map->mapPointCount(), c.storedPointsInMap.size() + 2 - std::size_t(c.mergedTracks));
        // Two in every case, as each track leaves one observation on either its new point or a
        // stored one. With associations off the map holds 2 + 2 - 0 = 4 points, but 500 and 501
        // gain no observation from key frame 2.
        EXPECT_EQ(scene.map->observedMapPointIds(2).size(), 2u);
        for (const auto &entry : scene.trackToMapPoint) {
            EXPECT_TRUE(scene.map->hasMapPoint(entry.second));
            EXPECT_EQ(scene.mapPointToTrack.at(entry.second), entry.first);
        }
        for (int id : c.storedPointsInMap) EXPECT_TRUE(scene.map->hasMapPoint(id));
    }
}

} // namespace
