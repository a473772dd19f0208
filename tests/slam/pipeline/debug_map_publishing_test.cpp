// Debug views of the SLAM map: nothing is computed without a publisher or
// for a channel it rejects; key frames and map points carry the flags of the
// components' queries; the sliding-window view shows camera poses and needs
// camera 0.

#include "slam/pipeline/debug_map_publishing.h"
#include "slam/pipeline/map_view_file.h"

#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "slam/mapping/key_frame_creator.h"
#include "slam/mapping/map_search.h"
#include "slam/optimization/bundle_adjuster.h"
#include "slam/optimization/pose_optimizer.h"
#include "tracker/frame/frame_fixtures.h"

#include "support/recording_debug_publisher.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using Recorder = test::RecordingDebugPublisher;

// Forwards to the real search and counts the calls.
class DebugViewCountingSearch : public slam::MapSearch {
public:
    // Counts every kind of query together, so zero means that no search of any sort was made.
    int calls = 0;

    void findCovisibleKeyFrames(const slam::Map &map, const slam::KeyFrame &keyFrame, const IdCallback &callback,
                                int minShared) override {
        ++calls;
        search->findCovisibleKeyFrames(map, keyFrame, callback, minShared);
    }
    void findSecondNeighborMapPoints(const slam::Map &map, const slam::KeyFrame &keyFrame, const IdCallback &callback,
                                     bool includeOwn, int minShared) override {
        ++calls;
        search->findSecondNeighborMapPoints(map, keyFrame, callback, includeOwn, minShared);
    }
    void fullConsistencyCheck(const slam::Map &map) override {
        ++calls;
        search->fullConsistencyCheck(map);
    }
    std::vector<const slam::KeyFrame *> nextKeyFrames(const slam::Map &map, const slam::KeyFrame &keyFrame,
                                                      int maxCount) override {
        ++calls;
        return search->nextKeyFrames(map, keyFrame, maxCount);
    }
    const slam::KeyFrame *findNearestKeyFrame(const slam::Map &map, const std::vector<int> &keyFrameIds,
                                              const slam::KeyFrame &keyFrame, float maxDistance) override {
        ++calls;
        return search->findNearestKeyFrame(map, keyFrameIds, keyFrame, maxDistance);
    }

private:
    // The answers have to be real ones, because the local-map flags and the covisibility edges the
    // tests expect are derived from them.
    std::unique_ptr<slam::MapSearch> search = slam::MapSearch::build();
};

// Answers the debug queries from the sets a test fills; optimises nothing.
class DebugViewBundleAdjuster : public slam::BundleAdjuster {
public:
    // The sets are independent of each other: an id can be fixed without being in the slice, so
    // each query can be tied to its own flag bit.
    std::set<int> sliceKeyFrames, fixedKeyFrames, referenceKeyFrames, slicePoints, fixedPoints;

    Status localBundleAdjustment(slam::Map &, int, const slam::MapSlice::Builder::Score &) override {
        return NOT_OPTIMIZED;
    }
    Status vioBundleAdjustment(slam::Map &, const std::vector<int> &, const slam::MapSlice::Builder::Score &) override {
        return NOT_OPTIMIZED;
    }
    Status globalBundleAdjustment(slam::Map &) override { return NOT_OPTIMIZED; }
    Status loopClosureBundleAdjustment(slam::Map &, int) override { return NOT_OPTIMIZED; }
    void disableFirstKeyFrameAnchor() override {}
    bool lastSliceHasMapPoint(int id) const override { return slicePoints.count(id) > 0; }
    bool lastSliceFixesMapPoint(int id) const override { return fixedPoints.count(id) > 0; }
    bool lastSliceHasKeyFrame(int id) const override { return sliceKeyFrames.count(id) > 0; }
    bool lastSliceFixesKeyFrame(int id) const override { return fixedKeyFrames.count(id) > 0; }
    bool isLastReferenceKeyFrame(int id) const override { return referenceKeyFrames.count(id) > 0; }
    void afterRun(int) override {}
    // Throwing makes a test fail if publishing a view ever reaches for the optimiser or prepares a
    // slice, instead of only reading the last one.
    slam::MapOptimizer &mapOptimizer() override { throw std::logic_error("not in the debug view"); }
    const slam::MapSlice &prepareGlobalSlice(slam::Map &) override { throw std::logic_error("not in the debug view"); }
};

class DebugViewPoseOptimizer : public slam::PoseOptimizer {
public:
    std::set<int> marked, outliers;

    bool optimize(slam::Map &, slam::KeyFrame &, bool) override { return true; }
    std::shared_ptr<cv::Mat> debugImage(const slam::Map &, std::shared_ptr<cv::Mat> image,
                                        const slam::KeyFrame &) override {
        return image;
    }
    bool isMarkedMapPoint(int id) const override { return marked.count(id) > 0; }
    bool isOutlierMapPoint(int id) const override { return outliers.count(id) > 0; }
};

// Its map-point query answers true for one point (the real one never does).
class DebugViewKeyFrameCreator : public slam::KeyFrameCreator {
public:
    // -1 matches none of the scene's points (10 to 14), so the query answers false until a test
    // sets an id.
    int queriedPoint = -1;

    void createKeyFrame(slam::Map &, const slam::Slam::Input &, bool) override {}
    void resetVioConstraint() override {}
    void setNextKeyFrameId(int) override {}
    void updateVioToMapCorrection(const util::SE3d &, bool) override {}
    const util::SE3d &vioToMapCorrection() const override { return correction; }
    bool falseQuery(int, int mapPointId, int) const override { return mapPointId == queriedPoint; }
    int trackOfMapPoint(int) const override { return -1; }

private:
    util::SE3d correction;
};

class DebugViewReRecognition : public slam::ReRecognition {
public:
    int queriedPoint = -1;

    bool matchMapPointsOutsideLocalMap(const slam::Map &, const slam::KeyFrame &, const slam::Camera &, bool, bool,
                                       Result &) override {
        return false;
    }
    bool matchAllMapPoints(const slam::Map &, const slam::KeyFrame &, const slam::Camera &, Result &) override {
        return false;
    }
    void setLoadedKeyFrames(int) override {}
    bool falseQuery(int, int mapPointId, int) const override { return mapPointId == queriedPoint; }
    cv::Mat debugImage(const cv::Mat &image) const override { return image.clone(); }
};

// Position and yaw both change with the arguments, so no two poses of the scene coincide: x = 3
// gives the position (3, 1.5, 0).
util::SE3d debugViewPose(double x, double yaw) {
    return util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(x, 0.5 * x, 0.0),
                                                 Eigen::Quaterniond(Eigen::AngleAxisd(yaw, Eigen::Vector3d::UnitZ())));
}

// Stored key frames 1 -> 2 -> 3 (an odometry link 1 -> 2 only), pending key
// frame 4 following 3. Points: 10 seen by 1 and 2 with descriptors, 11 by 3
// only, 12 by 2, 3 and 4, 13 by 4 only, 14 by 1 only. Key frame 3 closes a
// loop to 1; key frame 2 has an absolute prior (kind 1) and a kind-2
// marker; the pending key frame has a kind-3 marker; key frame 1 sees
// landmark 7, key frame 2 a landmark the map does not hold.
struct DebugViewScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    DebugViewCountingSearch search;
    DebugViewBundleAdjuster bundleAdjuster;
    DebugViewPoseOptimizer poseOptimizer;
    DebugViewKeyFrameCreator keyFrameCreator;
    DebugViewReRecognition reRecognition;
    slam::ReRecognition::Result reRecognitionResult;
    slam::DebugPublisher::CurrentLoopClosureStats loopClosureStats;
    test::SetBuilder frames;
    Recorder publisher;

    DebugViewScene() {
        slam::Camera &camera = map->addCamera(0);
        // Camera 0 is shifted and tilted against the body, so a published camera pose cannot be
        // mistaken for the key frame's own pose.
        camera.pose = util::SE3d::fromTranslationQuaternion(
            Eigen::Vector3d(0.1, 0.0, 0.0), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitX())));
        for (int id = 1; id <= 3; ++id) {
            slam::KeyFrame &keyFrame = map->addKeyFrame(id);
            keyFrame.pose = debugViewPose(id, 0.1 * id);
            keyFrame.odometryPose = keyFrame.pose;
            keyFrame.time = id;
            keyFrame.frameNumber = 10 * id;
            if (id > 1) map->setPreviousKeyFrame(id, id - 1);
        }
        // Key frame 3 has 2 as its previous one but no link to it. This is what separates the two
        // views: one draws an odometry edge there, the other does not.
        map->addOdometryLink(1, 2).kind = slam::OdometryLink::RELATIVE_POSE;
        slam::KeyFrame &pending = map->beginNewKeyFrame(4);
        pending.pose = debugViewPose(4, 0.4);
        // Set half a metre further along x than the pose, so that a ghost drawn at the odometry
        // pose can be told from the key frame itself.
        pending.odometryPose = debugViewPose(4.5, 0.4);
        pending.time = 4.0;
        pending.previous = &map->keyFrame(3, false);

        const std::uint8_t descriptor[4] = {1, 2, 3, 4};
        const std::map<int, std::vector<int>> observers = {
            {10, {1, 2}}, {11, {3}}, {12, {2, 3, 4}}, {13, {4}}, {14, {1}}};
        for (const auto &[point, keyFrames] : observers) {
            map->addMapPoint(point).position = Eigen::Vector3d(point, 0, 1);
            for (int keyFrame : keyFrames) map->addObservation(keyFrame, point);
        }
        // Point 10 alone gets a descriptor, and in the flag tests it alone carries bit 3.
        map->addDescriptorObservation(10, slam::DescriptorObservationBase{}, descriptor, 4);

        map->addLoopClosure(3, 1);
        map->addKeyFramePrior(2).kind = slam::KeyFramePrior::ABSOLUTE_POSE;
        map->addKeyFramePrior(2).kind = slam::KeyFramePrior::VELOCITY;
        map->addKeyFramePrior(4).kind = slam::KeyFramePrior::ODOMETRY_POSE;
        map->addLandmark(7).pose = debugViewPose(9, 1.0);
        map->addLandmarkObservation(1, 7, 0).poseValid = true;
        // Landmark 8 is never added to the map, so this observation points at nothing; one view
        // leaves it out and the other still shows it.
        map->addLandmarkObservation(2, 8, 0);

        // The grey value 100 is what the image test looks for to know that it was handed this very
        // image.
        frames.add(test::greyBitmap(32, 24, 100)).camera = test::pinhole(32, 24, 30.0);
        frames.build();
        frames.set.time = 4.0;
    }

    // Hands out plain pointers into the scene, which therefore has to outlive the call. Publishing
    // also writes through two of them: the re-recognition result and the loop statistics are
    // reset.
    slam::PipelineDebugSources sources() {
        slam::PipelineDebugSources s;
        s.map = map.get();
        s.mapSearch = &search;
        s.bundleAdjuster = &bundleAdjuster;
        s.poseOptimizer = &poseOptimizer;
        s.keyFrameCreator = &keyFrameCreator;
        s.reRecognition = &reRecognition;
        s.reRecognitionResult = &reRecognitionResult;
        s.loopClosureStats = &loopClosureStats;
        return s;
    }

    // Valid only while the map has a pending key frame, so it must not be used after
    // commitNewKeyFrame.
    const slam::KeyFrame &pending() const { return *map->newKeyFrame(); }

    void publishPipelineView(slam::DebugPublisher *target, const slam::ICP::Result *icp = nullptr,
                             const slam::LoopClosureResult &loop = {}) {
        slam::publishDebugMap(target, sources(), pending(), icp, loop, frames.set);
    }

    std::map<int, std::uint32_t> keyFrameFlags() const {
        std::map<int, std::uint32_t> flags;
        // Flags are merged by OR because ghosts share one id: several of them end up in a single
        // entry, and ghosts() is the way to count them.
        for (const auto &k : publisher.keyFrames) flags[k.id] |= k.flags;
        return flags;
    }
    std::map<int, std::uint32_t> pointFlags() const {
        // Building the map from a range keeps the first entry of an id, so a point published twice
        // would show its first flags.
        return std::map<int, std::uint32_t>(publisher.mapPoints.begin(), publisher.mapPoints.end());
    }
    std::vector<Recorder::PublishedKeyFrame> ghosts() const {
        std::vector<Recorder::PublishedKeyFrame> found;
        for (const auto &k : publisher.keyFrames) {
            if (k.id == slam::DebugPublisher::GHOST_KEY_FRAME_ID) found.push_back(k);
        }
        return found;
    }
};

TEST(DebugMapPublishing, WithoutPublisherNothingIsSearchedOrDrawn) {
    DebugViewScene scene;
    int drawn = 0;
    const auto draw = [&](const cv::Mat &image) {
        ++drawn;
        return image.clone();
    };
    scene.publishPipelineView(nullptr);
    slam::publishDebugKeyFrame(nullptr, scene.sources(), scene.map->keyFrame(2, false), 0);
    slam::SlidingWindowDebugSources slidingWindow;
    slidingWindow.mapSearch = &scene.search;
    slidingWindow.frameSet = &scene.frames.set;
    // The sliding-window overloads are given the counting search too, so the zero below covers
    // both kinds of view.
    slam::publishDebugMap(nullptr, *scene.map, scene.pending(), slidingWindow);
    slam::publishDebugKeyFrame(nullptr, *scene.map, scene.search, scene.pending(), 0);
    for (int channel : {4, 5, 6, 8}) slam::publishDebugImage(nullptr, channel, &scene.frames.set, draw);
    EXPECT_EQ(scene.search.calls, 0);
    EXPECT_EQ(drawn, 0);
}

TEST(DebugMapPublishing, OnlyEnabledChannelsGetAnImageAndOnlyTheyAreDrawn) {
    DebugViewScene scene;
    scene.publisher.enabledChannels = {5, 8};
    std::vector<int> drawnChannels;
    for (int channel : {4, 5, 6, 8}) {
        slam::publishDebugImage(&scene.publisher, channel, &scene.frames.set, [&](const cv::Mat &image) {
            drawnChannels.push_back(channel);
            EXPECT_EQ(image.at<std::uint8_t>(0, 0), 100) << "drawn on the first VIO frame's image";
            // The image is filled with its channel number, so the recorded image can be matched to
            // the channel it was drawn for: channel 5 gives a first component of 5.
            return cv::Mat(image.size(), CV_8UC3, cv::Scalar(channel));
        });
    }
    EXPECT_EQ(drawnChannels, (std::vector<int>{5, 8}));
    ASSERT_EQ(scene.publisher.images.size(), 2u);
    EXPECT_EQ(scene.publisher.images[0].first, 5);
    EXPECT_EQ(scene.publisher.images[0].second.at<cv::Vec3b>(0, 0)[0], 5);
    EXPECT_EQ(scene.publisher.images[1].first, 8);

    // A frame set without a VIO image has nothing to draw on.
    tracker::FrameSet empty;
    // Channel 5 is enabled, so only the missing image can keep the callback from running. The null
    // frame set after it is tried in the same way.
    slam::publishDebugImage(&scene.publisher, 5, &empty, [&](const cv::Mat &image) {
        drawnChannels.push_back(-1);
        return image;
    });
    slam::publishDebugImage(&scene.publisher, 5, nullptr, [&](const cv::Mat &image) {
        drawnChannels.push_back(-1);
        return image;
    });
    EXPECT_EQ(drawnChannels.size(), 2u);
}

TEST(DebugMapPublishing, PendingKeyFrameOfAFailedRelocalisationIsPublishedWithBit2) {
    DebugViewScene scene;
    scene.publishPipelineView(&scene.publisher);
    std::vector<int> order;
    for (const auto &k : scene.publisher.keyFrames) {
        // The pending key frame's kind-3 marker adds a ghost to the view; it is left out here, as
        // only the order of the real key frames matters.
        if (k.id != slam::DebugPublisher::GHOST_KEY_FRAME_ID) order.push_back(k.id);
    }
    // Stored key frames ascending, then the pending one.
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4}));
    const auto flags = scene.keyFrameFlags();
    EXPECT_EQ(flags.at(4) & slam::PENDING_KEY_FRAME, slam::PENDING_KEY_FRAME);
    for (int stored : {1, 2, 3}) EXPECT_EQ(flags.at(stored) & slam::PENDING_KEY_FRAME, 0u) << stored;
    EXPECT_EQ(scene.publisher.beginCalls, 1);
    EXPECT_EQ(scene.publisher.endCalls, 1);

    // Once committed it is published once, without the bit.
    scene.publisher = Recorder();
    // From here on nothing is pending, so publishPipelineView, which dereferences the pending key
    // frame, cannot be used; the stored one is passed directly.
    const slam::KeyFrame &stored = scene.map->commitNewKeyFrame();
    slam::publishDebugMap(&scene.publisher, scene.sources(), stored, nullptr, {}, scene.frames.set);
    int published = 0;
    for (const auto &k : scene.publisher.keyFrames) {
        if (k.id != 4) continue;
        ++published;
        EXPECT_EQ(k.flags & slam::PENDING_KEY_FRAME, 0u);
    }
    EXPECT_EQ(published, 1);
}

TEST(DebugMapPublishing, PipelineKeyFrameFlagsComeFromTheBundleAdjustersQueries) {
    DebugViewScene scene;
    // Key frame 4 is put in the slice although it is pending, which shows that the bits add up: 1
    // for the slice and 4 for pending make 5.
    scene.bundleAdjuster.sliceKeyFrames = {1, 2, 4};
    scene.bundleAdjuster.fixedKeyFrames = {2};
    scene.bundleAdjuster.referenceKeyFrames = {3};
    scene.publishPipelineView(&scene.publisher);
    const auto flags = scene.keyFrameFlags();
    const std::map<int, std::uint32_t> expected = {
        {1, 1u << 0},
        {2, (1u << 0) | (1u << 1)},
        {3, 1u << 10},
        {4, (1u << 0) | (1u << 2)},
        // The pending key frame's kind-3 marker: a ghost at its odometry pose.
        {slam::DebugPublisher::GHOST_KEY_FRAME_ID, 1u << 4},
    };
    // Comparing whole maps also rules out any further key frame and any bit that is not listed.
    EXPECT_EQ(flags, expected);
    const auto ghosts = scene.ghosts();
    ASSERT_EQ(ghosts.size(), 1u);
    EXPECT_TRUE(ghosts[0].pose.isApprox(scene.pending().odometryPose.matrix()));
    // The pipeline shows key-frame poses as they are.
    for (const auto &k : scene.publisher.keyFrames) {
        if (k.id == 2) EXPECT_TRUE(k.pose.isApprox(scene.map->keyFrame(2, false).pose.matrix()));
    }
}

TEST(DebugMapPublishing, ReRecognitionCandidateBecomesAGhostWithEveryFlagAndIsThenForgotten) {
    DebugViewScene scene;
    // The kind-3 marker of key frame 4 would give a ghost of its own, and the count of one below
    // would no longer speak for the candidate alone.
    scene.map->removeKeyFramePriors(4);
    const util::SE3d proposed = debugViewPose(-3.0, 2.0);
    for (bool currentStored : {false, true}) {
        SCOPED_TRACE(currentStored);
        scene.publisher = Recorder();
        // Filled anew in each round, because the publishing of the round before has cleared the
        // result and the statistics.
        scene.reRecognitionResult.matchedKeyFrame = &scene.map->keyFrame(1, false);
        scene.reRecognitionResult.matches.emplace_back(12, 10, 5.0f);
        scene.reRecognitionResult.pose = proposed;
        scene.loopClosureStats.attempted = true;
        scene.loopClosureStats.chainLength = 5;
        const slam::KeyFrame &current = currentStored ? scene.map->keyFrame(3, false) : scene.pending();
        slam::publishDebugMap(&scene.publisher, scene.sources(), current, nullptr, {}, scene.frames.set);

        const auto ghosts = scene.ghosts();
        ASSERT_EQ(ghosts.size(), 1u);
        // (1 << 11) - 1 is 2047, that is bits 0 to 10 all set.
        EXPECT_EQ(ghosts[0].flags, (1u << 11) - 1);
        EXPECT_TRUE(ghosts[0].pose.isApprox(proposed.matrix()));
        // The edge runs from the current key frame to the matched one: 3 to 1 in the second round.
        // In the first round the current key frame is the pending 4, and no such edge may appear.
        const Recorder::Edge candidateEdge{current.id, 1, slam::DebugPublisher::LOOP_CLOSURE_CANDIDATE};
        const bool hasEdge = std::find(scene.publisher.edges.begin(), scene.publisher.edges.end(), candidateEdge) !=
                             scene.publisher.edges.end();
        // Only between two stored key frames.
        EXPECT_EQ(hasEdge, currentStored);
        EXPECT_EQ(scene.publisher.loopClosureStatsCalls, 1);
        // Reset for the next step.
        EXPECT_EQ(scene.reRecognitionResult.matchedKeyFrame, nullptr);
        EXPECT_TRUE(scene.reRecognitionResult.matches.empty());
        EXPECT_FALSE(scene.loopClosureStats.attempted);
        EXPECT_EQ(scene.loopClosureStats.chainLength, 0u);
    }
}

TEST(DebugMapPublishing, PipelineMapPointFlags) {
    DebugViewScene scene;
    // Each component marks points that the others leave alone, except that 11 is both marked by
    // the pose optimiser and named by re-recognition, so it has to carry both bits 7 and 8.
    scene.bundleAdjuster.slicePoints = {10, 12};
    scene.bundleAdjuster.fixedPoints = {10};
    scene.poseOptimizer.marked = {11};
    scene.poseOptimizer.outliers = {13};
    scene.keyFrameCreator.queriedPoint = 14;
    scene.reRecognition.queriedPoint = 11;
    scene.publishPipelineView(&scene.publisher);
    // Current key frame 4 sees 12 and 13; its local map is what the key
    // frames sharing a point with it (2 and 3) see: 10, 11 and 12.
    const std::map<int, std::uint32_t> expected = {
        {10, (1u << 1) | (1u << 2) | (1u << 3) | (1u << 5)},
        {11, (1u << 0) | (1u << 5) | (1u << 7) | (1u << 8)},
        {12, (1u << 1) | (1u << 4) | (1u << 5)},
        {13, (1u << 0) | (1u << 4) | (1u << 9)},
        {14, (1u << 0) | (1u << 6)},
    };
    // As numbers, the flags of points 10 to 14 are 46, 417, 50, 529 and 65. Point 13 lacks bit 5:
    // only the current key frame sees it, and no neighbour brings it into the local map.
    EXPECT_EQ(scene.pointFlags(), expected);
}

TEST(DebugMapPublishing, KeyFrameViewHasItsEdgesPriorsAndKnownLandmarks) {
    DebugViewScene scene;
    struct Case {
        int keyFrame;
        std::vector<Recorder::Edge> edges;
        int posePriors, landmarkObservations;
    };
    // An edge is {from, to, kind}, with 0 for odometry and 1 for covisibility. Key frame 4 shares
    // point 12 with 2 and 3, hence 2 to 4 and 3 to 4; key frame 1 shares point 10 only with the
    // newer 2 and gets none. The edge from 3 to 2 appears although the map holds no link between
    // them.
    const std::vector<Case> cases = {
        // Covisibility edges from older key frames only.
        {1, {}, 0, 1},
        {2, {{2, 1, 0}, {1, 2, 1}}, 1, 0}, // landmark 8 is not in the map
        {3, {{3, 2, 0}, {2, 3, 1}}, 0, 0},
        {4, {{4, 3, 0}, {2, 4, 1}, {3, 4, 1}}, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.keyFrame);
        scene.publisher = Recorder();
        // Key frame 4 is still pending, hence the second argument true. The flags given must come
        // out unchanged: even for 4 the call adds no pending bit to 0x20.
        slam::publishDebugKeyFrame(&scene.publisher, scene.sources(), scene.map->keyFrame(c.keyFrame, true), 0x20);
        ASSERT_EQ(scene.publisher.keyFrames.size(), 1u);
        EXPECT_EQ(scene.publisher.keyFrames[0].flags, 0x20u);
        EXPECT_EQ(scene.publisher.edges, c.edges);
        // Key frame 2 has two markers but counts one pose prior, and the kind-3 marker of key
        // frame 4 counts none: only the absolute pose is shown this way.
        EXPECT_EQ(scene.publisher.posePriors, c.posePriors);
        EXPECT_EQ(scene.publisher.landmarkObservations, c.landmarkObservations);
        EXPECT_TRUE(scene.publisher.speedAndBiasKeyFrames.empty());
    }
}

TEST(DebugMapPublishing, PipelineViewShowsRegistrationsThatRan) {
    DebugViewScene scene;
    slam::ICP::Result icp;
    slam::LoopClosureResult loop;
    scene.publishPipelineView(&scene.publisher, nullptr, loop);
    EXPECT_EQ(scene.publisher.icpResults + scene.publisher.loopIcpResults, 0);
    scene.publisher = Recorder();
    loop.icpUsed = true;
    // A default result is enough: being given a pointer at all counts as a registration that ran,
    // while the loop's registration is told by icpUsed.
    scene.publishPipelineView(&scene.publisher, &icp, loop);
    EXPECT_EQ(scene.publisher.icpResults, 1);
    EXPECT_EQ(scene.publisher.loopIcpResults, 1);
}

TEST(DebugMapPublishing, SlidingWindowViewNeedsCameraZero) {
    DebugViewScene scene;
    scene.map->clearCameras();
    // The map still has a camera, so it is the absence of id 0 that stops the view and not an
    // empty camera list.
    scene.map->addCamera(1);
    slam::SlidingWindowDebugSources sources;
    sources.mapSearch = &scene.search;
    sources.frameSet = &scene.frames.set;
    bool cullingPublished = false;
    sources.publishMapCulling = [&](slam::DebugPublisher &) { cullingPublished = true; };
    slam::publishDebugMap(&scene.publisher, *scene.map, scene.pending(), sources);
    slam::publishDebugKeyFrame(&scene.publisher, *scene.map, scene.search, scene.pending(), 0);
    // The call returns before it opens a view, so neither a search nor the culling callback has
    // run.
    EXPECT_EQ(scene.publisher.mapViewCalls, 0);
    EXPECT_EQ(scene.search.calls, 0);
    EXPECT_FALSE(cullingPublished);
}

TEST(DebugMapPublishing, SlidingWindowViewShowsCameraPosesAndItsOwnFlags) {
    DebugViewScene scene;
    // Together with the next lines this gives each stored key frame its own mix of properties: a
    // negative frame number on 1, speed and bias on 3, and an absolute prior on 1 besides the one
    // the scene puts on 2.
    scene.map->keyFrame(1, false).frameNumber = -1;
    scene.map->addSpeedAndBias(3).velocity = {1, 2, 3};
    scene.map->addKeyFramePrior(1).kind = slam::KeyFramePrior::ABSOLUTE_POSE;
    scene.map->setAbsoluteAligned(true);
    scene.bundleAdjuster.sliceKeyFrames = {3};
    // Point 13 is fixed but not in the slice, so bit 2 has to come from this query alone.
    scene.bundleAdjuster.fixedPoints = {13};
    const slam::IdSet shared = {2, 3};
    const std::vector<slam::MapOptimizer::DebugObservation> observations = {{2, 12, 0, true}};
    slam::SlidingWindowDebugSources sources;
    sources.mapSearch = &scene.search;
    sources.bundleAdjuster = &scene.bundleAdjuster;
    sources.sharedKeyFrameIds = &shared;
    sources.debugObservations = &observations;
    sources.keyFrameCreatorQuery = [](int id) { return id == 11; };
    int cullingViews = 0;
    sources.publishMapCulling = [&](slam::DebugPublisher &) { ++cullingViews; };
    slam::publishDebugMap(&scene.publisher, *scene.map, scene.pending(), sources);

    const std::map<int, std::uint32_t> expectedKeyFrames = {
        {1, (1u << 5) | (1u << 7)}, // negative frame number; aligned absolute pose
        {2, (1u << 6) | (1u << 7) | (1u << 9)}, // shared; aligned; kind-2 marker
        {3, (1u << 0) | (1u << 6)},
        {4, 1u << 2},
        {slam::DebugPublisher::GHOST_KEY_FRAME_ID, 1u << 4},
    };
    // As numbers: 160 for key frame 1, 704 for 2, 65 for 3, 4 for the pending 4 and 16 for the
    // ghost.
    EXPECT_EQ(scene.keyFrameFlags(), expectedKeyFrames);
    const util::SE3d cameraToKeyFrame = scene.map->camera(0).pose.inverse();
    for (const auto &k : scene.publisher.keyFrames) {
        // Keeps to the scene's key frames 1 to 4; the ghost has no key frame in the map to look
        // up.
        if (k.id <= 0) continue;
        EXPECT_TRUE(k.pose.isApprox((scene.map->keyFrame(k.id, true).pose * cameraToKeyFrame).matrix())) << k.id;
    }
    // Point 11 is seen by key frame 3 only; it is in the local map (bit 5) because 3 shares point
    // 12 with the current key frame, and bit 6 is the creator query's answer.
    EXPECT_EQ(scene.pointFlags().at(11), (1u << 0) | (1u << 5) | (1u << 6));
    EXPECT_EQ(scene.pointFlags().at(13), (1u << 0) | (1u << 2) | (1u << 4));
    // Odometry edges only where the map holds the link (1 -> 2).
    std::vector<Recorder::Edge> odometryEdges;
    for (const auto &e : scene.publisher.edges) {
        if (e.kind == slam::DebugPublisher::ODOMETRY) odometryEdges.push_back(e);
    }
    // The pipeline's view also draws 3 to 2 and 4 to 3 from the previous key frames; here both are
    // absent for want of a link.
    EXPECT_EQ(odometryEdges, (std::vector<Recorder::Edge>{{2, 1, 0}}));
    EXPECT_EQ(scene.publisher.speedAndBiasKeyFrames, (std::vector<int>{3}));
    ASSERT_EQ(scene.publisher.debugObservations.size(), 1u);
    EXPECT_EQ(scene.publisher.debugObservations[0].mapPointId, 12);
    EXPECT_TRUE(scene.publisher.debugObservations[0].outlier);
    EXPECT_EQ(cullingViews, 1);
    // Every landmark observation, known landmark or not; no loop statistics
    // without a re-recognition result.
    EXPECT_EQ(scene.publisher.landmarkObservations, 2);
    EXPECT_EQ(scene.publisher.loopClosureStatsCalls, 0);
    EXPECT_EQ(scene.publisher.endCalls, 1);
}

TEST(DebugMapPublishing, SlidingWindowViewBuildsItsOwnSearchWhenGivenNone) {
    DebugViewScene scene;
    // Left as constructed, with no search, no components and no callbacks, so the view also has to
    // cope with everything that is optional being absent.
    slam::SlidingWindowDebugSources sources;
    slam::publishDebugMap(&scene.publisher, *scene.map, scene.pending(), sources);
    // Local map and covisibility came from a search of its own.
    EXPECT_EQ(scene.pointFlags().at(11) & (1u << 5), 1u << 5);
    EXPECT_FALSE(scene.publisher.edges.empty());
}

} // namespace

namespace {

std::vector<nlohmann::json> mapViewLines(const std::string &path) {
    std::ifstream stream(path);
    std::vector<nlohmann::json> lines;
    // A line that is not a complete JSON value makes parse throw, so reading the file already
    // checks that every view was written whole and on one line.
    for (std::string line; std::getline(stream, line);) lines.push_back(nlohmann::json::parse(line));
    return lines;
}

Eigen::Matrix4d matrixOfRows(const nlohmann::json &rows) {
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c) m(r, c) = rows.at(r).at(c).get<double>();
    return m;
}

TEST(MapViewFile, EachViewIsOneLineWithWhatTheViewPublished) {
    ScratchFolder folder;
    const std::string path = folder.file("views.jsonl");
    DebugViewScene scene;
    {
        // The file object lives only in this block, so it has been destroyed, and its output
        // written out, before the lines are read back.
        std::unique_ptr<slam::MapViewFile> file = slam::MapViewFile::create(path);
        slam::DebugPublisher &side = file->publisher(1);
        EXPECT_EQ(&side, &file->publisher(1));
        slam::ICP::Result icp;
        scene.publishPipelineView(&side, &icp);
        // The same view goes to the recorder, which supplies the expected values. Only the calls
        // before and after it write to the file, hence two lines.
        scene.publishPipelineView(&scene.publisher, &icp);
        scene.publishPipelineView(&side);
    }
    const std::vector<nlohmann::json> lines = mapViewLines(path);
    ASSERT_EQ(lines.size(), 2u);
    const nlohmann::json &view = lines[0];
    EXPECT_EQ(view["side"], 1);
    ASSERT_EQ(view["keyFrames"].size(), scene.publisher.keyFrames.size());
    for (std::size_t i = 0; i < scene.publisher.keyFrames.size(); ++i) {
        const auto &expected = scene.publisher.keyFrames[i];
        const nlohmann::json &written = view["keyFrames"][i];
        EXPECT_EQ(written["id"], expected.id);
        EXPECT_EQ(written["time"], expected.time);
        EXPECT_EQ(written["flags"], expected.flags);
        // Compared exactly and not approximately: the numbers are written with enough digits to
        // give the same doubles when read back.
        EXPECT_EQ(matrixOfRows(written["pose"]), expected.pose) << expected.id;
    }
    ASSERT_EQ(view["mapPoints"].size(), scene.publisher.mapPoints.size());
    for (std::size_t i = 0; i < scene.publisher.mapPoints.size(); ++i) {
        EXPECT_EQ(view["mapPoints"][i]["id"], scene.publisher.mapPoints[i].first);
        EXPECT_EQ(view["mapPoints"][i]["flags"], scene.publisher.mapPoints[i].second);
    }
    ASSERT_EQ(view["edges"].size(), scene.publisher.edges.size());
    for (std::size_t i = 0; i < scene.publisher.edges.size(); ++i) {
        const Recorder::Edge written{view["edges"][i]["from"], view["edges"][i]["to"], view["edges"][i]["kind"]};
        EXPECT_EQ(written, scene.publisher.edges[i]);
    }
    EXPECT_EQ(view["icp"].size(), 1u);
    // Without a registration the key is missing altogether, not present with an empty list.
    EXPECT_FALSE(lines[1].contains("icp"));
    // A view starts empty: the second holds no leftovers of the first.
    EXPECT_EQ(lines[1]["keyFrames"].size(), view["keyFrames"].size());
}

TEST(MapViewFile, SidesOnTwoThreadsWriteWholeLines) {
    ScratchFolder folder;
    const std::string path = folder.file("views.jsonl");
    {
        std::unique_ptr<slam::MapViewFile> file = slam::MapViewFile::create(path);
        // Each thread has the publisher of its own side, while both write to the one file; only
        // the lines have to be kept apart.
        auto publish = [&](int side) {
            slam::DebugPublisher &publisher = file->publisher(side);
            for (int view = 0; view < 50; ++view) {
                publisher.beginMapView();
                for (int point = 0; point < 20; ++point) {
                    // The side is written as the x coordinate, so a point that ended up in the
                    // other side's line would disagree with that line's "side".
                    publisher.addMapPoint(point, Eigen::Vector3d(side, view, point), 0);
                }
                publisher.endMapView();
            }
        };
        std::thread other(publish, 0);
        publish(1);
        // The join has to come before the block ends, since the other thread still uses a
        // publisher that belongs to the file object.
        other.join();
    }
    const std::vector<nlohmann::json> lines = mapViewLines(path);
    // Two sides with 50 views each; a lost line or two run together would change the count or fail
    // to parse.
    ASSERT_EQ(lines.size(), 100u);
    for (const nlohmann::json &line : lines) {
        ASSERT_EQ(line["mapPoints"].size(), 20u);
        // Index 19 is the last of the 20 points, so the check reaches the end of the line.
        EXPECT_EQ(line["mapPoints"][19]["position"][0], line["side"]);
    }
}

TEST(MapViewFile, AFileThatCannotBeWrittenIsRefusedWithItsPath) {
    ScratchFolder folder;
    // The folder `missing` is never created, so opening the file fails with the system's "No such
    // file or directory".
    const std::string path = folder.file("missing/views.jsonl");
    try {
        slam::MapViewFile::create(path);
        // Reached only if create does not throw; without it the test would pass when no error is
        // raised at all.
        FAIL() << "no error";
    } catch (const std::runtime_error &e) {
        EXPECT_EQ(std::string(e.what()),
                  "Orvanta error: cannot write SLAM map views to " + path + ": No such file or directory");
    }
}

} // namespace
