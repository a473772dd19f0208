// What the map file's reader, writer and path functions refuse, and that a
// refused load leaves the map empty.

#include "map_file_fixtures.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <vector>

namespace {

using map_file_test::Bytes;
using map_file_test::TemporaryFolder;

// A file with a descriptor-free map point 3, camera 0 (normalised model)
// and the given key-frame records.
Bytes fileWithKeyFrames(const std::vector<Bytes> &keyFrames, int cameraId = 0) {
    Bytes bytes;
    bytes.version().i32(0).i32(0); // D, U
    bytes.i32(1).i32(3).f64(1).f64(2).f64(3).i32(0); // map point 3
    bytes.i32(1).i32(cameraId).identityPose().i32(0).i32(0); // camera
    bytes.i32(static_cast<std::int32_t>(keyFrames.size()));
    for (const Bytes &keyFrame : keyFrames) bytes.append(keyFrame);
    return bytes;
}

Bytes observation(int mapPointId, std::vector<int> cameras) {
    Bytes bytes;
    bytes.f32(1.5f).u8(1).i32(mapPointId).i32(static_cast<std::int32_t>(cameras.size()));
    for (int camera : cameras) bytes.i32(camera).f32(1).f32(2);
    return bytes;
}

struct KeyFrameBytes {
    int id = 1;
    int previous = 0;
    Bytes link = Bytes().i32(0);
    Bytes observations = Bytes().i32(0);
    Bytes loopClosures = Bytes().i32(0);
    Bytes cloud = Bytes().i32(0).i32(0).i32(0);

    Bytes build() const {
        Bytes bytes;
        bytes.i32(id).f64(0.5).identityPose().identityPose().i32(previous);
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

Bytes linkFlag(int flag) {
    Bytes bytes;
    bytes.i32(flag);
    if (flag == 1) bytes.identityPose().weights();
    return bytes;
}

Bytes loopClosure(int from, int to) { return Bytes().i32(1).i32(from).i32(to).identityPose().weights(); }

struct Row {
    const char *name;
    std::string bytes;
    // Empty: the reader returns false.
    std::string error;
};

std::vector<Row> readerRows() {
    std::vector<Row> rows;
    const auto add = [&](const char *name, const Bytes &bytes, const std::string &error = "") {
        rows.push_back({name, bytes.text, error});
    };
    add("other version", Bytes().version("1.52.0").i32(0).i32(0).i32(0).i32(0).i32(0),
        "Orvanta error: Binary map version (1.52.0) must be the same as the SDK version (1.53.1)");
    add("descriptor index repeated", Bytes().version().i32(1).i32(2).i32(1).u8(7).i32(1).u8(8), "Orvanta error: x:390");
    {
        Bytes bytes;
        bytes.version().i32(0).i32(0).i32(2);
        for (int i = 0; i < 2; ++i) bytes.i32(3).f64(0).f64(0).f64(0).i32(0);
        add("map point repeated", bytes, "Orvanta error: x:400");
    }
    const auto pointWithDescriptorIndex = [](int index) {
        Bytes bytes;
        bytes.version().i32(1).i32(1).i32(1).u8(7);
        bytes.i32(1).i32(3).f64(0).f64(0).f64(0).i32(1).i32(index).f32(0).f32(0).f32(1).f32(0);
        return bytes.i32(0).i32(0); // no cameras, no key frames
    };
    add("descriptor index 0", pointWithDescriptorIndex(0), "Orvanta error: x:407");
    add("descriptor index not in the table", pointWithDescriptorIndex(2));
    const auto camera = [](int kind, int count, int written) {
        Bytes bytes;
        bytes.version().i32(0).i32(0).i32(0).i32(1).i32(0).identityPose().i32(kind).i32(count);
        for (int i = 0; i < written; ++i) bytes.f64(i);
        return bytes.i32(0);
    };
    add("100 camera parameters", camera(1, 100, 100), "Orvanta error: x:430");
    const std::vector<double> parameters(99, 1.0);
    add("99 camera parameters reach the model factory", camera(1, 99, 99),
        errorOf([&] { slam::Camera::Model::create(1, parameters.data(), 99); }));
    add("unknown camera model", camera(7, 0, 0), "Orvanta error: not implemented");
    add("negative camera parameter count", camera(1, -1, 0), "Orvanta error: x:430");
    {
        Bytes bytes;
        bytes.version().i32(0).i32(0).i32(0).i32(2);
        for (int i = 0; i < 2; ++i) bytes.i32(4).identityPose().i32(0).i32(0);
        add("camera repeated", bytes.i32(0));
    }
    add("key frame id 0", fileWithKeyFrames({keyFrame(0).build()}), "Orvanta error: x:450");
    add("key frame repeated", fileWithKeyFrames({keyFrame(1).build(), keyFrame(1).build()}));
    add("previous key frame not read yet", fileWithKeyFrames({keyFrame(1, 2).build(), keyFrame(2).build()}));
    add("previous key frame is itself", fileWithKeyFrames({keyFrame(1, 1).build()}));
    {
        KeyFrameBytes k = keyFrame(1);
        k.link = linkFlag(1);
        add("odometry link without previous key frame", fileWithKeyFrames({k.build()}));
        KeyFrameBytes l = keyFrame(2, 1);
        l.link = linkFlag(2);
        add("link flag neither 0 nor 1", fileWithKeyFrames({keyFrame(1).build(), l.build()}));
    }
    const auto withObservations = [&](const Bytes &observations) {
        KeyFrameBytes k = keyFrame(1);
        k.observations = observations;
        return fileWithKeyFrames({k.build()});
    };
    add("observation without measurement", withObservations(Bytes().i32(1).append(observation(3, {}))),
        "Orvanta error: x:473");
    add("observation of a map point not in the file", withObservations(Bytes().i32(1).append(observation(4, {0}))));
    add("measurement of a camera not in the file", withObservations(Bytes().i32(1).append(observation(3, {0, 5}))));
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
    add("loop closure to a key frame not in the file", withLoopClosures(loopClosure(1, 9)));
    add("loop-closure count beyond the file", withLoopClosures(Bytes().i32(1 << 30)));
    const auto withCloud = [&](const Bytes &cloud) {
        KeyFrameBytes k = keyFrame(1);
        k.cloud = cloud;
        return fileWithKeyFrames({k.build()});
    };
    Bytes twoPoints;
    twoPoints.i32(2).f32(1).f32(2).f32(3).f32(4).f32(5).f32(6);
    add("normal count not the point count", withCloud(Bytes(twoPoints).i32(1).f32(0).f32(0).f32(1).i32(0)),
        "Orvanta error: x:508");
    add("colour count not the point count", withCloud(Bytes(twoPoints).i32(0).i32(3).u8(1).u8(2).u8(3)),
        "Orvanta error: x:515");
    add("point count beyond the file", withCloud(Bytes().i32(0x7fffffff).i32(0).i32(0)));
    add("negative point count", withCloud(Bytes().i32(-5).i32(0).i32(0)));
    add("version length beyond the file", Bytes().i32(0x7fffffff).i32('1'));
    add("negative version length", Bytes().i32(-1));
    add("negative descriptor size", Bytes().version().i32(-8).i32(0));
    add("descriptor count beyond the file", Bytes().version().i32(32).i32(0x10000000));
    add("map-point count beyond the file", Bytes().version().i32(0).i32(0).i32(0x7fffffff));
    add("negative map-point count", Bytes().version().i32(0).i32(0).i32(-2));
    add("camera count beyond the file", Bytes().version().i32(0).i32(0).i32(0).i32(100000));
    add("key-frame count beyond the file", Bytes().version().i32(0).i32(0).i32(0).i32(0).i32(50000));
    {
        std::string cut = fileWithKeyFrames({keyFrame(1).build()}).text;
        cut.resize(cut.size() - 30);
        rows.push_back({"file cut inside a key frame", cut, ""});
    }
    return rows;
}

TEST(MapFileFailures, ReaderRefusesEveryRowAndLeavesTheMapEmpty) {
    for (const Row &row : readerRows()) {
        auto map = map_file_test::smallMap();
        bool loaded = true;
        const std::string error = errorOf([&] { loaded = map_file_test::loadFromBytes(*map, row.bytes); });
        if (row.error.empty()) {
            EXPECT_EQ(error, "<no exception>") << row.name;
            EXPECT_FALSE(loaded) << row.name;
        } else {
            EXPECT_EQ(error, row.error) << row.name;
        }
        EXPECT_TRUE(map_file_test::isEmpty(*map)) << row.name;
        EXPECT_TRUE(map->loopClosures(1).empty()) << row.name;
    }
}

TEST(MapFileFailures, TheRowsLoadOnceTheirFaultIsRemoved) {
    // The fixtures themselves are sound: the same shapes without the fault load.
    KeyFrameBytes second = keyFrame(2, 1);
    second.link = linkFlag(1);
    second.observations = Bytes().i32(2).append(observation(3, {0})).append(observation(0, {0}));
    second.loopClosures = loopClosure(2, 1);
    second.cloud = Bytes().i32(1).f32(1).f32(2).f32(3).i32(1).f32(0).f32(0).f32(1).i32(1).u8(1).u8(2).u8(3);
    auto map = slam::Map::build();
    ASSERT_TRUE(map_file_test::loadFromBytes(*map, fileWithKeyFrames({keyFrame(1).build(), second.build()}).text));
    EXPECT_EQ(map->keyFrameCount(), 2u);
    EXPECT_EQ(map->keyFrame(2, false).previous, map->findKeyFrame(1, false));
    EXPECT_TRUE(map->hasOdometryLink(1, 2));
    EXPECT_EQ(map->observedMapPointIds(2), std::vector<int>{3});
    EXPECT_EQ(map->observation(2, 3).measurements.at(0).cameraId, 1000000);
    EXPECT_TRUE(map->hasLoopClosure(2, 1));
    EXPECT_EQ(map->keyFrame(2, false).pointCloud->positions.size(), 1u);
}

TEST(MapFileFailures, WriterRefusesInconsistentMaps) {
    struct Case {
        const char *name;
        void (*spoil)(slam::Map &);
        const char *error;
    };
    const Case cases[] = {
        {"camera without model", [](slam::Map &map) { map.camera(1).model.reset(); }, "Orvanta error: x:265"},
        {"observation of a missing map point",
         [](slam::Map &map) {
             map.addObservation(1, 77).measurements.push_back({0, 1, 1});
         },
         "Orvanta error: x:301"},
        {"normals not one per point", [](slam::Map &map) { map.keyFrame(2, false).pointCloud->normals.pop_back(); },
         "Orvanta error: x:323"},
        {"colours not one per point", [](slam::Map &map) { map.keyFrame(2, false).pointCloud->colors.addRgb(1, 2, 3); },
         "Orvanta error: x:332"},
    };
    for (const Case &c : cases) {
        auto map = map_file_test::smallMap();
        c.spoil(*map);
        std::ostringstream out;
        EXPECT_EQ(errorOf([&] { slam::writeMapBinary(*map, out, true); }), c.error) << c.name;
    }
}

TEST(MapFileFailures, PathFunctionsReportWhatFailed) {
    TemporaryFolder folder;
    auto map = map_file_test::smallMap();
    EXPECT_EQ(errorOf([&] { slam::saveMap(*map, ""); }), "Orvanta error: x:842");
    const std::string unwritable = folder / "missing/map.bin";
    EXPECT_EQ(errorOf([&] { slam::saveMap(*map, unwritable); }),
              "Orvanta error: failed to open " + unwritable + " for writing");
    if (std::filesystem::exists("/dev/full"))
        EXPECT_EQ(errorOf([&] { slam::saveMap(*map, "/dev/full"); }), "Orvanta error: failed to write map");
    const std::string missing = folder / "none.bin";
    EXPECT_EQ(errorOf([&] { slam::loadMap(*map, missing, false); }),
              "Orvanta error: failed to open " + missing + " for reading");

    // Cut inside the last key frame.
    const std::string path = folder / "cut.bin";
    slam::saveMap(*map, path);
    std::filesystem::resize_file(path, std::filesystem::file_size(path) - 40);
    EXPECT_EQ(errorOf([&] { slam::loadMap(*map, path, false); }), "Orvanta error: failed to read map from " + path);
    EXPECT_TRUE(map_file_test::isEmpty(*map));
}

TEST(MapFileFailures, SaveMapChoosesTheFormByTheEndOfThePath) {
    TemporaryFolder folder;
    auto map = map_file_test::smallMap();

    slam::saveMap(*map, folder / "map._");
    EXPECT_TRUE(std::filesystem::exists(folder / "map.pcd"));
    auto loaded = slam::Map::build();
    slam::loadMap(*loaded, folder / "map.bin", false);
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
    EXPECT_EQ(loaded->keyFrame(2, false).pointCloud, nullptr);

    slam::saveMap(*map, folder / "map.sparse.ply");
    std::ifstream ply(folder / "map.sparse.ply");
    std::string text((std::istreambuf_iterator<char>(ply)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("ply\nformat ascii 1.0\nelement vertex 4\nproperty float x\n", 0), 0u) << text;

    // ".ply" twice: not a PLY path by the first-occurrence rule.
    slam::saveMap(*map, folder / "map.ply.ply");
    slam::loadMap(*loaded, folder / "map.ply.ply", false);
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
    EXPECT_NE(loaded->keyFrame(2, false).pointCloud, nullptr);
}

} // namespace
