/*
 * Tests the pose estimate on synthetic corners, with no image involved. Definition corners are
 * moved into the camera by a known pose, projected, and handed to the estimator, whose answer must
 * match the inverse of that pose.
 */
#include "slam/landmarks/april_tag_pose_estimate.h"

#include "slam/landmarks/april_tag_definition.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <vector>

namespace {

// The tag's placement in camera coordinates. The axis may have any non-zero length, as the test
// normalises it.
struct EstimateCase {
    const char *name;
    Eigen::Vector3d position;
    Eigen::Vector3d axis;
    double degrees;
};

// Corners projected exactly from a known pose give that pose back.
TEST(AprilTagPoseEstimate, ExactCornersGiveTheTruePose) {
    const std::vector<EstimateCase> cases = {
        {"facing", {0.05, -0.03, 0.9}, {0, 0, 1}, 0.0},
        {"turned in the image", {0.0, 0.0, 1.0}, {0, 0, 1}, 70.0},
        {"tilted", {-0.25, 0.12, 1.1}, {1.0, 0.4, 0.2}, 30.0},
        {"steep", {0.3, -0.15, 1.0}, {0.2, 1.0, 0.5}, 60.0},
        {"wide off-axis (fisheye)", {1.5, 0.2, 0.8}, {0, 1, 0}, -40.0},
    };
    slam::AprilTagDefinition definition;
    definition.size = 0.16f;
    for (const EstimateCase &c : cases) {
        SCOPED_TRACE(c.name);
        Eigen::Isometry3d tagToCamera = Eigen::Isometry3d::Identity();
        tagToCamera.linear() = Eigen::AngleAxisd(c.degrees * M_PI / 180.0, c.axis.normalized()).toRotationMatrix();
        tagToCamera.translation() = c.position;
        std::array<Eigen::Vector2d, 4> corners;
        for (int i = 0; i < 4; ++i) {
            const Eigen::Vector3d p = tagToCamera * definition.corner(i);
            // Normalised image coordinates, with no focal length or distortion. The division needs
            // the tag in front of the camera, so z stays positive in the cases.
            corners[i] = p.head<2>() / p.z();
        }
        util::SE3d cameraToTag;
        ASSERT_TRUE(slam::estimateAprilTagPose(corners, double(definition.size), cameraToTag));
        // The estimator returns camera to tag, the opposite direction of the pose used for
        // projecting.
        const util::SE3d truth = util::SE3d::fromMatrix(tagToCamera.inverse().matrix());
        EXPECT_LT((cameraToTag.translation() - truth.translation()).norm(), 1e-6);
        EXPECT_LT(cameraToTag.rotation().angularDistance(truth.rotation()), 1e-6);
    }
}

TEST(AprilTagPoseEstimate, DegenerateCornersGiveNoPose) {
    const Eigen::Vector2d p(0.1, 0.2);
    util::SE3d pose;
    // Four coinciding corners span no area, so they fix no pose. The result is a false return, not
    // an exception.
    EXPECT_FALSE(slam::estimateAprilTagPose({p, p, p, p}, 0.16, pose));
}

} // namespace
