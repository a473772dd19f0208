/*
 * Makes filled or copied bitmaps, simple cameras and poses, and gathers frames together with the
 * lists a layout build needs. A test adds frames first, then may edit the camera map, transforms,
 * shutters or parameters, and calls build last. The builder and its frame set share one layout
 * object, so results can be read through either.
 */
#ifndef ORVANTA_TESTS_FRAMES_FRAME_FIXTURES_H
#define ORVANTA_TESTS_FRAMES_FRAME_FIXTURES_H

// Small builders shared by the frame, layout and image tests.

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame_set.h"
#include "util/image/bitmap.h"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>

#include <memory>
#include <vector>

namespace test {

inline std::shared_ptr<util::Bitmap> greyBitmap(int width, int height, int value = 0) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createZeroed(width, height, 1, util::Bitmap::DataType::UINT8);
    bitmap->getMat().setTo(value);
    return bitmap;
}

// copyTo writes into the new bitmap only because createLike gives a matrix of the same size and
// type; otherwise OpenCV would allocate a separate buffer.
inline std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

inline std::shared_ptr<util::Bitmap> depthBitmap(int width, int height, std::uint16_t value) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createZeroed(width, height, 1, util::Bitmap::DataType::UINT16);
    bitmap->getMat().setTo(value);
    return bitmap;
}

inline tracker::Camera::Parameters pinholeParameters(double focal, double cx, double cy) {
    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = parameters.focalLengthY = focal;
    parameters.principalPointX = cx;
    parameters.principalPointY = cy;
    return parameters;
}

// The principal point is half the size, so 640x480 gives (320, 240); dividing by 2.0 keeps the
// half pixel of odd sizes.
inline std::shared_ptr<const tracker::Camera> pinhole(int width, int height, double focal) {
    return tracker::Camera::create(pinholeParameters(focal, width / 2.0, height / 2.0), width, height);
}

// IMU-to-camera transform of a camera at `position` (IMU frame) with the
// given camera-to-IMU rotation.
inline Eigen::Matrix4d imuToCamera(const Eigen::Vector3d &position,
                                   const Eigen::Matrix3d &cameraToImu = Eigen::Matrix3d::Identity()) {
    // The pose is filled in as camera-to-IMU and then inverted, so an unrotated camera at x = 0.1
    // ends up with translation -0.1.
    Eigen::Matrix4d cameraToImuPose = Eigen::Matrix4d::Identity();
    cameraToImuPose.topLeftCorner<3, 3>() = cameraToImu;
    cameraToImuPose.topRightCorner<3, 1>() = position;
    return cameraToImuPose.inverse();
}

// A frame set whose frames get the given bitmaps (null: no image) and depth flags.
struct SetBuilder {
    tracker::FrameSet set;
    // Indexed by frame, while transforms and shutters are indexed by camera.
    std::vector<std::size_t> frameToCamera;
    std::vector<Eigen::Matrix4d> transforms;
    std::vector<tracker::RollingShutter> shutters;
    odometry::Parameters parameters;
    std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();

    tracker::Frame &add(std::shared_ptr<util::Bitmap> bitmap, bool isDepth = false) {
        set.resize(set.frames.size() + 1);
        tracker::Frame &frame = *set.frames.back();
        frame.setPresent(true);
        frame.bitmap = std::move(bitmap);
        frame.setIsDepth(isDepth);
        // A frame that already has a map entry gets no new camera. Otherwise camera n sits at x =
        // 0.1 n metres: 0, 0.1, 0.2.
        if (frameToCamera.size() < set.frames.size()) {
            frameToCamera.push_back(set.frames.size() - 1);
            transforms.push_back(imuToCamera(Eigen::Vector3d(0.1 * double(transforms.size()), 0, 0)));
        }
        return frame;
    }

    void build() {
        set.config = layout;
        layout->build(set, frameToCamera, transforms, shutters, parameters);
    }
};

} // namespace test

#endif
