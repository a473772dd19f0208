/*
 * Computes a depth image for the first camera of a stereo pair whose lenses distort. Construction
 * derives the rectified cameras once and tabulates, for each pixel of the first image, where its
 * ray falls in the rectified view. Each computeDepth call then undistorts both images, matches
 * them, and reads the disparity result back through that table. The table and the matcher are tied
 * to the sizes and calibration given at construction, so another camera setup needs another
 * object.
 */
#include "tracker/frame/rectified_stereo_depth.h"

#include "tracker/camera/stereo_rectifier.h"
#include "tracker/camera/undistorter.h"
#include "tracker/frame/stereo_disparity.h"
#include "util/base/error.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

#include <opencv2/core.hpp>

#include <array>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace tracker {
namespace {

bool withoutLensDistortion(const Camera &camera) {
    const Camera::Parameters parameters = camera.parameters();
    // The cylindrical model passes whatever its coefficients are. For a pinhole camera only an
    // empty list passes, so a list of zeros still counts as distortion.
    if (parameters.model == Camera::CYLINDRICAL) return true;
    return parameters.model == Camera::PINHOLE && parameters.distortionCoefficients.empty();
}

class RectifiedStereoDepthImpl final : public RectifiedStereoDepth {
public:
    RectifiedStereoDepthImpl(int width, int height, const std::array<std::shared_ptr<const Camera>, 2> &inputCameras,
                             const std::array<Eigen::Matrix4d, 2> &imuToCamera, const odometry::Parameters &parameters)
        : width(width), height(height), cameras(inputCameras),
          depthPool(
              [width, height] { return util::Bitmap::createZeroed(width, height, 1, util::Bitmap::DataType::UINT16); },
              "rectified stereo depth", 0) {
        // Checked here because the next statement already dereferences both cameras.
        if (!cameras[0] || !cameras[1]) util::throwError("Stereo depth needs the cameras of both images.");
        const Camera::Parameters pair[2] = {cameras[0]->parameters(), cameras[1]->parameters()};
        const auto rectifier =
            StereoRectifier::create(width, height, pair, {imuToCamera[0], imuToCamera[1]}, parameters);
        const std::array<std::shared_ptr<const Camera>, 2> rectified = rectifier->getCameras();
        for (int i = 0; i < 2; ++i) undistorters[i] = Undistorter::createInto(rectified[i]);
        int rectifiedWidth = 0, rectifiedHeight = 0;
        // The rectified images may differ in size from the input, so the matcher and the bounds
        // check in the table use the size the rectified camera reports.
        rectified[0]->imageSize(rectifiedWidth, rectifiedHeight);
        disparity = StereoDisparity::create(rectifiedWidth, rectifiedHeight, rectifier->getStereoReprojection());
        mapFirstImage(*rectified[0], rectifiedWidth, rectifiedHeight);
    }

    std::shared_ptr<util::Bitmap> computeDepth(const util::Bitmap &first, const util::Bitmap &second) final {
        if (first.getWidth() != width || first.getHeight() != height)
            util::throwError("Stereo depth was made for %dx%d images, got %dx%d.", width, height, first.getWidth(),
                             first.getHeight());
        const std::shared_ptr<util::Bitmap> left = undistorters[0]->undistort(first, cameras[0]).image;
        const std::shared_ptr<util::Bitmap> right = undistorters[1]->undistort(second, cameras[1]).image;
        const std::shared_ptr<util::Bitmap> disparities = disparity->computeDisparity(*left, *right);
        std::shared_ptr<util::Bitmap> depth = depthPool.acquire();
        cv::Mat &out = depth->getMat();
        constexpr double LARGEST = double(std::numeric_limits<std::uint16_t>::max());
        for (int y = 0; y < height; ++y) {
            std::uint16_t *row = out.ptr<std::uint16_t>(y);
            for (int x = 0; x < width; ++x) {
                // A pooled bitmap may still hold an earlier frame's values, so each pixel is
                // cleared before any of the exits below.
                row[x] = 0;
                const PixelOnRectified &on = firstToRectified[std::size_t(y) * std::size_t(width) + std::size_t(x)];
                // A negative x marks a pixel of the first image that has no counterpart in the
                // rectified view.
                if (on.x < 0) continue;
                const float pixel[2] = {float(on.x), float(on.y)};
                Eigen::Vector3f point;
                const float squaredDistance = disparity->getPoint(*disparities, pixel, point);
                // Written as a negated comparison so that NaN is rejected together with zero and
                // negative results.
                if (!(squaredDistance > 0.0f)) continue;
                // The distance of the matched point, along this pixel's own ray.
                const double units = std::sqrt(double(squaredDistance)) * on.depthPerDistance / DEPTH_SCALE;
                // The range check comes before the cast, because a larger value would wrap into a
                // false short depth and 0 is reserved for no depth. For a squared distance of 4
                // and a ratio of 0.8, the depth is 2 * 0.8 = 1.6 metres, stored as 1600. The
                // largest storable depth is 65.535 metres.
                if (units >= 1.0 && units <= LARGEST) row[x] = std::uint16_t(std::lround(units));
            }
        }
        return depth;
    }

private:
    struct PixelOnRectified {
        int x = -1, y = -1;
        // z over the distance along the first camera's ray of the pixel.
        double depthPerDistance = 0.0;
    };

    // Fills the table row by row, so with a width of 640 the pixel (10, 2) is at index 1290.
    // Pixels whose ray is invalid, does not point forward or misses the rectified image keep the
    // default entry.
    void mapFirstImage(const Camera &rectified, int rectifiedWidth, int rectifiedHeight) {
        firstToRectified.assign(std::size_t(width) * std::size_t(height), PixelOnRectified());
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                Eigen::Vector3d ray;
                Eigen::Vector2d pixel;
                if (!cameras[0]->pixelToRay(Eigen::Vector2d(x, y), ray) || !(ray.z() > 0.0) ||
                    !rectified.rayToPixel(ray, pixel))
                    continue;
                // Rounding precedes the bounds check, so -0.4 is accepted as 0, while 639.6
                // becomes 640 and is rejected for a width of 640.
                const int u = int(std::lround(pixel.x())), v = int(std::lround(pixel.y()));
                if (u < 0 || v < 0 || u >= rectifiedWidth || v >= rectifiedHeight) continue;
                // The ratio turns a distance along the ray into z-depth: a ray (3, 0, 4) has
                // length 5 and gives 0.8.
                firstToRectified[std::size_t(y) * std::size_t(width) + std::size_t(x)] = {u, v, ray.z() / ray.norm()};
            }
        }
    }

    int width, height;
    std::array<std::shared_ptr<const Camera>, 2> cameras;
    std::array<std::unique_ptr<Undistorter>, 2> undistorters;
    std::unique_ptr<StereoDisparity> disparity;
    std::vector<PixelOnRectified> firstToRectified;
    util::Allocator<util::Bitmap> depthPool;
};

} // namespace

RectifiedStereoDepth::~RectifiedStereoDepth() = default;

std::unique_ptr<RectifiedStereoDepth> RectifiedStereoDepth::create(
    int width, int height, const std::array<std::shared_ptr<const Camera>, 2> &cameras,
    const std::array<Eigen::Matrix4d, 2> &imuToCamera, const odometry::Parameters &parameters) {
    return std::make_unique<RectifiedStereoDepthImpl>(width, height, cameras, imuToCamera, parameters);
}

// Both cameras must qualify, since one distorted lens is enough to break the match along rows.
bool RectifiedStereoDepth::matchedAsItStands(const Camera &first, const Camera &second) {
    return withoutLensDistortion(first) && withoutLensDistortion(second);
}

} // namespace tracker
