// The shared part of every frame input: admission, cameras of a frame, the
// frame-set roads and the common tail that gives a set its layout, output
// cameras and depth frame before it goes to the odometry.

#include "api/inputs/depth_image.h"
#include "api/inputs/frame_input_checks.h"
#include "api/inputs/frame_inputs_cameras.h"
#include "api/session/input_checks.h"
#include "api/session/internal_api_implementation.h"
#include "recorder/recorder.h"
#include "tracker/frame/image_factory.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace api {
namespace {

constexpr double TIME_BOUND = 1e20;

} // namespace

bool InternalAPIImplementation::recordsInputs() const { return recorder && debugParameters.recordInputs; }

// Counts the input even when it is then refused, so an input must ask just once. The count already
// includes the current input when compared: with skipFirstFrames at 5, an input passes once the
// count reaches 5.
bool InternalAPIImplementation::admitFrameInput() {
    ++inputFrameCounter;
    if (debugParameters.recordingOnly) return false;
    return inputFrameCounter >= parameters().core.skipFirstFrames;
}

// Feeds the image to the exposure controller and tells whether the frame may go on. Without a
// controller it passes. Null data skips the processing but not the waiting rule at the end.
bool InternalAPIImplementation::passAutoExposure(double time, int width, int height, const std::uint8_t *data,
                                                 orvanta::ColorFormat format, int rowStride, int frameNumber,
                                                 float exposureSeconds, float gain) {
    if (!autoExposure) return true;
    if (data) {
        autoExposure->process(time, width, height, data, format, rowStride, frameNumber, exposureSeconds, gain);
    }
    // Without a callback the exposure can never change: holding frames back
    // until the image happens to be bright enough would only drop them.
    if (!debugParameters.autoExposureCallback) return true;
    return !parameters().core.aeWaitForInitialization || autoExposure->isInitialized();
}

// Filled on first use and then kept. The copy is needed because the calibration's vector uses an
// aligned allocator, which makes it a different type from the plain vector handed out here.
const std::vector<Eigen::Matrix4d> &InternalAPIImplementation::imuToCameraList() {
    if (imuToCameraCache.empty()) {
        const Calibration::Transforms &extrinsics = calibration->allExtrinsics();
        imuToCameraCache.assign(extrinsics.begin(), extrinsics.end());
    }
    return imuToCameraCache;
}

// A slot keeps one wrapper that is pointed at new pixels on each call, so the returned reference
// shows the last image wrapped in that slot. Images needed together need separate slots.
util::Bitmap &InternalAPIImplementation::wrapCallerImage(std::size_t slot, int width, int height,
                                                         orvanta::ColorFormat format, const std::uint8_t *data) {
    std::unique_ptr<util::Bitmap> &bitmap = callerImages.at(slot);
    if (!bitmap) bitmap = util::Bitmap::createEmpty();
    // Only read: the wrappers never write into caller memory.
    bitmap->wrap(width, height, util::channelCount(format), util::dataType(format), const_cast<std::uint8_t *>(data),
                 0);
    return *bitmap;
}

// The index is a frame position, which calibration->camera maps to a calibration camera and
// rejects when out of range, before the vector grows to it. The result lies in that vector: a
// later call with a higher index can move it, so the reference must be used before another camera
// is resolved.
const tracker::Camera::Parameters &InternalAPIImplementation::resolveCameraParameters(const CameraParameters &given,
                                                                                      int width, int height,
                                                                                      int cameraIndex) {
    const tracker::Camera::Parameters &calibrated =
        calibration->camera(static_cast<std::size_t>(cameraIndex)).intrinsics;
    const std::size_t slot = static_cast<std::size_t>(cameraIndex);
    if (resolvedCameraParameters.size() <= slot) resolvedCameraParameters.resize(slot + 1);
    tracker::Camera::Parameters &resolved = resolvedCameraParameters[slot];
    resolveFrameIntrinsics(calibrated, given, width, height, cameraIndex, parameters().tracker.cameraRotations,
                           resolved);
    return resolved;
}

std::unique_ptr<tracker::Image> InternalAPIImplementation::createTrackerImage(
    util::Bitmap &image, std::shared_ptr<const tracker::Camera> camera, int cameraIndex) {
    return imageFactory->createImage(image, std::move(camera), cameraIndex, imuToCameraList());
}

void InternalAPIImplementation::createVisualizationHelper(int width, int height) {
    visualizationHelper = VisualizationHelper::create(width, height, parameters());
}

// The size counts only for the call that creates the helper; later callers get the same helper
// whatever size they pass.
VisualizationHelper &InternalAPIImplementation::visualizationHelperOfSize(int width, int height) {
    if (!visualizationHelper) createVisualizationHelper(width, height);
    return *visualizationHelper;
}

// Keeps the layout under construction to one kind of set: tracker images made here, or frames that
// arrive with their content. When the kind changes, the working layout and the latest history
// entry both start afresh, while earlier records stay as they were for the sets that hold them.
tracker::FrameSetConfig &InternalAPIImplementation::workingLayoutFor(bool imagesMadeHere) {
    const tracker::FrameSetConfig &working = *workingFrameSetConfig;
    // A layout that no set has passed yet has no kind.
    if (!working.frameRecords.empty() && working.hasImageFrames != imagesMadeHere) {
        workingFrameSetConfig = tracker::FrameSetConfig::create();
        frameSetConfigHistory.push_back(tracker::FrameSetConfig::create());
    }
    // Dereferenced anew, since `working` may refer to the layout just replaced above.
    return *workingFrameSetConfig;
}

// The kind is settled first because that may add a history entry. The history must already hold at
// least one record, or back() has nothing to return.
const std::shared_ptr<const tracker::FrameSetConfig> &InternalAPIImplementation::layoutFor(bool imagesMadeHere) {
    workingLayoutFor(imagesMadeHere);
    return frameSetConfigHistory.back();
}

std::shared_ptr<tracker::FrameSet> InternalAPIImplementation::pooledFrameSet(double time, int frameNumber) {
    std::shared_ptr<tracker::FrameSet> set = frameSetPool->acquire();
    set->reset(time, frameNumber, layoutFor(true));
    // A pooled set still carries the record of its previous use.
    set->visualization.reset();
    return set;
}

void InternalAPIImplementation::handToOdometry(const std::shared_ptr<tracker::FrameSet> &frameSet) {
    ORVANTA_ASSERT(control, 1643);
    control->addFrame(frameSet);
    control->flushFrontEndOutputs();
}

// Restarts the set in which image copies are gathered; this must run before copyIntoOwnFrame,
// whose index has to be below frameCount. No layout is given, as trackerFrameSetRoad passes the
// content to a pooled set and gives that one the layout.
void InternalAPIImplementation::startOwnFrameSet(double time, int frameNumber, std::size_t frameCount) {
    ownFrameSet.resize(frameCount);
    ownFrameSet.reset(time, frameNumber, nullptr);
}

tracker::Frame &InternalAPIImplementation::copyIntoOwnFrame(std::size_t index, const cv::Mat &pixels,
                                                            util::Allocator<util::Bitmap> &pool) {
    tracker::Frame &frame = *ownFrameSet.frames[index];
    frame.setPresent(true);
    frame.bitmap = pool.acquire();
    pixels.copyTo(frame.bitmap->getMat());
    return frame;
}

void InternalAPIImplementation::addTrackerFrameSet(tracker::FrameSet &frameSet) {
    // Formats left by an earlier input would otherwise be applied to these frames; an empty list
    // makes the bitmaps' own formats count.
    callerFormats.clear();
    trackerFrameSetRoad(frameSet);
}

void InternalAPIImplementation::trackerFrameSetRoad(tracker::FrameSet &frameSet) {
    std::shared_ptr<tracker::FrameSet> set = frameSetPool->acquire();
    set->resetFrom(frameSet, layoutFor(false), parameters().tracker.useStereo ? -1 : 1);
    set->visualization.reset();
    addFrameSetCommon(set, false);
}

// Records the caller's set, shows its first image to exposure control and passes the frames on
// through a pooled set. Unlike the mono and stereo inputs it does not use passAutoExposure, so
// waiting for the exposure does not hold these sets back.
void InternalAPIImplementation::addFrameSet(const orvanta::InputFrameSet *frameSet) {
    checkFrameSet(frameSet);
    if (recordsInputs()) recorder->recordFrameSet(*frameSet, parameters().core.recordingFps);
    // Encoded frames ahead of the first image make the set one that is only
    // recorded; that image goes to automatic exposure.
    for (std::size_t i = 0; i < frameSet->frameCount; ++i) {
        const orvanta::InputFrame &frame = frameSet->frames[i];
        // Leaves before admitFrameInput, so such a set does not raise the input counter.
        if (frame.colorFormat == orvanta::ColorFormat::ENCODED_H264) return;
        if (frame.isDepth) continue;
        if (autoExposure) {
            // The frame's stride counts bytes; the controller counts pixels.
            const int pixelBytes = util::channelCount(frame.colorFormat) *
                                   static_cast<int>(util::bytesPerChannel(util::dataType(frame.colorFormat)));
            // A row of 1920 bytes with three one-byte channels gives a stride of 640 pixels; a
            // stride of 0 or less is passed on as 0.
            const int stride = frame.stride > 0 && pixelBytes > 0 ? frame.stride / pixelBytes : 0;
            autoExposure->process(frameSet->time, frame.width, frame.height, frame.data, frame.colorFormat, stride,
                                  frameSet->number, frame.exposureTime, frame.gain);
        }
        break;
    }
    if (!admitFrameInput()) return;
    std::shared_ptr<tracker::FrameSet> set = frameSetPool->acquire();
    set->resetFromInput(*frameSet, layoutFor(false), parameters().tracker.useStereo ? -1 : 1);
    set->visualization.reset();
    callerFormats.clear();
    for (std::size_t i = 0; i < set->frames.size(); ++i) callerFormats.push_back(frameSet->frames[i].colorFormat);
    addFrameSetCommon(set, true);
}

// Prepares a set whose frames brought their own content: grey copies, then sizes and cameras,
// rectification if wanted, the common tail, the drawing and the hand-over. Sizes are read from the
// final bitmaps, so the copying has to be finished first. copyAllImages is true when the bitmaps
// come from the caller's frames.
void InternalAPIImplementation::addFrameSetCommon(const std::shared_ptr<tracker::FrameSet> &frameSet,
                                                  bool copyAllImages) {
    const odometry::ParametersTracker &tracker = parameters().tracker;
    for (std::size_t j = 0; j < frameSet->frames.size(); ++j) {
        tracker::Frame &frame = *frameSet->frames[j];
        if (!frame.bitmap) continue;
        util::Bitmap &bitmap = *frame.bitmap;
        if (frame.isDepth()) {
            // Depth is not an image to grey or colour; caller memory is copied
            // because the set outlives this call.
            if (copyAllImages) frame.bitmap = bitmap.clone();
            continue;
        }
        // A single-channel image is kept as it is unless copyAllImages is set; then it is copied
        // below like a colour one.
        if (!copyAllImages && bitmap.getChannelCount() == 1) continue;
        const orvanta::ColorFormat callerFormat = j < callerFormats.size() ? callerFormats[j]
                                                                           : orvanta::ColorFormat::NONE;
        if (keepColorFrames)
            frame.colorBitmap = frameCopier.copyAsColorFrame(
                bitmap, callerFormat == orvanta::ColorFormat::NONE ? bitmap.getColorFormat() : callerFormat);
        // The assignment can free the object that `bitmap` refers to, so the colour copy has to be
        // made before it.
        frame.bitmap = frameCopier.copyAsGrayFrame(bitmap);
    }
    for (std::size_t j = 0; j < frameSet->frames.size(); ++j) {
        tracker::Frame &frame = *frameSet->frames[j];
        if (tracker.depthPointCloud) frame.setUndistorted(true);
        if (frame.bitmap) {
            frame.setWidth(frame.bitmap->getWidth());
            frame.setHeight(frame.bitmap->getHeight());
        }
        const int index = static_cast<int>(j);
        // The given intrinsics are empty here, so the values come from the calibration, and an
        // existing camera is not asked to be rebuilt.
        frame.camera = cameraCache->getOrCreateCamera(
            index, resolveCameraParameters({}, frame.inputWidth(), frame.inputHeight(), index), frame.inputWidth(),
            frame.inputHeight(), false);
    }
    if (tracker.undistortImages || tracker.depthPointCloud) {
        // Built from the first set that needs it and then kept, so later sets pass through the
        // same rectifier.
        if (!frameRectifier)
            frameRectifier = tracker::FrameRectifier::create(*frameSet, calibration->allFrameToCamera(),
                                                             imuToCameraList(), parameters());
        frameRectifier->rectify(*frameSet);
    }
    addFrameCommon(frameSet);
    // Runs after addFrameCommon, so on this road frameSetCallback is called before the new
    // visualization is made.
    if (visualizationEnabled) frameSet->visualization = visualizationHelperOfSize(0, 0).visualizeFrameSet(*frameSet);
    if (frameSet->allFramesMode() == tracker::DESCRIPTORS_FREAK) {
        bool anyFreak = false;
        for (const auto &frame : frameSet->frames) anyFreak = anyFreak || !frame->freakFeatures.empty();
        // A set that should carry descriptors but carries none has nothing to track.
        if (!anyFreak) return;
    }
    handToOdometry(frameSet);
}

// The tail that both roads share. Sets from the direct road bring tracker images, from which their
// frames are sized and filled; other sets bring finished frames. The layout is built from the
// frames, so that filling comes first. The callback is last and sees the layout, output cameras
// and depth frame in place.
void InternalAPIImplementation::addFrameCommon(const std::shared_ptr<tracker::FrameSet> &frameSet) {
    tracker::FrameSet &set = *frameSet;
    checkFinite("addFrame* timestamp", set.time, TIME_BOUND);
    const std::size_t externalImages = set.images[1] ? 2 : (set.images[0] ? 1 : 0);
    if (externalImages > 0) {
        set.resize(externalImages);
        for (std::size_t i = 0; i < externalImages; ++i) {
            tracker::Frame &frame = *set.frames[i];
            const tracker::Image &image = *set.images[i];
            frame.setPresent(true);
            frame.camera = image.getCamera();
            frame.setWidth(static_cast<int>(image.width));
            frame.setHeight(static_cast<int>(image.height));
        }
    }
    tracker::FrameSetConfig &working = *workingFrameSetConfig;
    working.build(set, calibration->allFrameToCamera(), imuToCameraList(), calibration->allRollingShutters(),
                  parameters());
    // Copy on write: a changed layout is handed out as a new record; sets that
    // hold the earlier ones keep them as they were.
    if (!working.equal(*frameSetConfigHistory.back()))
        frameSetConfigHistory.push_back(tracker::FrameSetConfig::clone(working));
    // The set gets the history record, not the working layout, which the next build changes.
    set.config = frameSetConfigHistory.back();
    set.config->linkFrames(set);
    for (std::size_t j = 0; j < set.frames.size(); ++j) {
        const tracker::Frame &frame = *set.frames[j];
        // A mismatch throws here, so the set reaches neither the callback nor the odometry.
        if (!frame.isUndistorted()) calibration->checkResolution(j, frame.width(), frame.height());
    }
    if (parameters().tracker.undistortImages) setOutputCameras(set);
    attachDepthFrame(set);
    if (frameSetCallback) frameSetCallback(frameSet);
}

// Gives an output camera to those cameras that lack one, judged by the snapshot taken at entry; an
// output camera already in that snapshot is left alone.
void InternalAPIImplementation::setOutputCameras(const tracker::FrameSet &set) {
    const CameraCache::Tables tables = cameraCache->snapshot();
    const auto hasOutputCamera = [&](std::size_t index) {
        ORVANTA_ASSERT(index < tables.calibrationCameras.size(), 409);
        return index < tables.outputCameras.size() && tables.outputCameras[index];
    };
    const auto setRectified = [&](std::size_t index, std::shared_ptr<const tracker::Camera> camera) {
        auto output = std::make_shared<CameraImpl>(std::move(camera));
        ORVANTA_ASSERT(index < tables.cameraToOutput.size(), 410);
        // Computed before the call below, since moving `output` leaves it null.
        const CameraCache::Matrix4 transform = CameraCache::applyCameraRotation(tables.cameraToOutput[index], *output);
        cameraCache->setOutputCamera(static_cast<int>(index), std::move(output), transform);
    };
    if (set.images[0]) {
        for (std::size_t i = 0; i < set.images.size(); ++i) {
            if (set.images[i] && !hasOutputCamera(i)) setRectified(i, set.images[i]->getCamera());
        }
        return;
    }
    for (std::size_t j = 0; j < set.frames.size(); ++j) {
        const tracker::Frame &frame = *set.frames[j];
        // Filed under the source index, not the frame's own position: a frame at position 2 with
        // source 0 fills the entry of camera 0.
        if (frame.sourceIndex() >= 0) {
            const std::size_t source = static_cast<std::size_t>(frame.sourceIndex());
            if (!hasOutputCamera(source)) setRectified(source, frame.camera);
        } else if (frame.isDepth() && !hasOutputCamera(j)) {
            ORVANTA_ASSERT(tables.calibrationCameras[j], 398);
            cameraCache->setOutputCamera(static_cast<int>(j),
                                         std::make_shared<CameraImpl>(*tables.calibrationCameras[j]),
                                         tables.cameraToOutput[j]);
        }
    }
}

// Looks for depth in a fixed order: a pre-tracked depth frame, an aligned pair, then an unaligned
// pair. The result is stored on the frame that supplied the depth; a set with none of the three is
// left as it is.
void InternalAPIImplementation::attachDepthFrame(tracker::FrameSet &set) {
    tracker::FrameSet::FramePair pair{nullptr, nullptr};
    bool aligned = true;
    if (set.hasPreTrackedDepthFrame()) {
        // One frame plays both parts, so reset below gets no separate depth transform.
        pair.first = pair.second = set.getPreTrackedDepthFrame();
    } else if (set.hasAlignedDepthPair()) {
        pair = set.getAlignedDepthPair();
    } else if (set.hasUnalignedDepthPair()) {
        pair = set.getUnalignedDepthPair();
        aligned = false;
    } else {
        return;
    }
    const tracker::Frame *image = pair.first;
    const tracker::Frame *depth = pair.second;
    if (!image || !depth || !depth->bitmap) return;
    // The pair holds const pointers, so the owner is looked up among the set's frames to get a
    // writable one.
    tracker::Frame *depthFrameOwner = nullptr;
    for (const auto &frame : set.frames)
        if (frame.get() == depth) depthFrameOwner = frame.get();
    ORVANTA_ASSERT(depthFrameOwner, 399);
    std::shared_ptr<tracker::DepthFrame> depthFrame = depthFramePool.acquire();
    const Eigen::Matrix4d depthTransform = depth->imuToCamera();
    depthFrame->reset(image->width(), image->height(), depth->depthScale(), aligned, image->camera, depth->camera,
                      image->imuToCamera(), image == depth ? nullptr : &depthTransform);
    depthFrame->setDepthBitmap(asDepthBitmap(depth->bitmap), nullptr);
    depthFrameOwner->depthFrame = std::move(depthFrame);
}

} // namespace api
