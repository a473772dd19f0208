// The exported PCD and PLY files as an independent reader (Open3D, through
// a small Python script) sees them: point count, positions to the printed
// precision and colours.

#include "map_file_fixtures.h"
#include "slam/map/map_export.h"
#include "util/io/process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

namespace {

constexpr int SKIP_STATUS = 77; // the script's "Open3D cannot be imported"

// The status stays -1 until the child has been waited for, and the cloud stays a null JSON value
// unless the script ended with 0.
struct ReadBack {
    int status = -1;
    nlohmann::json cloud;
};

ReadBack readWithOpen3d(const std::string &path) {
    const std::string script = std::string(ORVANTA_SOURCE_DIR) + "/tests/python/read_point_cloud_open3d.py";
    util::ChildProcess::Streams streams;
    streams.output = util::ChildProcess::Stream::PIPE;
    auto child = util::ChildProcess::start({"/usr/bin/python3", script, path}, streams);
    std::string output;
    char buffer[4096];
    // The pipe is drained to its end before wait(). Waiting first could hang, because a child that
    // fills the pipe blocks until someone reads. A read of 0 bytes ends the loop.
    for (std::size_t got; (got = child->read(buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    ReadBack result;
    result.status = child->wait();
    // Output of a failed run need not be JSON, so it is parsed for status 0 alone and the caller
    // judges the rest by the status.
    if (result.status == 0) result.cloud = nlohmann::json::parse(output);
    return result;
}

// Three points in a turned and moved key frame, with RGB colours, plus two
// map points for the sparse form.
std::unique_ptr<slam::Map> colouredMap() {
    auto map = slam::Map::build();
    map->addMapPoint(4).position = {1.25, -3.5, 0.125};
    map->addMapPoint(9).position = {-2, 0.75, 4};
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {{1, 2, 3}, {-0.5f, 0.25f, 2}, {0.1f, 0.2f, 0.3f}};
    cloud->colors.addRgb(255, 0, 0);
    cloud->colors.addRgb(0, 128, 0);
    cloud->colors.addRgb(10, 20, 250);
    slam::KeyFrame &keyFrame = map->addKeyFrame(1);
    // The axis is normalised because an angle-axis rotation needs a unit axis. A turn about a
    // slanted axis mixes all three coordinates, so a swapped axis or a transposed rotation would
    // show in the positions.
    keyFrame.pose = util::SE3d::fromTranslationQuaternion(
        {0.5, -1, 2}, Eigen::Quaterniond(Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, 1, 0).normalized())));
    keyFrame.pointCloud = cloud;
    return map;
}

TEST(MapExportOpen3d, DenseAndSparseFilesOpenWithTheirPointsAndColours) {
    if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "/usr/bin/python3 is not installed";
    map_file_test::TemporaryFolder folder;
    const auto map = colouredMap();
    const slam::KeyFrame &keyFrame = map->keyFrame(1, false);
    const util::PointCloud &cloud = *keyFrame.pointCloud;

    for (int format : {slam::POINT_CLOUD_PCD, slam::POINT_CLOUD_PLY}) {
        for (bool sparse : {false, true}) {
            // The extension follows from the format's number: zero gives .pcd, anything else .ply.
            const std::string name = std::string(sparse ? "sparse" : "dense") + (format ? ".ply" : ".pcd");
            slam::writePointCloudText(*map, folder / name, format, sparse);
            const ReadBack back = readWithOpen3d(folder / name);
            // This must come before the status assertion, which would turn a missing Open3D into a
            // failure. The skip returns from the whole test, not just from this round.
            if (back.status == SKIP_STATUS) GTEST_SKIP() << "python3-open3d is not installed";
            ASSERT_EQ(back.status, 0) << name;
            const nlohmann::json &points = back.cloud["points"];
            if (sparse) {
                ASSERT_EQ(points.size(), 2u) << name;
                int i = 0;
                // Rows are compared by position in the file, so the writer has to keep the order
                // of mapPoints().
                for (const slam::MapPoint &point : map->mapPoints()) {
                    for (int k = 0; k < 3; ++k)
                        EXPECT_NEAR(points[i][k].get<double>(), point.position[k], 1e-5) << name;
                    ++i;
                }
                EXPECT_FALSE(back.cloud.contains("colors")) << name;
                continue;
            }
            ASSERT_EQ(points.size(), 3u) << name;
            ASSERT_TRUE(back.cloud.contains("colors")) << name;
            // Rounding to four decimals moves a coordinate by up to 5e-5, and the limit of 6e-5
            // leaves a little room for the float that the reader stores.
            for (std::size_t i = 0; i < 3; ++i) {
                // Independently of the writer: the key frame's pose applied to the point.
                const Eigen::Vector3d world = keyFrame.pose * cloud.positions[i].cast<double>();
                // Four decimals printed, read back as floats.
                for (int k = 0; k < 3; ++k) EXPECT_NEAR(points[i][k].get<double>(), world[k], 6e-5) << name << i;
                std::array<std::uint8_t, 3> rgb{};
                // The reader gives colours as fractions of one, so they are scaled back: 128
                // arrives as about 0.50196 and returns to 128.
                cloud.colors.getRgb(i, rgb);
                for (int k = 0; k < 3; ++k)
                    EXPECT_NEAR(back.cloud["colors"][i][k].get<double>() * 255, rgb[k], 1e-3) << name << i;
            }
        }
    }
}

} // namespace
