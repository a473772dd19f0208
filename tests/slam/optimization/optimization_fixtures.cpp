/*
 * Builds small synthetic maps with known geometry for optimization tests. Cameras come first, then
 * key frames and map points, and observations last, because each measurement is computed by
 * projecting a point already in the map through poses already in the map. The stereo scene
 * measures the true geometry and only afterwards disturbs poses and points, so an optimizer starts
 * away from the answer its measurements describe.
 */
#include "optimization_fixtures.h"

#include <Eigen/Geometry>

#include <algorithm>

namespace optimizationtest {

using slam::VariableId;

namespace {
void addNormalizedCamera(slam::Map &map, int id, const util::SE3d &pose) {
    slam::Camera &camera = map.addCamera(id);
    camera.pose = pose;
    camera.model = slam::Camera::Model::create(0, nullptr, 0);
}
} // namespace

// A camera pose maps key frame coordinates to camera coordinates, hence the minus sign: with
// baseline 0.1, a point at x = 0.1 lands at x = 0 in camera 1, whose centre therefore sits at
// +0.1.
void addStereoCameras(slam::Map &map, double baseline) {
    addNormalizedCamera(map, 0, util::SE3d());
    addNormalizedCamera(
        map, 1,
        util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(-baseline, 0, 0), Eigen::Quaterniond::Identity()));
}

void addMonoCamera(slam::Map &map) { addNormalizedCamera(map, 0, util::SE3d()); }

util::SE3d poseAt(const Eigen::Vector3d &position, const Eigen::Vector3d &rotationVector) {
    const double angle = rotationVector.norm();
    // A zero vector has no axis, and dividing by its norm would give NaN.
    const Eigen::Quaterniond q = angle > 0 ? Eigen::Quaterniond(Eigen::AngleAxisd(angle, rotationVector / angle))
                                           : Eigen::Quaterniond::Identity();
    return util::SE3d::fromTranslationQuaternion(position, q);
}

slam::KeyFrame &addKeyFrame(slam::Map &map, int id, const util::SE3d &pose) {
    slam::KeyFrame &k = map.addKeyFrame(id);
    k.time = id * 0.1;
    k.odometryPose = pose;
    k.pose = pose;
    return k;
}

Eigen::Vector2d project(const util::SE3d &keyFramePose, const util::SE3d &camera, const Eigen::Vector3d &point) {
    // Key frame poses map to world coordinates, so the inverse brings the point into the key frame
    // before the camera pose applies. The resulting z must be nonzero.
    const Eigen::Vector3d c = camera * (keyFramePose.inverse() * point);
    return c.head<2>() / c.z();
}

slam::Observation &observe(slam::Map &map, int keyFrameId, int mapPointId, const std::vector<int> &cameras,
                           bool withDepth) {
    const slam::KeyFrame &k = map.keyFrame(keyFrameId, true);
    const Eigen::Vector3d point = map.mapPoint(mapPointId).position;
    slam::Observation &o = map.addObservation(keyFrameId, mapPointId);
    for (int cameraId : cameras) {
        const Eigen::Vector2d n = project(k.pose, map.camera(cameraId).pose, point);
        o.measurements.push_back({cameraId, float(n.x()), float(n.y())});
    }
    // Depth is the straight-line distance from the first listed camera, not z: (3, 0, 4) gives 5.
    // The list must not be empty, even when depth is unused.
    const Eigen::Vector3d c = map.camera(cameras.front()).pose * (k.pose.inverse() * point);
    o.useDepth = withDepth;
    o.depth = withDepth ? float(c.norm()) : -1.0f;
    return o;
}

slam::MapSlice sliceOf(const std::vector<VariableId> &entries, const std::vector<VariableId> &fixed) {
    slam::MapSlice slice;
    slice.entries = entries;
    for (const VariableId &v : fixed) slice.fixed.insert(v);
    return slice;
}

// Fixed variables are listed among the entries too. Cameras are always held fixed, key frames only
// when their ids are passed.
slam::MapSlice wholeMap(const slam::Map &map, const std::vector<int> &fixedKeyFrames) {
    slam::MapSlice slice;
    for (const slam::Camera &c : map.cameras()) {
        slice.entries.push_back({VariableId::CAMERA, c.id});
        slice.fixed.insert({VariableId::CAMERA, c.id});
    }
    for (const slam::KeyFrame &k : map.keyFrames()) slice.entries.push_back({VariableId::KEY_FRAME, k.id});
    for (const slam::MapPoint &p : map.mapPoints()) slice.entries.push_back({VariableId::MAP_POINT, p.id});
    for (int id : fixedKeyFrames) slice.fixed.insert({VariableId::KEY_FRAME, id});
    return slice;
}

StereoScene::StereoScene(int keyFrames, int points, double noise, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> uniform(-1.0, 1.0);
    std::normal_distribution<double> gaussian(0.0, 1.0);
    addStereoCameras(*map, 0.1);
    for (int i = 1; i <= keyFrames; ++i) {
        truePoses.push_back(poseAt(Eigen::Vector3d(0.1 * (i - 1), 0.02 * uniform(random), 0.0),
                                   Eigen::Vector3d(0.02 * uniform(random), 0.02 * uniform(random), 0.0)));
        addKeyFrame(*map, i, truePoses.back());
    }
    for (int i = 1; i <= points; ++i) {
        // Gives x in -1 to 2, y in -1 to 1 and z in 3 to 6, in front of key frames that stay at z
        // = 0 with slight tilts.
        truePoints.emplace_back(1.5 * uniform(random) + 0.5, uniform(random), 4.5 + 1.5 * uniform(random));
        map->addMapPoint(i).position = truePoints.back();
        for (int k = 1; k <= keyFrames; ++k) {
            // Poses and points are still exact here, so the Gaussian noise, in normalized image
            // units, is the only deliberate measurement error.
            slam::Observation &o = observe(*map, k, i, {0, 1}, false);
            for (auto &m : o.measurements) {
                m.x += float(noise * gaussian(random));
                m.y += float(noise * gaussian(random));
            }
        }
    }
    // Key frame 1 keeps its true pose and can serve as the anchor. The small motion is multiplied
    // on the left, so it acts in world coordinates.
    for (int i = 2; i <= keyFrames; ++i) {
        slam::KeyFrame &k = map->keyFrame(i, false);
        k.pose = poseAt(Eigen::Vector3d(0.03 * uniform(random), 0.03 * uniform(random), 0.03 * uniform(random)),
                        Eigen::Vector3d(0.01 * uniform(random), 0.01 * uniform(random), 0.01 * uniform(random))) *
                 k.pose;
        k.odometryPose = k.pose;
    }
    for (slam::MapPoint &p : map->mapPoints()) {
        p.position += 0.05 * Eigen::Vector3d(uniform(random), uniform(random), uniform(random));
    }
}

double StereoScene::largestPositionError() const {
    double largest = 0;
    for (const slam::KeyFrame &k : map->keyFrames()) {
        // Ids start at 1 while the vector starts at 0. Positions are compared without alignment,
        // so a drift of the whole map counts as error; rotation is ignored.
        largest = std::max(largest, (k.pose.translation() - truePoses[k.id - 1].translation()).norm());
    }
    return largest;
}

odometry::Parameters visualOnlyParameters() {
    odometry::Parameters parameters;
    parameters.slam.slamWithoutImu = true;
    return parameters;
}

} // namespace optimizationtest
