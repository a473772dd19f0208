/*
 * Supplies the two sides of a byte comparison: Bytes chains little-endian fields into one string
 * by hand, while saveToBytes runs the real writer into memory. loadFromBytes feeds such a string
 * back through the reader, and isEmpty tells whether a refused load left records behind. smallMap
 * gives a populated map to save, damage and reload. Tests that need real files take a
 * TemporaryFolder and readText instead.
 */
#ifndef ORVANTA_TESTS_SLAM_MAP_MAP_FILE_FIXTURES_H
#define ORVANTA_TESTS_SLAM_MAP_MAP_FILE_FIXTURES_H

// Maps and byte strings shared by the map file tests.

#include "slam/map/map.h"
#include "slam/map/map_file.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <sstream>
#include <string>

namespace map_file_test {

// Little-endian bytes assembled by hand, independently of the writer.
class Bytes {
public:
    Bytes &i32(std::int32_t v) {
        // Shifting the unsigned copy keeps negative values well defined: -1 gives ff ff ff ff, and
        // 6 gives 06 00 00 00 on a host of either byte order.
        const auto u = static_cast<std::uint32_t>(v);
        for (int i = 0; i < 4; ++i) text.push_back(static_cast<char>(u >> (8 * i)));
        return *this;
    }
    Bytes &u8(std::uint8_t v) {
        text.push_back(static_cast<char>(v));
        return *this;
    }
    Bytes &f32(float v) {
        std::uint32_t u;
        // Copies the bit pattern, not the numeric value: 1.0f is 0x3f800000 and is appended as 00
        // 00 80 3f.
        std::memcpy(&u, &v, 4);
        return i32(static_cast<std::int32_t>(u));
    }
    Bytes &f64(double v) {
        std::uint64_t u;
        std::memcpy(&u, &v, 8);
        for (int i = 0; i < 8; ++i) text.push_back(static_cast<char>(u >> (8 * i)));
        return *this;
    }
    // Column-major 4x4 of [R t; 0 0 0 1].
    Bytes &pose(const Eigen::Matrix3d &r, const Eigen::Vector3d &t) {
        // Each rotation column is closed by a 0 and the translation by a 1, so a pose takes 16
        // doubles, or 128 bytes.
        for (int c = 0; c < 3; ++c) f64(r(0, c)).f64(r(1, c)).f64(r(2, c)).f64(0);
        return f64(t.x()).f64(t.y()).f64(t.z()).f64(1);
    }
    Bytes &identityPose() { return pose(Eigen::Matrix3d::Identity(), Eigen::Vector3d::Zero()); }
    Bytes &version(const std::string &v = "1.53.1") {
        // The length comes first, then each character widened to four bytes. "1.53.1" thus takes 4
        // + 6 * 4 = 28 bytes, which with five zero integers makes the 48 bytes of an empty map.
        i32(static_cast<std::int32_t>(v.size()));
        for (char c : v) i32(c);
        return *this;
    }
    Bytes &weights() {
        // Runs from 0 to 17, whereas the links in smallMap carry 1 to 18, so the two do not match.
        for (int i = 0; i < 18; ++i) f32(float(i));
        return *this;
    }
    Bytes &append(const Bytes &other) {
        text += other.text;
        return *this;
    }
    std::string text;
};

// A fresh folder for one test, removed afterwards.
struct TemporaryFolder {
    std::filesystem::path path;
    TemporaryFolder() {
        // Must be constructed while a test is running, since current_test_info() is null
        // otherwise. The process id keeps parallel runs apart, but two instances in one test would
        // share, and erase, the same folder.
        path = std::filesystem::temp_directory_path() / ("orvanta-map-file-" + std::to_string(::getpid()) + "-" +
                                                         testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~TemporaryFolder() { std::filesystem::remove_all(path); }
    std::string operator/(const std::string &name) const { return (path / name).string(); }
};

inline std::string readText(const std::string &path) {
    // A file that cannot be opened yields an empty string, just like an empty file.
    std::ifstream file(path);
    return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
}

inline util::SE3d poseOf(const Eigen::Vector3d &t, const Eigen::Quaterniond &q) {
    return util::SE3d::fromTranslationQuaternion(t, q);
}

inline std::string saveToBytes(const slam::Map &map, bool withPointClouds = true) {
    std::ostringstream out(std::ios::binary);
    // The marker text makes a failed write show up in a byte comparison instead of passing for an
    // empty result.
    if (!slam::writeMapBinary(map, out, withPointClouds)) return "<write failed>";
    return out.str();
}

inline bool loadFromBytes(slam::Map &map, const std::string &bytes, bool skipVersionCheck = false) {
    std::istringstream in(bytes, std::ios::binary);
    // Exceptions from the reader pass through to the caller; only a refusal comes back as false.
    return slam::readMapBinary(map, in, skipVersionCheck);
}

inline bool isEmpty(const slam::Map &map) {
    // Loop closures and priors are not looked at.
    return map.keyFrameCount() == 0 && map.mapPointCount() == 0 && map.cameraCount() == 0 &&
           map.odometryLinks().empty();
}

// A small map with every kind of record the file holds: two cameras, three
// key frames in a chain with pose links, four map points with descriptors,
// observations, a loop closure, clouds with normals and colours, priors.
inline std::unique_ptr<slam::Map> smallMap() {
    auto map = slam::Map::build();
    const double pinhole[4] = {400, 410, 320, 240};
    const double bal[3] = {500, 0.01, -0.001};
    slam::Camera &first = map->addCamera(0);
    // Type 1 has four parameters and type 2 three, so the two camera records differ in length.
    first.model = slam::Camera::Model::create(1, pinhole, 4);
    slam::Camera &second = map->addCamera(1);
    second.pose = poseOf({0.1, 0, 0}, Eigen::Quaterniond(Eigen::AngleAxisd(0.2, Eigen::Vector3d::UnitY())));
    second.model = slam::Camera::Model::create(2, bal, 3);
    std::uint8_t descriptor[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    for (int id = 1; id <= 4; ++id) {
        slam::MapPoint &point = map->addMapPoint(id);
        point.position = Eigen::Vector3d(id, -id, 2 * id);
        slam::DescriptorObservationBase keyPoint;
        // The fourth value, 3, is not stored in the file, so it cannot be expected back after a
        // round trip.
        keyPoint.values = {0.f, 0.6f, 0.8f, 3.f, float(id)};
        // Only the first byte varies, which is enough to tell the descriptors apart: point 4 gets
        // 4, 2, 3, 4, 5, 6, 7, 8.
        descriptor[0] = static_cast<std::uint8_t>(id);
        map->addDescriptorObservation(id, keyPoint, descriptor, sizeof descriptor);
    }
    const float weights[18] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
    for (int id = 1; id <= 3; ++id) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = 0.5 * id;
        keyFrame.pose =
            poseOf({double(id), 0, 1}, Eigen::Quaterniond(Eigen::AngleAxisd(0.1 * id, Eigen::Vector3d::UnitZ())));
        keyFrame.odometryPose = keyFrame.pose;
        // Key frame 1 has no predecessor, so the chain holds two links, 1 to 2 and 2 to 3.
        if (id > 1) {
            map->setPreviousKeyFrame(id, id - 1);
            // The quaternion is given as w, x, y, z, so this is a unit step along x without
            // rotation. It differs from the stored poses, which turn by a further 0.1 rad per key
            // frame.
            map->addOdometryLink(id - 1, id) =
                slam::OdometryLink::fromRelativePose(poseOf({1, 0, 0}, {1, 0, 0, 0}), weights);
        }
        // Key frame 1 sees points 1 to 4, key frame 2 sees 2 to 4 and key frame 3 sees 3 and 4:
        // nine observations.
        for (int point = id; point <= 4; ++point) {
            slam::Observation &observation = map->addObservation(id, point);
            // Covers a negative depth (point 2), a depth in use (point 3, 4.5) and positive depths
            // not in use (points 1 and 4).
            observation.depth = point == 2 ? -1.0f : 1.5f * point;
            observation.useDepth = point == 3;
            observation.measurements.push_back({0, 10.f * point, 20.f});
            // Even points get a second measurement, so observation records vary in length.
            if (point % 2 == 0) observation.measurements.push_back({1, 30.f, 5.f * point});
        }
    }
    map->addLoopClosure(3, 1).score = 0.3;
    auto cloud = std::make_shared<util::PointCloud>();
    cloud->positions = {{1, 2, 3}, {-1, 0.5f, 0.25f}};
    cloud->normals = {{0, 0, 1}, {1, 0, 0}};
    cloud->colors.addRgb(255, 0, 0);
    cloud->colors.addRgb(0, 128, 255);
    // Key frames 1 and 3 stay without a cloud, so both cases are written.
    map->keyFrame(2, false).pointCloud = cloud;
    slam::KeyFramePrior &absolute = map->addKeyFramePrior(1);
    absolute.kind = slam::KeyFramePrior::ABSOLUTE_POSE;
    absolute.time = 0.25;
    absolute.position = {1, 2, 3};
    absolute.positionCovariance = Eigen::Matrix3d::Identity() * 0.01;
    absolute.hasOrientation = true;
    absolute.orientation = Eigen::Quaterniond(Eigen::AngleAxisd(0.5, Eigen::Vector3d::UnitX()));
    absolute.orientationCovariance = Eigen::Matrix3d::Identity() * 0.02;
    // Apart from its kind, this prior keeps its default values.
    map->addKeyFramePrior(3).kind = slam::KeyFramePrior::VELOCITY_AND_BIAS;
    return map;
}

} // namespace map_file_test

#endif
