// The text exports against hand-written expected texts.

#include "map_file_fixtures.h"
#include "slam/map/map_export.h"
#include "util/sensors/point_cloud.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <Eigen/Geometry>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <locale>
#include <sstream>
#include <unistd.h>

namespace {

using map_file_test::readText;
using map_file_test::TemporaryFolder;
using Writer = bool (*)(const slam::Map &, bool, std::ostream &);

// The check on the writer's result does not stop the test, so the text written so far is still
// returned and the caller's comparison shows it.
std::string exported(Writer writer, const slam::Map &map, bool sparse) {
    std::ostringstream out;
    EXPECT_TRUE(writer(map, sparse, out));
    return out.str();
}

// Neither key frame contributes a cloud point, one having no cloud and the other an empty one.
// Both cases must count as "no dense data" for the writers to fall back to the map points.
std::unique_ptr<slam::Map> pointsOnly() {
    auto map = slam::Map::build();
    map->addMapPoint(1).position = {1.5, -2, 3.25};
    map->addMapPoint(2).position = {0.1, 0.2, 0.3};
    map->addKeyFrame(1); // without a cloud
    map->addKeyFrame(2).pointCloud = std::make_shared<util::PointCloud>(); // an empty one
    return map;
}

const char *const PCD_HEADER_START = "# .PCD v.7 - Point Cloud Data file format\nVERSION .7\n";

TEST(MapExport, MapPointsWithoutCloudsAreSparseInEveryFormat) {
    const auto map = pointsOnly();
    struct Case {
        const char *name;
        Writer writer;
        std::string expected;
    };
    // Sparse rows print a coordinate as briefly as it goes, 1.5 or -2, unlike the dense PCD and
    // PLY rows further down, which pad to four decimals. The header counts, WIDTH, POINTS and
    // element vertex, must equal the number of rows.
    const Case cases[] = {
        {"csv", slam::writePointCloudCsv, "x,y,z\n1.5,-2,3.25\n0.1,0.2,0.3\n"},
        {"pcd", slam::writePointCloudPcd,
         std::string(PCD_HEADER_START) +
             "FIELDS x y z\nSIZE 4 4 4\nTYPE F F F\nCOUNT 1 1 1\nWIDTH 2\nHEIGHT 1\nVIEWPOINT 0 0 0 1 0 0 0\n"
             "POINTS 2\nDATA ascii\n1.5 -2 3.25\n0.1 0.2 0.3\n"},
        {"ply", slam::writePointCloudPly,
         "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
         "end_header\n1.5 -2 3.25\n0.1 0.2 0.3\n"},
    };
    // The dense request expects the very same text as the sparse one, which is what pins the
    // fallback.
    for (const Case &c : cases)
        for (bool sparse : {true, false}) EXPECT_EQ(exported(c.writer, *map, sparse), c.expected) << c.name << sparse;
}

// PCD keeps a colour as the bit pattern of a float. The bits are copied with memcpy, since reading
// an integer through a float pointer is undefined, and the value is then printed with 18 decimals
// in exponent form. Zero bits give 0.000000000000000000e+00.
std::string packedColorText(std::uint32_t bits) {
    float value;
    std::memcpy(&value, &bits, sizeof value);
    char text[64];
    std::snprintf(text, sizeof text, "%.18e", static_cast<double>(value));
    return text;
}

// Two clouds of 3 and 5 points, colours only in the second; the second key
// frame is moved by (10, 0, 0).
std::unique_ptr<slam::Map> twoClouds() {
    auto map = slam::Map::build();
    map->addMapPoint(1).position = {7, 7, 7};
    auto first = std::make_shared<util::PointCloud>();
    first->positions = {{1, 2, 3}, {0, 0, 0}, {-1, 0.5f, 0.25f}};
    auto second = std::make_shared<util::PointCloud>();
    // Red falls by 50 and green rises by 1 with each point, giving (255, 0, 0), (205, 1, 0) and so
    // on to (55, 4, 0). Each row is thus unique, and a shifted or reordered colour cannot go
    // unnoticed.
    for (int i = 0; i < 5; ++i) {
        second->positions.emplace_back(float(i), 0.f, 0.f);
        second->colors.addRgb(static_cast<std::uint8_t>(255 - 50 * i), static_cast<std::uint8_t>(i), 0);
    }
    map->addKeyFrame(1).pointCloud = first;
    slam::KeyFrame &moved = map->addKeyFrame(2);
    moved.pose = util::SE3d::fromTranslationQuaternion({10, 0, 0}, Eigen::Quaterniond::Identity());
    moved.pointCloud = second;
    return map;
}

// The formats treat partly coloured data differently. CSV drops the colour columns altogether,
// while PCD and PLY keep them for all eight rows and fill the three uncoloured points with zero.
TEST(MapExport, TwoCloudsWithColoursOnlyInTheSecond) {
    const auto map = twoClouds();
    EXPECT_EQ(exported(slam::writePointCloudCsv, *map, false),
              "x,y,z\n1,2,3\n0,0,0\n-1,0.5,0.25\n10,0,0\n11,0,0\n12,0,0\n13,0,0\n14,0,0\n");

    std::string pcd = std::string(PCD_HEADER_START) +
                      "FIELDS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 8\nHEIGHT 1\n"
                      "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 8\nDATA ascii\n";
    const std::string none = packedColorText(0);
    pcd += "1.0000 2.0000 3.0000 " + none + "\n0.0000 0.0000 0.0000 " + none + "\n-1.0000 0.5000 0.2500 " + none + "\n";
    // Red sits in bits 16 to 23, green in 8 to 15 and blue, zero here, in the lowest byte. For i =
    // 1 the row starts at x = 11, the point's 1 plus the key frame's 10, and packs 205 << 16 | 1
    // << 8, which is 0xcd0100.
    for (int i = 0; i < 5; ++i)
        pcd += std::to_string(10 + i) + ".0000 0.0000 0.0000 " + packedColorText((255 - 50 * i) << 16 | i << 8) + "\n";
    EXPECT_EQ(exported(slam::writePointCloudPcd, *map, false), pcd);

    // Dense PLY rows end with a space before the line break, and the comparison is exact, so that
    // space belongs to the expected text.
    std::string ply = "ply\nformat ascii 1.0\nelement vertex 8\nproperty float x\nproperty float y\nproperty float z\n"
                      "property uint8 red\nproperty uint8 green\nproperty uint8 blue\nend_header\n"
                      "1.0000 2.0000 3.0000 0 0 0 \n0.0000 0.0000 0.0000 0 0 0 \n-1.0000 0.5000 0.2500 0 0 0 \n";
    for (int i = 0; i < 5; ++i)
        ply += std::to_string(10 + i) + ".0000 0.0000 0.0000 " + std::to_string(255 - 50 * i) + " " +
               std::to_string(i) + " 0 \n";
    EXPECT_EQ(exported(slam::writePointCloudPly, *map, false), ply);

    // Asked for sparse, the same map writes its one map point.
    EXPECT_EQ(exported(slam::writePointCloudCsv, *map, true), "x,y,z\n7,7,7\n");
}

TEST(MapExport, PcdRowPacksTheColourIntoAFloat) {
    auto map = slam::Map::build();
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {{1, 2, 3}};
    cloud->colors.addRgb(255, 0, 0);
    map->addKeyFrame(1).pointCloud = cloud;
    const std::string text = exported(slam::writePointCloudPcd, *map, false);
    const std::string row = "1.0000 2.0000 3.0000 " + packedColorText(255u << 16) + "\n";
    // Comparing just the tail leaves the header to the other tests and still fixes the last row to
    // the character.
    EXPECT_EQ(text.substr(text.size() - row.size()), row);
    // The packed value is about 2.34e-38, and "e-38" plus the line break makes five characters.
    // The exponent must therefore close the row, which also guards the helper that built the
    // expectation.
    EXPECT_EQ(row.find("e-38"), row.size() - 5) << row; // 255 << 16 is a subnormal-range float
}

// Rotation, normals and a grey colour: the key frame is turned half about z
// and moved by (1, 1, 0).
std::unique_ptr<slam::Map> turnedCloud() {
    auto map = slam::Map::build();
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {{1, 0, 0}, {0, 2, 0.5f}};
    cloud->normals = {{1, 0, 0}, {0, 0, 1}};
    cloud->colors.addGray(7);
    cloud->colors.addGray(200);
    slam::KeyFrame &keyFrame = map->addKeyFrame(3);
    // Eigen's constructor takes w first, so (0, 0, 0, 1) has z = 1 and is the half turn, not the
    // identity. It maps (x, y, z) to (-x, -y, z): point (0, 2, 0.5) becomes (0, -2, 0.5) and,
    // after the move, (1, -1, 0.5).
    keyFrame.pose = util::SE3d::fromTranslationQuaternion({1, 1, 0}, Eigen::Quaterniond(0, 0, 0, 1));
    keyFrame.pointCloud = cloud;
    return map;
}

TEST(MapExport, DenseRowsCarryWorldPositionsRotatedNormalsAndColours) {
    const auto map = turnedCloud();
    // Normals are turned but not moved: (1, 0, 0) comes out as (-1, 0, 0) without the shift by (1,
    // 1, 0), and (0, 0, 1) lies on the axis and stays. A grey value is repeated in all three
    // colour columns, and colours come before normals.
    EXPECT_EQ(exported(slam::writePointCloudCsv, *map, false),
              "x,y,z,r,g,b,nx,ny,nz\n0,1,0,7,7,7,-1,0,0\n1,-1,0.5,200,200,200,0,0,1\n");
    EXPECT_EQ(exported(slam::writePointCloudPly, *map, false),
              "ply\nformat ascii 1.0\nelement vertex 2\nproperty float x\nproperty float y\nproperty float z\n"
              "property uint8 red\nproperty uint8 green\nproperty uint8 blue\n"
              "property float nx\nproperty float ny\nproperty float nz\nend_header\n"
              "0.0000 1.0000 0.0000 7 7 7 -1.0000 0.0000 0.0000 \n"
              "1.0000 -1.0000 0.5000 200 200 200 0.0000 0.0000 1.0000 \n");
}

TEST(MapExport, NumbersIgnoreTheStreamsLocale) {
    // A locale whose decimal point is a comma must not reach the file.
    struct CommaDecimal : std::numpunct<char> {
        char do_decimal_point() const override { return ','; }
        char do_thousands_sep() const override { return '.'; }
        // The string is a list of group sizes held as characters, so "\3" means groups of three
        // digits and not the digit 3.
        std::string do_grouping() const override { return "\3"; }
    };
    const auto map = pointsOnly();
    std::ostringstream out;
    // The new locale takes ownership of the facet and deletes it with its last copy, so the bare
    // new needs no matching delete.
    out.imbue(std::locale(std::locale::classic(), new CommaDecimal));
    ASSERT_TRUE(slam::writePointCloudCsv(*map, true, out));
    EXPECT_EQ(out.str(), "x,y,z\n1.5,-2,3.25\n0.1,0.2,0.3\n");
}

TEST(MapExport, WritePointCloudTextRefusals) {
    TemporaryFolder folder;
    const auto map = pointsOnly();
    EXPECT_EQ(errorOf([&] { slam::writePointCloudText(*map, "", 0, false); }),
              "Orvanta error: failed to write point cloud to : the path is empty");
    EXPECT_EQ(errorOf([&] { slam::writePointCloudText(*map, folder / "map.txt", 3, false); }),
              "Orvanta error: Unkown text format!");
    // The unknown format has to be refused before the file is opened, or an empty map.txt would be
    // left behind.
    EXPECT_FALSE(std::filesystem::exists(folder / "map.txt"));
    slam::writePointCloudText(*map, folder / "map.csv", slam::POINT_CLOUD_CSV, false);
    EXPECT_EQ(readText(folder / "map.csv"), "x,y,z\n1.5,-2,3.25\n0.1,0.2,0.3\n");
}

// Builds the homogeneous matrix with the rotation in the upper left block, the translation in the
// last column and (0, 0, 0, 1) as bottom row. Chains of poses can then be multiplied without the
// pose class that the exporter works with.
Eigen::Matrix4d transformOf(const Eigen::Vector3d &t, const Eigen::Quaterniond &q) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.block<3, 3>(0, 0) = q.toRotationMatrix();
    m.block<3, 1>(0, 3) = t;
    return m;
}

TEST(MapExport, TrajectoryJsonHasOneCompactObjectPerKeyFrame) {
    TemporaryFolder folder;
    auto map = slam::Map::build();
    const Eigen::Quaterniond q1(Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()));
    slam::KeyFrame &first = map->addKeyFrame(1);
    first.time = 0.25;
    first.pose = util::SE3d::fromTranslationQuaternion({1, 2, 3}, q1);
    slam::KeyFrame &second = map->addKeyFrame(5);
    second.time = 1.5;
    map->addLoopClosure(5, 1).score = 0.5;
    // Key frame 3 was not added, yet its id is expected in the output: the exporter lists the
    // closure's ids as stored.
    map->addLoopClosure(5, 3).score = 0.0;
    const Eigen::Matrix4d output =
        transformOf({0.1, -0.2, 0.3}, Eigen::Quaterniond(Eigen::AngleAxisd(0.7, Eigen::Vector3d::UnitY())));
    const Eigen::Matrix4d camera =
        transformOf({-0.05, 0, 0.02}, Eigen::Quaterniond(Eigen::AngleAxisd(-1.1, Eigen::Vector3d::UnitX())));
    const std::string path = folder / "trajectory.jsonl";
    slam::writeMapJson(*map, output, camera, path);

    std::istringstream lines(readText(path));
    std::string line;
    std::vector<nlohmann::json> objects;
    // The JSON library keeps object keys sorted, so dumping the parsed line again gives ascending
    // keys and no spaces. Equality with the original line therefore checks key order, compactness
    // and number format together.
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.find(' '), std::string::npos) << line;
        objects.push_back(nlohmann::json::parse(line));
        // Keys ascending as written.
        EXPECT_EQ(line, objects.back().dump());
    }
    ASSERT_EQ(objects.size(), 2u);
    const nlohmann::json &a = objects[0];
    std::vector<std::string> keys;
    for (auto it = a.begin(); it != a.end(); ++it) keys.push_back(it.key());
    // The first key frame has no loop closure, and then both loop-closure keys are left out
    // instead of being written as empty lists.
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "orientation", "position", "time"}));
    EXPECT_EQ(a["id"], 1);
    EXPECT_EQ(a["time"], 0.25);

    // P = mapPose * C * W^-1, independently through 4x4 matrices.
    const Eigen::Matrix4d expected = transformOf({1, 2, 3}, q1) * camera * output.inverse();
    EXPECT_NEAR(a["position"]["x"].get<double>(), expected(0, 3), 1e-12);
    EXPECT_NEAR(a["position"]["y"].get<double>(), expected(1, 3), 1e-12);
    EXPECT_NEAR(a["position"]["z"].get<double>(), expected(2, 3), 1e-12);
    // The four values are passed w first, as Eigen's constructor wants them.
    const Eigen::Quaterniond q(a["orientation"]["w"].get<double>(), a["orientation"]["x"].get<double>(),
                               a["orientation"]["y"].get<double>(), a["orientation"]["z"].get<double>());
    EXPECT_NEAR(q.norm(), 1.0, 1e-12);
    // Rotation matrices are compared and not quaternions, because q and -q are the same rotation
    // and either sign may be written.
    EXPECT_LT((q.toRotationMatrix() - expected.block<3, 3>(0, 0)).cwiseAbs().maxCoeff(), 1e-12);

    const nlohmann::json &b = objects[1];
    EXPECT_EQ(b["loopClosureIds"], nlohmann::json({1, 3}));
    // The colour runs from red at score 0 to green at score 1. A score of 0.5 gives 127.5 for both
    // channels, cut down to 127, hence 7f twice.
    EXPECT_EQ(b["loopClosureLinkColors"], nlohmann::json({"#7f7f00", "#ff0000"}));
}

// One line per key frame means no lines at all here, but the file must still be created.
TEST(MapExport, TrajectoryJsonOfAnEmptyMapIsAnEmptyFile) {
    TemporaryFolder folder;
    auto map = slam::Map::build();
    slam::writeMapJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), folder / "empty.jsonl");
    EXPECT_TRUE(std::filesystem::exists(folder / "empty.jsonl"));
    EXPECT_EQ(readText(folder / "empty.jsonl"), "");
}

TEST(MapExport, TrajectoryJsonWarnsWhenItCannotWriteAndNeverThrows) {
    TemporaryFolder folder;
    auto map = slam::Map::build();
    map->addKeyFrame(1);
    // The folder "missing" is not there, so the file cannot be opened.
    const std::string path = folder / "missing/trajectory.jsonl";
    // Capturing has to start before the export and ends when the text is fetched. The warning is
    // the sole sign of failure, as nothing is thrown.
    testing::internal::CaptureStderr();
    EXPECT_NO_THROW(slam::writeMapJson(*map, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity(), path));
    const std::string errors = testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 can match nowhere but at the start, so this asks whether
    // the output begins with the prefix.
    EXPECT_EQ(errors.rfind("Orvanta WARN: ", 0), 0u) << errors;
    EXPECT_NE(errors.find(path), std::string::npos) << errors;
}

} // namespace
