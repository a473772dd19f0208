/*
 * Turns a calibrated stereo pair into two virtual cameras and a disparity-to-point matrix, all
 * inside one constructor. The relative pose goes through OpenCV's stereoRectify; the resulting
 * projections, resized and shifted as the tracker parameters ask, become the output cameras, and
 * the first rotation also completes the reprojection matrix. The getters return what was stored
 * then. The parameters are read only during construction, so the caller need not keep them alive.
 */
#include "tracker/camera/stereo_rectifier.h"

#include "parameters/parameters.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <Eigen/LU>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

namespace tracker {
namespace {

// Only the focal lengths are scaled; the principal point stays, so a scale below 1 widens the view
// about the same centre.
cv::Mat cameraMatrix(const Camera::Parameters &camera, double scale) {
    // clang-format off
    return (cv::Mat_<double>(3, 3) << camera.focalLengthX * scale, 0.0, camera.principalPointX, 0.0,
            camera.focalLengthY * scale, camera.principalPointY, 0.0, 0.0, 1.0);
    // clang-format on
}

class RectifierImplementation final : public StereoRectifier {
public:
    RectifierImplementation(int width, int height, const Camera::Parameters cameras[2],
                            const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters) {
        const odometry::ParametersTracker &tracker = parameters.tracker;
        // Chains first camera to IMU to second camera, so the result maps first-camera coordinates
        // to second-camera ones, the direction stereoRectify expects.
        const Eigen::Matrix4d relative = util::at(imuToCamera, 1) * util::at(imuToCamera, 0).inverse();
        const Eigen::Vector3d translation = relative.topRightCorner<3, 1>();
        if (translation.norm() == 0.0)
            util::throwError("Stereo rectifier requires non-zero translation between cameras.");
        cv::Mat rotation, t, r1, r2, p1, p2, q;
        cv::eigen2cv(Eigen::Matrix3d(relative.topLeftCorner<3, 3>()), rotation);
        cv::eigen2cv(translation, t);
        const cv::Mat zeros = cv::Mat::zeros(5, 1, CV_64F);
        const double scale = tracker.rectifiedFocalScale;
        cv::stereoRectify(cameraMatrix(cameras[0], scale), zeros, cameraMatrix(cameras[1], scale), zeros,
                          cv::Size(width, height), rotation, t, r1, r2, p1, p2, q, cv::CALIB_ZERO_DISPARITY, -1.0,
                          cv::Size(0, 0));

        float outScale = 1.0f;
        int outWidth = width, outHeight = height;
        if (tracker.rectifiedWidth >= 1) {
            outScale = float(tracker.rectifiedWidth) / float(width);
            outWidth = tracker.rectifiedWidth;
            // Adding 0.5 before the cut rounds to nearest: 640x479 resized to width 320 has scale
            // 0.5, and 239.5 becomes 240.
            outHeight = int(float(height) * outScale + 0.5f);
        }
        std::array<Camera::Parameters, 2> rectified;
        const cv::Mat *projections[2] = {&p1, &p2};
        const cv::Mat *rotations[2] = {&r1, &r2};
        for (int i = 0; i < 2; ++i) {
            const cv::Mat &p = *projections[i];
            Camera::Parameters &out = rectified[i];
            out.focalLengthX = outScale * p.at<double>(0, 0);
            out.focalLengthY = outScale * p.at<double>(1, 1);
            // The offset is a fraction of the focal length, with opposite signs for the two
            // cameras: 0.1 at focal length 400 moves the centres by +40 and -40, which widens the
            // gap between them by 80 pixels. The last row of m takes that gap back out of the
            // disparity.
            out.principalPointX = (i == 0 ? 1.0 : -1.0) * tracker.rectifiedPrincipalOffsetX * out.focalLengthX +
                                  outScale * p.at<double>(0, 2);
            out.principalPointY = tracker.rectifiedPrincipalOffsetY * out.focalLengthY + outScale * p.at<double>(1, 2);
            out.model = tracker.rectifyToCylindrical ? Camera::CYLINDRICAL : Camera::PINHOLE;
            out.fieldOfViewDegrees = 180.0f;
            Eigen::Matrix3d r;
            cv::cv2eigen(*rotations[i], r);
            // OpenCV's rotation leads from the physical to the rectified frame; the virtual camera
            // needs the reverse to return physical rays.
            const Eigen::Matrix3d toPhysical = r.transpose();
            cameras_[i] = Camera::create(out, outWidth, outHeight, &toPhysical);
        }

        const double q32 = q.at<double>(3, 2);
        const double cx0 = rectified[0].principalPointX, cx1 = rectified[1].principalPointX;
        // For (x, y, d, 1) this gives w = q32 * (d - (cx0 - cx1)) and depth focal / w. With focal
        // length 400, q32 = 10, a centre gap of 80 and disparity 100, w is 200 and the depth 2.
        // Focal length and centres are the resized ones, to match pixels of the output images.
        Eigen::Matrix4d m;
        // clang-format off
        m << 1, 0, 0, -cx0,
             0, 1, 0, -rectified[0].principalPointY,
             0, 0, 0, rectified[0].focalLengthX,
             0, 0, q32, (double(float(cx0)) - cx1) * -q32;
        // clang-format on
        Eigen::Matrix3d r1e;
        cv::cv2eigen(r1, r1e);
        // Applied after m, this turns the point from the first rectified frame back into the first
        // physical camera's frame.
        Eigen::Matrix4d unrectify = Eigen::Matrix4d::Identity();
        unrectify.topLeftCorner<3, 3>() = r1e.transpose();
        reprojection = unrectify * m;
    }

    std::array<std::shared_ptr<const Camera>, 2> getCameras() const final { return cameras_; }
    Eigen::Matrix4d getStereoReprojection() const final { return reprojection; }

private:
    Eigen::Matrix4d reprojection = Eigen::Matrix4d::Identity();
    std::array<std::shared_ptr<const Camera>, 2> cameras_;
};

} // namespace

StereoRectifier::~StereoRectifier() = default;

std::unique_ptr<StereoRectifier> StereoRectifier::create(int width, int height, const Camera::Parameters cameras[2],
                                                         const std::vector<Eigen::Matrix4d> &imuToCamera,
                                                         const odometry::Parameters &parameters) {
    return std::make_unique<RectifierImplementation>(width, height, cameras, imuToCamera, parameters);
}

} // namespace tracker
