// Saving a map writes each file whole or not at all: on a full disk
// (simulated with a file-size limit in a child process) the save fails with
// the path and the cause, an existing file of that name stays as it was,
// and no partial file is left beside it.

#include "map_file_fixtures.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using map_file_test::TemporaryFolder;

// The small map with a dense cloud large enough that every form of save
// exceeds the limit below.
std::unique_ptr<slam::Map> mapWithLargeCloud() {
    auto map = map_file_test::smallMap();
    auto cloud = std::make_shared<util::PointCloud>();
    for (int i = 0; i < 2000; ++i) {
        cloud->positions.emplace_back(0.001f * i, 1.0f, 2.0f);
        cloud->normals.emplace_back(0.0f, 0.0f, 1.0f);
        cloud->colors.addRgb(1, 2, 3);
    }
    map->keyFrame(2, false).pointCloud = cloud;
    return map;
}

// Many map points with descriptors and no clouds: its sparse cloud is far
// smaller than its map file.
std::unique_ptr<slam::Map> mapWithManyPoints() {
    auto map = map_file_test::smallMap();
    map->keyFrame(2, false).pointCloud.reset();
    std::uint8_t descriptor[8] = {};
    for (int id = 5; id < 3000; ++id) {
        map->addMapPoint(id).position = Eigen::Vector3d(1, 2, 3);
        map->addDescriptorObservation(id, slam::DescriptorObservationBase{}, descriptor, sizeof descriptor);
        map->addObservation(1, id).measurements.push_back({0, 1, 1});
    }
    return map;
}

constexpr rlim_t FILE_SIZE_LIMIT = 4096;

// Runs the save in a child whose files cannot grow past the limit, as on a
// full disk; the child's error message comes back through a pipe.
std::string saveWithFileSizeLimit(const slam::Map &map, const std::string &path, rlim_t bytes = FILE_SIZE_LIMIT) {
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) return "<no pipe>";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(pipeEnds[0]);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{bytes, bytes};
        std::string message = ::setrlimit(RLIMIT_FSIZE, &limit) == 0 ? errorOf([&] { slam::saveMap(map, path); })
                                                                     : std::string("<no file-size limit>");
        ssize_t ignored = ::write(pipeEnds[1], message.data(), message.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipeEnds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = ::read(pipeEnds[0], buffer, sizeof buffer)) > 0;) message.append(buffer, std::size_t(n));
    ::close(pipeEnds[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return message;
}

std::vector<std::string> folderEntries(const std::filesystem::path &folder) {
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(MapFileSave, AFullDiskLeavesEveryExistingFileAsItWasAndSaysWhereAndWhy) {
    struct Case {
        const char *name;
        // The files this form writes, and what each is.
        std::vector<std::pair<std::string, std::string>> files;
    };
    const Case cases[] = {
        {"map.bin", {{"map.bin", "map"}}},
        {"map.ply", {{"map.ply", "point cloud"}}},
        {"map.pcd", {{"map.pcd", "point cloud"}}},
        {"map.csv", {{"map.csv", "point cloud"}}},
        // The cloud first, then the map file; the first failure is reported.
        {"map._", {{"map.pcd", "point cloud"}, {"map.bin", "map"}}},
    };
    const auto map = mapWithLargeCloud();
    for (const Case &c : cases) {
        TemporaryFolder folder;
        std::vector<std::string> before;
        for (const auto &file : c.files) {
            std::ofstream(folder / file.first) << "the previous " << file.first;
            before.push_back(map_file_test::readText(folder / file.first));
        }
        const std::vector<std::string> entries = folderEntries(folder.path);
        const std::string error = saveWithFileSizeLimit(*map, folder / c.name);
        const std::string &failed = c.files.front().first;
        EXPECT_EQ(error, "Orvanta error: failed to write " + c.files.front().second + " to " + (folder / failed) +
                             ": " + std::strerror(EFBIG))
            << c.name;
        for (std::size_t i = 0; i < c.files.size(); ++i)
            EXPECT_EQ(map_file_test::readText(folder / c.files[i].first), before[i]) << c.name;
        EXPECT_EQ(folderEntries(folder.path), entries) << c.name;
    }
}

TEST(MapFileSave, TheTwoFileFormReportsAMapFileThatDidNotFit) {
    TemporaryFolder folder;
    const auto map = mapWithManyPoints();
    slam::saveMap(*map, folder / "whole._");
    const auto cloudBytes = std::filesystem::file_size(folder / "whole.pcd");
    const auto mapBytes = std::filesystem::file_size(folder / "whole.bin");
    ASSERT_LT(2 * cloudBytes, mapBytes);
    const std::string error = saveWithFileSizeLimit(*map, folder / "map._", (cloudBytes + mapBytes) / 2);
    EXPECT_EQ(error, "Orvanta error: failed to write map to " + (folder / "map.bin") + ": " + std::strerror(EFBIG));
    EXPECT_EQ(std::filesystem::file_size(folder / "map.pcd"), cloudBytes);
    EXPECT_FALSE(std::filesystem::exists(folder / "map.bin"));
}

TEST(MapFileSave, EachFormReplacesAnExistingFileWhole) {
    TemporaryFolder folder;
    const auto map = mapWithLargeCloud();
    for (const char *name : {"map.bin", "map.ply", "map.pcd", "map.csv"}) {
        std::ofstream(folder / name) << "old";
        slam::saveMap(*map, folder / name);
        EXPECT_NE(map_file_test::readText(folder / name), "old") << name;
    }
    slam::saveMap(*map, folder / "map._");
    auto loaded = slam::Map::build();
    slam::loadMap(*loaded, folder / "map.bin", false);
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
    // A map saved over the file it was loaded from.
    slam::saveMap(*loaded, folder / "map.bin");
    slam::loadMap(*loaded, folder / "map.bin", false);
    EXPECT_EQ(loaded->keyFrameCount(), 3u);
    EXPECT_EQ(folderEntries(folder.path), (std::vector<std::string>{"map.bin", "map.csv", "map.pcd", "map.ply"}));
}

TEST(MapFileSave, PathsThatCannotBeWrittenAreNamedWithTheCause) {
    TemporaryFolder folder;
    const auto map = map_file_test::smallMap();
    EXPECT_EQ(errorOf([&] { slam::saveMap(*map, ""); }), "Orvanta error: x:842");
    for (const std::string &name : {"missing/map.bin", "missing/map.ply", "missing/map._"}) {
        const std::string path = folder / name;
        const std::string written = name == "missing/map._" ? folder / "missing/map.pcd" : path;
        const std::string what = name == "missing/map.bin" ? "map" : "point cloud";
        EXPECT_EQ(errorOf([&] { slam::saveMap(*map, path); }),
                  "Orvanta error: failed to write " + what + " to " + written + ": " + std::strerror(ENOENT));
    }
    std::filesystem::create_directory(folder / "taken.bin");
    EXPECT_EQ(errorOf([&] { slam::saveMap(*map, folder / "taken.bin"); }),
              "Orvanta error: failed to write map to " + (folder / "taken.bin") + ": " + std::strerror(EISDIR));
}

TEST(MapFileSave, ASaveFolderThatDoesNotExistIsRefusedBeforehand) {
    TemporaryFolder folder;
    EXPECT_EQ(errorOf([&] { slam::checkMapSaveFolder(folder / "missing/map.bin"); }),
              "Orvanta error: cannot save the map to " + (folder / "missing/map.bin") + ": the folder " +
                  (folder / "missing") + " does not exist");
    for (const std::string &path : {std::string(), std::string("map.bin"), folder / "map._"})
        EXPECT_EQ(errorOf([&] { slam::checkMapSaveFolder(path); }), "<no exception>") << path;
}

} // namespace
