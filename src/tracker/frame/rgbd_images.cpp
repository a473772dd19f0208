/*
 * Combines a colour image and a depth image into a pair of tracker images. The primary owns the
 * colour image and lets it do the detection and frame-to-frame tracking, while keeping the depth
 * in its own depth frame. The secondary searches no pixels: it obtains its points by sending the
 * primary's through that depth into the depth camera. Both images point to the same colour image
 * and to data held by the factory, so the secondary must not be used after its primary is gone,
 * nor either of them after the factory.
 */
#include "tracker/frame/rgbd_images.h"

#include "tracker/frame/image_factory.h"
#include "tracker/frame/image_with_depth_map.h"
#include "util/base/error.h"

namespace tracker {
namespace {

using Point = Image::Point;

// The wrappers need pixel access, which the general Image type does not promise, so any other kind
// of image is refused with an error.
CpuImage &cpu(Image &image) {
    auto *pixels = dynamic_cast<CpuImage *>(&image);
    if (!pixels) util::throwError("RGB-D images need a colour image with pixels.");
    return *pixels;
}

// Forwards pixel access to a colour image it does not own. Size comes from that image as well,
// whatever the size of the depth image.
class RGBDBase : public ImageWithDepthMap {
public:
    RGBDBase(int sequence, Image &colour, std::int32_t cameraIndex, std::shared_ptr<const Camera> camera,
             std::shared_ptr<const Camera> depthCamera, double depthScale, bool aligned, SharedDataBase &shared)
        : ImageWithDepthMap(colour.width, colour.height, cameraIndex, std::move(camera), std::move(depthCamera),
                            depthScale, aligned, shared),
          sequence(sequence), colour(&cpu(colour)) {}

    bool isPreTracked() const override { return false; }
    bool supportsEpipolarCheck(float) const override { return false; }
    // False although the primary does track pixels, so code that asks this must not take the image
    // for a plain one.
    bool isPlainTracking() const override { return false; }
    util::Bitmap *getBitmapPointer() override { return colour->getBitmapPointer(); }
    std::shared_ptr<util::Bitmap> getBitmap() override { return colour->getBitmap(); }
    void visualize(cv::Mat &target, int kind) override { colour->visualize(target, kind); }
    const cv::Mat &getMat() const override { return colour->getMat(); }

    const int sequence;

protected:
    CpuImage *colour;
};

// The owner of the colour image, and the only one of the pair that stores a depth bitmap.
class RGBDPrimary final : public RGBDBase {
public:
    RGBDPrimary(int sequence, std::unique_ptr<Image> colourImage, std::shared_ptr<const Camera> camera,
                std::shared_ptr<const Camera> depthCamera, double depthScale, const util::Bitmap &depth,
                SharedDataBase &shared)
        : RGBDBase(sequence, *colourImage, 0, camera, depthCamera ? depthCamera : camera, depthScale, !depthCamera,
                   shared),
          ownedColour(std::move(colourImage)) {
        // The copy lets the caller reuse its depth image after construction.
        depthFrame->setDepthBitmap(shared.copyDepthImage(depth), nullptr);
    }

    void detect(const std::vector<Point> &existing, int maskRadius, std::vector<Point> &detected,
                odometry::FrameVisualization *debug) override {
        colour->detect(existing, maskRadius, detected, debug);
    }

    // Unwraps the previous primary and tracks between the two plain colour images, because the
    // colour image's tracker works on its own kind and not on this wrapper. Depth plays no part in
    // this step.
    void track(Image &previous, const std::vector<Point> &previousPoints, std::vector<Point> &points,
               std::vector<int> &statuses, bool useInitialGuesses, int iterationOverride) override {
        colour->track(*primary(previous).colour, previousPoints, points, statuses, useInitialGuesses,
                      iterationOverride);
    }

    bool hasBitmap() const override { return true; }
    bool isNewImage(Image &previous) override { return colour->isNewImage(*primary(previous).colour); }

private:
    // Accepts no other kind of image, not even the secondary of an earlier pair, so a mixed-up
    // sequence stops with an error.
    static RGBDPrimary &primary(Image &image) {
        auto *other = dynamic_cast<RGBDPrimary *>(&image);
        if (!other) util::throwError("RGB-D images continue only from an RGB-D primary image.");
        return *other;
    }

    std::unique_ptr<Image> ownedColour;
};

// The depth camera's view of the same moment. New features come from the primary alone, so detect
// is an internal error here.
class RGBDSecondary final : public RGBDBase {
public:
    using RGBDBase::RGBDBase;

    void detect(const std::vector<Point> &, int, std::vector<Point> &, odometry::FrameVisualization *) override {
        util::throwInternalError(82);
    }

    // `primary` is the image whose depth carries the points over.
    void track(Image &primary, const std::vector<Point> &primaryPoints, std::vector<Point> &points,
               std::vector<int> &statuses, bool, int) override {
        auto *source = dynamic_cast<ImageWithDepthMap *>(&primary);
        if (!source) util::throwError("Depth transfer needs a source image with depth.");
        // The target camera and the transform are taken from the source image and its shared data,
        // so this image's own camera is not consulted.
        source->transferPointsByDepth(primaryPoints, points, statuses);
    }

    // Reports no bitmap, although the inherited getters still return the primary's colour pixels.
    bool hasBitmap() const override { return false; }
    bool isNewImage(Image &) override { return true; }
};

// Keeps one plain factory and one set of shared data for all its pairs. The transforms given here
// fix how points move between the cameras; those given with each pair go only to the colour
// image's creation.
class RGBDFactoryImplementation final : public Image::RGBDFactory {
public:
    RGBDFactoryImplementation(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera)
        : plainFactory(Image::Factory::create(parameters)),
          shared(std::make_unique<ImageWithDepthMap::SharedDataBase>(parameters, imuToCamera)) {}

    ImagePair createRgbdImages(std::shared_ptr<const Camera> colourCamera, const util::Bitmap &colour,
                               std::shared_ptr<const Camera> depthCamera, const util::Bitmap &depth, double depthScale,
                               const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        std::unique_ptr<Image> colourImage = plainFactory->createImage(colour, colourCamera, 0, imuToCamera);
        const int sequence = counter++;
        // The reference is taken before the pointer is moved into the primary, because the
        // secondary needs the same colour image afterwards.
        Image &colourView = *colourImage;
        auto primary = std::make_unique<RGBDPrimary>(sequence, std::move(colourImage), colourCamera, depthCamera,
                                                     depthScale, depth, *shared);
        // This is the same fallback the primary applies to its depth camera, so the camera
        // reported by the secondary is the one that transferred points are projected with.
        std::shared_ptr<const Camera> secondaryCamera = depthCamera ? depthCamera : colourCamera;
        auto secondary = std::make_unique<RGBDSecondary>(sequence, colourView, 1, secondaryCamera, secondaryCamera, 1.0,
                                                         true, *shared);
        return {std::move(primary), std::move(secondary)};
    }

private:
    std::int32_t counter = 0;
    std::unique_ptr<Image::Factory> plainFactory;
    std::unique_ptr<ImageWithDepthMap::SharedDataBase> shared;
};

} // namespace

Image::RGBDFactory::~RGBDFactory() = default;

std::unique_ptr<Image::RGBDFactory> Image::RGBDFactory::create(const odometry::Parameters &parameters,
                                                               const std::vector<Eigen::Matrix4d> &imuToCamera) {
    return std::make_unique<RGBDFactoryImplementation>(parameters, imuToCamera);
}

} // namespace tracker
