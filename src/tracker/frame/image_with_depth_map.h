#ifndef ORVANTA_TRACKER_FRAME_IMAGE_WITH_DEPTH_MAP_H
#define ORVANTA_TRACKER_FRAME_IMAGE_WITH_DEPTH_MAP_H

// Tracker images that carry a depth frame, and the depth data that all images
// of one factory share: the cameras' transforms and the pools of depth frames
// and depth-bitmap copies.

#include "tracker/frame/image.h"
#include "util/containers/allocator.h"

#include <Eigen/Core>

#include <memory>
#include <optional>
#include <vector>

namespace odometry {
struct Parameters;
struct ParametersTracker;
} // namespace odometry

namespace tracker {

class ImageWithDepthMap : public CpuImage {
public:
    class SharedDataBase {
    public:
        // The first transform is the primary camera's, the second (when
        // given) the secondary's. The parameters must outlive this object.
        SharedDataBase(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera);
        virtual ~SharedDataBase();

        // A pooled copy of the depth bitmap in 16-bit units (8-bit depth is
        // widened). Later bitmaps must have the size and type of the first.
        std::shared_ptr<util::Bitmap> copyDepthImage(const util::Bitmap &depth);

        const odometry::Parameters *parameters;
        std::vector<Eigen::Matrix4d> imuToCamera;
        Eigen::Matrix4d primaryToSecondary = Eigen::Matrix4d::Identity();
        Eigen::Matrix4d secondaryToPrimary = Eigen::Matrix4d::Identity();
        std::optional<util::Allocator<util::Bitmap>> depthImagePool;
        util::Allocator<DepthFrame> depthFramePool;
    };

    // Takes a depth frame from the shared pool and resets it for this image.
    ImageWithDepthMap(std::uint32_t width, std::uint32_t height, std::int32_t cameraIndex,
                      std::shared_ptr<const Camera> camera, std::shared_ptr<const Camera> depthCamera,
                      double depthScale, bool aligned, SharedDataBase &shared);

    bool hasDepth() const override;
    std::shared_ptr<util::PointCloud> getPointCloud() override;
    float getDistance(const Point &pixel) const override;
    std::shared_ptr<util::Bitmap> getSharedDepthBitmap() const override;
    double getDepthScale() const override;
    std::shared_ptr<const Camera> getCamera() const override;
    std::shared_ptr<const Camera> getDepthCamera() const override;
    std::shared_ptr<DepthFrame> getDepthFrame() const override;
    virtual void unprojectPixel(int x, int y, Point3 &point) const;
    // Squared distance of the point at a depth-image pixel, or -1.
    virtual float unprojectDepthPixel(int x, int y, Point3 &point) const;

    const odometry::ParametersTracker &trackerParameters() const;
    // Carries points of this image into the secondary (depth) camera through
    // this image's depth: status 1 where that works, else 3 and the point
    // unchanged.
    void transferPointsByDepth(const std::vector<Point> &points, std::vector<Point> &outPoints,
                               std::vector<int> &outStatuses) const;

protected:
    std::shared_ptr<DepthFrame> depthFrame;
    SharedDataBase *sharedData;
};

} // namespace tracker

#endif
