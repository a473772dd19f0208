/*
 * Holds the alignment between SLAM map and odometry coordinates and applies it to world-to-camera
 * matrices. For the outputs it also keeps a second, small filter, which update() refills from the
 * real one and then shifts into map coordinates. The camera matrix and the alignment therefore
 * have to be set before the update() that should use them; both start as identity.
 */
#include "odometry/slambridge/coordinate_transformer.h"

#include "odometry/filter/ekf.h"
#include "odometry/filter/ekf_pose_overwrite.h"
#include "parameters/parameters.h"
#include "util/math/pose_math.h"
#include "util/math/quaternion.h"

namespace odometry {
namespace {

Parameters withShortTrail(const Parameters &parameters) {
    Parameters copy = parameters;
    copy.core.cameraTrailLength = 1;
    return copy;
}

class CoordinateTransformerImpl : public CoordinateTransformer {
public:
    explicit CoordinateTransformerImpl(const Parameters &parameters)
        : copy(EKF::build(withShortTrail(parameters))), trailPool("coordinate transformer pose trail") {}

    void update(const EKF &filter) override {
        // The copy only serves the current pose: the core of the state is
        // all it needs, whatever the filter's trail length.
        filter.coreState(state, covariance);
        // Every update starts again from the filter's own pose, so corrections don't pile up in
        // the copy.
        copy->setCoreState(state, covariance);
        // The alignment acts on camera matrices, so the IMU pose is turned into one, corrected,
        // and turned back before it overwrites the current pose (-1).
        const Eigen::Matrix4d corrected = correct(worldToCameraAt(copy->position(), copy->orientation(), camera));
        Eigen::Vector3d position;
        Eigen::Vector4d orientation;
        imuPoseOfCamera(corrected, camera, position, orientation);
        overwritePose(*copy, position, orientation, -1);
    }

    // The alignment stands on the right because it acts first: a map point goes to odometry
    // coordinates, then into the camera. If it shifts by (1, 0, 0), map point (2, 0, 0) is seen
    // where odometry point (3, 0, 0) would be.
    Eigen::Matrix4d correct(const Eigen::Matrix4d &worldToCamera) const override {
        return worldToCamera * mapToOdometryMatrix;
    }

    // Neither matrix is derived from the other here, so the caller has to pass a matching pair of
    // inverses.
    void updateAlignment(const Eigen::Matrix4d &mapToOdo, const Eigen::Matrix4d &odoToMap) override {
        mapToOdometryMatrix = mapToOdo;
        odoToMapMatrix = odoToMap;
    }

    void setCameraMatrix(const Eigen::Matrix4d &imuToCamera) override {
        camera = imuToCamera;
        cameraSet = true;
    }
    bool hasCameraMatrix() const override { return cameraSet; }
    const Eigen::Matrix4d &cameraMatrix() const override { return camera; }
    const Eigen::Matrix4d &odometryToMap() const override { return odoToMapMatrix; }
    const Eigen::Matrix4d &mapToOdometry() const override { return mapToOdometryMatrix; }
    const EKF &filterCopy() const override { return *copy; }
    util::Allocator<Output::PoseTrail> &poseTrailPool() override { return trailPool; }

private:
    std::unique_ptr<EKF> copy;
    Eigen::Matrix4d mapToOdometryMatrix = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d odoToMapMatrix = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d camera = Eigen::Matrix4d::Identity();
    // Scratch buffers of update(), kept as members so that their storage can be reused.
    Eigen::VectorXd state;
    Eigen::MatrixXd covariance;
    util::Allocator<Output::PoseTrail> trailPool;
    bool cameraSet = false;
};

} // namespace

Eigen::Matrix4d worldToCameraAt(const Eigen::Vector3d &p, const Eigen::Vector4d &q,
                                const Eigen::Matrix4d &imuToCamera) {
    Eigen::Matrix4d worldToImu = Eigen::Matrix4d::Identity();
    const Eigen::Matrix3d r = util::quaternionToRotationMatrix(util::QuaternionWxyz(q));
    worldToImu.topLeftCorner<3, 3>() = r;
    // A world point x becomes r * (x - p), which puts the IMU at the origin. Without rotation, p =
    // (1, 2, 3) gives the translation (-1, -2, -3).
    worldToImu.topRightCorner<3, 1>() = -r * p;
    return imuToCamera * worldToImu;
}

// Undoes worldToCameraAt(). The position is read from the IMU-to-world matrix, but the quaternion
// from its inverse, since q runs from world to IMU.
void imuPoseOfCamera(const Eigen::Matrix4d &worldToCamera, const Eigen::Matrix4d &imuToCamera, Eigen::Vector3d &p,
                     Eigen::Vector4d &q) {
    const Eigen::Matrix4d worldToImu = util::invertTransform(imuToCamera) * worldToCamera;
    const Eigen::Matrix4d imuToWorld = util::invertTransform(worldToImu);
    p = imuToWorld.topRightCorner<3, 1>();
    q = util::rotationMatrixToQuaternion(Eigen::Matrix3d(worldToImu.topLeftCorner<3, 3>()));
}

CoordinateTransformer::~CoordinateTransformer() = default;

std::unique_ptr<CoordinateTransformer> CoordinateTransformer::build(const Parameters &parameters) {
    return std::make_unique<CoordinateTransformerImpl>(parameters);
}

} // namespace odometry
