// Colour images with a depth image, aligned to the colour camera or seen by
// their own depth camera.

#include "api/inputs/depth_image.h"
#include "api/inputs/frame_copier.h"
#include "api/inputs/frame_input_checks.h"
#include "api/session/input_checks.h"
#include "api/session/internal_api_implementation.h"
#include "recorder/recorder.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace api {
namespace {} // namespace

// Colour and depth sizes are separate even though the images are aligned, so the depth may have a
// different resolution from the colour.
void InternalAPIImplementation::addAlignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth,
                                                    int depthHeight, const std::uint8_t *colorData,
                                                    const std::uint8_t *depthData, orvanta::ColorFormat colorFormat,
                                                    orvanta::ColorFormat depthFormat, double depthScale,
                                                    int frameNumber) {
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData, colorFormat,
                             depthFormat, depthScale, frameNumber, true);
}

// Shorthand for aligned images of equal size: width and height are given twice, once for colour
// and once for depth. Messages from the shared checks therefore carry the name
// addAlignedRGBDFrame.
void InternalAPIImplementation::addRGBDFrame(double time, int width, int height, const std::uint8_t *colorData,
                                             const std::uint8_t *depthData, orvanta::ColorFormat colorFormat,
                                             orvanta::ColorFormat depthFormat, double depthScale, int frameNumber) {
    addFrameRGBDMaybeAligned(time, width, height, width, height, colorData, depthData, colorFormat, depthFormat,
                             depthScale, frameNumber, true);
}

// The final false is what sets this call apart: depth then gets its own camera on the direct road,
// or an unaligned pair in the layout on the copy road.
void InternalAPIImplementation::addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth,
                                                      int depthHeight, const std::uint8_t *colorData,
                                                      const std::uint8_t *depthData, orvanta::ColorFormat colorFormat,
                                                      orvanta::ColorFormat depthFormat, double depthScale,
                                                      int frameNumber) {
    addFrameRGBDMaybeAligned(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData, colorFormat,
                             depthFormat, depthScale, frameNumber, false);
}

// Shared body of the three public calls. It checks, records, passes the exposure and admission
// gates, converts the depth, and then picks a road: rgbdCopyRoad when useStereo is on and
// directFrameInput is off, rgbdDirectRoad in the other cases.
void InternalAPIImplementation::addFrameRGBDMaybeAligned(double time, int colorWidth, int colorHeight, int depthWidth,
                                                         int depthHeight, const std::uint8_t *colorData,
                                                         const std::uint8_t *depthData,
                                                         orvanta::ColorFormat colorFormat,
                                                         orvanta::ColorFormat depthFormat, double depthScale,
                                                         int frameNumber, bool aligned) {
    const char *call = aligned ? "addAlignedRGBDFrame" : "addUnalignedRGBDFrame";
    checkFrameNumber(call, frameNumber);
    // Unlike the images that come with features, colour and depth are both mandatory here, so the
    // check for optional images is not used.
    checkImage(call, "colorData", colorWidth, colorHeight, colorFormat, colorData);
    // The depth format is checked after recording, as the roads read it.
    checkImage(call, "depthData", depthWidth, depthHeight, depthFormat, depthData);
    checkFinite("addFrame* depthScale", depthScale, DEPTH_SCALE_BOUND);
    const odometry::Parameters &p = parameters();
    if (recordsInputs())
        recorder->recordRGBDFrame(time, colorWidth, colorHeight, depthWidth, depthHeight, colorData, depthData,
                                  colorFormat, depthFormat, depthScale, p.core.recordingFps, aligned);
    // Recording lies before these two gates, so a frame that is turned away here can still be
    // present in the recording.
    if (!passAutoExposure(time, colorWidth, colorHeight, colorData, colorFormat, 0, frameNumber, 0.0f, 0.0f)) return;
    if (!admitFrameInput()) return;
    ORVANTA_ASSERT(control, 895);
    std::shared_ptr<const tracker::Camera> camera = cameraCache->getOrCreateCamera(
        0, resolveCameraParameters({}, colorWidth, colorHeight, 0), colorWidth, colorHeight, false);
    util::Bitmap &color = wrapCallerImage(0, colorWidth, colorHeight, colorFormat, colorData);
    // Before the road is chosen, so that a bad depth format fails on every road.
    const cv::Mat depth = depthMatrixFromData(depthWidth, depthHeight, depthData, depthFormat);
    // Bundles the arguments so that both roads take the same input. The colour bitmap is the
    // wrapper around the caller's pixels, so the bundle is meant for use during this call and not
    // for keeping.
    const RgbdInput input{time,  frameNumber, colorWidth, colorHeight, depthWidth, depthHeight,
                          color, colorFormat, depth,      depthFormat, depthScale, aligned};
    // Without stereo even the default road is the direct one, with the colour image only.
    if (!p.tracker.directFrameInput && p.tracker.useStereo)
        rgbdCopyRoad(input);
    else
        rgbdDirectRoad(input, std::move(camera));
}

// Copies both images into the session's own frame set and sends that set down the road for tracker
// frame sets. No camera is passed in; the one found by the caller is used on the direct road only.
void InternalAPIImplementation::rgbdCopyRoad(const RgbdInput &input) {
    // The session's own pools and depth-pair layout, independent of the
    // other copy roads that may have run before.
    if (!rgbdColorPool) {
        // The two pools are created together, which is why testing the colour pool alone is
        // enough. Their sizes and formats are those of the first frame that comes this way.
        rgbdColorPool = makeBitmapPool("API copy color addFrameRGBDMaybeAligned()", input.colorWidth, input.colorHeight,
                                       input.colorFormat);
        rgbdDepthPool = makeBitmapPool("API copy depth addFrameRGBDMaybeAligned()", input.depthWidth, input.depthHeight,
                                       input.depthFormat);
    }
    // The working layout, which no set holds; the set's build hands it out
    // as a new record when the pair changes it.
    tracker::FrameSetConfig &layout = workingLayoutFor(false);
    // Index 0 is colour and index 1 is depth. The copies and callerFormats below follow the same
    // numbering, so a change of order has to be made in all of them.
    if (input.aligned)
        layout.setAlignedDepthPair(0, 1);
    else
        layout.setUnalignedDepthPair(0, 1);
    // Opens a set for two frames, which has to happen before the copies fill its places.
    startOwnFrameSet(input.time, input.frameNumber, 2);
    copyIntoOwnFrame(0, input.color.getMat(), *rgbdColorPool);
    tracker::Frame &depthFrame = copyIntoOwnFrame(1, input.depth, *rgbdDepthPool);
    // Copying moves only the pixels. The depth mark and the scale are set separately, and before
    // the set is passed on.
    depthFrame.setIsDepth(true);
    depthFrame.setDepthScale(input.depthScale);
    callerFormats = {input.colorFormat, input.depthFormat};
    trackerFrameSetRoad(ownFrameSet);
}

// Builds the tracker images straight from the wrapped input. With stereo it makes a colour and
// depth pair; without it only the colour becomes an image and the depth is left aside.
void InternalAPIImplementation::rgbdDirectRoad(const RgbdInput &input, std::shared_ptr<const tracker::Camera> camera) {
    const odometry::Parameters &p = parameters();
    util::Bitmap &color = input.color;
    std::shared_ptr<tracker::FrameSet> set = pooledFrameSet(input.time, input.frameNumber);
    // Called for its effect, with the result ignored: it prepares the helper for this size, and
    // the code at the end uses it through the visualizationHelper member.
    if (visualizationEnabled) visualizationHelperOfSize(input.colorWidth, input.colorHeight);
    std::shared_ptr<util::Bitmap> colorCopy;
    if (p.tracker.useStereo) {
        // The factory is made once and kept, whereas the list of camera transforms is also passed
        // with each frame.
        if (!rgbdFactory) rgbdFactory = tracker::Image::RGBDFactory::create(p, imuToCameraList());
        // Stays null for aligned input, where depth has no camera of its own.
        std::shared_ptr<const tracker::Camera> depthCamera;
        if (!input.aligned)
            depthCamera =
                cameraCache->getOrCreateCamera(1, resolveCameraParameters({}, input.depthWidth, input.depthHeight, 1),
                                               input.depthWidth, input.depthHeight, false);
        // Held in a local variable so that the bitmap stays alive while the factory works on the
        // reference to it.
        const std::shared_ptr<util::Bitmap> depthBitmap = depthBitmapOf(input.depth);
        tracker::Image::RGBDFactory::ImagePair images = rgbdFactory->createRgbdImages(
            camera, color, depthCamera, *depthBitmap, input.depthScale, imuToCameraList());
        if (keepColorFrames || visualizationEnabled) {
            // With undistortion on, the kept or shown picture is the one the factory produced, so
            // that it matches the tracked image. The caller's format describes only the caller's
            // own bitmap; for the other source the format is asked from the bitmap itself.
            util::Bitmap &source = p.tracker.undistortImages ? *images.first->getBitmapPointer() : color;
            colorCopy =
                frameCopier.copyAsColorFrame(source, &source == &color ? input.colorFormat : source.getColorFormat());
            // Has to come before images.first is moved into the set below, as the pointer is empty
            // after the move.
            if (keepColorFrames) images.first->setAttachment(colorCopy);
        }
        set->images[0] = std::move(images.first);
        set->images[1] = std::move(images.second);
    } else {
        set->images[0] = createTrackerImage(color, camera, 0);
        // Here the copy is needed only for the visualization, so it is skipped when that is off.
        if (visualizationEnabled) colorCopy = frameCopier.copyAsColorFrame(color, input.colorFormat);
    }
    // Both branches above fill colorCopy whenever visualization is enabled, so it can be
    // dereferenced here without a test.
    if (visualizationEnabled) {
        // Without stereo the depth is not used, so only the colour is shown.
        set->visualization = p.tracker.useStereo ? visualizationHelper->visualizeRgbd(colorCopy->getMat(), input.depth,
                                                                                      input.depthScale, input.aligned)
                                                 : visualizationHelper->visualizeFrame(colorCopy);
    }
    addFrameCommon(set);
    handToOdometry(set);
}

} // namespace api
