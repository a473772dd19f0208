#ifndef ORVANTA_TRACKER_FRAME_IMAGE_H
#define ORVANTA_TRACKER_FRAME_IMAGE_H

// The tracker's view of one camera image and of one depth image. Frame sets
// carry them by shared pointer; the implementations live with the image
// factories.

#include "tracker/camera/camera.h"
#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace cv {
class Mat;
}
namespace util {
class Bitmap;
struct PointCloud;
} // namespace util
namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class DepthFrame;
class StereoDisparity;

class Image {
public:
    using Point = Feature::Point;
    using Point3 = Eigen::Vector3f;

    // Image factories: plain (image_factory.h), pre-tracked features
    // (pre_tracked_images.h), RGB-D and caller front end (rgbd_images.h,
    // frontend_images.h).
    class Factory;
    class PreTrackedFactory;
    class RGBDFactory;
    class FrontendFactory;

    // New features away from the existing ones (`maskRadius` pixels).
    virtual void detect(const std::vector<Point> &existing, int maskRadius, std::vector<Point> &detected,
                        odometry::FrameVisualization *debug) = 0;
    // Optical flow from `previous`: `points` holds the initial guesses in and
    // the results out, one status per point. An iteration override of 1 or
    // more replaces the configured iteration count.
    virtual void track(Image &previous, const std::vector<Point> &previousPoints, std::vector<Point> &points,
                       std::vector<int> &statuses, bool useInitialGuesses, int iterationOverride) = 0;
    virtual void computeStereoDepth(Image &secondary);
    virtual bool hasDepth() const;
    virtual std::shared_ptr<util::PointCloud> getPointCloud();
    // Distance in metres to the point at a pixel; negative when unknown.
    virtual float getDistance(const Point &pixel) const = 0;
    virtual ~Image();
    virtual bool hasBitmap() const = 0;
    virtual bool isPreTracked() const = 0;
    // Whether cross-camera matches from this image may be checked against
    // epipolar curves: camera and front-end images yes, pre-tracked and RGB-D
    // ones no. The threshold is not used.
    virtual bool supportsEpipolarCheck(float threshold) const;
    virtual bool isPlainTracking() const = 0;
    virtual bool isNewImage(Image &previous) = 0;
    virtual util::Bitmap *getBitmapPointer() = 0;
    virtual std::shared_ptr<util::Bitmap> getBitmap();
    virtual std::shared_ptr<util::Bitmap> getAttachment() const;
    virtual void setAttachment(std::shared_ptr<util::Bitmap> bitmap);
    virtual std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const;
    virtual double getDepthScale() const;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const;
    virtual std::shared_ptr<DepthFrame> getDepthFrame() const = 0;
    virtual void visualize(cv::Mat &target, int kind) = 0;

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    // 0 primary, 1 secondary of a stereo pair, else the factory's index.
    std::int32_t cameraIndex = 0;

protected:
    Image(std::uint32_t width, std::uint32_t height, std::int32_t cameraIndex);

private:
    // Colour copy of the input frame, when the session keeps one.
    std::shared_ptr<util::Bitmap> attachment;
};

class CpuImage : public Image {
public:
    // The image as an 8-bit single-channel matrix.
    virtual const cv::Mat &getMat() const = 0;

protected:
    using Image::Image;
};

class DepthFrame {
public:
    // An empty depth frame; pools of depth frames use this as their factory.
    // The parameters must outlive the frame.
    static std::unique_ptr<DepthFrame> create(const odometry::Parameters &parameters);

    virtual ~DepthFrame();
    virtual void reset(int width, int height, double depthScale, bool aligned, std::shared_ptr<const Camera> camera,
                       std::shared_ptr<const Camera> depthCamera, const Eigen::Matrix4d &imuToCamera,
                       const Eigen::Matrix4d *imuToDepthCamera) = 0;
    virtual void setDepthBitmap(std::shared_ptr<util::Bitmap> depth, const StereoDisparity *disparity) = 0;
    virtual float getDistance(const Image::Point &pixel) const = 0;
    // Squared distance of the point at a colour pixel, or -1.
    virtual float getPoint(const Image::Point &pixel, Eigen::Vector3d &point) const = 0;
    virtual std::shared_ptr<util::PointCloud> getPointCloud() = 0;
    virtual bool hasDepthBitmap() const = 0;
    virtual std::shared_ptr<const Camera> getCamera() const = 0;
    virtual std::shared_ptr<util::Bitmap> getDepthBitmap() const = 0;
    virtual double getDepthScale() const = 0;
    virtual std::shared_ptr<const Camera> getDepthCamera() const = 0;
    virtual void unprojectPixel(int x, int y, Image::Point3 &point) const = 0;
    // Squared distance of the point at a depth pixel, or -1.
    virtual float unprojectDepthPixel(int x, int y, Image::Point3 &point) const = 0;
};

} // namespace tracker

#endif
