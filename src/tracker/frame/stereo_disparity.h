#ifndef ORVANTA_TRACKER_FRAME_STEREO_DISPARITY_H
#define ORVANTA_TRACKER_FRAME_STEREO_DISPARITY_H

// Dense disparity of a rectified image pair by block matching, and its
// conversion into points and distances through the pair's reprojection
// matrix. Disparity bitmaps hold 16-bit fixed-point values: stored / 16 is the
// disparity in pixels.

#include <Eigen/Core>

#include <memory>

namespace util {
class Bitmap;
}

namespace tracker {

class StereoDisparity {
public:
    static std::unique_ptr<StereoDisparity> create(int width, int height, const Eigen::Matrix4d &reprojection);

    virtual ~StereoDisparity();
    // width x height, four 8-bit channels.
    virtual std::unique_ptr<util::Bitmap> createVisualizationBitmap() const = 0;
    // Pooled result; the two 8-bit grey images must have the rectified size.
    virtual std::shared_ptr<util::Bitmap> computeDisparity(const util::Bitmap &left, const util::Bitmap &right) = 0;
    // Metres to the point at the pixel, or -1.
    virtual float getDistance(const util::Bitmap &disparity, const float pixel[2]) const = 0;
    // Squared distance of the point at the pixel (written to `point`), or -1
    // when the pixel is outside or its disparity is below one pixel.
    virtual float getPoint(const util::Bitmap &disparity, const float pixel[2], Eigen::Vector3f &point) const = 0;
    virtual void drawDisparity(const util::Bitmap &disparity, util::Bitmap &target) const = 0;
    virtual void drawDepth(const util::Bitmap &disparity, util::Bitmap &target) const = 0;

    // Smallest multiple of 32 not below a tenth of the width.
    static int disparityCount(int width);
};

} // namespace tracker

#endif
