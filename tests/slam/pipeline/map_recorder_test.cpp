// The record of the published map: which key frames it lists, when a key
// frame's record is re-made, and which map holds a new key frame's image.

#include "slam/map/map.h"
#include "slam/pipeline/map_recorder.h"
#include "tracker/frame/frame_fixtures.h"
#include "util/sensors/point_cloud.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace {

using reconstruction::KeyFrameRecord;
using reconstruction::MapRecord;

// A stereo frame set of its own images and camera models.
struct Source {
    test::SetBuilder builder;
    // Each Source allocates fresh images and cameras, so two Sources hold equal values behind
    // different pointers. The tests compare these pointers to tell whose camera or image was used.
    std::shared_ptr<util::Bitmap> first = test::greyBitmap(16, 12, 10);
    std::shared_ptr<const tracker::Camera> camera = test::pinhole(16, 12, 30.0);

    Source() {
        builder.add(first).camera = camera;
        builder.add(test::greyBitmap(16, 12, 20)).camera = test::pinhole(16, 12, 30.0);
        builder.build();
    }
};

util::SE3d at(double x) {
    return util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(x, 0, 0), Eigen::Quaterniond::Identity());
}

// Pairs one map with one recorder. A key frame has to be added with keyFrame() before keep() can
// look it up in the map by id.
struct Recording {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    std::unique_ptr<slam::MapRecorder> recorder = slam::MapRecorder::create();

    // Returns a reference into the map, so a test can move the key frame later by writing its
    // pose. The new cloud makes pointer equality enough to show which key frame a record's cloud
    // came from.
    slam::KeyFrame &keyFrame(int id, double x) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = at(x);
        keyFrame.pointCloud = std::make_shared<util::PointCloud>();
        return keyFrame;
    }

    // Builds the record from the key frame's present state and then hands that same pointer to the
    // recorder. Returning it lets a test check by identity whether a published map still lists
    // this record or a re-made one.
    std::shared_ptr<const KeyFrameRecord> keep(int id, const Source &source) {
        std::shared_ptr<const KeyFrameRecord> record =
            recorder->makeRecord(map->keyFrame(id, false), source.builder.set);
        recorder->keep(record, source.builder.set);
        return record;
    }
};

// Lists the ids in the container's own iteration order, so the comparisons with {1, 2, 3} check
// ascending order as well as membership.
std::vector<std::int64_t> idsOf(const MapRecord &map) {
    std::vector<std::int64_t> ids;
    for (const auto &entry : map.keyFrames) ids.push_back(entry.first);
    return ids;
}

TEST(MapRecorder, ARecordCarriesTheKeyFramesPoseCloudAndTheFirstCameraModelSeen) {
    Recording recording;
    const Source first, second;
    recording.keyFrame(1, 1.0);
    recording.keyFrame(2, 2.0);
    const auto one = recording.keep(1, first);
    // The second set brings another camera object with the same values, so only a pointer
    // comparison can show that the first one was kept.
    const auto two = recording.keep(2, second);
    EXPECT_EQ(one->id, 1);
    EXPECT_EQ(one->pose.translation().x(), 1.0);
    EXPECT_EQ(one->pointCloud, recording.map->keyFrame(1, false).pointCloud);
    EXPECT_TRUE(one->hasPrimaryFrame);
    EXPECT_TRUE(one->hasColourFrame) << "a grey first image is its own colour image";
    EXPECT_EQ(one->camera, first.camera);
    EXPECT_EQ(two->camera, first.camera) << "the published frames keep the first model";
    const std::shared_ptr<const MapRecord> published = recording.recorder->publish(*recording.map, true);
    EXPECT_TRUE(published->finalMap);
    EXPECT_EQ(published->keyFrames.at(1), one);
    EXPECT_EQ(published->keyFrames.at(2), two);
}

TEST(MapRecorder, MovedKeyFramesGetNewRecordsAndLostOnesLeave) {
    Recording recording;
    const Source source;
    // Key frame 9 is in the map but was never published (a loaded map's).
    recording.keyFrame(9, 9.0);
    for (int id : {1, 2, 3}) recording.keyFrame(id, double(id));
    std::vector<std::shared_ptr<const KeyFrameRecord>> kept;
    for (int id : {1, 2, 3}) kept.push_back(recording.keep(id, source));
    // Key frame 9 stays out of the list because it never went through keep(); being in the map is
    // not enough.
    const auto before = recording.recorder->publish(*recording.map, false);
    EXPECT_EQ(idsOf(*before), (std::vector<std::int64_t>{1, 2, 3}));

    // One key frame moves by 0.5 and another leaves, while key frame 1 is untouched, so a single
    // publication shows all three outcomes.
    recording.map->keyFrame(2, false).pose = at(2.5);
    recording.map->removeKeyFrame(3, false);
    const auto after = recording.recorder->publish(*recording.map, false);
    EXPECT_EQ(idsOf(*after), (std::vector<std::int64_t>{1, 2}));
    EXPECT_EQ(after->keyFrames.at(1), kept[0]) << "an unmoved key frame keeps its record";
    ASSERT_NE(after->keyFrames.at(2), kept[1]);
    EXPECT_EQ(after->keyFrames.at(2)->pose.translation().x(), 2.5);
    EXPECT_EQ(after->keyFrames.at(2)->pointCloud, kept[1]->pointCloud);
    EXPECT_EQ(kept[1]->pose.translation().x(), 2.0) << "a record given out never changes";
    EXPECT_EQ(before->keyFrames.at(2), kept[1]);
}

TEST(MapRecorder, AKeyFramePublishedAgainIsComparedWithItsFirstPose) {
    Recording recording;
    const Source source;
    slam::KeyFrame &keyFrame = recording.keyFrame(1, 1.0);
    recording.keep(1, source);
    recording.recorder->publish(*recording.map, false);
    keyFrame.pose = at(2.0);
    // The second keep() makes a record at x = 2, but the pose that publish() compares with stays
    // at x = 1 from the first one.
    const auto again = recording.keep(1, source);
    // Back at the first pose: nothing moved, the new record stays.
    keyFrame.pose = at(1.0);
    EXPECT_EQ(recording.recorder->publish(*recording.map, false)->keyFrames.at(1), again);
    // At the re-publication's pose, it moved against the first one.
    keyFrame.pose = at(2.0);
    // The map's pose now equals the one inside `again`, yet a new record appears because 2 differs
    // from the first pose, 1.
    EXPECT_NE(recording.recorder->publish(*recording.map, false)->keyFrames.at(1), again);
}

TEST(MapRecorder, OnlyTheNextPublishedMapHoldsANewKeyFramesColourImage) {
    Recording recording;
    const Source source;
    for (int id : {1, 2}) recording.keyFrame(id, double(id));
    recording.keep(1, source);
    recording.keep(2, source);
    // Key frame 2 is lost before its first publication.
    recording.map->removeKeyFrame(2, false);
    const auto first = recording.recorder->publish(*recording.map, false);
    // The size is asserted first because at(1) would throw on an empty container. Key frame 2 was
    // kept too, but its image is left out since it is gone from the map.
    ASSERT_EQ(first->newColourImages.size(), 1u);
    EXPECT_EQ(first->newColourImages.at(1), source.first);
    EXPECT_TRUE(recording.recorder->publish(*recording.map, false)->newColourImages.empty());
    EXPECT_EQ(first->newColourImages.at(1), source.first) << "a map given out keeps what it holds";
}

} // namespace
