/*
 * Checks how a slice of map variables carries data between two maps. The copy-back tests share one
 * path: a scene map is copied whole into a second map, poses, points or loop closures are changed
 * there as a solver would, and copyOptimizedValues writes the result back into the scene. Since
 * that last step overwrites the scene, expected positions are worked out from it beforehand. The
 * argument struct also carries results: its counters and its set of handled points are read after
 * the call. The last two tests look at copyInto and fillFromMap on their own.
 */
#include "slam/map/map.h"
#include "slam/map/map_slice.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using Ids = std::vector<slam::VariableId>;

// The angle is in degrees and the axis may have any non-zero length, since it is normalised here.
// Applied to a point, the pose rotates first and translates afterwards.
util::SE3d poseOf(const Eigen::Vector3d &translation, double angleDegrees, const Eigen::Vector3d &axis) {
    return util::SE3d::fromTranslationQuaternion(
        translation, Eigen::Quaterniond(Eigen::AngleAxisd(angleDegrees * M_PI / 180, axis.normalized())));
}

// Key frames 1, 2, 3 at the identity seeing points in front of them through
// one pinhole camera (fx = fy = 100, centre 0), with depths that place each
// point exactly where it is.
struct TransferScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();

    TransferScene() {
        const double pinhole[4] = {100, 100, 0, 0};
        map->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
        for (int id = 1; id <= 3; ++id) map->addKeyFrame(id);
        // Who sees what decides the counts in the tests below: point 10 belongs to key frame 1,
        // point 12 to key frame 2, point 13 to key frame 3, and point 11 is shared by key frames 1
        // and 2.
        addPoint(10, {0.5, 0.2, 4}, {1});
        addPoint(11, {-0.3, 0.1, 5}, {1, 2});
        addPoint(12, {0.1, -0.4, 3}, {2});
        addPoint(13, {0.2, 0.2, 6}, {3});
    }

    // The key frames must already be in the map, because each one's pose is read to place the
    // observation.
    void addPoint(int id, const Eigen::Vector3d &position, const std::vector<int> &keyFrames) {
        map->addMapPoint(id).position = position;
        for (int keyFrame : keyFrames) {
            const Eigen::Vector3d local = map->keyFrame(keyFrame, false).pose.inverse() * position;
            slam::Observation &observation = map->addObservation(keyFrame, id);
            // The depth is the distance along the ray, not the z coordinate: for point 10 it is
            // sqrt(0.25 + 0.04 + 16), about 4.036, while z is 4.
            observation.depth = float(local.norm());
            // Pinhole projection with centre 0: point 10 lands at 100 * 0.5 / 4 = 12.5 and 100 *
            // 0.2 / 4 = 5. Local z must not be zero.
            observation.measurements.push_back(
                {0, float(100 * local.x() / local.z()), float(100 * local.y() / local.z())});
        }
    }

    // Where a point of key frame k goes when k moves from the identity to
    // `pose` (its depth and pixel stay).
    Eigen::Vector3d movedWith(int id, const util::SE3d &pose) const { return pose * map->mapPoint(id).position; }
};

// The entries keep the order of the ids, which matters when two key frames share a point: the
// earlier one gets it. No point is listed, so points can move only through the key frames that see
// them.
slam::MapSlice keyFramesOnly(std::vector<int> ids) {
    slam::MapSlice slice;
    for (int id : ids) slice.entries.push_back({slam::VariableId::KEY_FRAME, id});
    return slice;
}

TEST(MapSliceTransfer, SmallMotionsKeepPointsButCopyThePose) {
    TransferScene scene;
    auto optimised = slam::Map::build();
    slam::MapSlice all;
    all.fillFromMap(*scene.map, nullptr);
    all.copyInto(*scene.map, *optimised);
    // 0.01 and 0.5 degrees lie below the two thresholds set further down (0.05 and 1 degree); 0.2
    // and 3 degrees lie above both.
    const util::SE3d small = poseOf({0.01, 0, 0}, 0.5, {0, 0, 1});
    const util::SE3d large = poseOf({0.2, 0, 0}, 3, {0, 1, 0});
    optimised->keyFrame(1, false).pose = small;
    optimised->keyFrame(2, false).pose = large;
    const Eigen::Vector3d point10 = scene.map->mapPoint(10).position;
    const Eigen::Vector3d expected11 = scene.movedWith(11, large), expected12 = scene.movedWith(12, large);

    slam::MapSlice::CopyOptimizedValuesArgs args;
    args.source = optimised.get();
    args.target = scene.map.get();
    args.translationThreshold = 0.05f;
    args.rotationThresholdDegrees = 1.0f;
    keyFramesOnly({1, 2, 3}).copyOptimizedValues(args);

    // Key frame 1 stays below the thresholds and key frame 3 did not change, which leaves key
    // frame 2.
    EXPECT_EQ(args.movedKeyFrameCount, 1);
    // Points 11 and 12. Key frame 1 also sees point 11 and comes earlier in the slice, but a key
    // frame below the thresholds does not claim its points, so key frame 2 can still move it.
    EXPECT_EQ(args.movedMapPointCount, 2);
    EXPECT_EQ(scene.map->mapPoint(10).position, point10);
    // The pose is taken over even though the motion was too small to carry the points along.
    EXPECT_EQ(scene.map->keyFrame(1, false).pose.translation(), small.translation());
    EXPECT_LT((scene.map->mapPoint(11).position - expected11).norm(), 1e-5);
    EXPECT_LT((scene.map->mapPoint(12).position - expected12).norm(), 1e-5);
}

TEST(MapSliceTransfer, APointSeenByTwoMovedKeyFramesMovesOnceByTheFirst) {
    // Both ways of moving a point must agree here, because the depth and pixel stored in the scene
    // describe the same position as the point itself.
    for (bool rigid : {false, true}) {
        TransferScene scene;
        auto optimised = slam::Map::build();
        slam::MapSlice all;
        all.fillFromMap(*scene.map, nullptr);
        all.copyInto(*scene.map, *optimised);
        const util::SE3d first = poseOf({0.3, 0, 0}, 10, {1, 0, 0}), second = poseOf({0, 0.4, 0}, -8, {0, 0, 1});
        optimised->keyFrame(1, false).pose = first;
        optimised->keyFrame(2, false).pose = second;
        // Key frame 1 comes first in the slice, so its motion is the one expected for the shared
        // point. Moving it by both poses, or by the second, would miss this position.
        const Eigen::Vector3d expected11 = scene.movedWith(11, first);
        const Eigen::Vector3d unmoved13 = scene.map->mapPoint(13).position;

        slam::MapSlice::CopyOptimizedValuesArgs args;
        args.source = optimised.get();
        args.target = scene.map.get();
        args.rigidPointMotion = rigid;
        keyFramesOnly({1, 2, 3}).copyOptimizedValues(args);
        // Zero thresholds skip nothing: the unmoved key frame 3 counts too.
        EXPECT_EQ(args.movedKeyFrameCount, 3) << rigid;
        // Each point counts once: 10 and 11 through key frame 1, 12 through key frame 2, 13
        // through key frame 3. Counting per observation would give 5.
        EXPECT_EQ(args.movedMapPointCount, 4) << rigid;
        EXPECT_LT((scene.map->mapPoint(11).position - expected11).norm(), 1e-5) << rigid;
        // Point 13 counts as moved, though by an identity motion, so its position is compared with
        // a tolerance and not for equality.
        EXPECT_LT((scene.map->mapPoint(13).position - unmoved13).norm(), 1e-6) << rigid;
    }
}

TEST(MapSliceTransfer, PointEntriesAndFixedKeyFrames) {
    TransferScene scene;
    auto optimised = slam::Map::build();
    // Key frame 2 comes first, so that it reaches point 11 before key frame 1.
    slam::MapSlice slice = keyFramesOnly({2, 1});
    slice.entries.push_back({slam::VariableId::MAP_POINT, 10});
    slice.entries.push_back({slam::VariableId::MAP_POINT, 12});
    // Point 12 is both an entry and fixed. Being fixed wins, so the {4, 5, 6} set in the other map
    // must not arrive.
    slice.fixed.insert({slam::VariableId::MAP_POINT, 12});
    slice.fixed.insert({slam::VariableId::KEY_FRAME, 2});
    slam::MapSlice all;
    all.fillFromMap(*scene.map, nullptr);
    all.copyInto(*scene.map, *optimised);
    optimised->mapPoint(10).position = {1, 2, 3};
    optimised->mapPoint(12).position = {4, 5, 6};
    const util::SE3d moved = poseOf({1, 0, 0}, 20, {0, 1, 0});
    optimised->keyFrame(2, false).pose = moved;
    const Eigen::Vector3d point11 = scene.map->mapPoint(11).position;
    const Eigen::Vector3d point12 = scene.map->mapPoint(12).position;

    slam::MapSlice::CopyOptimizedValuesArgs args;
    args.source = optimised.get();
    args.target = scene.map.get();
    slice.copyOptimizedValues(args);
    // A point with its own entry takes the optimised position as it is; key frame 1, which sees
    // it, does not move it a second time.
    EXPECT_EQ(scene.map->mapPoint(10).position, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(scene.map->mapPoint(12).position, point12); // fixed
    // Key frame 2 is fixed: it claims its points without moving them, and
    // its pose is copied.
    EXPECT_EQ(scene.map->mapPoint(11).position, point11);
    EXPECT_EQ(scene.map->keyFrame(2, false).pose.translation(), moved.translation());
    // This is key frame 1, which counts although its pose is unchanged, as the thresholds are left
    // at their defaults. The fixed key frame 2 is not counted.
    EXPECT_EQ(args.movedKeyFrameCount, 1);
    // The counter covers points carried along by key frames. Point 10 was written through its own
    // entry, and so does not count.
    EXPECT_EQ(args.movedMapPointCount, 0);
    // Handled means claimed, not moved: this mark is what kept key frame 1 from moving point 11
    // afterwards.
    EXPECT_TRUE(args.handledMapPoints.contains(11));
}

TEST(MapSliceTransfer, HalfTurnBeyondUnitLengthIsNotANaNAngle) {
    // A half-turn whose quaternion rounded above unit length: the cosine
    // of its angle falls below -1. Clamped, the angle is 180 degrees, within
    // a threshold of 181; unclamped it would be NaN and count as a motion.
    TransferScene scene;
    auto optimised = slam::Map::build();
    slam::MapSlice all;
    all.fillFromMap(*scene.map, nullptr);
    all.copyInto(*scene.map, *optimised);
    // With w = 0 and x = 1 + 1e-12, the cosine 1 - 2x² comes out near -1 - 4e-12, just outside the
    // domain of acos. The zero translation leaves the rotation alone to decide.
    optimised->keyFrame(3, false).pose =
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d::Zero(), Eigen::Quaterniond(0, 1 + 1e-12, 0, 0));
    const Eigen::Vector3d point13 = scene.map->mapPoint(13).position;

    slam::MapSlice::CopyOptimizedValuesArgs args;
    args.source = optimised.get();
    args.target = scene.map.get();
    args.translationThreshold = 0.05f;
    args.rotationThresholdDegrees = 181.0f;
    keyFramesOnly({3}).copyOptimizedValues(args);
    EXPECT_EQ(args.movedKeyFrameCount, 0);
    EXPECT_EQ(scene.map->mapPoint(13).position, point13);
}

TEST(MapSliceTransfer, LoopClosuresAreAddedOrRescored) {
    TransferScene scene;
    scene.map->addLoopClosure(1, 3).score = 0.2;
    auto optimised = slam::Map::build();
    slam::MapSlice all;
    all.fillFromMap(*scene.map, nullptr);
    all.copyInto(*scene.map, *optimised);
    optimised->loopClosure(1, 3).score = 1.5;
    // This closure is added after the slice was filled, so it can reach the scene only if closures
    // are looked up in the source map.
    optimised->addLoopClosure(2, 3).score = 0.7;

    slam::MapSlice::CopyOptimizedValuesArgs args;
    args.source = optimised.get();
    args.target = scene.map.get();
    all.copyOptimizedValues(args);
    // The score of 1.5 comes back as 1.0, while 0.7 below passes unchanged.
    EXPECT_EQ(scene.map->loopClosure(1, 3).score, 1.0);
    // This check must come before the look-ups, since loopClosure adds a default record for a
    // missing pair and would hide a closure that was not copied.
    ASSERT_TRUE(scene.map->hasLoopClosure(2, 3));
    EXPECT_EQ(scene.map->loopClosure(2, 3).score, 0.7);
    // A record made by a mere look-up would have 0 here, so the id shows that the closure was
    // really added.
    EXPECT_EQ(scene.map->loopClosure(2, 3).fromKeyFrameId, 2);
}

TEST(MapSliceTransfer, CopyIntoSkipsWhatLinksFixedVariablesOnly) {
    auto source = slam::Map::build();
    const double pinhole[4] = {100, 90, 1, 2};
    source->addCamera(0).model = slam::Camera::Model::create(1, pinhole, 4);
    for (int id = 1; id <= 3; ++id) {
        source->addKeyFrame(id).time = id;
        if (id > 1) {
            source->setPreviousKeyFrame(id, id - 1);
            source->addOdometryLink(id - 1, id).kind = slam::OdometryLink::RELATIVE_POSE;
        }
    }
    for (int point : {20, 21}) {
        source->addMapPoint(point);
        // The depth repeats the point's id, so a copied observation can be told from its
        // neighbours.
        for (int keyFrame : {1, 2}) source->addObservation(keyFrame, point).depth = float(point);
    }
    const std::uint8_t descriptor[2] = {7, 8};
    source->addDescriptorObservation(20, slam::DescriptorObservationBase{}, descriptor, 2);
    source->addLandmark(30).corners.resize(4);
    source->addLandmarkObservation(1, 30, 0);
    source->addLandmarkObservation(2, 30, 1).size = 0.25f;
    source->addLoopClosure(1, 2).score = 0.5;
    source->addLoopClosure(2, 1);
    source->addKeyFramePrior(1).kind = slam::KeyFramePrior::ODOMETRY_POSE;
    source->addSpeedAndBias(2).velocity = {1, 2, 3};
    source->addRollingShutterMotion(2).rowTime = 1e-5f;
    source->addFrameKeyPoints(1);
    source->beginNewKeyFrame(4);

    slam::MapSlice slice;
    // The first number of each pair is the kind: 2 for a camera, 1 for a key frame, 0 for a map
    // point. Key frame 3, the pending key frame 4 and the landmark are left out.
    slice.entries = {{2, 0}, {1, 1}, {1, 2}, {0, 20}, {0, 21}};
    slice.fixed = {{1, 1}, {0, 20}};
    auto target = slam::Map::build();
    target->addKeyFrame(99); // emptied first
    slice.copyInto(*source, *target);

    EXPECT_EQ(target->keyFrameCount(), 2u);
    EXPECT_EQ(target->findKeyFrame(99, false), nullptr);
    // The link must lead to the target's own record of key frame 1, not back into the source map.
    EXPECT_EQ(target->keyFrame(2, false).previous, target->findKeyFrame(1, false));
    EXPECT_EQ(target->keyFrame(1, false).previous, nullptr);
    EXPECT_EQ(target->keyFrame(2, false).time, 2);
    // The link from 1 to 2 has a free end and is copied. The one from 2 to 3 is not, as key frame
    // 3 is outside the slice.
    EXPECT_EQ(target->odometryLinks().size(), 1u);
    // Fixed key frame 1 with fixed point 20: not copied; the others are.
    EXPECT_FALSE(target->hasObservation(1, 20));
    // One free end is enough: here the point is free, and in the next line the key frame.
    EXPECT_TRUE(target->hasObservation(1, 21));
    EXPECT_TRUE(target->hasObservation(2, 20));
    EXPECT_EQ(target->observation(2, 21).depth, 21.0f);
    EXPECT_EQ(target->descriptorSize(), 2u);
    EXPECT_EQ((*target->descriptorObservations(20).begin()).descriptor()[1], 8);
    // Landmark observations of the fixed key frame stay behind.
    EXPECT_FALSE(target->hasLandmarkObservation(1, 30, 0));
    EXPECT_EQ(target->landmarkObservation(2, 30, 1).size, 0.25f);
    // The slice has no entry for landmark 30, yet it arrives with its corners, as key frame 2's
    // observation needs it.
    EXPECT_EQ(target->landmark(30).corners.size(), 4u);
    EXPECT_TRUE(target->hasLoopClosure(1, 2));
    EXPECT_EQ(target->loopClosure(1, 2).score, 0.5);
    EXPECT_TRUE(target->hasLoopClosure(2, 1));
    // Records that belong to a single key frame are copied for a fixed one too, as the prior and
    // the key points of key frame 1 show.
    EXPECT_EQ(target->keyFramePriors(1).size(), 1u);
    EXPECT_EQ(target->speedAndBias(2).velocity, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(target->rollingShutterMotion(2).rowTime, 1e-5f);
    EXPECT_TRUE(target->hasFrameKeyPoints(1));
    // The camera's model is a copy of its own.
    ASSERT_TRUE(target->camera(0).model);
    EXPECT_NE(target->camera(0).model.get(), source->camera(0).model.get());
    EXPECT_EQ(target->camera(0).model->parameters()[1], 90);

    // Both of a loop closure's key frames fixed: not copied.
    slice.fixed.insert({1, 2});
    // The target still holds the first copy. It is emptied again, or the closure from that copy
    // would be found below.
    slice.copyInto(*source, *target);
    EXPECT_FALSE(target->hasLoopClosure(1, 2));
}

TEST(MapSliceTransfer, FillFromMapTakesTheOtherSlice) {
    TransferScene scene;
    scene.map->addCamera(5);
    scene.map->beginNewKeyFrame(7);
    slam::MapSlice other;
    other.fixed.insert({1, 2});
    other.gaugeKeyFrameId = 3;
    slam::MapSlice slice;
    // Both values are set to something other than what is expected, so the checks show that
    // filling resets them.
    slice.gaugeKeyFrameId = 8;
    slice.inertialGauge = false;
    slice.fillFromMap(*scene.map, &other);
    // Cameras come first, then key frames, then points, with ascending ids in each group. Camera 5
    // is listed without a model; the pending key frame 7 is not listed.
    EXPECT_EQ(slice.entries, (Ids{{2, 0}, {2, 5}, {1, 1}, {1, 2}, {1, 3}, {0, 10}, {0, 11}, {0, 12}, {0, 13}}));
    EXPECT_EQ(slice.fixed, other.fixed);
    // While the other slice has no entries, its fixed set is taken but its gauge key frame 3 is
    // not.
    EXPECT_EQ(slice.gaugeKeyFrameId, -1);
    EXPECT_TRUE(slice.inertialGauge);

    // Once the other slice has entries, they replace the list drawn from the map, and its gauge
    // settings come with them.
    other.entries = {{1, 3}};
    other.inertialGauge = false;
    slice.fillFromMap(*scene.map, &other);
    EXPECT_EQ(slice.entries, other.entries);
    EXPECT_EQ(slice.gaugeKeyFrameId, 3);
    EXPECT_FALSE(slice.inertialGauge);
}

} // namespace
