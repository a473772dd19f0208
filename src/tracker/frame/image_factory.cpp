/*
 * Builds tracker images from caller bitmaps and gives them detection, optical flow, duplicate
 * testing and stereo depth. The first bitmap triggers a one-time set-up that chooses undistortion
 * or stereo rectification and creates the tools; later bitmaps only pass through preparation,
 * which makes grey pixels and returns the camera that fits them. Each image keeps its own pixels
 * and pyramid but borrows the tools through a raw pointer into the factory. Tracking and the
 * duplicate test work between two images of this same kind and build either one's pyramid when it
 * is first needed.
 */
#include "tracker/frame/image_factory.h"

#include "parameters/parameters.h"
#include "tracker/camera/stereo_rectifier.h"
#include "tracker/camera/undistorter.h"
#include "tracker/frame/duplicate_image.h"
#include "tracker/frame/image_with_depth_map.h"
#include "tracker/frame/stereo_disparity.h"
#include "tracker/records/feature_detector.h"
#include "tracker/records/image_pyramid.h"
#include "tracker/records/optical_flow.h"
#include "tracker/records/sub_pixel_adjuster.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <opencv2/imgproc.hpp>

#include <array>
#include <optional>

namespace tracker {
namespace {

struct SharedData : ImageWithDepthMap::SharedDataBase {
    using SharedDataBase::SharedDataBase;

    std::unique_ptr<FeatureDetector> detector;
    // Null when fewer than one sub-pixel iteration is configured; detect then leaves the points as
    // found.
    std::unique_ptr<SubPixelAdjuster> subPixelAdjuster;
    std::unique_ptr<ImagePyramid::Factory> pyramidFactory;
    std::unique_ptr<OpticalFlow> opticalFlow;
    std::unique_ptr<StereoDisparity> stereoDisparity;
};

// Either of the two switches asks for depth from stereo pairs.
bool stereoDepthEnabled(const odometry::ParametersTracker &tracker) {
    return tracker.undistortImages || tracker.depthPointCloud;
}

std::unique_ptr<util::Bitmap> referenceTo(const cv::Mat &matrix) {
    // Copying a cv::Mat copies its header and shares the pixels. visualize depends on this: what
    // is drawn on the returned bitmap has to land in the caller's matrix.
    cv::Mat header = matrix;
    std::unique_ptr<orvanta::Bitmap> bitmap = orvanta::Bitmap::createReference(header);
    return std::unique_ptr<util::Bitmap>(static_cast<util::Bitmap *>(bitmap.release()));
}

class ImageImplementation final : public ImageWithDepthMap {
public:
    // matrix is declared before bitmap and so is set first, while image still holds the pointer.
    // Declaring bitmap earlier would make matrix read through a moved-from, null pointer.
    ImageImplementation(std::shared_ptr<util::Bitmap> image, std::shared_ptr<const Camera> camera, int cameraIndex,
                        SharedData &shared)
        : ImageWithDepthMap(std::uint32_t(image->getWidth()), std::uint32_t(image->getHeight()), cameraIndex, camera,
                            camera, 1.0, true, shared),
          shared(&shared), matrix(image->getMat()), bitmap(std::move(image)) {}

    void detect(const std::vector<Point> &existing, int maskRadius, std::vector<Point> &detected,
                odometry::FrameVisualization *debug) override {
        shared->detector->detect(*this, detected, existing, maskRadius, debug);
        if (shared->subPixelAdjuster) shared->subPixelAdjuster->adjust(matrix, detected);
    }

    void track(Image &previous, const std::vector<Point> &previousPoints, std::vector<Point> &points,
               std::vector<int> &statuses, bool useInitialGuesses, int iterationOverride) override {
        ImageImplementation &before = plain(previous);
        shared->opticalFlow->track(before.ensurePyramid(), ensurePyramid(), previousPoints, points, statuses,
                                   useInitialGuesses, iterationOverride);
    }

    void computeStereoDepth(Image &secondary) override {
        ORVANTA_ASSERT(stereoDepthEnabled(trackerParameters()), 88);
        // The first disparity map is kept, so a second call does no work and ignores its secondary
        // image.
        if (depthFrame->hasDepthBitmap()) return;
        auto *right = dynamic_cast<CpuImage *>(&secondary);
        if (!right) util::throwError("Stereo depth needs a secondary image with pixels.");
        std::shared_ptr<util::Bitmap> disparity =
            shared->stereoDisparity->computeDisparity(*bitmap, *referenceTo(right->getMat()));
        depthFrame->setDepthBitmap(std::move(disparity), shared->stereoDisparity.get());
    }

    bool hasBitmap() const override { return true; }
    bool isPreTracked() const override { return false; }
    bool isPlainTracking() const override { return true; }

    bool isNewImage(Image &previous) override {
        ImageImplementation &before = plain(previous);
        const odometry::ParametersTracker &t = trackerParameters();
        // The brightness check reads the new image's coarsest derivatives.
        const ImagePyramid &current = ensurePyramid();
        const std::vector<cv::Mat> &currentLevels = t.duplicateFrameBrightnessCheck ? current.withDerivatives()
                                                                                    : current.levels();
        // The qualifier is needed: inside the class, plain isNewImage names this method and hides
        // the free function.
        return tracker::isNewImage(before.ensurePyramid().levels(), currentLevels, t.duplicateFrameThreshold,
                                   t.duplicateFrameMinBrightness, t.duplicateFrameBrightnessCheck);
    }

    util::Bitmap *getBitmapPointer() override { return bitmap.get(); }
    std::shared_ptr<util::Bitmap> getBitmap() override { return bitmap; }
    // Calls Image's version by name, which throws, so no scale is reported even once stereo depth
    // is present.
    double getDepthScale() const override { return Image::getDepthScale(); }

    void visualize(cv::Mat &target, int kind) override {
        // Only kinds 2 (disparity) and 3 (depth) draw, and only once a depth map exists; otherwise
        // target is left as it was.
        if ((kind != 2 && kind != 3) || !depthFrame->hasDepthBitmap()) return;
        std::unique_ptr<util::Bitmap> canvas = referenceTo(target);
        const util::Bitmap &disparity = *depthFrame->getDepthBitmap();
        if (kind == 2)
            shared->stereoDisparity->drawDisparity(disparity, *canvas);
        else
            shared->stereoDisparity->drawDepth(disparity, *canvas);
    }

    const cv::Mat &getMat() const override { return matrix; }

private:
    static ImageImplementation &plain(Image &image) {
        // A front-end image fails this cast even though it wraps a plain image, so the two kinds
        // cannot be mixed in one track call.
        auto *other = dynamic_cast<ImageImplementation *>(&image);
        if (!other) util::throwError("Tracker images of different kinds cannot be compared or tracked.");
        return *other;
    }

    const ImagePyramid &ensurePyramid() {
        // Built at first use and then kept, so an image that is current in one call and previous
        // in the next pays for it once.
        if (!pyramid) pyramid = shared->pyramidFactory->build(matrix);
        return *pyramid;
    }

    SharedData *shared;
    cv::Mat matrix;
    std::shared_ptr<ImagePyramid> pyramid;
    std::shared_ptr<util::Bitmap> bitmap;
};

class FactoryImplementation final : public Image::Factory {
public:
    explicit FactoryImplementation(const odometry::Parameters &parameters) : parameters(&parameters) {}

    std::unique_ptr<Image> createImage(const util::Bitmap &input, std::shared_ptr<const Camera> camera, int cameraIndex,
                                       const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        if (!sharedData) initialize(input, camera, nullptr, imuToCamera);
        // Slot 0 is used whatever cameraIndex is; the index is only recorded in the image.
        PreparedBitmap prepared = prepareBitmap(input, camera, 0, imuToCamera);
        return std::make_unique<ImageImplementation>(std::move(prepared.first), std::move(prepared.second), cameraIndex,
                                                     *sharedData);
    }

    ImagePair createStereoImages(const util::Bitmap &first, const util::Bitmap &second,
                                 std::shared_ptr<const Camera> firstCamera, std::shared_ptr<const Camera> secondCamera,
                                 const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        // Set-up has to happen here. Left to prepareBitmap, it would run without a second camera,
        // giving no rectifier and an empty slot 1.
        if (!sharedData) initialize(first, firstCamera, secondCamera, imuToCamera);
        PreparedBitmap b = prepareBitmap(second, secondCamera, 1, imuToCamera);
        auto secondary = std::make_unique<ImageImplementation>(std::move(b.first), std::move(b.second), 1, *sharedData);
        PreparedBitmap a = prepareBitmap(first, firstCamera, 0, imuToCamera);
        auto primary = std::make_unique<ImageImplementation>(std::move(a.first), std::move(a.second), 0, *sharedData);
        return {std::move(primary), std::move(secondary)};
    }

    PreparedBitmap prepareBitmap(const util::Bitmap &input, std::shared_ptr<const Camera> camera, int index,
                                 const std::vector<Eigen::Matrix4d> &imuToCamera) override {
        if (!sharedData) initialize(input, camera, nullptr, imuToCamera);
        const orvanta::ColorFormat format = input.getColorFormat();
        if (format == orvanta::ColorFormat::GRAY16)
            util::throwError("(Legacy) Tracker does not support 16 bit images.");
        if (format == orvanta::ColorFormat::TWO_CHANNEL) util::throwError("Legacy tracker does not support YUV images");
        // Buffers, tables and the detector are made for the first size.
        if (input.getWidth() != inputWidth || input.getHeight() != inputHeight)
            util::throwError("Tracker images must keep the size of the first image (%dx%d), got %dx%d.", inputWidth,
                             inputHeight, input.getWidth(), input.getHeight());
        Undistorter *undistorter = undistorters.at(std::size_t(index)).get();
        const util::Bitmap *source = &input;
        // Without an undistorter the result must be a pooled grey copy anyway.
        if (convert || !undistorter) {
            const int channels = input.getChannelCount();
            if (channels != 1 && channels != 3 && channels != 4)
                util::throwError("Input image has unsupported amount of channels");
            // The conversion below takes three or four channels in red, green, blue order and
            // ignores the fourth.
            pending = frameBuffers->acquire();
            if (channels == 1)
                input.getMat().copyTo(pending->getMat());
            else
                cv::cvtColor(input.getMat(), pending->getMat(), cv::COLOR_RGB2GRAY);
            source = pending.get();
        }
        if (undistorter) {
            Undistorter::Result result = undistorter->undistort(*source, camera);
            // The grey copy was only input to the undistorter; dropping it keeps the member from
            // holding a buffer between calls. It is already null when the caller's pixels were
            // read directly.
            pending.reset();
            return {std::move(result.image), std::move(result.camera)};
        }
        // Without an undistorter the branch above has always run, so pending is set. Moving it out
        // empties the member for the next call.
        return {std::move(pending), std::move(camera)};
    }

private:
    void initialize(const util::Bitmap &bitmap, const std::shared_ptr<const Camera> &camera,
                    const std::shared_ptr<const Camera> &secondCamera,
                    const std::vector<Eigen::Matrix4d> &imuToCamera) {
        if (!camera) util::throwError("Tracker images need a camera.");
        const odometry::ParametersTracker &tracker = parameters->tracker;
        int width = bitmap.getWidth(), height = bitmap.getHeight();
        // The caller's size is saved before width and height are overwritten below with the
        // undistorted camera's size. With 640x480 input and a 600x440 undistorted camera, later
        // bitmaps are still compared with 640x480, while the detector is built for 600x440.
        inputWidth = width;
        inputHeight = height;
        Eigen::Matrix4d stereoMatrix = Eigen::Matrix4d::Zero();
        // A null second camera selects the single-camera path. For a pair, both slots get
        // undistorters aimed at the rectified cameras, even when neither lens is distorted.
        if (secondCamera) {
            const Camera::Parameters cameras[2] = {camera->parameters(), secondCamera->parameters()};
            rectifier = StereoRectifier::create(width, height, cameras, imuToCamera, *parameters);
            const auto rectified = rectifier->getCameras();
            for (std::size_t i = 0; i < 2; ++i)
                undistorters[i] = Undistorter::createForCamera(width, height, rectified[i], tracker);
            stereoMatrix = rectifier->getStereoReprojection();
        } else {
            const Camera::Parameters p = camera->parameters();
            // Any model but pinhole counts as distorted, and so does a pinhole with a non-empty
            // coefficient list, even {0, 0, 0, 0}. Only a pinhole with an empty list leaves slot 0
            // null.
            const bool distorted = p.model != Camera::PINHOLE || !p.distortionCoefficients.empty();
            undistorters[0] =
                distorted ? Undistorter::create(width, height, float(camera->focalLength()), tracker, false) : nullptr;
        }
        if (undistorters[0]) undistorters[0]->getCamera()->imageSize(width, height);
        auto shared = std::make_unique<SharedData>(*parameters, imuToCamera);
        shared->detector = FeatureDetector::build(width, height, tracker, nullptr, 0);
        if (tracker.subPixelIterations >= 1) shared->subPixelAdjuster = SubPixelAdjuster::build(tracker);
        shared->pyramidFactory = ImagePyramid::Factory::build(tracker);
        shared->opticalFlow = OpticalFlow::build(tracker);
        shared->stereoDisparity = StereoDisparity::create(width, height, stereoMatrix);
        // A non-null sharedData is the sign that set-up has run. Assigning it after the tools are
        // built means that a tool that throws leaves it null, and the next bitmap tries again.
        sharedData = std::move(shared);
        frameBuffers.emplace(
            [width, height] { return util::Bitmap::createWithType(width, height, 1, util::Bitmap::DataType::UINT8); },
            "image frame buffer", 0);
        // False only for a one-channel first bitmap with an undistorter, which can read the
        // caller's pixels directly. A three-channel bitmap gives true, and so does a grey one
        // without an undistorter, since its image must own a copy.
        convert = bitmap.getChannelCount() != 1 || !undistorters[0];
    }

    std::unique_ptr<SharedData> sharedData;
    const odometry::Parameters *parameters;
    std::optional<util::Allocator<util::Bitmap>> frameBuffers;
    // Grey copy in progress; null between completed calls.
    std::shared_ptr<util::Bitmap> pending;
    bool convert = false;
    int inputWidth = 0, inputHeight = 0;
    std::array<std::unique_ptr<Undistorter>, 2> undistorters;
    std::unique_ptr<StereoRectifier> rectifier;
};

} // namespace

Image::Factory::~Factory() = default;

std::unique_ptr<Image::Factory> Image::Factory::create(const odometry::Parameters &parameters) {
    return std::make_unique<FactoryImplementation>(parameters);
}

} // namespace tracker
