/*
 * Backs tracker images with a pooled depth frame and answers their depth queries by forwarding to
 * it. The shared data must outlive the images, which hold a plain pointer to it. An image starts
 * with its frame reset to its own size, cameras and scale, and a derived class then stores a depth
 * bitmap in it, such as one from copyDepthImage. Point transfer combines that frame with the
 * shared primary-to-secondary transform.
 */
#include "tracker/frame/image_with_depth_map.h"

#include "parameters/parameters.h"
#include "tracker/records/feature.h"
#include "util/base/checked_access.h"
#include "util/image/bitmap.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>

namespace tracker {

ImageWithDepthMap::SharedDataBase::SharedDataBase(const odometry::Parameters &parameters,
                                                  const std::vector<Eigen::Matrix4d> &imuToCamera)
    : parameters(&parameters), imuToCamera(imuToCamera),
      depthFramePool([&parameters] { return DepthFrame::create(parameters); }, "depth frame", 0) {
    if (imuToCamera.size() >= 2) {
        // Both inputs map IMU coordinates to a camera, so this goes from primary to IMU to
        // secondary. With an identity first transform and a second that shifts x by -0.05, the
        // point (1, 0, 2) becomes (0.95, 0, 2). With fewer than two transforms both members stay
        // identity.
        primaryToSecondary = imuToCamera[1] * imuToCamera[0].inverse();
        secondaryToPrimary = primaryToSecondary.inverse();
    }
}

ImageWithDepthMap::SharedDataBase::~SharedDataBase() = default;

std::shared_ptr<util::Bitmap> ImageWithDepthMap::SharedDataBase::copyDepthImage(const util::Bitmap &depth) {
    const bool widen = depth.getMat().type() == CV_8UC1;
    if (!depthImagePool) {
        const int w = depth.getWidth(), h = depth.getHeight(), channels = depth.getChannelCount();
        const util::Bitmap::DataType type = widen ? util::Bitmap::DataType::UINT16 : depth.getDataType();
        // Size and type are captured by value because the pool may run this on a later acquire,
        // when the first bitmap can be gone.
        depthImagePool.emplace([=] { return util::Bitmap::createWithType(w, h, channels, type); }, "depth image", 0);
    }
    std::shared_ptr<util::Bitmap> copy = depthImagePool->acquire();
    // No scale factor is given, so an 8-bit 200 becomes a 16-bit 200 and the caller's depth scale
    // still applies.
    if (widen)
        depth.getMat().convertTo(copy->getMat(), CV_16U);
    else
        depth.getMat().copyTo(copy->getMat());
    return copy;
}

ImageWithDepthMap::ImageWithDepthMap(std::uint32_t width, std::uint32_t height, std::int32_t cameraIndex,
                                     std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                                     double depthScale, bool aligned, SharedDataBase &shared)
    : CpuImage(width, height, cameraIndex), sharedData(&shared) {
    // At least one transform is required; the second is optional and handed on as null when
    // absent.
    const Eigen::Matrix4d &first = util::at(shared.imuToCamera, 0);
    depthFrame = shared.depthFramePool.acquire();
    depthFrame->reset(int(width), int(height), depthScale, aligned, std::move(camera), std::move(depthCamera), first,
                      shared.imuToCamera.size() >= 2 ? &shared.imuToCamera[1] : nullptr);
}

bool ImageWithDepthMap::hasDepth() const { return depthFrame->hasDepthBitmap(); }
std::shared_ptr<util::PointCloud> ImageWithDepthMap::getPointCloud() { return depthFrame->getPointCloud(); }
float ImageWithDepthMap::getDistance(const Point &pixel) const { return depthFrame->getDistance(pixel); }
std::shared_ptr<util::Bitmap> ImageWithDepthMap::getSharedDepthBitmap() const { return depthFrame->getDepthBitmap(); }
double ImageWithDepthMap::getDepthScale() const { return depthFrame->getDepthScale(); }
std::shared_ptr<const Camera> ImageWithDepthMap::getCamera() const { return depthFrame->getCamera(); }
std::shared_ptr<const Camera> ImageWithDepthMap::getDepthCamera() const { return depthFrame->getDepthCamera(); }

// Gives null instead of a frame without a bitmap, so callers can test the pointer alone.
std::shared_ptr<DepthFrame> ImageWithDepthMap::getDepthFrame() const {
    return depthFrame->hasDepthBitmap() ? depthFrame : nullptr;
}

void ImageWithDepthMap::unprojectPixel(int x, int y, Point3 &point) const { depthFrame->unprojectPixel(x, y, point); }

float ImageWithDepthMap::unprojectDepthPixel(int x, int y, Point3 &point) const {
    return depthFrame->unprojectDepthPixel(x, y, point);
}

const odometry::ParametersTracker &ImageWithDepthMap::trackerParameters() const {
    return sharedData->parameters->tracker;
}

void ImageWithDepthMap::transferPointsByDepth(const std::vector<Point> &points, std::vector<Point> &outPoints,
                                              std::vector<int> &outStatuses) const {
    // The outputs are cleared before the input is read, so neither may alias it.
    outPoints.clear();
    outStatuses.clear();
    const std::shared_ptr<const Camera> target = depthFrame->getDepthCamera();
    for (const Point &p : points) {
        Point out = p;
        int status = Feature::LOST;
        Eigen::Vector3d point;
        // Without a positive result there is no usable depth, and the point is still pushed, as
        // LOST, so that outputs and input keep matching indices.
        if (depthFrame->getPoint(p, point) > 0.0f) {
            const Eigen::Vector4d moved = sharedData->primaryToSecondary * point.homogeneous();
            Eigen::Vector2d pixel;
            if (target && target->rayToPixel(moved.head<3>() / moved.w(), pixel)) {
                out = {float(pixel.x()), float(pixel.y())};
                status = Feature::TRACKED;
            }
        }
        outPoints.push_back(out);
        outStatuses.push_back(status);
    }
}

} // namespace tracker
