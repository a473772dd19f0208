// Image inputs: single frames and stereo pairs. By default their pixels are
// copied into the session's pooled bitmaps and go the frame-set road; with
// direct frame input the tracker images are made from the caller's memory.

#include "api/inputs/frame_copier.h"
#include "api/inputs/frame_input_checks.h"
#include "api/session/internal_api_implementation.h"
#include "tracker/frame/image_factory.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace api {
namespace {} // namespace

// The checks run here under this function's name, so that an error names the call the user made;
// the function called below repeats them under its own.
void InternalAPIImplementation::addMonoFrame(double time, int width, int height, const std::uint8_t *data,
                                             orvanta::ColorFormat format, int frameNumber) {
    checkFrameNumber("addMonoFrame", frameNumber);
    checkImage("addMonoFrame", "data", width, height, format, data);
    addMonoFrameWithParameters(time, CameraParameters{}, width, height, data, format, frameNumber);
}

void InternalAPIImplementation::addMonoFrameWithParameters(double time, const CameraParameters &cameraParameters,
                                                           int width, int height, const std::uint8_t *data,
                                                           orvanta::ColorFormat format, int frameNumber) {
    checkFrameNumber("addMonoFrameWithParameters", frameNumber);
    checkImage("addMonoFrameWithParameters", "data", width, height, format, data);
    // The last argument asks the camera cache to rebuild the camera, unlike the stereo and
    // frame-set inputs, which pass false.
    addFrame(time, wrapCallerImage(0, width, height, format, data), format, cameraParameters, frameNumber, true);
}

void InternalAPIImplementation::addStereoFrame(double time, int width, int height, const std::uint8_t *leftData,
                                               const std::uint8_t *rightData, orvanta::ColorFormat format,
                                               int frameNumber) {
    checkFrameNumber("addStereoFrame", frameNumber);
    checkImage("addStereoFrame", "leftData", width, height, format, leftData);
    checkImage("addStereoFrame", "rightData", width, height, format, rightData);
    util::Bitmap &left = wrapCallerImage(0, width, height, format, leftData);
    // The right image takes a slot of its own: wrapping it in slot 0 would point `left` at the
    // right pixels.
    util::Bitmap &right = wrapCallerImage(1, width, height, format, rightData);
    addStereoFrames(time, time, left, right, format, CameraParameters{}, CameraParameters{}, frameNumber);
}

// Sends one wrapped image through recording, exposure, admission and camera lookup, then down the
// copy road or the direct road. Recording comes before both gates, so frames they refuse are still
// recorded, and a frame held back by exposure is not counted by admitFrameInput.
void InternalAPIImplementation::addFrame(double time, util::Bitmap &image, orvanta::ColorFormat format,
                                         const CameraParameters &intrinsics, int frameNumber, bool rebuildCamera) {
    ORVANTA_ASSERT(frameNumber >= 0, 1618);
    if (recordsInputs()) recordFrames(time, time, &intrinsics, nullptr, &image, nullptr, frameNumber, format);
    if (!passAutoExposure(time, image.getWidth(), image.getHeight(), image.getMat().data, format, 0, frameNumber, 0.0f,
                          0.0f)) {
        return;
    }
    if (!admitFrameInput()) return;
    // A recording-only session has already returned at admitFrameInput, so the odometry control is
    // needed from here on.
    ORVANTA_ASSERT(control, 1643);
    const int width = image.getWidth();
    const int height = image.getHeight();
    // Made before the roads split, because the copy road later asks for the camera with empty
    // intrinsics and the given ones would be lost.
    std::shared_ptr<const tracker::Camera> camera = cameraCache->getOrCreateCamera(
        0, resolveCameraParameters(intrinsics, width, height, 0), width, height, rebuildCamera);

    if (!parameters().tracker.directFrameInput) {
        const util::Bitmap *images[] = {&image};
        imageCopyRoad("API copy addFrame()", time, frameNumber, images, 1, format);
        return;
    }

    std::shared_ptr<tracker::FrameSet> set = pooledFrameSet(time, frameNumber);
    // The frontend returns a pair; for a single image the first half is used.
    std::shared_ptr<tracker::Image> trackerImage = hasFrontend
                                                       ? createFrontendImages(image, nullptr, camera, nullptr).first
                                                       : createTrackerImage(image, camera, 0);
    if (keepColorFrames) trackerImage->setAttachment(frameCopier.copyAsColorFrame(image, format));
    if (visualizationEnabled) {
        VisualizationHelper &helper = visualizationHelperOfSize(width, height);
        // With undistortion the picture drawn is the tracker image's own bitmap, whose format can
        // differ from the caller's, so the format is chosen along with the source.
        util::Bitmap &source = parameters().tracker.undistortImages ? *trackerImage->getBitmapPointer() : image;
        const orvanta::ColorFormat sourceFormat = &source == &image ? format : source.getColorFormat();
        set->visualization = helper.visualizeFrame(frameCopier.copyAsColorFrame(source, sourceFormat));
    }
    // Stored after the colour copies, which still use trackerImage, and before addFrameCommon,
    // which counts the set's images to size its frames.
    set->images[0] = std::move(trackerImage);
    addFrameCommon(set);
    handToOdometry(set);
}

// The pair is stamped with leftTime; rightTime goes to the recorder alone, and exposure control
// sees the left image.
void InternalAPIImplementation::addStereoFrames(double leftTime, double rightTime, util::Bitmap &left,
                                                util::Bitmap &right, orvanta::ColorFormat format,
                                                const CameraParameters &leftIntrinsics,
                                                const CameraParameters &rightIntrinsics, int frameNumber) {
    // Refused ahead of the recording step, so a pair given to a session without stereo is not
    // recorded.
    if (!parameters().tracker.useStereo) util::throwError("%s", STEREO_NEEDED);
    if (recordsInputs())
        recordFrames(leftTime, rightTime, &leftIntrinsics, &rightIntrinsics, &left, &right, frameNumber, format);
    if (!passAutoExposure(leftTime, left.getWidth(), left.getHeight(), left.getMat().data, format, 0, frameNumber, 0.0f,
                          0.0f)) {
        return;
    }
    if (!admitFrameInput()) return;
    ORVANTA_ASSERT(control, 1643);
    // Made on both roads, so that the given intrinsics define cameras that do not exist yet.
    const std::shared_ptr<const tracker::Camera> cameras[2] = {
        cameraCache->getOrCreateCamera(0, resolveCameraParameters(leftIntrinsics, left.getWidth(), left.getHeight(), 0),
                                       left.getWidth(), left.getHeight(), false),
        cameraCache->getOrCreateCamera(1,
                                       resolveCameraParameters(rightIntrinsics, right.getWidth(), right.getHeight(), 1),
                                       right.getWidth(), right.getHeight(), false)};
    if (!parameters().tracker.directFrameInput) {
        const util::Bitmap *images[] = {&left, &right};
        imageCopyRoad("API copy addStereoFrames()", leftTime, frameNumber, images, 2, format);
        return;
    }
    stereoDirectRoad(leftTime, frameNumber, left, right, format, cameras);
}

// Copies the images into pooled bitmaps of the session's own frame set and joins the road that
// prepared frame sets take. The pool is created once, from the first image's size and format, and
// reused for later inputs.
void InternalAPIImplementation::imageCopyRoad(const char *poolName, double time, int frameNumber,
                                              const util::Bitmap *const *images, std::size_t count,
                                              orvanta::ColorFormat format) {
    // Named after the input that needs it first; the other input shares it.
    if (!frameCopyPool) frameCopyPool = makeBitmapPool(poolName, images[0]->getWidth(), images[0]->getHeight(), format);
    startOwnFrameSet(time, frameNumber, count);
    for (std::size_t i = 0; i < count; ++i) copyIntoOwnFrame(i, images[i]->getMat(), *frameCopyPool);
    // One entry per image: addFrameSetCommon looks up the caller's format here when it makes
    // colour copies.
    callerFormats.assign(count, format);
    trackerFrameSetRoad(ownFrameSet);
}

// Builds both tracker images from the wrapped caller pixels, through the frontend if there is one
// and through the image factory otherwise. cameras[0] belongs to the left image and cameras[1] to
// the right.
void InternalAPIImplementation::stereoDirectRoad(double time, int frameNumber, util::Bitmap &left, util::Bitmap &right,
                                                 orvanta::ColorFormat format,
                                                 const std::shared_ptr<const tracker::Camera> (&cameras)[2]) {
    std::shared_ptr<tracker::FrameSet> set = pooledFrameSet(time, frameNumber);
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images =
        hasFrontend ? createFrontendImages(left, &right, cameras[0], cameras[1])
                    : imageFactory->createStereoImages(left, right, cameras[0], cameras[1], imuToCameraList());
    // The colour copies are made once and shared: the same bitmaps serve as attachments and as
    // input to the visualization.
    if (visualizationEnabled || keepColorFrames) {
        const bool fromFrames = parameters().tracker.undistortImages;
        const auto colorCopy = [&](tracker::Image &trackerImage, util::Bitmap &input) {
            if (!fromFrames) return frameCopier.copyAsColorFrame(input, format);
            util::Bitmap &own = *trackerImage.getBitmapPointer();
            return frameCopier.copyAsColorFrame(own, own.getColorFormat());
        };
        std::shared_ptr<util::Bitmap> leftCopy = colorCopy(*images.first, left);
        std::shared_ptr<util::Bitmap> rightCopy = colorCopy(*images.second, right);
        if (keepColorFrames) {
            images.first->setAttachment(leftCopy);
            images.second->setAttachment(rightCopy);
        }
        if (visualizationEnabled)
            set->visualization =
                visualizationHelperOfSize(left.getWidth(), left.getHeight()).visualizeStereoFrames(leftCopy, rightCopy);
    }
    // Moved out after the colour copies, which still read the images, and before addFrameCommon,
    // which takes a filled images[1] as the sign of a stereo set.
    set->images[0] = std::move(images.first);
    set->images[1] = std::move(images.second);
    addFrameCommon(set);
    handToOdometry(set);
}

} // namespace api
