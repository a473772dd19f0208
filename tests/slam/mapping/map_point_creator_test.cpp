// Map point creator on the generated stereo walk: detection, stereo and
// depth points at the rendered distance, the key-point work list, the
// local-map search of a monocular layout and the resolution of new points
// that duplicate older ones.

#include "slam/mapping/map_point_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "slam/mapping/create_map_point.h"
#include "slam/records/debug_publisher.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/image.h"

#include "support/generated_walk_test.h"
#include "support/recording_debug_publisher.h"
#include "support/synthetic_recording.h"
#include "tracker/frame/frame_fixtures.h"
#include "tracker/tracking/synthetic_sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// State that must last from one createMapPoints call to the next. The creator draws ids from
// nextMapPointId, so the scene has to stay in place while the creator is in use, and a test that
// takes an id itself must advance the same counter.
struct MpcScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    unsigned nextMapPointId = 1;
    std::unique_ptr<slam::MapPointCreator> creator;
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
};

// Undistorts each pixel once: asked again for the same pixel, it fails.
class MpcOnceUndistortingModel : public slam::Camera::Model {
public:
    // Takes ownership of the real model. Apart from undistort, the calls are passed on unchanged,
    // so projections and distortion behave as with the real camera.
    explicit MpcOnceUndistortingModel(std::unique_ptr<slam::Camera::Model> inner) : inner(std::move(inner)) {}
    int modelType() const override { return inner->modelType(); }
    int parameterCount() const override { return inner->parameterCount(); }
    double *parameters() override { return inner->parameters(); }
    const double *parameters() const override { return inner->parameters(); }
    bool distort(const Eigen::Vector2f &undistorted, Eigen::Vector2f &pixel) const override {
        return inner->distort(undistorted, pixel);
    }
    bool undistort(const Eigen::Vector2f &pixel, Eigen::Vector2f &undistorted) const override {
        // The request is counted before the answer is known, so a pixel the inner model refuses
        // also counts as asked. Code that needs the same pixel a second time meets the failure,
        // while its first look succeeds.
        if (++asked[{pixel.x(), pixel.y()}] > 1) return false;
        return inner->undistort(pixel, undistorted);
    }
    bool normalizedToUndistorted(const Eigen::Vector2d &normalized, Eigen::Vector2d &undistorted,
                                 const double *parameters, double *jacobianPoint,
                                 double *jacobianParameters) const override {
        return inner->normalizedToUndistorted(normalized, undistorted, parameters, jacobianPoint, jacobianParameters);
    }
    bool undistortedToNormalized(const Eigen::Vector2f &undistorted, Eigen::Vector2d &normalized) const override {
        return inner->undistortedToNormalized(undistorted, normalized);
    }
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &pixel) override { return inner->pixelScale(pixel); }

private:
    std::unique_ptr<slam::Camera::Model> inner;
    // Mutable because undistort is const. Keys are the exact float coordinates, so two pixels that
    // differ in the last bit are counted apart, and the counts last as long as the model.
    mutable std::map<std::pair<float, float>, int> asked;
};

// The walk comes from the base fixture and is only read here. Whatever a test changes lives in the
// MpcScene it passes to the helpers, so a fresh scene gives an empty map and ids from 1 again.
class MapPointCreatorOnGeneratedWalk : public test::GeneratedStereoWalkTest {
protected:
    static slam::MapPointCreator::Settings settings(unsigned keyPointCount = 500) {
        slam::MapPointCreator::Settings s;
        s.keyPointCount = keyPointCount;
        return s;
    }

    // Both cameras of the walk in the map, the creator built on its layout.
    static void setUpStereo(MpcScene &scene, const slam::MapPointCreator::Settings &s) {
        const test::SyntheticFrame &frame = walk->frames[0];
        for (int i = 0; i < 2; ++i) {
            slam::Camera &camera = scene.map->addCamera(i);
            camera.model = slam::Camera::Model::build(walk->parameters->slam, walk->cameras[std::size_t(i)]);
            // World to camera i after camera 0 to world gives camera 0 to camera i, so camera 0
            // gets the identity and camera 1 the stereo offset. The key frame poses are given for
            // camera 0 and rely on this.
            camera.pose =
                util::SE3d::fromMatrix(frame.worldToCamera[std::size_t(i)] * frame.worldToCamera[0].inverse());
        }
        scene.creator =
            slam::MapPointCreator::build(scene.nextMapPointId, *frame.frameSet, *walk->parameters, s, nullptr);
    }

    static slam::KeyFrame &addKeyFrame(MpcScene &scene, int id, std::size_t index) {
        slam::KeyFrame &keyFrame = scene.map->addKeyFrame(id);
        // The pose maps camera 0 to world, the inverse of what the walk stores. That is why the
        // tests bring a world point into the camera with pose.inverse().
        keyFrame.pose = util::SE3d::fromMatrix(walk->frames[index].worldToCamera[0].inverse());
        keyFrame.frameNumber = int(index);
        return keyFrame;
    }

    // Makes the key points and map points of one key frame from walk frame index, which must be
    // the frame the key frame was added with, or pose and image disagree. Returns the creator's
    // count, which can include matches that were not placed.
    static int create(MpcScene &scene, slam::KeyFrame &keyFrame, slam::KeyFrame *previous, std::size_t index,
                      bool merge) {
        keyFrame.previous = previous;
        // Read from right to left: previous camera to world, then world to current camera. Without
        // a previous key frame the identity is passed.
        const util::SE3d previousToCurrent = previous ? keyFrame.pose.inverse() * previous->pose : util::SE3d();
        return scene.creator->createMapPoints(*scene.map, keyFrame, previous, *walk->frames[index].frameSet, nullptr,
                                              scene.map->camera(0), float(walk->cameras[0]->focalLength()), 1,
                                              scene.trackToMapPoint, scene.mapPointToTrack, previousToCurrent, merge,
                                              false);
    }

    // Distance along the viewing ray, not depth along the optical axis, so it is compared with the
    // norm of a point in camera coordinates. The caller takes a value that is not positive as no
    // depth at this pixel.
    static double renderedDistance(std::size_t index, const Eigen::Vector2f &pixel) {
        tracker::FrameSet::FrameList scratch;
        return walk->frames[index].frameSet->depthSourceFrame(scratch)->getDistance({pixel.x(), pixel.y()});
    }

    static std::vector<int> observed(const MpcScene &scene, int keyFrameId) {
        return scene.map->observedMapPointIds(keyFrameId);
    }

    // A member so that it can use the fixture's walk and helpers. One test runs it twice, with a
    // camera that can place its matches and with one that cannot.
    void monocularSearch(bool undistortable);
};

TEST_F(MapPointCreatorOnGeneratedWalk, WithoutKeyPointsNothingIsTouched) {
    MpcScene scene;
    setUpStereo(scene, settings(0));
    slam::KeyFrame &keyFrame = addKeyFrame(scene, 1, 0);
    EXPECT_EQ(create(scene, keyFrame, nullptr, 0, false), 0);
    // A count of 0 leaves no key-point record at all, which differs from the empty record that
    // remains when the key points have been used up.
    EXPECT_FALSE(scene.map->hasFrameKeyPoints(1));
    EXPECT_EQ(scene.map->mapPointCount(), 0u);
}

TEST_F(MapPointCreatorOnGeneratedWalk, StereoKeyFramesUseUpTheirKeyPointsAndPlacePointsAtTheRenderedDistance) {
    MpcScene scene;
    setUpStereo(scene, settings());
    slam::KeyFrame &first = addKeyFrame(scene, 1, 0);
    // There is no previous key frame and the map is empty, so the points can come only from this
    // frame set, by stereo or depth.
    const int created = create(scene, first, nullptr, 0, false);
    EXPECT_GT(created, 200);
    // The record is a work list: a key point leaves it once it is dealt with, so size 0 means that
    // no later step has anything to work on.
    EXPECT_EQ(scene.map->frameKeyPoints(1).camera(0).size(), 0u);
    EXPECT_EQ(observed(scene, 1).size(), std::size_t(created));

    std::vector<double> errors;
    for (int id : observed(scene, 1)) {
        Eigen::Vector2f pixel;
        const Eigen::Vector3d inCamera = first.pose.inverse() * scene.map->mapPoint(id).position;
        ASSERT_TRUE(scene.map->camera(0).model->projectToPixel(inCamera, pixel));
        const double truth = renderedDistance(0, pixel);
        // Pixels without rendered depth have no truth and are left out. The error is relative: a
        // point at 4.1 m with a truth of 4.0 m counts as 0.025.
        if (truth > 0.0) errors.push_back(std::abs(inCamera.norm() / truth - 1.0));
    }
    // Guards the quantiles below, which would mean little if most points had no truth. With 300
    // points created, more than 270 must have one.
    ASSERT_GT(errors.size(), std::size_t(created) * 9 / 10);
    std::sort(errors.begin(), errors.end());
    // The median is held tightly and the tail loosely, since a few wrong matches are tolerated.
    // With 300 sorted errors these are entries 150 and 285.
    EXPECT_LT(errors[errors.size() / 2], 0.02);
    EXPECT_LT(errors[errors.size() * 95 / 100], 0.10);

    // Without the leftover options nothing is left for the local-map search
    // or for triangulation against the previous key frame.
    slam::KeyFrame &second = addKeyFrame(scene, 2, 3);
    // The first key frame is handed over as the previous one, and the work list must still end up
    // empty.
    EXPECT_GT(create(scene, second, &first, 3, false), 0);
    EXPECT_EQ(scene.map->frameKeyPoints(2).camera(0).size(), 0u);
}

TEST_F(MapPointCreatorOnGeneratedWalk, DebugViewsGoOnlyToTheChannelsThePublisherWants) {
    // The empty set still comes with a publisher, so it shows that having one is not enough and
    // that the channel must be wanted too.
    for (const std::set<int> &enabled : std::vector<std::set<int>>{
             {}, {slam::DebugPublisher::DETECTED_KEY_POINTS, slam::DebugPublisher::TRIANGULATION_VIEW}}) {
        SCOPED_TRACE(enabled.size());
        MpcScene scene;
        test::RecordingDebugPublisher publisher;
        publisher.enabledChannels = enabled;
        const test::SyntheticFrame &frame = walk->frames[0];
        // The cameras are set up here because setUpStereo builds its creator without a publisher.
        for (int i = 0; i < 2; ++i) {
            slam::Camera &camera = scene.map->addCamera(i);
            camera.model = slam::Camera::Model::build(walk->parameters->slam, walk->cameras[std::size_t(i)]);
            camera.pose =
                util::SE3d::fromMatrix(frame.worldToCamera[std::size_t(i)] * frame.worldToCamera[0].inverse());
        }
        scene.creator = slam::MapPointCreator::build(scene.nextMapPointId, *frame.frameSet, *walk->parameters,
                                                     settings(), &publisher);
        slam::KeyFrame &keyFrame = addKeyFrame(scene, 1, 0);
        create(scene, keyFrame, nullptr, 0, false);
        std::set<int> published;
        for (const auto &image : publisher.images) {
            published.insert(image.first);
            EXPECT_EQ(image.second.size(), cv::Size(640, 400));
        }
        // Equality works both ways: a wanted channel that got no image fails, and so does an image
        // on a channel nobody wanted. Several images on one channel count once.
        EXPECT_EQ(published, enabled);
    }
}

TEST_F(MapPointCreatorOnGeneratedWalk, NewPointsDuplicatingOlderOnesAreResolved) {
    // Both ways of resolving a duplicate run on the same scene, so the expectations below differ
    // only where merge appears.
    for (bool merge : {false, true}) {
        SCOPED_TRACE(merge ? "merge" : "move the observation");
        MpcScene scene;
        setUpStereo(scene, settings());
        // Key frame 1 (frame 8) also sees the points that key frame 2
        // (frame 10) makes, so they are in the neighbourhood of key frame 3.
        slam::KeyFrame &first = addKeyFrame(scene, 1, 8);
        slam::KeyFrame &second = addKeyFrame(scene, 2, 10);
        create(scene, second, &first, 10, merge);
        const std::vector<int> secondPoints = observed(scene, 2);
        ASSERT_GT(secondPoints.size(), 100u);
        for (int id : secondPoints) {
            Eigen::Vector2f undistorted;
            const Eigen::Vector3d inCamera = first.pose.inverse() * scene.map->mapPoint(id).position;
            // Points that key frame 1 cannot see are skipped and keep key frame 2 as their only
            // observer.
            if (!scene.map->camera(0).model->projectToUndistortedPixel(inCamera, undistorted)) continue;
            // Measurements hold undistorted pixels, so the projection stops before distortion. The
            // leading 0 is the camera index.
            scene.map->addObservation(1, id).measurements = {{0, undistorted.x(), undistorted.y()}};
        }
        // A twin of one of them that key frames 1 and 3 already see: seen by
        // two key frames, it is never taken for a duplicate.
        const int twin = int(scene.nextMapPointId++);
        const int original = secondPoints[secondPoints.size() / 2];
        scene.map->addMapPoint(twin).position = scene.map->mapPoint(original).position;
        // The descriptors are copied out in full before one is added to the twin, so changing the
        // map cannot disturb the views being read.
        std::vector<std::pair<slam::DescriptorObservationBase, std::vector<std::uint8_t>>> copies;
        for (const slam::DescriptorObservationView &view : scene.map->descriptorObservations(original)) {
            copies.push_back({view, {view.descriptor(), view.descriptor() + scene.map->descriptorSize()}});
        }
        // With the same position and the same descriptors, the twin looks like a perfect
        // duplicate; only its observers set it apart.
        for (const auto &copy : copies) {
            scene.map->addDescriptorObservation(twin, copy.first, copy.second.data(), copy.second.size());
        }
        slam::KeyFrame &third = addKeyFrame(scene, 3, 12);
        for (int keyFrameId : {1, 3}) {
            const slam::KeyFrame &observer = scene.map->keyFrame(keyFrameId, false);
            Eigen::Vector2f undistorted;
            ASSERT_TRUE(scene.map->camera(0).model->projectToUndistortedPixel(
                observer.pose.inverse() * scene.map->mapPoint(twin).position, undistorted));
            scene.map->addObservation(keyFrameId, twin).measurements = {{0, undistorted.x(), undistorted.y()}};
        }
        // Taken after the twin was added, so the twin is part of this count.
        const std::size_t firstObserved = observed(scene, 1).size();
        // Ids from here on belong to points made by the call below, which is how the loop tells
        // new points from older ones.
        const int thirdNewId = int(scene.nextMapPointId);

        create(scene, third, &second, 12, merge);
        EXPECT_EQ(scene.map->sortedObservingKeyFrames(twin), (std::vector<int>{1, 3}));
        std::size_t shared = 0, olderKept = 0;
        for (int id : observed(scene, 3)) {
            // Key frame 2 saw only its own points before the call, so a point seen by both 2 and 3
            // is a resolved duplicate. The rest of key frame 3's points are of no interest here.
            if (!scene.map->hasObservation(2, id)) continue;
            ++shared;
            // Merging keeps the new point, which takes over the older one's
            // observers; otherwise the older point gains an observer.
            EXPECT_EQ(id >= thirdNewId, merge) << id;
            EXPECT_NE(id, twin);
            // A merge has to carry over all the observers, so the new point must be seen by key
            // frame 1 as well as by 2.
            EXPECT_TRUE(scene.map->hasObservation(1, id) || !merge) << id;
        }
        for (int id : secondPoints) olderKept += scene.map->hasMapPoint(id) ? 1 : 0;
        EXPECT_GT(shared, 50u);
        // A resolved duplicate replaces a point one for one or leaves it alone, so the older key
        // frames see as many points as before.
        EXPECT_EQ(observed(scene, 2).size(), secondPoints.size());
        EXPECT_EQ(observed(scene, 1).size(), firstObserved);
        // Each merge removes one older point: with 120 points and 70 shared, 50 remain. When the
        // observation is moved instead, all 120 stay.
        EXPECT_EQ(olderKept, merge ? secondPoints.size() - shared : secondPoints.size());
        // No point is left without an observer.
        for (const slam::MapPoint &point : scene.map->mapPoints()) {
            // A new point whose only observation went to an older point has to leave the map as
            // well.
            EXPECT_GT(scene.map->mapPointObservationCount(point.id), 0u);
        }
    }
}

// Sets up a neighbour with known points, creates the points of a new key frame and checks which of
// the neighbour's points it found. With undistortable false, matches are found but their pixels
// cannot be turned into measurements.
void MapPointCreatorOnGeneratedWalk::monocularSearch(bool undistortable) {
    const std::size_t index = 10;
    MpcScene scene;
    // The creator's layout has a single camera, and create gets no previous key frame below, which
    // leaves the local-map search as the source of observations.
    test::SetBuilder mono;
    mono.add(walk->frames[index].frameSet->frames[0]->bitmap).camera = walk->cameras[0];
    mono.build();
    slam::Camera &camera = scene.map->addCamera(0);
    camera.model = slam::Camera::Model::build(walk->parameters->slam, walk->cameras[0]);
    // The wrapper takes over the real model and has to be in place before create asks for the
    // first pixel.
    if (!undistortable) camera.model = std::make_unique<MpcOnceUndistortingModel>(std::move(camera.model));
    scene.creator =
        slam::MapPointCreator::build(scene.nextMapPointId, mono.set, *walk->parameters, settings(), nullptr);

    // Key frame 5, two frames earlier, sees the first 60 key points of this
    // image at their true places, with their own descriptors.
    const std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::build(*walk->parameters);
    // Same limit of 500 key points as settings(), so that this list matches what the creator
    // detects. The size comparisons at the end depend on it.
    const auto detector = descriptors->buildDetector(640, 400, 500, 0.0f, *walk->parameters);
    const test::GroundTruthKeyPoints truth = test::groundTruthKeyPoints(*walk, index, *detector);
    slam::KeyFrame &neighbour = addKeyFrame(scene, 5, index - 2);
    const float focal = float(walk->cameras[0]->focalLength());
    std::vector<int> truthPoint;
    // Stops at 60 points, not at 60 key points: those without a finite world position are passed
    // over and do not count.
    for (std::size_t i = 0; i < truth.keyPoints.size() && truthPoint.size() < 60; ++i) {
        if (!truth.worldPoints[i].allFinite()) continue;
        const Eigen::Vector3d inCamera = neighbour.pose.inverse() * truth.worldPoints[i];
        slam::Observation &o = slam::createMapPoint(*scene.map, scene.nextMapPointId, 1.2f, neighbour, util::SE3d(),
                                                    inCamera, truth.keyPoints, i, focal);
        // The key points come from the later image, so there is no true pixel for the neighbour; a
        // zero measurement of camera 0 stands in.
        o.measurements = {{0, 0.0f, 0.0f}};
        truthPoint.push_back(o.mapPointId);
    }
    // The new key frame already observes the first of them.
    slam::KeyFrame &keyFrame = addKeyFrame(scene, 10, index);
    // This point is thus not open to matching, which leaves 59 of the 60 and gives the upper bound
    // below.
    scene.map->addObservation(10, truthPoint[0]).measurements = {{0, 0.0f, 0.0f}};

    const int matched = create(scene, keyFrame, nullptr, index, false);
    EXPECT_GT(matched, 50);
    EXPECT_LE(matched, 59);
    if (!undistortable) {
        // Counted, but nothing added and no key point used up.
        EXPECT_EQ(observed(scene, 10).size(), 1u);
        // The work list still has its full length, so a match that cannot be placed leaves its key
        // point to later steps.
        EXPECT_EQ(scene.map->frameKeyPoints(10).camera(0).size(), truth.keyPoints.size());
        return;
    }
    // Still the neighbour and the new key frame: a point the key frame already observes is not
    // added a second time.
    EXPECT_EQ(scene.map->mapPointObservationCount(truthPoint[0]), 2u);
    // The extra one is the observation added by hand before the call.
    EXPECT_EQ(observed(scene, 10).size(), std::size_t(matched) + 1);
    // Each placed match uses up exactly one key point: 500 key points and 55 matches leave 445.
    EXPECT_EQ(scene.map->frameKeyPoints(10).camera(0).size(), truth.keyPoints.size() - std::size_t(matched));
    // Each match sits at the pixel of the key point its point was made of.
    for (std::size_t k = 1; k < truthPoint.size(); ++k) {
        const slam::Observation *o = scene.map->findObservation(10, truthPoint[k]);
        // A point may go unmatched; the lower bound on matched already limits how many do.
        if (!o) continue;
        Eigen::Vector2f pixel;
        // The stored measurement is undistorted, while projectToPixel gives a distorted pixel, so
        // it is distorted before the two are compared.
        ASSERT_TRUE(camera.model->distort({o->measurements[0].x, o->measurements[0].y}, pixel));
        const Eigen::Vector3d inCamera = keyFrame.pose.inverse() * scene.map->mapPoint(truthPoint[k]).position;
        Eigen::Vector2f expected;
        ASSERT_TRUE(camera.model->projectToPixel(inCamera, expected));
        EXPECT_LT((pixel - expected).norm(), 1.0f) << k;
    }
}

TEST_F(MapPointCreatorOnGeneratedWalk, MonocularKeyFrameMatchesTheNeighboursPointsButNotItsOwn) {
    for (bool undistortable : {true, false}) {
        SCOPED_TRACE(undistortable ? "matches placed" : "matched pixels cannot be undistorted");
        monocularSearch(undistortable);
    }
}

} // namespace

namespace {

TEST(MapPointCreator, LayoutWithoutVioFramesIsRefused) {
    test::SetBuilder empty;
    empty.build();
    unsigned nextMapPointId = 1;
    try {
        // This overload takes no settings. The set was built without adding a frame, so the
        // creator finds no camera to work with.
        slam::MapPointCreator::build(nextMapPointId, empty.set, empty.parameters, nullptr);
        FAIL() << "no error";
    } catch (const std::exception &error) {
        // rfind with start 0 can match only at the beginning, so this checks the prefix and leaves
        // the rest of the message open.
        EXPECT_EQ(std::string(error.what()).rfind("Orvanta error: ", 0), 0u) << error.what();
    }
}

// A session's frame sets carry the front end's images besides their frames,
// and the VIO frame count comes from the images. The creator once read the
// first entry of a frame list the images had left empty and the SLAM worker
// crashed on the first key frame.
TEST(MapPointCreator, FrameSetWithFrontEndImagesGivesStereoPointsOnThePlane) {
    test::PlaneSequence sequence;
    sequence.stereo = true;
    const std::shared_ptr<tracker::FrameSet> frameSet = sequence.next();
    // Without both images the set would not take the path this test is about, and it could pass
    // for the wrong reason.
    ASSERT_TRUE(frameSet->images[0] && frameSet->images[1]);

    auto map = slam::Map::build();
    const std::vector<Eigen::Matrix4d> imuToCamera = sequence.transforms();
    for (int i = 0; i < 2; ++i) {
        slam::Camera &camera = map->addCamera(i);
        camera.model = slam::Camera::Model::build(sequence.parameters.slam, sequence.camera);
        // The IMU cancels out: camera 0 to IMU, then IMU to camera i, gives camera 0 to camera i.
        camera.pose = util::SE3d::fromMatrix(imuToCamera[std::size_t(i)] * imuToCamera[0].inverse());
    }
    unsigned nextMapPointId = 1;
    slam::MapPointCreator::Settings settings;
    settings.keyPointCount = 300;
    const auto creator =
        slam::MapPointCreator::build(nextMapPointId, *frameSet, sequence.parameters, settings, nullptr);

    // The pose is left as the map creates it, and the z of a point is read below as its depth in
    // the first camera.
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    const int created = creator->createMapPoints(*map, keyFrame, nullptr, *frameSet, nullptr, map->camera(0),
                                                 float(test::PlaneSequence::FOCAL), 1, trackToMapPoint, mapPointToTrack,
                                                 util::SE3d(), false, false);
    ASSERT_GT(created, 50);
    // Every point on the textured plane, 4 m ahead of the first camera.
    std::vector<double> depths;
    for (int id : map->observedMapPointIds(1)) depths.push_back(map->mapPoint(id).position.z());
    // Each created point must be observed by the key frame exactly once, or the depths would not
    // stand for all of them.
    ASSERT_EQ(depths.size(), std::size_t(created));
    std::sort(depths.begin(), depths.end());
    // The median must lie within 1 percent of 4 m and the 5 and 95 percent marks within 10
    // percent. With 200 depths these are entries 100, 10 and 190.
    EXPECT_NEAR(depths[depths.size() / 2], test::PlaneSequence::DEPTH, 0.04);
    EXPECT_NEAR(depths[depths.size() / 20], test::PlaneSequence::DEPTH, 0.4);
    EXPECT_NEAR(depths[depths.size() * 19 / 20], test::PlaneSequence::DEPTH, 0.4);
}

} // namespace
