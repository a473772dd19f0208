/*
 * Makes feature tracks with known geometry by projecting 3D points through pinhole cameras fixed
 * to a moving IMU. makeRig turns placements into IMU-to-camera transforms, a Motion gives the IMU
 * pose at two instants, and project combines both to get pixels. addTracks draws random points and
 * addPointTracks takes given ones; both gather tracks in local lists, then merge them into the
 * caller's Tracks with the current side reversed. The two sides must therefore be paired through
 * indices.
 */
#include "track_scene.h"

#include <stdexcept>

namespace track_scene {
namespace {

// Camera axes in IMU axes for a camera looking along IMU x: image x to the
// right (IMU −y), image y down (IMU −z).
Eigen::Matrix3d forwardCameraToImu() {
    Eigen::Matrix3d r;
    r.col(0) = -Eigen::Vector3d::UnitY();
    r.col(1) = -Eigen::Vector3d::UnitZ();
    r.col(2) = Eigen::Vector3d::UnitX();
    return r;
}

// Holds for rigid transforms alone: the rotation is inverted by transposing it, which is wrong for
// a matrix with scale or shear.
Eigen::Matrix4d inverse(const Eigen::Matrix4d &t) {
    const Eigen::Matrix3d r = t.topLeftCorner<3, 3>().transpose();
    return transform(r, -r * t.topRightCorner<3, 1>());
}

Eigen::Vector3d apply(const Eigen::Matrix4d &t, const Eigen::Vector3d &p) {
    return t.topLeftCorner<3, 3>() * p + t.topRightCorner<3, 1>();
}

// Goes from world to IMU to camera, then to a pixel. Fails for a point less than 0.5 m ahead of
// the camera, one the camera model cannot map, or one outside the image; point is written only on
// success.
bool project(const Rig &rig, int c, const Eigen::Matrix4d &imuToWorld, const Eigen::Vector3d &world,
             tracker::Feature::Point &point) {
    const Eigen::Vector3d inCamera = apply(rig.imuToCamera[c] * inverse(imuToWorld), world);
    Eigen::Vector2d pixel;
    if (inCamera.z() < 0.5 || !rig.cameras[c]->rayToPixel(inCamera, pixel)) return false;
    if (pixel.x() < 0 || pixel.y() < 0 || pixel.x() > 639 || pixel.y() > 479) return false;
    point = {static_cast<float>(pixel.x()), static_cast<float>(pixel.y())};
    return true;
}

} // namespace

std::unique_ptr<tracker::Camera> pinhole() {
    tracker::Camera::Parameters p;
    p.focalLengthX = FOCAL_LENGTH;
    p.focalLengthY = FOCAL_LENGTH;
    p.principalPointX = 320;
    p.principalPointY = 240;
    p.model = tracker::Camera::PINHOLE;
    return tracker::Camera::create(p, 640, 480);
}

Eigen::Matrix4d transform(const Eigen::Matrix3d &rotation, const Eigen::Vector3d &translation) {
    Eigen::Matrix4d t = Eigen::Matrix4d::Identity();
    t.topLeftCorner<3, 3>() = rotation;
    t.topRightCorner<3, 1>() = translation;
    return t;
}

Eigen::Matrix3d yaw(double degrees) {
    return Eigen::AngleAxisd(degrees * M_PI / 180, Eigen::Vector3d::UnitZ()).toRotationMatrix();
}

// The frames hold raw pointers to the rig's cameras, so the rig must outlive them.
std::vector<tracker::RansacFrame> Rig::frames() const {
    std::vector<tracker::RansacFrame> result(cameras.size());
    for (std::size_t c = 0; c < cameras.size(); ++c) result[c] = {cameras[c].get(), imuToCamera[c]};
    return result;
}

Eigen::Matrix4d Rig::cameraPose(int c, const Eigen::Matrix4d &imuToWorld) const {
    return imuToWorld * inverse(imuToCamera[c]);
}

Rig makeRig(const std::vector<CameraPlacement> &placements) {
    Rig rig;
    for (const CameraPlacement &placement : placements) {
        const Eigen::Matrix3d pitch =
            Eigen::AngleAxisd(placement.pitchDegrees * M_PI / 180, Eigen::Vector3d::UnitY()).toRotationMatrix();
        // Read right to left: camera axes to IMU axes, then pitch, then yaw. A positive pitch
        // turns x towards −z, so 90 degrees looks straight down. The position is applied after the
        // rotations, so turning a camera does not move it.
        const Eigen::Matrix3d cameraToImu = yaw(placement.yawDegrees) * pitch * forwardCameraToImu();
        rig.cameras.push_back(pinhole());
        rig.imuToCamera.push_back(inverse(transform(cameraToImu, placement.position)));
    }
    return rig;
}

Rig monoRig() { return makeRig({{Eigen::Vector3d::Zero()}}); }

Rig stereoRig() { return makeRig({{Eigen::Vector3d(0.05, 0.05, 0)}, {Eigen::Vector3d(0.05, -0.05, 0)}}); }

// Adds an offset to the point rather than replacing it. track is a position in current, so a
// caller working in the order of previous passes indices[j]; a track out of range throws.
void Tracks::setCurrentPoint(std::size_t track, int view, float dx, float dy) {
    current.at(track).point[view].x += dx;
    current.at(track).point[view].y += dy;
}

std::vector<std::int32_t> Tracks::statuses(int view) const {
    std::vector<std::int32_t> result;
    for (std::size_t j = 0; j < previous.size(); ++j) result.push_back(current[indices[j]].status[view]);
    return result;
}

namespace {

// Appends the two views of each given world point that every camera used
// sees at both poses; returns how many were appended.
std::size_t appendVisible(const Rig &rig, const Motion &motion, const std::vector<Eigen::Vector3d> &points, int a,
                          int b, std::vector<tracker::Feature> &previous, std::vector<tracker::Feature> &current,
                          std::int32_t firstId) {
    std::size_t appended = 0;
    for (const Eigen::Vector3d &world : points) {
        tracker::Feature before, after;
        // Ids count the points kept so far, so a rejected point uses none up: with firstId 30 and
        // two points kept, the next gets 32.
        before.id = after.id = firstId + static_cast<std::int32_t>(previous.size());
        before.frameIndex = after.frameIndex = {a, b};
        before.status =
            after.status = {tracker::Feature::TRACKED, b >= 0 ? tracker::Feature::TRACKED : tracker::Feature::NO_VIEW};
        // A point missed by any view is dropped before either push_back, which keeps the two lists
        // in step.
        if (!project(rig, a, motion.previous, world, before.point[0])) continue;
        if (!project(rig, a, motion.current, world, after.point[0])) continue;
        if (b >= 0 && !project(rig, b, motion.previous, world, before.point[1])) continue;
        if (b >= 0 && !project(rig, b, motion.current, world, after.point[1])) continue;
        previous.push_back(before);
        current.push_back(after);
        ++appended;
    }
    return appended;
}

void appendReversed(const std::vector<tracker::Feature> &previous, const std::vector<tracker::Feature> &current,
                    Tracks &tracks) {
    const std::size_t offset = tracks.current.size();
    for (std::size_t j = 0; j < previous.size(); ++j) {
        tracks.previous.push_back(previous[j]);
        // The offset is taken before the insert below. With offset 4 and three new tracks, j = 0,
        // 1, 2 map to 6, 5, 4, where the reversed insert puts their partners.
        tracks.indices.push_back(offset + previous.size() - 1 - j);
    }
    tracks.current.insert(tracks.current.end(), current.rbegin(), current.rend());
}

} // namespace

void addTracks(Random &random, const Rig &rig, const Motion &motion, int count, int a, int b, Tracks &tracks) {
    const Eigen::Matrix4d cameraToWorld = motion.previous * inverse(rig.imuToCamera[a]);
    const auto firstId = static_cast<std::int32_t>(tracks.previous.size());
    std::vector<tracker::Feature> previous, current;
    for (int attempts = 0; static_cast<int>(previous.size()) < count; ++attempts) {
        // Ends the search when the views hardly overlap: for 30 points it throws after 3001 draws.
        if (attempts > 100 * count) throw std::runtime_error("cannot place the scene's points");
        const double depth = random.uniform(2, 8);
        // Scaled by depth, the draws stay within 0.5 * 500 = 250 pixels of column 320 and 0.4 *
        // 500 = 200 of row 240. They all fall inside camera a's image at the previous pose, so
        // rejections come from the other views.
        const Eigen::Vector3d inCamera(random.uniform(-0.5, 0.5) * depth, random.uniform(-0.4, 0.4) * depth, depth);
        appendVisible(rig, motion, {apply(cameraToWorld, inCamera)}, a, b, previous, current, firstId);
    }
    appendReversed(previous, current, tracks);
}

void addPointTracks(const Rig &rig, const Motion &motion, const std::vector<Eigen::Vector3d> &points, int a, int b,
                    Tracks &tracks) {
    std::vector<tracker::Feature> previous, current;
    const std::size_t appended =
        appendVisible(rig, motion, points, a, b, previous, current, static_cast<std::int32_t>(tracks.previous.size()));
    // Thrown before the merge, so a failed call leaves tracks as it was.
    if (appended != points.size()) throw std::runtime_error("a point is not seen by every view");
    appendReversed(previous, current, tracks);
}

Motion generalMotion() {
    Motion motion;
    const Eigen::Matrix3d turn =
        (Eigen::AngleAxisd(0.05, Eigen::Vector3d::UnitZ()) * Eigen::AngleAxisd(0.03, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(-0.02, Eigen::Vector3d::UnitX()))
            .toRotationMatrix();
    motion.current = transform(turn, Eigen::Vector3d(0.05, -0.3, 0.03));
    return motion;
}

Motion rotationOnly() {
    Motion motion = generalMotion();
    // This stops the IMU, not every camera: the one in monoRig sits at the IMU origin and purely
    // rotates, while those of stereoRig are off the origin and still shift a little.
    motion.current.topRightCorner<3, 1>().setZero();
    return motion;
}

} // namespace track_scene
