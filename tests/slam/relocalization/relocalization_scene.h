#ifndef ORVANTA_TESTS_SLAM_RELOCALIZATION_RELOCALIZATION_SCENE_H
#define ORVANTA_TESTS_SLAM_RELOCALIZATION_RELOCALIZATION_SCENE_H

// A small map for the relocalisation tests: pinhole cameras 0 and 1 (1 a
// stereo partner 10 cm to the right), key frames placed by the test, and map
// points whose observations are the exact projections from a key frame's
// true pose, so that recovered poses can be compared with ground truth; and
// a loop: old key frames that saw the places a drifted query key frame sees
// again.

#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "util/math/se3.h"

#include <Eigen/Geometry>

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <vector>

namespace test {

constexpr double SCENE_FOCAL = 400.0;
constexpr double SCENE_CX = 320.0;
constexpr double SCENE_CY = 240.0;

using SceneDescriptor = std::array<std::uint8_t, 32>;

// A descriptor far from every other seed's (random bits).
inline SceneDescriptor sceneDescriptor(std::uint32_t seed) {
    std::mt19937 random(seed * 7919u + 13u);
    SceneDescriptor d{};
    for (auto &byte : d) byte = static_cast<std::uint8_t>(random() & 0xff);
    return d;
}

// A key-frame pose (key frame to world) looking along +x of the world from
// `position`, turned by `yawDegrees` about the world's z axis.
inline util::SE3d sceneKeyFramePose(const Eigen::Vector3d &position, double yawDegrees) {
    // Camera axes: x right, y down, z forward; the world's z is up.
    Eigen::Matrix3d cameraToWorld;
    cameraToWorld << 0, 0, 1, -1, 0, 0, 0, -1, 0;
    const Eigen::Matrix3d yaw = Eigen::AngleAxisd(yawDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()).matrix();
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topLeftCorner<3, 3>() = yaw * cameraToWorld;
    m.topRightCorner<3, 1>() = position;
    return util::SE3d::fromMatrix(m);
}

struct RelocalizationScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();

    RelocalizationScene() {
        const double pinhole[] = {SCENE_FOCAL, SCENE_FOCAL, SCENE_CX, SCENE_CY};
        for (int id : {0, 1}) {
            slam::Camera &camera = map->addCamera(id);
            camera.model = slam::Camera::Model::create(1, pinhole, 4);
            if (id == 1)
                camera.pose =
                    util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(-0.1, 0, 0), Eigen::Quaterniond::Identity());
        }
    }

    const slam::Camera &camera(int id) const { return map->camera(id); }

    slam::KeyFrame &addKeyFrame(int id, double time, const util::SE3d &pose) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.time = time;
        keyFrame.pose = pose;
        keyFrame.odometryPose = pose;
        return keyFrame;
    }

    // The undistorted pixel of a world point seen by `cameraId` of a key frame
    // at `truePose`; false behind the camera.
    bool project(const util::SE3d &truePose, int cameraId, const Eigen::Vector3d &world, Eigen::Vector2f &pixel) const {
        const Eigen::Vector3d p = camera(cameraId).pose * (truePose.inverse() * world);
        if (p.z() <= 0.0) return false;
        pixel = Eigen::Vector2f(float(SCENE_FOCAL * p.x() / p.z() + SCENE_CX),
                                float(SCENE_FOCAL * p.y() / p.z() + SCENE_CY));
        return true;
    }

    // Adds (or reuses) map point `pointId` at `position` and an observation
    // from the key frame: its first measurement in `cameraId` is the exact
    // projection of `seenAt` from the key frame's `truePose`, with the
    // distance from that camera as depth.
    void observe(int keyFrameId, int pointId, const Eigen::Vector3d &position, const util::SE3d &truePose,
                 const Eigen::Vector3d &seenAt, int cameraId = 0) {
        if (!map->hasMapPoint(pointId)) map->addMapPoint(pointId).position = position;
        slam::Observation &observation = map->addObservation(keyFrameId, pointId);
        Eigen::Vector2f pixel;
        project(truePose, cameraId, seenAt, pixel);
        observation.measurements.push_back({cameraId, pixel.x(), pixel.y()});
        observation.depth = float((camera(cameraId).pose * (truePose.inverse() * seenAt)).norm());
    }

    // Stores a descriptor for the point, with its viewing direction from
    // `viewpoint` (a world position).
    void addDescriptor(int pointId, const SceneDescriptor &descriptor, const Eigen::Vector3d &viewpoint) {
        slam::DescriptorObservationBase keyPoint;
        const Eigen::Vector3f direction = (map->mapPoint(pointId).position - viewpoint).normalized().cast<float>();
        keyPoint.values = {direction.x(), direction.y(), direction.z(), 0.0f, -1.0f};
        map->addDescriptorObservation(pointId, keyPoint, descriptor.data(), 32);
    }
};

// Points spread over a wall 4 to 8 m in front of a key frame at `pose`.
inline Eigen::Vector3d scenePointInView(const util::SE3d &pose, std::mt19937 &random) {
    std::uniform_real_distribution<double> lateral(-2.0, 2.0), depth(4.0, 8.0);
    const double z = depth(random);
    return pose * Eigen::Vector3d(lateral(random) * z / 6.0, lateral(random) * z / 8.0, z);
}

constexpr int QUERY_KEY_FRAME = 100;
constexpr double QUERY_TIME = 20.0;
constexpr int CANDIDATE_OFFSET = 1000;

// Old key frames (ids from 1, times from 0) that observe candidate points
// 1000 + i at true world positions, and a query key frame that sees the same
// places as its own points i, placed where its stored (possibly drifted)
// pose puts them. Point i and candidate 1000 + i share a descriptor.
struct LoopScene : test::RelocalizationScene {
    util::SE3d queryTruePose = test::sceneKeyFramePose({0.0, 0.0, 0.0}, 0.0);
    util::SE3d oldTruePose = test::sceneKeyFramePose({-0.3, 0.1, 0.0}, 5.0);
    util::SE3d drift;
    std::mt19937 random{11};
    std::vector<Eigen::Vector3d> world;

    // With `pending` the query key frame is the map's pending one.
    explicit LoopScene(const util::SE3d &drift = util::SE3d(), bool pending = false) : drift(drift) {
        if (!pending) {
            addKeyFrame(QUERY_KEY_FRAME, QUERY_TIME, drift * queryTruePose);
            return;
        }
        slam::KeyFrame &keyFrame = map->beginNewKeyFrame(QUERY_KEY_FRAME);
        keyFrame.time = QUERY_TIME;
        keyFrame.pose = drift * queryTruePose;
        keyFrame.odometryPose = keyFrame.pose;
    }

    Eigen::Vector3d queryCentre() const { return queryTruePose.translation(); }

    void addOldKeyFrames(int count, double firstTime = 0.0) {
        for (int id = 1; id <= count; ++id) addKeyFrame(id, firstTime + id - 1, oldTruePose);
    }

    // Adds `count` places; `observers(i)` lists the old key frames that saw
    // place i (none: the place is new to the map).
    void addPlaces(int count, const std::function<std::vector<int>(int)> &observers) {
        for (int n = 0; n < count; ++n) {
            const int i = static_cast<int>(world.size()) + 1;
            Eigen::Vector2f pixel;
            Eigen::Vector3d w = test::scenePointInView(queryTruePose, random);
            while (!project(queryTruePose, 1, w, pixel)) w = test::scenePointInView(queryTruePose, random);
            world.push_back(w);
            const test::SceneDescriptor descriptor = test::sceneDescriptor(std::uint32_t(i));
            observe(QUERY_KEY_FRAME, i, drift * w, queryTruePose, w);
            addDescriptor(i, descriptor, drift * queryCentre());
            const std::vector<int> oldIds = observers(i);
            if (oldIds.empty()) continue;
            for (int oldId : oldIds) observe(oldId, CANDIDATE_OFFSET + i, w, oldTruePose, w);
            addDescriptor(CANDIDATE_OFFSET + i, descriptor, oldTruePose.translation());
        }
    }

    void addPlacesSeenByAll(int count, int oldKeyFrames) {
        addPlaces(count, [oldKeyFrames](int) {
            std::vector<int> ids;
            for (int id = 1; id <= oldKeyFrames; ++id) ids.push_back(id);
            return ids;
        });
    }

    const slam::KeyFrame &query() const { return map->keyFrame(QUERY_KEY_FRAME, true); }
};

} // namespace test

#endif
