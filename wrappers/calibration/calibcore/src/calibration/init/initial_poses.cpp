/*
 * Solves the camera pose of each image from its matched target corners and stores it with its
 * inlier count and the projection of the whole target. Corners become unit rays through the
 * current camera model, so the solver does not depend on the lens type, but the intrinsics must
 * hold sensible values before this runs. The intrinsics initialisation calls the same solver to
 * judge its candidates.
 */
#include "calibration/init/initial_poses.h"

#include <opengv/absolute_pose/CentralAbsoluteAdapter.hpp>
#include <opengv/sac/Ransac.hpp>
#include <opengv/sac_problems/absolute_pose/AbsolutePoseSacProblem.hpp>

#include <cmath>
#include <memory>

namespace calibcore {

// For small angles this is close to 1 / fx²: with fx = 500 the threshold is about 4e-6.
double initialPoseRansacThreshold(double fx) { return 1.0 - std::cos(std::atan(std::sqrt(2.0) / fx)); }

std::uint64_t initialPoseRansac(const CameraVariant &camera, const ImageCorners &record,
                                const std::vector<std::int32_t> &ids, const CalibrationPattern &target,
                                util::SE3d &T_a_c) {
    opengv::bearingVectors_t bearings;
    opengv::points_t points;
    const std::size_t count = std::min(record.corners.size(), ids.size());
    for (std::size_t i = 0; i < count; ++i) {
        Eigen::Vector4d ray;
        // A corner the model cannot unproject is skipped before either list grows, so bearings[i]
        // and points[i] stay a pair.
        if (!cameraUnproject(camera, record.corners[i], ray)) continue;
        Eigen::Vector3d bearing = ray.head<3>();
        const double length = bearing.norm();
        if (length > 0) bearing /= length;
        bearings.push_back(bearing);
        points.push_back(target.corners3d.at(static_cast<std::size_t>(ids[i])).head<3>());
    }
    const double fx = cameraParams(camera)[0];

    using Problem = opengv::sac_problems::absolute_pose::AbsolutePoseSacProblem;
    opengv::absolute_pose::CentralAbsoluteAdapter adapter(bearings, points);
    // A fixed seed makes runs repeat.
    auto problem = std::make_shared<Problem>(adapter, Problem::KNEIP, false);
    opengv::sac::Ransac<Problem> ransac;
    ransac.sac_model_ = problem;
    ransac.threshold_ = initialPoseRansacThreshold(fx);
    ransac.max_iterations_ = INITIAL_POSE_RANSAC_ITERATIONS;
    ransac.probability_ = INITIAL_POSE_RANSAC_PROBABILITY;
    // On failure the function leaves before T_a_c is touched.
    if (!ransac.computeModel(0)) return 0;

    const opengv::transformation_t &model = ransac.model_coefficients_;
    // The model is a 3×4 matrix holding the camera's rotation and its position in target
    // coordinates. Normalizing removes the small scale error left by converting an estimated
    // matrix.
    const Eigen::Quaterniond rotation(Eigen::Matrix3d(model.block<3, 3>(0, 0)));
    T_a_c = util::SE3d::fromTranslationQuaternion(model.col(3), rotation.normalized());
    return ransac.inliers_.size();
}

void computeInitialPoses(const Calibration<double> &calib, const CalibrationPattern &target, const CornerMap &corners,
                         InitialPoseMap &poses, std::uint64_t min_corners) {
    poses.clear();
    for (const auto &[key, record] : corners) {
        InitialPose pose;
        // The corner count is tested before the solver runs and the inlier count after it, both
        // against min_corners.
        if (record.corners.size() >= min_corners) {
            const CameraVariant &camera = calib.intrinsics.at(key.cam_id).camera;
            const std::uint64_t inliers = initialPoseRansac(camera, record, record.corner_ids, target, pose.T_a_c);
            if (inliers >= min_corners) {
                // Projection needs target points in camera coordinates, the inverse of the stored
                // pose.
                const Eigen::Matrix4d T_c_a = pose.T_a_c.inverse().matrix();
                std::vector<bool> valid;
                cameraProjectPoints(camera, T_c_a, target.corners3d, pose.reprojected_corners, valid);
                pose.num_inliers = inliers;
            }
        }
        // Reached for failed images as well, so the map holds an entry for every key in corners;
        // the inlier count tells which poses to use.
        poses.emplace(key, std::move(pose));
    }
}

} // namespace calibcore
