// What the map file's reader, writer and path functions refuse, and that a
// refused load leaves the map empty.

#include "map_file_fixtures.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <unistd.h>
#include <vector>

namespace {

using map_file_test::Bytes;
using map_file_test::TemporaryFolder;

// A file with a descriptor-free map point 3, camera 0 (normalised model)
// and the given key-frame records.
Bytes fileWithKeyFrames(const std::vector<Bytes> &keyFrames, int cameraId = 0) {
    // The sections follow in a fixed order, each led by its count: descriptors, map points,
    // cameras, key frames. Rows built on this helper can rely on point 3 and one camera being
    // there, so a refusal comes from the key frame under test.
    Bytes bytes;
    bytes.version().i32(0).i32(0); // D, U
    bytes.i32(1).i32(3).f64(1).f64(2).f64(3).i32(0); // map point 3
    bytes.i32(1).i32(cameraId).identityPose().i32(0).i32(0); // camera
    // The count is taken from the list, so it is truthful. Rows that need a false count write
    // their bytes by hand.
    bytes.i32(static_cast<std::int32_t>(keyFrames.size()));
    for (const Bytes &keyFrame : keyFrames) bytes.append(keyFrame);
    return bytes;
}

// One observation without a leading count: the depth, a flag byte, the map point's id, then the
// number of measurements and for each a camera id with two coordinates. An empty camera list gives
// the record without measurements that the reader must refuse.
Bytes observation(int mapPointId, std::vector<int> cameras) {
    Bytes bytes;
    bytes.f32(1.5f).u8(1).i32(mapPointId).i32(static_cast<std::int32_t>(cameras.size()));
    for (int camera : cameras) bytes.i32(camera).f32(1).f32(2);
    return bytes;
}

// The defaults form a complete key frame that loads. A row replaces one field and so carries one
// fault. The Bytes members are already encoded and include their own leading count or flag, so a
// replacement has to bring that along.
struct KeyFrameBytes {
    int id = 1;
    // Zero means no previous key frame, which is possible because ids start at 1.
    int previous = 0;
    double time = 0.5;
    Bytes link = Bytes().i32(0);
    Bytes observations = Bytes().i32(0);
    Bytes loopClosures = Bytes().i32(0);
    // Three counts in a row: points, normals, colours.
    Bytes cloud = Bytes().i32(0).i32(0).i32(0);

    // The order here is the file's order and has to match the reader field by field. Moving one
    // append would shift every later value and make the rows fail for the wrong reason.
    Bytes build() const {
        Bytes bytes;
        bytes.i32(id).f64(time).identityPose().identityPose().i32(previous);
        bytes.append(link).append(observations).append(loopClosures).append(cloud);
        return bytes.u8(0).u8(0).u8(0).u8(0);
    }
};

KeyFrameBytes keyFrame(int id, int previous = 0) {
    KeyFrameBytes k;
    k.id = id;
    k.previous = previous;
    return k;
}

// Flag 1 is followed by the link's pose and weights. Any other value is written alone, so flag 2
// reaches the reader as a bare wrong number.
Bytes linkFlag(int flag) {
    Bytes bytes;
    bytes.i32(flag);
    if (flag == 1) bytes.identityPose().weights();
    return bytes;
}

// The leading count of 1 is part of the result, so two of these cannot be joined to list two
// closures.
Bytes loopClosure(int from, int to) { return Bytes().i32(1).i32(from).i32(to).identityPose().weights(); }

// The bytes are held as a finished string, and the error is the whole message after the common
// "Orvanta error: " prefix, compared for equality and not as a fragment.
struct Row {
    const char *name;
    std::string bytes;
    // What the refusal says; empty: the reader returns false (the input
    // ends before the map it describes).
    std::string error;
};

constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

std::vector<Row> readerRows() {
    std::vector<Row> rows;
    // Leaving out the error puts a row in the second group: the reader must return false without
    // throwing.
    const auto add = [&](const char *name, const Bytes &bytes, const std::string &error = "") {
        rows.push_back({name, bytes.text, error});
    };
    add("other version", Bytes().version("1.52.0").i32(0).i32(0).i32(0).i32(0).i32(0),
        "Binary map version (1.52.0) must be the same as the SDK version (1.53.1)");
    // Descriptors have 8 bytes here, so a single double fills each one. The table announces two
    // entries and gives both index 1.
    add("descriptor index repeated", Bytes().version().i32(8).i32(2).i32(1).append(Bytes().f64(7)).i32(1).f64(8),
        "descriptor 1 is listed twice");
    add("descriptors of size 0", Bytes().version().i32(0).i32(1).i32(1).i32(0).i32(0).i32(0),
        "the map has descriptors of size 0");
    // 12 bytes are one and a half words. The table is empty, so the size is refused even when no
    // descriptor uses it.
    add("descriptor size not whole words", Bytes().version().i32(12).i32(0).i32(0).i32(0).i32(0),
        "the descriptor size 12 is not a whole number of 8-byte words");
    add("negative descriptor size", Bytes().version().i32(-8).i32(0),
        "the descriptor size -8 is not a whole number of 8-byte words");
    // The rest of the file is a valid end without cameras and key frames, which leaves the id as
    // the only fault. The upper bound is 2^31 - 2, so that the id after the largest one still fits
    // a 32-bit int.
    const auto pointWithId = [](std::int32_t id) {
        return Bytes().version().i32(0).i32(0).i32(1).i32(id).f64(0).f64(0).f64(0).i32(0).i32(0).i32(0);
    };
    add("map point id 0", pointWithId(0), "a map point id 0 is outside 1 to 2147483646");
    add("negative map point id", pointWithId(-4), "a map point id -4 is outside 1 to 2147483646");
    add("map point id leaving no next id", pointWithId(0x7fffffff),
        "a map point id 2147483647 is outside 1 to 2147483646");
    {
        Bytes bytes;
        bytes.version().i32(0).i32(0).i32(2);
        for (int i = 0; i < 2; ++i) bytes.i32(3).f64(0).f64(0).f64(0).i32(0);
        // Nothing follows the second point. A reader that looked for duplicates only after the
        // cameras would run out of input and return false, so the expected message also fixes when
        // the check happens.
        add("map point repeated", bytes, "map point 3 is listed twice");
    }
    add("map point position not finite",
        Bytes().version().i32(0).i32(0).i32(1).i32(3).f64(0).f64(NaN).f64(0).i32(0).i32(0).i32(0),
        "the position of map point 3 is not finite");
    // The table holds exactly one descriptor, with index 1. Indices 0 and 2 are its neighbours on
    // either side, and index 1 lets the row with the infinite direction get past the lookup.
    const auto pointWithDescriptorIndex = [](int index, float direction = 0) {
        Bytes bytes;
        bytes.version().i32(8).i32(1).i32(1).f64(7);
        bytes.i32(1).i32(3).f64(0).f64(0).f64(0).i32(1).i32(index).f32(direction).f32(0).f32(1).f32(0);
        return bytes.i32(0).i32(0); // no cameras, no key frames
    };
    add("descriptor index 0", pointWithDescriptorIndex(0),
        "map point 3 names descriptor 0, which the map does not hold");
    add("descriptor index not in the table", pointWithDescriptorIndex(2),
        "map point 3 names descriptor 2, which the map does not hold");
    add("key point direction not finite", pointWithDescriptorIndex(1, std::numeric_limits<float>::infinity()),
        "a key point of map point 3 is not finite");
    // The announced count and the number of values written are separate arguments, so a row can
    // make them differ, as the negative count must. The other defaults describe a camera with id 0
    // and an identity pose.
    const auto camera = [](int kind, int count, int written, int id = 0, const Bytes &pose = Bytes().identityPose(),
                           double parameter = 1) {
        Bytes bytes;
        bytes.version().i32(0).i32(0).i32(0).i32(1).i32(id).append(pose).i32(kind).i32(count);
        for (int i = 0; i < written; ++i) bytes.f64(parameter);
        return bytes.i32(0);
    };
    // All 100 values are present, so the input does not run short. The refusal has to come from
    // comparing the count with what the model kind takes.
    add("100 camera parameters", camera(1, 100, 100), "camera 0 of model kind 1 has 100 parameters, not 4");
    add("3 pinhole parameters", camera(1, 3, 3), "camera 0 of model kind 1 has 3 parameters, not 4");
    add("unknown camera model", camera(7, 0, 0), "camera 0 has the unknown model kind 7");
    add("negative camera parameter count", camera(1, -1, 0), "camera 0 of model kind 1 has -1 parameters, not 4");
    add("negative camera id", camera(0, 0, 0, -3), "camera id -3 is negative");
    // Three parameters pass the count check for kind 2, otherwise the message would be about the
    // count and the NaN would not be reached.
    add("camera parameter not finite", camera(2, 3, 3, 0, Bytes().identityPose(), NaN),
        "a parameter of camera 0 is not finite");
    {
        Eigen::Matrix3d rotation = Eigen::Matrix3d::Identity();
        rotation(1, 2) = NaN;
        add("NaN in a camera rotation", camera(0, 0, 0, 0, Bytes().pose(rotation, Eigen::Vector3d::Zero())),
            "the pose of camera 0 holds a value that is not finite");
        // Twice the identity keeps the axes at right angles but doubles lengths: R times its
        // transpose gives 4 on the diagonal instead of 1.
        add("camera rotation that is not a rotation",
            camera(0, 0, 0, 0, Bytes().pose(2 * Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero())),
            "the pose of camera 0 has a rotation that is not a rotation");
        // The negated identity is orthogonal, so a test of R times its transpose would let it
        // through. Its determinant is -1, and that sign is what gives a mirroring away.
        add("camera rotation that mirrors",
            camera(0, 0, 0, 0, Bytes().pose(-Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero())),
            "the pose of camera 0 has a rotation that is not a rotation");
    }
    {
        Bytes bytes;
        bytes.version().i32(0).i32(0).i32(0).i32(2);
        for (int i = 0; i < 2; ++i) bytes.i32(4).identityPose().i32(0).i32(0);
        add("camera repeated", bytes.i32(0), "camera 4 is listed twice");
    }
    add("key frame id 0", fileWithKeyFrames({keyFrame(0).build()}), "a key frame id 0 is outside 1 to 2147483646");
    add("key frame id leaving no next id", fileWithKeyFrames({keyFrame(0x7fffffff).build()}),
        "a key frame id 2147483647 is outside 1 to 2147483646");
    add("key frame repeated", fileWithKeyFrames({keyFrame(1).build(), keyFrame(1).build()}),
        "key frame 1 follows key frame 1: key frames must come in ascending id");
    add("key frames out of order", fileWithKeyFrames({keyFrame(2).build(), keyFrame(1).build()}),
        "key frame 1 follows key frame 2: key frames must come in ascending id");
    // Id -9 breaks two rules, the range and the ascending order. The expected text shows that the
    // range is checked first.
    add("negative key frame after a later one", fileWithKeyFrames({keyFrame(1).build(), keyFrame(-9, 1).build()}),
        "a key frame id -9 is outside 1 to 2147483646");
    // The ids ascend and key frame 2 does exist, but later in the file. A previous key frame must
    // already have been read when it is named.
    add("previous key frame not read yet", fileWithKeyFrames({keyFrame(1, 2).build(), keyFrame(2).build()}),
        "key frame 1 follows key frame 2, which does not come before it");
    add("previous key frame is itself", fileWithKeyFrames({keyFrame(1, 1).build()}),
        "key frame 1 follows key frame 1, which does not come before it");
    {
        KeyFrameBytes k = keyFrame(1);
        k.link = linkFlag(1);
        add("odometry link without previous key frame", fileWithKeyFrames({k.build()}),
            "key frame 1 has an odometry link but no previous key frame");
        // Key frame 2 has a valid predecessor, so the missing-predecessor refusal of the row above
        // cannot hide the wrong flag.
        KeyFrameBytes l = keyFrame(2, 1);
        l.link = linkFlag(2);
        add("link flag neither 0 nor 1", fileWithKeyFrames({keyFrame(1).build(), l.build()}),
            "key frame 2 has the link flag 2, not 0 or 1");
    }
    // Takes the whole observation section with its count, so a row can also lie about how many
    // follow.
    const auto withObservations = [&](const Bytes &observations) {
        KeyFrameBytes k = keyFrame(1);
        k.observations = observations;
        return fileWithKeyFrames({k.build()});
    };
    add("observation without measurement", withObservations(Bytes().i32(1).append(observation(3, {}))),
        "the observation of map point 3 in key frame 1 has no measurement");
    add("observation of a map point not in the file", withObservations(Bytes().i32(1).append(observation(4, {0}))),
        "the map does not hold the point of the observation of map point 4 in key frame 1");
    add("observation listed twice",
        withObservations(Bytes().i32(2).append(observation(3, {0})).append(observation(3, {0}))),
        "the observation of map point 3 in key frame 1 is listed twice");
    // The first measurement names camera 0, which exists, so each measurement has to be checked
    // and not just the first.
    add("measurement of a camera not in the file", withObservations(Bytes().i32(1).append(observation(3, {0, 5}))),
        "the observation of map point 3 in key frame 1 names camera 5, which the map does not hold");
    // Written out by hand, because the observation helper has a fixed finite depth. The next row
    // does the same for its infinite coordinate.
    add("depth not finite",
        withObservations(
            Bytes().i32(1).f32(std::numeric_limits<float>::quiet_NaN()).u8(1).i32(3).i32(1).i32(0).f32(1).f32(2)),
        "the depth of the observation of map point 3 in key frame 1 is not finite");
    add("measurement not finite",
        withObservations(
            Bytes().i32(1).f32(1).u8(1).i32(3).i32(1).i32(0).f32(1).f32(std::numeric_limits<float>::infinity())),
        "a measurement of the observation of map point 3 in key frame 1 is not finite");
    // From here some rows have huge counts and no error text. The reader must come to the end of
    // the input and return false; reserving memory for the announced count could throw instead,
    // which the test would report.
    add("observation count beyond the file", withObservations(Bytes().i32(0x7fffffff).append(observation(3, {0}))));
    {
        Bytes huge;
        huge.f32(1).u8(0).i32(3).i32(0x7fffffff).i32(0).f32(1).f32(2);
        add("measurement count beyond the file", withObservations(Bytes().i32(1).append(huge)));
    }
    const auto withLoopClosures = [&](const Bytes &loops) {
        KeyFrameBytes k = keyFrame(1);
        k.loopClosures = loops;
        return fileWithKeyFrames({k.build()});
    };
    add("loop closure to a key frame not in the file", withLoopClosures(loopClosure(1, 9)),
        "a loop closure from 1 to 9 names key frame 9, which the map does not hold");
    add("loop closure of a key frame to itself", withLoopClosures(loopClosure(1, 1)),
        "the loop closure from 1 to 1 in key frame 1 joins a key frame to itself");
    add("loop-closure count beyond the file", withLoopClosures(Bytes().i32(1 << 30)));
    {
        KeyFrameBytes k = keyFrame(1);
        k.time = NaN;
        add("key-frame time not finite", fileWithKeyFrames({k.build()}), "the time of key frame 1 is not finite");
    }
    const auto withCloud = [&](const Bytes &cloud) {
        KeyFrameBytes k = keyFrame(1);
        k.cloud = cloud;
        return fileWithKeyFrames({k.build()});
    };
    // The count of two and six coordinates, left open so that each row can add its own normals and
    // colours.
    Bytes twoPoints;
    twoPoints.i32(2).f32(1).f32(2).f32(3).f32(4).f32(5).f32(6);
    // The helper is copied first because appending changes the object it is called on. Without the
    // copy, the colour row would begin with this row's normals as well.
    add("normal count not the point count", withCloud(Bytes(twoPoints).i32(1).f32(0).f32(0).f32(1).i32(0)),
        "the cloud of key frame 1 has 2 points but 1 normals");
    add("colour count not the point count", withCloud(Bytes(twoPoints).i32(0).i32(3).u8(1).u8(2).u8(3)),
        "the cloud of key frame 1 has 2 points but 3 colours");
    add("point count beyond the file", withCloud(Bytes().i32(0x7fffffff).i32(0).i32(0)));
    // A negative count is treated like one beyond the end: false and no message.
    add("negative point count", withCloud(Bytes().i32(-5).i32(0).i32(0)));
    add("version length beyond the file", Bytes().i32(0x7fffffff).i32('1'));
    add("negative version length", Bytes().i32(-1));
    // 32 bytes times 0x10000000 entries is 2^33 bytes, which a 32-bit product would wrap to 0 and
    // so let pass.
    add("descriptor count beyond the file", Bytes().version().i32(32).i32(0x10000000));
    add("map-point count beyond the file", Bytes().version().i32(0).i32(0).i32(0x7fffffff));
    add("negative map-point count", Bytes().version().i32(0).i32(0).i32(-2));
    add("camera count beyond the file", Bytes().version().i32(0).i32(0).i32(0).i32(100000));
    add("key-frame count beyond the file", Bytes().version().i32(0).i32(0).i32(0).i32(0).i32(50000));
    {
        // The part of the record after the previous id takes 28 bytes: link, observation and
        // loop-closure counts 12, cloud counts 12, and the four closing bytes. Taking 30 away
        // therefore leaves half of the previous id.
        std::string cut = fileWithKeyFrames({keyFrame(1).build()}).text;
        cut.resize(cut.size() - 30);
        rows.push_back({"file cut inside a key frame", cut, ""});
    }
    return rows;
}

TEST(MapFileFailures, ReaderRefusesEveryRowWithWhatIsWrongAndLeavesTheMapEmpty) {
    for (const Row &row : readerRows()) {
        // Each row starts from a filled map. Starting from an empty one, the check for emptiness
        // below would prove nothing about clearing.
        auto map = map_file_test::smallMap();
        // Starts as true so that the false expected below can come only from the reader's return
        // value.
        bool loaded = true;
        const std::string error = errorOf([&] { loaded = map_file_test::loadFromBytes(*map, row.bytes); });
        // The two groups are told apart here: no text means a quiet false, a text means an
        // exception. The map has to be empty after either.
        if (row.error.empty()) {
            EXPECT_EQ(error, "<no exception>") << row.name;
            EXPECT_FALSE(loaded) << row.name;
        } else {
            EXPECT_EQ(error, "Orvanta error: " + row.error) << row.name;
        }
        EXPECT_TRUE(map_file_test::isEmpty(*map)) << row.name;
        EXPECT_TRUE(map->loopClosures(1).empty()) << row.name;
    }
}

TEST(MapFileFailures, TheRowsLoadOnceTheirFaultIsRemoved) {
    // The fixtures themselves are sound: the same shapes without the fault load.
    KeyFrameBytes second = keyFrame(2, 1);
    second.link = linkFlag(1);
    // The second observation names map point 0, which no map holds. It is skipped and not refused,
    // so the list of observed points checked below holds 3 alone, unlike the row for point 4,
    // which fails the load.
    second.observations = Bytes().i32(2).append(observation(3, {0})).append(observation(0, {0}));
    second.loopClosures = loopClosure(2, 1);
    // One point, one normal and one colour: the three counts agree, as the reader demands.
    second.cloud = Bytes().i32(1).f32(1).f32(2).f32(3).i32(1).f32(0).f32(0).f32(1).i32(1).u8(1).u8(2).u8(3);
    auto map = slam::Map::build();
    ASSERT_TRUE(map_file_test::loadFromBytes(*map, fileWithKeyFrames({keyFrame(1).build(), second.build()}).text));
    EXPECT_EQ(map->keyFrameCount(), 2u);
    // The link to the previous key frame is compared by address, so it must lead to the object in
    // this map and not to a copy.
    EXPECT_EQ(map->keyFrame(2, false).previous, map->findKeyFrame(1, false));
    EXPECT_TRUE(map->hasOdometryLink(1, 2));
    EXPECT_EQ(map->observedMapPointIds(2), std::vector<int>{3});
    // The file's camera 0 is held under id 1000000 after loading, and the measurements are
    // renumbered with it.
    EXPECT_EQ(map->observation(2, 3).measurements.at(0).cameraId, 1000000);
    EXPECT_TRUE(map->hasLoopClosure(2, 1));
    EXPECT_EQ(map->keyFrame(2, false).pointCloud->positions.size(), 1u);
}

TEST(MapFileFailures, WriterRefusesInconsistentMaps) {
    struct Case {
        const char *name;
        // A plain function pointer is enough because the lambdas capture nothing. Each one damages
        // an otherwise writable map in one place.
        void (*spoil)(slam::Map &);
        const char *error;
    };
    const Case cases[] = {
        {"camera without model", [](slam::Map &map) { map.camera(1).model.reset(); }, "Orvanta error: x:265"},
        {"observation of a missing map point",
         [](slam::Map &map) {
             // The measurement is added so that the observation is complete and the absent map
             // point 77 is its fault.
             map.addObservation(1, 77).measurements.push_back({0, 1, 1});
         },
         "Orvanta error: x:301"},
        {"normals not one per point", [](slam::Map &map) { map.keyFrame(2, false).pointCloud->normals.pop_back(); },
         "Orvanta error: x:323"},
        {"colours not one per point", [](slam::Map &map) { map.keyFrame(2, false).pointCloud->colors.addRgb(1, 2, 3); },
         "Orvanta error: x:332"},
    };
    for (const Case &c : cases) {
        // A new map for each case, as the damage stays in the map it was done to.
        auto map = map_file_test::smallMap();
        c.spoil(*map);
        std::ostringstream out;
        EXPECT_EQ(errorOf([&] { slam::writeMapBinary(*map, out, true); }), c.error) << c.name;
    }
}

TEST(MapFileFailures, EveryFailureToLoadSaysWhichFileAndWhatIsWrong) {
    TemporaryFolder folder;
    auto map = map_file_test::smallMap();
    const std::string missing = folder / "none.bin";
    // The reason is taken from strerror, so the expected text follows the platform's wording for a
    // missing file and, next, for a folder given as a file.
    EXPECT_EQ(errorOf([&] { slam::loadMap(*map, missing, false); }),
              "Orvanta error: failed to read map from " + missing + ": " + std::strerror(ENOENT));
    EXPECT_EQ(errorOf([&] { slam::loadMap(*map, folder.path.string(), false); }),
              "Orvanta error: failed to read map from " + folder.path.string() + ": " + std::strerror(EISDIR));

    const std::string path = folder / "map.bin";
    slam::saveMap(*map, path);
    std::string bytes = map_file_test::readText(path);
    // Cut inside the last key frame.
    std::ofstream(path, std::ios::binary) << bytes.substr(0, bytes.size() - 40);
    // The stream that wrote the shortened file was a temporary, closed at the end of its
    // statement, so the bytes are in place before loading. The reader just returns false for such
    // input; loadMap turns that into an exception naming the path.
    EXPECT_EQ(errorOf([&] { slam::loadMap(*map, path, false); }),
              "Orvanta error: failed to read map from " + path +
                  ": the file ends before the map it describes (cut short, or a count beyond its end)");
    EXPECT_TRUE(map_file_test::isEmpty(*map));

    // A refusal of the reader, behind the path.
    std::ofstream(path, std::ios::binary) << Bytes().version().i32(12).i32(0).i32(0).i32(0).i32(0).text;
    // Here the reader throws by itself, and loadMap has to put the path in front of its reason
    // without repeating the "Orvanta error: " prefix.
    EXPECT_EQ(errorOf([&] { slam::loadMap(*map, path, false); }),
              "Orvanta error: failed to read map from " + path +
                  ": the descriptor size 12 is not a whole number of 8-byte words");
}

// A session matches its own descriptors against the map's and relocalises
// against the points its key frames observe.
TEST(MapFileFailures, ASessionRefusesAMapItCannotWorkWith) {
    TemporaryFolder folder;
    const std::string path = folder / "map.bin";
    struct Case {
        const char *name;
        std::uint64_t sessionDescriptorSize;
        void (*spoil)(slam::Map &);
        const char *error; // null: loads
    };
    // The first two cases differ in the session's descriptor size alone, so the second proves that
    // the first is refused for the size. The removal loops call begin() anew each round, since
    // removing an element invalidates the iterator to it.
    const Case cases[] = {
        // The small map's descriptors have 8 bytes.
        {"descriptors of another size", 32, [](slam::Map &) {}, "its descriptors have 8 bytes, this session's have 32"},
        {"descriptors of the session's size", 8, [](slam::Map &) {}, nullptr},
        {"key frames without map points", 8,
         [](slam::Map &map) {
             while (map.mapPointCount() > 0) map.removeMapPoint(map.mapPoints().begin()->id);
         },
         "it has key frames but no map points"},
        {"map points without key frames", 8,
         [](slam::Map &map) {
             while (map.keyFrameCount() > 0) map.removeKeyFrame(map.keyFrames().begin()->id, false);
             // Guarantees a map point in the file whatever the removal of the key frames has left.
             map.addMapPoint(9);
         },
         "it has map points but no key frames"},
    };
    for (const Case &c : cases) {
        auto map = map_file_test::smallMap();
        c.spoil(*map);
        // Saving accepts all of these maps. Whether a map suits a session is decided on loading,
        // by the requirements passed there.
        slam::saveMap(*map, path);
        slam::MapFileRequirements session;
        session.descriptorSize = c.sessionDescriptorSize;
        session.forSession = true;
        auto loaded = slam::Map::build();
        const std::string error = errorOf([&] { slam::loadMap(*loaded, path, session); });
        if (!c.error) {
            EXPECT_EQ(error, "<no exception>") << c.name;
            // A null error means the map must load, so the key frames are counted and the checks
            // for a refusal are skipped.
            EXPECT_EQ(loaded->keyFrameCount(), 3u) << c.name;
            continue;
        }
        EXPECT_EQ(error, "Orvanta error: failed to read map from " + path + ": " + c.error) << c.name;
        EXPECT_TRUE(map_file_test::isEmpty(*loaded)) << c.name;
    }
}

TEST(MapFileFailures, SaveMapChoosesTheFormByTheEndOfThePath) {
    TemporaryFolder folder;
    auto map = map_file_test::smallMap();

    // The ending "._" stands for two files: the clouds go to map.pcd and the map to map.bin.
    // Loaded back, the binary part therefore has key frames without a cloud.
    slam::saveMap(*map, folder / "map._");
    EXPECT_TRUE(std::filesystem::exists(folder / "map.pcd"));
    auto loaded = slam::Map::build();
    slam::loadMap(*loaded, folder / "map.bin", false);
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
    EXPECT_EQ(loaded->keyFrame(2, false).pointCloud, nullptr);

    slam::saveMap(*map, folder / "map.sparse.ply");
    std::ifstream ply(folder / "map.sparse.ply");
    std::string text((std::istreambuf_iterator<char>(ply)), std::istreambuf_iterator<char>());
    // Only the beginning of the file is compared. It shows that ".sparse.ply" selects the sparse
    // text form, with four vertices.
    EXPECT_EQ(text.rfind("ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\n", 0), 0u) << text;

    // ".ply" twice: not a PLY path by the first-occurrence rule.
    slam::saveMap(*map, folder / "map.ply.ply");
    // The path gets the binary form, since loadMap can read it. The map object is reused: its key
    // frame 2 had no cloud after the first load and has one now, so this form keeps the clouds
    // inside the file.
    slam::loadMap(*loaded, folder / "map.ply.ply", false);
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
    EXPECT_NE(loaded->keyFrame(2, false).pointCloud, nullptr);
}

} // namespace
