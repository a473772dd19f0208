// Inputs with features tracked elsewhere, optionally with images and depth,
// and colour-plus-depth pairs. Images given with features are used only
// while SLAM runs; absent images stay absent all the way.

#include "api/inputs/depth_image.h"
#include "api/inputs/frame_input_checks.h"
#include "api/session/input_checks.h"
#include "api/session/internal_api_implementation.h"
#include "recorder/recorder.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace api {
namespace {

// The casts are explicit because brace initialization rejects an implicit narrowing, for example
// from double to float. Whole pixel positions survive the change exactly up to 16777216, far
// beyond ordinary image sizes.
tracker::Feature::Point pointOf(const orvanta::PixelCoordinates &pixel) {
    return {static_cast<float>(pixel.x), static_cast<float>(pixel.y)};
}

// Refills out with one entry for each input, in input order, and keeps repeated ids as they come.
// Only slot 0 is written, so slot 1 of status and point stays as the Feature constructor leaves
// it. With a count of zero the pointer is not read, which is why null is acceptable then.
void featuresFromMono(const orvanta::MonocularFeature *features, std::size_t count,
                      std::vector<tracker::Feature> &out) {
    // Clearing first drops the features of the previous frame. The vector keeps its capacity, so a
    // scratch vector reused for frames of similar size rarely needs to allocate.
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Feature feature;
        feature.id = features[i].id;
        feature.status[0] = tracker::Feature::TRACKED;
        feature.point[0] = pointOf(features[i].point);
        out.push_back(feature);
    }
}

// Stereo twin of featuresFromMono: both slots are marked TRACKED and both points filled, so a
// feature that comes in this way counts as seen in both images.
void featuresFromStereo(const orvanta::StereoFeature *features, std::size_t count, std::vector<tracker::Feature> &out) {
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
        tracker::Feature feature;
        feature.id = features[i].id;
        feature.status = {tracker::Feature::TRACKED, tracker::Feature::TRACKED};
        feature.point = {pointOf(features[i].firstPoint), pointOf(features[i].secondPoint)};
        out.push_back(feature);
    }
}

} // namespace

// Checks come first, so a call rejected by them leaves nothing in the recording. The pixels in
// data are checked and recorded, while the frame passed on carries features alone.
void InternalAPIImplementation::addMonoFeatureFrame(double time, int width, int height,
                                                    const orvanta::MonocularFeature *features, std::size_t count,
                                                    const std::uint8_t *data, orvanta::ColorFormat format,
                                                    int frameNumber) {
    const char *call = "addMonoFeatureFrame";
    checkFrameNumber(call, frameNumber);
    checkImageSize(call, "image", width, height);
    checkFeatures(call, features, count);
    checkOptionalImage(call, "data", width, height, format, data);
    if (recordsInputs())
        recorder->recordMonoFrame(time, width, height, features, count, data, nullptr, format,
                                  parameters().core.recordingFps);
    // The depth arguments are fillers for "no depth". The scale is still 1.0 because
    // addDepthCapableFrame checks it even when the depth pointer is null, and aligned is true so
    // that no second camera is requested for a depth image of 0 by 0.
    addDepthCapableFrame(time, width, height, features, count, 0, 0, nullptr, orvanta::ColorFormat::NONE, 1.0, nullptr,
                         nullptr, orvanta::ColorFormat::NONE, true, frameNumber);
}

void InternalAPIImplementation::addMonoFeatures(double time, int width, int height,
                                                const orvanta::MonocularFeature *features, std::size_t count,
                                                int frameNumber) {
    checkFrameNumber("addMonoFeatures", frameNumber);
    checkImageSize("addMonoFeatures", "image", width, height);
    checkFeatures("addMonoFeatures", features, count);
    // Recorded through the depth-and-features call with null depth, null images and a neutral
    // scale. This happens before the frame can be turned away further on, so the recording may
    // hold frames that the engine did not take.
    if (recordsInputs())
        recorder->recordStereoDepthFeatures(time, width, height, features, count, nullptr, orvanta::ColorFormat::NONE,
                                            nullptr, nullptr, orvanta::ColorFormat::NONE, 1.0,
                                            parameters().core.recordingFps);
    addDepthCapableFrame(time, width, height, features, count, 0, 0, nullptr, orvanta::ColorFormat::NONE, 1.0, nullptr,
                         nullptr, orvanta::ColorFormat::NONE, true, frameNumber);
}

// Aligned depth shares the pixel grid of the image, so a single width and height serve the
// features, the depth and both optional images. The two images also share one format.
void InternalAPIImplementation::addFeaturesWithAlignedDepth(
    double time, int width, int height, const orvanta::MonocularFeature *features, std::size_t count,
    const std::uint8_t *depthData, orvanta::ColorFormat depthFormat, const std::uint8_t *imageData,
    const std::uint8_t *secondImageData, orvanta::ColorFormat imageFormat, double depthScale, int frameNumber) {
    const char *call = "addFeaturesWithAlignedDepth";
    checkFrameNumber(call, frameNumber);
    checkImageSize(call, "image", width, height);
    checkFeatures(call, features, count);
    // Depth is optional. Without it the format is not looked at here, but the scale still has to
    // pass the finite check in addDepthCapableFrame.
    if (depthData) checkDepth(call, width, height, depthFormat, depthData, depthScale);
    checkOptionalImage(call, "imageData", width, height, imageFormat, imageData);
    checkOptionalImage(call, "secondImageData", width, height, imageFormat, secondImageData);
    if (recordsInputs())
        recorder->recordStereoDepthFeatures(time, width, height, features, count, depthData, depthFormat, imageData,
                                            secondImageData, imageFormat, depthScale, parameters().core.recordingFps);
    addDepthCapableFrame(time, width, height, features, count, width, height, depthData, depthFormat, depthScale,
                         imageData, secondImageData, imageFormat, true, frameNumber);
}

// Differs from the aligned variant in that depth has its own size and is seen by its own camera.
// It takes at most one image, so the second image is passed on as null.
void InternalAPIImplementation::addFeaturesWithUnalignedDepth(
    double time, int width, int height, const orvanta::MonocularFeature *features, std::size_t count, int depthWidth,
    int depthHeight, const std::uint8_t *depthData, orvanta::ColorFormat depthFormat, double depthScale,
    const std::uint8_t *imageData, orvanta::ColorFormat imageFormat, int frameNumber) {
    const char *call = "addFeaturesWithUnalignedDepth";
    checkFrameNumber(call, frameNumber);
    checkImageSize(call, "image", width, height);
    checkFeatures(call, features, count);
    if (depthData) {
        // The check of the image size above says nothing about the depth size here, since the two
        // may differ, as with a 640 by 480 image and 320 by 240 depth.
        checkImageSize(call, "depth image", depthWidth, depthHeight);
        checkDepth(call, depthWidth, depthHeight, depthFormat, depthData, depthScale);
    }
    checkOptionalImage(call, "imageData", width, height, imageFormat, imageData);
    if (recordsInputs())
        recorder->recordUnalignedStereoDepth(time, width, height, features, count, depthWidth, depthHeight, depthData,
                                             depthFormat, depthScale, imageData, imageFormat,
                                             parameters().core.recordingFps);
    addDepthCapableFrame(time, width, height, features, count, depthWidth, depthHeight, depthData, depthFormat,
                         depthScale, imageData, nullptr, imageFormat, false, frameNumber);
}

// Common end of the calls that bring monocular features, with or without depth. It first asks
// whether the frame may go on, then converts the features, finds the cameras, builds the images
// and hands the set over. Callers must have checked sizes, features and image data already; the
// assertions repeat only a few of those conditions.
void InternalAPIImplementation::addDepthCapableFrame(double time, int width, int height,
                                                     const orvanta::MonocularFeature *features, std::size_t count,
                                                     int depthWidth, int depthHeight, const std::uint8_t *depthData,
                                                     orvanta::ColorFormat depthFormat, double depthScale,
                                                     const std::uint8_t *imageData, const std::uint8_t *secondImageData,
                                                     orvanta::ColorFormat imageFormat, bool depthAligned,
                                                     int frameNumber) {
    // A null feature pointer is legal only together with a count of zero, which is a frame where
    // nothing was tracked.
    ORVANTA_ASSERT(count == 0 || features, 473);
    ORVANTA_ASSERT(frameNumber >= 0, 706);
    checkFinite("addFrame* depthScale", depthScale, DEPTH_SCALE_BOUND);
    // The image only matters to the engine when SLAM keeps it.
    const std::uint8_t *exposureImage = slamSettings.slamEnabled ? imageData : nullptr;
    // Both early returns come before featureScratch, the cameras and the frame set are touched, so
    // a frame stopped here leaves them as they were. It may already have been recorded by the
    // caller.
    if (!passAutoExposure(time, width, height, exposureImage, imageFormat, 0, frameNumber, 0.0f, 0.0f)) return;
    if (!admitFrameInput()) return;
    // Asserted only after admitFrameInput() has agreed, so a refused frame does not depend on
    // control being set.
    ORVANTA_ASSERT(control, 718);
    const odometry::Parameters &p = parameters();
    // The scratch vector is a member that the image factory calls below read, also inside
    // preTrackedDepthImages, which does not get the features as a parameter. It must therefore be
    // filled before any of them runs.
    featuresFromMono(features, count, featureScratch);
    std::shared_ptr<const tracker::Camera> camera =
        cameraCache->getOrCreateCamera(0, resolveCameraParameters({}, width, height, 0), width, height, false);
    // Aligned depth is looked at through the image camera itself. Only unaligned depth asks for
    // camera 1, with the depth image's own width and height.
    std::shared_ptr<const tracker::Camera> depthCamera = camera;
    if (!depthAligned)
        depthCamera = cameraCache->getOrCreateCamera(1, resolveCameraParameters({}, depthWidth, depthHeight, 1),
                                                     depthWidth, depthHeight, false);
    std::shared_ptr<tracker::FrameSet> set = pooledFrameSet(time, frameNumber);
    cv::Mat depth;
    // Without depth data the matrix stays empty, and the visualization below receives it in that
    // state.
    if (depthData) depth = depthMatrixFromData(depthWidth, depthHeight, depthData, depthFormat);
    // Created on first use and then kept. The stereo feature path uses the same factory, so
    // whichever path runs first creates it from the parameters.
    if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::create(p);
    // Null stays null, so later code can test these pointers to learn whether an image was given.
    // The two wrappers use different indices because both are in use at the same time.
    util::Bitmap *first = imageData ? &wrapCallerImage(0, width, height, imageFormat, imageData) : nullptr;
    util::Bitmap *second = secondImageData ? &wrapCallerImage(1, width, height, imageFormat, secondImageData) : nullptr;

    tracker::Image::PreTrackedFactory::ImagePair images;
    // Depth takes part in tracking only when useStereo is on. Otherwise one image is built from
    // the features, images.second keeps its default value, and the depth serves the visualization
    // alone.
    if (depthData && p.tracker.useStereo)
        images = preTrackedDepthImages(width, height, camera, depthCamera, depth, depthScale, depthAligned, first,
                                       second, imageFormat);
    else
        images.first = preTrackedFactory->createPreTracked(width, height, featureScratch, camera, imuToCameraList());
    if (visualizationEnabled) {
        // The lower row of the depth view shows two grey images side by side.
        const bool greyPair = first && second && first->getChannelCount() == 1 && second->getChannelCount() == 1;
        // The grey images are passed as a pair or not at all. If the first has one channel and the
        // second has three, both arguments become null.
        set->visualization = visualizationHelperOfSize(width, height)
                                 .visualizeDepth(depth, depthScale, depthAligned, greyPair ? first : nullptr,
                                                 greyPair ? second : nullptr);
    }
    set->images[0] = std::move(images.first);
    set->images[1] = std::move(images.second);
    // Images and visualization are put into the set before these two calls, because
    // handToOdometry() passes the set on and nothing here touches it afterwards.
    addFrameCommon(set);
    handToOdometry(set);
}

// Builds the image pair for features with depth, with the given pictures included only when SLAM
// is enabled and a first image exists. A second image alone is not enough: with first null, both
// are left out. Reads featureScratch, so the caller has to fill it for this frame beforehand.
tracker::Image::PreTrackedFactory::ImagePair InternalAPIImplementation::preTrackedDepthImages(
    int width, int height, const std::shared_ptr<const tracker::Camera> &camera,
    const std::shared_ptr<const tracker::Camera> &depthCamera, const cv::Mat &depth, double depthScale,
    bool depthAligned, util::Bitmap *first, util::Bitmap *second, orvanta::ColorFormat imageFormat) {
    const std::shared_ptr<util::Bitmap> depthBitmap = depthBitmapOf(depth);
    // The images given with the features are used only while SLAM runs.
    if (!slamSettings.slamEnabled || !first)
        return preTrackedFactory->createPreTrackedDepth(width, height, featureScratch, camera, depthCamera,
                                                        depthBitmap.get(), depthScale, depthAligned, imuToCameraList());
    tracker::Image::PreTrackedFactory::ImagePair images = preTrackedFactory->createPreTrackedDepthWithBitmaps(
        width, height, featureScratch, camera, depthCamera, depthBitmap.get(), first, second, depthScale, depthAligned,
        imuToCameraList());
    if (keepColorFrames) {
        // What gets attached is a copy made by frameCopier, not the wrapper around the caller's
        // image, so the attachment does not hang on the caller's buffer.
        images.first->setAttachment(frameCopier.copyAsColorFrame(*first, imageFormat));
        // Needs both the given bitmap and a second image from the factory, since either can be
        // absent.
        if (second && images.second) images.second->setAttachment(frameCopier.copyAsColorFrame(*second, imageFormat));
    }
    return images;
}

// Feature-only form of addStereoFeatureFrames. The checks are repeated there, but running them
// here first makes an error carry the name of the method that was actually called.
void InternalAPIImplementation::addStereoFeatures(double time, int width, int height,
                                                  const orvanta::StereoFeature *features, std::size_t count,
                                                  int frameNumber) {
    checkFrameNumber("addStereoFeatures", frameNumber);
    checkImageSize("addStereoFeatures", "image", width, height);
    checkFeatures("addStereoFeatures", features, count);
    addStereoFeatureFrames(time, width, height, features, count, nullptr, nullptr, orvanta::ColorFormat::NONE,
                           frameNumber);
}

void InternalAPIImplementation::addStereoFeatureFrames(double time, int width, int height,
                                                       const orvanta::StereoFeature *features, std::size_t count,
                                                       const std::uint8_t *leftData, const std::uint8_t *rightData,
                                                       orvanta::ColorFormat format, int frameNumber) {
    const char *call = "addStereoFeatureFrames";
    checkFrameNumber(call, frameNumber);
    checkImageSize(call, "image", width, height);
    checkFeatures(call, features, count);
    checkOptionalImage(call, "leftData", width, height, format, leftData);
    checkOptionalImage(call, "rightData", width, height, format, rightData);
    // Thrown before recording and before featureScratch is overwritten, so a session without
    // stereo keeps no trace of the rejected call.
    if (!parameters().tracker.useStereo) util::throwError("%s", STEREO_NEEDED);
    // The recorder receives the features but neither of the two images.
    if (recordsInputs()) recorder->recordStereoFeatures(time, width, height, features, count);
    // addStereoCapableFrame has no feature parameter and reads this member, so the conversion has
    // to come before that call.
    featuresFromStereo(features, count, featureScratch);
    addStereoCapableFrame(time, width, height, leftData, rightData, format, frameNumber);
}

// Expects featureScratch to hold the stereo features of this very frame. Follows the same order as
// addDepthCapableFrame, but both cameras share one image size and the exposure step gets the left
// image whatever the SLAM setting is.
void InternalAPIImplementation::addStereoCapableFrame(double time, int width, int height, const std::uint8_t *leftData,
                                                      const std::uint8_t *rightData, orvanta::ColorFormat format,
                                                      int frameNumber) {
    ORVANTA_ASSERT(frameNumber >= 0, 545);
    if (!passAutoExposure(time, width, height, leftData, format, 0, frameNumber, 0.0f, 0.0f)) return;
    if (!admitFrameInput()) return;
    ORVANTA_ASSERT(control, 563);
    if (!preTrackedFactory) preTrackedFactory = tracker::Image::PreTrackedFactory::create(parameters());
    std::shared_ptr<tracker::FrameSet> set = pooledFrameSet(time, frameNumber);
    const tracker::Camera::Parameters intrinsics[2] = {resolveCameraParameters({}, width, height, 0),
                                                       resolveCameraParameters({}, width, height, 1)};
    std::shared_ptr<const tracker::Camera> first =
        cameraCache->getOrCreateCamera(0, intrinsics[0], width, height, false);
    std::shared_ptr<const tracker::Camera> second =
        cameraCache->getOrCreateCamera(1, intrinsics[1], width, height, false);
    util::Bitmap *left = leftData ? &wrapCallerImage(0, width, height, format, leftData) : nullptr;
    util::Bitmap *right = rightData ? &wrapCallerImage(1, width, height, format, rightData) : nullptr;
    // Null bitmaps are passed along as they are, so the factory has to cope with features that
    // come without pixels.
    tracker::Image::PreTrackedFactory::ImagePair images = preTrackedFactory->createPreTrackedStereo(
        width, height, featureScratch, first, second, left, right, imuToCameraList());
    // Feature-only inputs have no pixels to keep or show.
    if (left && right && (keepColorFrames || visualizationEnabled)) {
        // One copy per side serves both uses: the attachment and the visualization share the same
        // bitmap instead of copying twice.
        std::shared_ptr<util::Bitmap> leftCopy = frameCopier.copyAsColorFrame(*left, format);
        std::shared_ptr<util::Bitmap> rightCopy = frameCopier.copyAsColorFrame(*right, format);
        if (keepColorFrames) {
            images.first->setAttachment(leftCopy);
            if (images.second) images.second->setAttachment(rightCopy);
        }
        if (visualizationEnabled)
            set->visualization = visualizationHelperOfSize(width, height).visualizeStereoFrames(leftCopy, rightCopy);
    }
    set->images[0] = std::move(images.first);
    set->images[1] = std::move(images.second);
    addFrameCommon(set);
    handToOdometry(set);
}

} // namespace api
