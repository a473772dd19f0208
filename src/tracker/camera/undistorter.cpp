/*
 * Resamples images into a fixed output camera and decides, from the tracker switches, whether such
 * a resampler is made at all. The factories choose the output camera; the input side is learned
 * from the first undistort call, which sets up the image pool and the remap table. Later calls
 * reuse both and must bring images of the same size and channel count. Each table entry comes from
 * sourceOf, which sends an output pixel out as a ray and projects that ray into the input camera.
 */
#include "tracker/camera/undistorter.h"

#include "parameters/parameters.h"
#include "util/base/error.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"
#include "util/image/image_remap.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <cstdio>
#include <optional>

namespace tracker {
namespace {

class UndistorterImplementation final : public Undistorter {
public:
    explicit UndistorterImplementation(std::shared_ptr<const Camera> camera) : outputCamera(std::move(camera)) {
        outputCamera->imageSize(outputWidth, outputHeight);
    }

    const Camera *getCamera() const final { return outputCamera.get(); }

    Result undistort(const util::Bitmap &input, std::shared_ptr<const Camera> camera) final {
        if (!camera) util::throwError("Undistortion needs the camera of the input image.");
        const int channels = input.getChannelCount();
        // The pool waits for the first image because the channel count is not known before. The
        // lambda copies the sizes, so it does not depend on this object.
        if (!pool) {
            const int w = outputWidth, h = outputHeight;
            pool.emplace(
                [w, h, channels] { return util::Bitmap::createZeroed(w, h, channels, util::Bitmap::DataType::UINT8); },
                "Undistorter image", 0);
        }
        std::shared_ptr<util::Bitmap> output = pool->acquire();
        if (!remap) {
            inputWidth = input.getWidth();
            inputHeight = input.getHeight();
            inputChannels = channels;
            // Must be set before the table is created, since sourceOf projects through
            // inputCamera.
            inputCamera = camera;
            remap = util::ImageRemap::create(
                input.getWidth(), input.getHeight(), outputWidth, outputHeight,
                [this](int x, int y) { return sourceOf(x, y); }, true, false);
        } else {
            // The table and the pooled outputs were made for the first input.
            if (input.getWidth() != inputWidth || input.getHeight() != inputHeight || channels != inputChannels)
                util::throwError("Undistorter was made for %dx%d images with %d channels, got %dx%d with %d.",
                                 inputWidth, inputHeight, inputChannels, input.getWidth(), input.getHeight(), channels);
            // Only the focal length is compared. If the first frame had 500 and this one has
            // 500.5, the difference of 0.5 is reported and the image is still resampled with the
            // table for 500.
            const double difference = std::abs(camera->focalLength() - inputCamera->focalLength());
            if (difference > 1e-6)
                std::fprintf(stderr, "Orvanta WARN: Per-frame camera parameters ignored in undistortion (diff %g)\n",
                             difference);
        }
        // The table reads packed rows: give it a packed copy of strided input.
        const cv::Mat &pixels = input.getMat();
        // Copying a continuous cv::Mat shares its pixels, so only strided input costs a real copy.
        // The local variable keeps that copy alive until the remap below is done.
        const cv::Mat packed = pixels.isContinuous() ? pixels : pixels.clone();
        remap->remap(packed.data, channels, int(input.bytesPerChannel()), output->getMat().data);
        return {outputCamera, output};
    }

private:
    // Maps backwards, from output to input, so that every output pixel gets a source. The ray
    // passes between the cameras unchanged, so both must express rays in the same frame; a
    // rectified pinhole camera does so by rotating its rays to the physical frame.
    util::ImageRemap::Point sourceOf(int x, int y) const {
        Eigen::Vector3d ray;
        Eigen::Vector2d pixel;
        if (outputCamera->pixelToRay(Eigen::Vector2d(x, y), ray) && inputCamera->rayToPixel(ray, pixel))
            return {float(pixel.x()), float(pixel.y())};
        // A point outside the input image stands for pixels that have no ray or whose ray the
        // input camera cannot project, such as one behind a pinhole camera.
        return {-1.0f, -1.0f};
    }

    int outputWidth = 0, outputHeight = 0;
    int inputWidth = 0, inputHeight = 0, inputChannels = 0;
    std::optional<util::Allocator<util::Bitmap>> pool;
    std::shared_ptr<const Camera> inputCamera;
    std::shared_ptr<const Camera> outputCamera;
    std::unique_ptr<util::ImageRemap> remap;
};

// The switches of undistorted copies live in the tracker block under the
// names undistortImages (make copies) and depthPointCloud (input is already
// rectified).
bool copiesEnabled(const odometry::ParametersTracker &tracker) { return tracker.undistortImages; }
bool alreadyRectified(const odometry::ParametersTracker &tracker) { return tracker.depthPointCloud; }

} // namespace

Undistorter::~Undistorter() = default;

std::unique_ptr<Undistorter> Undistorter::create(int width, int height, float focalLength,
                                                 const odometry::ParametersTracker &tracker, bool allowPreRectified) {
    if (!copiesEnabled(tracker)) return nullptr;
    // Reached only with copies switched on: a caller that does not allow already rectified input
    // gets an error here, not an empty result.
    if (!allowPreRectified && alreadyRectified(tracker)) util::throwInternalError(116);
    float scale = 1.0f;
    int outWidth = width, outHeight = height;
    if (tracker.rectifiedWidth > 0) {
        // One factor resizes height and focal length along with the width, which keeps the field
        // of view. For 1280x720 and a configured width of 640 it is 0.5: the output is 640x360,
        // focal length 800 becomes 400 (at focal scale 1), and the centre is (320, 180).
        scale = float(tracker.rectifiedWidth) / float(width);
        outWidth = tracker.rectifiedWidth;
        outHeight = int(float(height) * scale + 0.5f);
    }
    Camera::Parameters parameters;
    parameters.focalLengthX = parameters.focalLengthY = double(focalLength * tracker.rectifiedFocalScale * scale);
    parameters.principalPointX = outWidth * 0.5;
    parameters.principalPointY = outHeight * 0.5;
    parameters.model = tracker.rectifyToCylindrical ? Camera::CYLINDRICAL : Camera::PINHOLE;
    parameters.fieldOfViewDegrees = 180.0f;
    return std::make_unique<UndistorterImplementation>(Camera::create(parameters, outWidth, outHeight));
}

std::unique_ptr<Undistorter> Undistorter::createForCamera(int, int, std::shared_ptr<const Camera> camera,
                                                          const odometry::ParametersTracker &tracker) {
    // The switches are tested before the camera, so a null camera raises an error only when copies
    // are really wanted.
    if (!copiesEnabled(tracker) || alreadyRectified(tracker)) return nullptr;
    return createInto(std::move(camera));
}

std::unique_ptr<Undistorter> Undistorter::createInto(std::shared_ptr<const Camera> outputCamera) {
    // Checked here because the constructor asks the camera for its image size at once.
    if (!outputCamera) util::throwError("Undistortion needs the camera to resample into.");
    return std::make_unique<UndistorterImplementation>(std::move(outputCamera));
}

} // namespace tracker
