/*
 * Gives the optional parts of the image interface their fallbacks: stereo depth is skipped, the
 * shared depth bitmap and depth camera are null, and asking for a bitmap, point cloud or depth
 * scale throws, so an image kind overrides just what it supports.
 */
#include "tracker/frame/image.h"
#include "util/base/error.h"

namespace tracker {

Image::Image(std::uint32_t width, std::uint32_t height, std::int32_t cameraIndex)
    : width(width), height(height), cameraIndex(cameraIndex) {}

Image::~Image() = default;

void Image::computeStereoDepth(Image &) {}

bool Image::hasDepth() const { return false; }

bool Image::supportsEpipolarCheck(float) const { return true; }

std::shared_ptr<util::PointCloud> Image::getPointCloud() { util::throwInternalError(380); }

std::shared_ptr<util::Bitmap> Image::getBitmap() { util::throwError("This image type doesn't support bitmap!"); }

std::shared_ptr<util::Bitmap> Image::getAttachment() const { return attachment; }

void Image::setAttachment(std::shared_ptr<util::Bitmap> bitmap) { attachment = std::move(bitmap); }

std::shared_ptr<util::Bitmap> Image::getSharedDepthBitmap() const { return nullptr; }

// There is no neutral scale to return, so callers first test getSharedDepthBitmap, which is null
// here.
double Image::getDepthScale() const {
    util::throwError("Depth image not supported. Check that getSharedDepthBitmap() exists first");
}

std::shared_ptr<const Camera> Image::getDepthCamera() const { return nullptr; }

DepthFrame::~DepthFrame() = default;

} // namespace tracker
