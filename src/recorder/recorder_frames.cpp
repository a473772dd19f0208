// Frame operations: images go to the video recorder on the calling thread;
// the frames line (and a droppedFrame line for any image that was not
// stored) is written by the writer thread. An entry names an image as
// recorded only when it really went into the camera's video, so that replayed
// frames stay aligned with their lines.

#include "recorder/recorder_impl.h"
#include "tracker/records/freak_descriptor_feature.h"
#include "util/base/error.h"

#include <cstring>

namespace recorder {
namespace {

// Copies on the calling thread, because the line is built later on the writer thread, when the
// caller's array may be gone. A null pointer gives an empty list whatever the count says.
std::vector<orvanta::MonocularFeature> copyFeatures(const orvanta::MonocularFeature *features, std::size_t count) {
    if (!features) return {};
    return {features, features + count};
}

// Turns a pointer that may be null into a value a posted line can own; null becomes an empty
// optional.
OptionalIntrinsics copyIntrinsics(const Intrinsics *intrinsics) {
    if (!intrinsics) return std::nullopt;
    return *intrinsics;
}

std::int32_t formatValue(orvanta::ColorFormat format) { return static_cast<std::int32_t>(format); }

bool allTrue(std::initializer_list<bool> flags) {
    for (bool flag : flags) {
        if (!flag) return false;
    }
    return true;
}

// Packs a frame's FREAK key points into the fixed 78-byte records of the descriptor files. The
// result is empty when the frame carries no extra data, data of another type, or a list without
// records.
std::vector<FreakRecord> freakRecords(const orvanta::InputFrame &frame) {
    std::vector<FreakRecord> records;
    // The type tag must be checked before the cast below: extraData is untyped, and reading
    // another kind of data as a FreakInputList would be undefined behaviour.
    if (!frame.extraData || frame.extraDataType != tracker::FREAK_INPUT_DATA_TYPE) return records;
    const auto &list = *static_cast<const tracker::FreakInputList *>(frame.extraData);
    if (!list.records) return records;
    records.reserve(list.count);
    for (std::size_t i = 0; i < list.count; ++i) {
        const tracker::FreakInputFeature &feature = list.records[i];
        // Zero-filled, so byte 76, which no line below sets, is 0 in each record.
        FreakRecord record{};
        // Layout: descriptor in bytes 0-63, x in 64-67, y in 68-71, response in 72-75, then the
        // last two bytes, 78 in all. The values are copied as raw bytes in the machine's own byte
        // order, so changing an offset changes the file format.
        std::memcpy(record.data(), feature.descriptor.data(), 64);
        std::memcpy(record.data() + 64, &feature.x, 4);
        std::memcpy(record.data() + 68, &feature.y, 4);
        std::memcpy(record.data() + 72, &feature.response, 4);
        // Byte 76 carries nothing in this build; byte 77 the scale's low byte.
        record[77] = static_cast<std::uint8_t>(feature.scale & 0xff);
        records.push_back(record);
    }
    return records;
}

} // namespace

// Stores the image first and posts the line second, because the line's format depends on whether
// the video took the image. Without an image, a line is still posted, but nothing counts as
// dropped.
void RecorderImpl::recordMonoFrame(double time, int width, int height, const std::uint8_t *image,
                                   const Intrinsics *intrinsics, orvanta::ColorFormat colorFormat, double fps) {
    // Checked before the video recorder gets the image, so that a stopped recording receives
    // neither an image nor a line.
    if (framesStopped()) return;
    bool recorded = false;
    if (image) {
        recorded = videoRecorder->recordMonoFrame(width, height, image, colorFormat, fps);
        if (!recorded) frameDrop(time);
    }
    // 0 is the NONE format, which tells the line builder that no image was recorded, whether it
    // was absent or refused by the video.
    const std::int32_t format = recorded ? formatValue(colorFormat) : 0;
    // The line is built inside the posted function and not here, because frameLines keeps running
    // frame counters that belong to the writer thread. Everything the function uses is captured by
    // value.
    postLine([this, time, width, height, intrinsics = copyIntrinsics(intrinsics), format] {
        return frameLines.mono(time, width, height, intrinsics, format, nullptr);
    });
}

void RecorderImpl::recordMonoFrame(double time, int width, int height, const orvanta::MonocularFeature *features,
                                   std::size_t featureCount, const std::uint8_t *image, const Intrinsics *intrinsics,
                                   orvanta::ColorFormat colorFormat, double fps) {
    if (framesStopped()) return;
    bool recorded = false;
    if (image) {
        recorded = videoRecorder->recordMonoFrame(width, height, image, colorFormat, fps);
        if (!recorded) frameDrop(time);
    }
    const std::int32_t format = recorded ? formatValue(colorFormat) : 0;
    // Unlike the overload without features, this one passes a list even when it is empty, so the
    // entry is built with features. The pointer refers to the function's own captured copy, which
    // lives as long as the call that reads it.
    postLine([this, time, width, height, intrinsics = copyIntrinsics(intrinsics), format,
              copied = copyFeatures(features, featureCount)] {
        return frameLines.mono(time, width, height, intrinsics, format, &copied);
    });
}

void RecorderImpl::recordMonoFeatures(double time, int width, int height, const orvanta::MonocularFeature *features,
                                      std::size_t featureCount) {
    postLine([this, time, width, height, copied = copyFeatures(features, featureCount)] {
        // No intrinsics and format 0: the entry describes tracked features only, and the video
        // recorder is not involved.
        return frameLines.mono(time, width, height, std::nullopt, 0, &copied);
    });
}

void RecorderImpl::recordStereoFeatures(double time, int width, int height, const orvanta::StereoFeature *features,
                                        std::size_t featureCount) {
    // Copied before posting, then moved into the function, so the features are copied only once
    // here. A null pointer leaves the list empty.
    std::vector<orvanta::StereoFeature> copied;
    if (features) copied.assign(features, features + featureCount);
    postLine([this, time, width, height, copied = std::move(copied)] {
        return frameLines.stereoFeatures(time, width, height, copied);
    });
}

void RecorderImpl::recordStereoFrame(double time, int width, int height, const std::uint8_t *firstImage,
                                     const std::uint8_t *secondImage, const Intrinsics *firstIntrinsics,
                                     const Intrinsics *secondIntrinsics, orvanta::ColorFormat colorFormat, double fps) {
    if (framesStopped()) return;
    std::array<bool, 2> recorded = {false, false};
    // With both images absent, the video recorder is not called, both flags stay false and no drop
    // is reported; the line is posted all the same.
    if (firstImage || secondImage) {
        recorded = videoRecorder->recordStereoFrames(width, height, firstImage, secondImage, colorFormat, fps);
        // One drop is reported for the pair, even if both images failed. The flags in the line
        // still tell which of the two is in its video.
        if (!allTrue({recorded[0], recorded[1]})) frameDrop(time);
    }
    // The format is passed on even when an image was not stored; here the recorded flags, not a
    // format of 0, mark the missing one.
    postLine([this, time, width, height, recorded, format = formatValue(colorFormat),
              intrinsics = std::array<OptionalIntrinsics, 2>{copyIntrinsics(firstIntrinsics),
                                                             copyIntrinsics(secondIntrinsics)}] {
        return frameLines.stereoFrame(time, width, height, intrinsics, format, recorded);
    });
}

// Captures the line by value, so a caller may change its DepthLine and post it again without
// touching the line already queued.
void RecorderImpl::postDepthLine(const DepthLine &line) {
    postLine([this, line] { return frameLines.depth(line); });
}

void RecorderImpl::recordStereoDepthFeatures(double time, int width, int height,
                                             const orvanta::MonocularFeature *features, std::size_t featureCount,
                                             const std::uint8_t *depth, orvanta::ColorFormat depthFormat,
                                             const std::uint8_t *image, const std::uint8_t *secondImage,
                                             orvanta::ColorFormat imageFormat, double depthScale, double fps) {
    if (framesStopped()) return;
    // The size is passed twice because the depth map is aligned: it has the same width and height
    // as the images. The flags come back in the order depth, first image, second image.
    const auto flags = videoRecorder->recordStereoDepthFrames(width, height, width, height, depth, depthFormat, image,
                                                              secondImage, imageFormat, fps);
    if (!allTrue({flags[0], flags[1], flags[2]})) frameDrop(time);
    // The defaults of DepthLine are relied on for the rest: aligned, depth from camera 0, and two
    // images from cameras 1 and 2.
    DepthLine line;
    line.time = time;
    line.width = width;
    line.height = height;
    line.features = copyFeatures(features, featureCount);
    // Tells whether the caller gave a depth map at all, while recorded[0] tells whether the video
    // took it.
    line.hasDepthMap = depth != nullptr;
    line.depthFormat = formatValue(depthFormat);
    line.imageFormat = formatValue(imageFormat);
    line.depthScale = depthScale;
    // An absent image is not in the video, whatever the flag says.
    line.recorded = {flags[0], flags[1] && image, flags[2] && secondImage};
    postDepthLine(line);
}

// Stores all six images in one call, then posts one line per device. Flags 0-2 belong to the first
// device and 3-5 to the second, in the order depth, first image, second image, which matches the
// camera numbers.
void RecorderImpl::recordDualStereoDepthFrame(
    double time, int width, int height, const orvanta::MonocularFeature *firstFeatures,
    const orvanta::MonocularFeature *secondFeatures, std::size_t firstFeatureCount, std::size_t secondFeatureCount,
    const std::uint8_t *firstDepth, const std::uint8_t *secondDepth, orvanta::ColorFormat depthFormat,
    const std::uint8_t *image1a, const std::uint8_t *image1b, const std::uint8_t *image2a, const std::uint8_t *image2b,
    orvanta::ColorFormat imageFormat, double depthScale, double fps) {
    if (framesStopped()) return;
    const auto flags = videoRecorder->recordDualStereoDepthFrames(width, height, width, height, firstDepth, secondDepth,
                                                                  depthFormat, image1a, image1b, image2a, image2b,
                                                                  imageFormat, fps);
    // A single drop is reported for the whole call, however many of the six images failed.
    if (!allTrue({flags[0], flags[1], flags[2], flags[3], flags[4], flags[5]})) frameDrop(time);
    DepthLine line;
    line.time = time;
    line.width = width;
    line.height = height;
    line.depthFormat = formatValue(depthFormat);
    line.imageFormat = formatValue(imageFormat);
    line.depthScale = depthScale;
    line.features = copyFeatures(firstFeatures, firstFeatureCount);
    line.hasDepthMap = firstDepth != nullptr;
    line.depthCamera = 0;
    line.imageCameras = {1, 2};
    line.recorded = {flags[0], flags[1] && image1a, flags[2] && image1b};
    postDepthLine(line);
    // The same DepthLine is reused for the second device. Time, size, formats and depth scale are
    // shared; each field that differs must be set again here, or the second line would repeat the
    // first device's value.
    line.features = copyFeatures(secondFeatures, secondFeatureCount);
    line.hasDepthMap = secondDepth != nullptr;
    line.depthCamera = 3;
    line.imageCameras = {4, 5};
    line.recorded = {flags[3], flags[4] && image2a, flags[5] && image2b};
    postDepthLine(line);
}

void RecorderImpl::recordUnalignedStereoDepth(double time, int width, int height,
                                              const orvanta::MonocularFeature *features, std::size_t featureCount,
                                              int depthWidth, int depthHeight, const std::uint8_t *depth,
                                              orvanta::ColorFormat depthFormat, double depthScale,
                                              const std::uint8_t *image, orvanta::ColorFormat imageFormat, double fps) {
    if (framesStopped()) return;
    // The depth map has its own size here, and the second image is always null because there is
    // one colour camera.
    const auto flags = videoRecorder->recordStereoDepthFrames(width, height, depthWidth, depthHeight, depth,
                                                              depthFormat, image, nullptr, imageFormat, fps);
    // The third flag is left out, since it stands for a second image that this operation never
    // has.
    if (!allTrue({flags[0], flags[1]})) frameDrop(time);
    DepthLine line;
    line.time = time;
    line.width = width;
    line.height = height;
    line.aligned = false;
    line.depthWidth = depthWidth;
    line.depthHeight = depthHeight;
    line.features = copyFeatures(features, featureCount);
    line.hasDepthMap = depth != nullptr;
    line.depthFormat = formatValue(depthFormat);
    line.depthScale = depthScale;
    // One colour camera.
    line.imageFormat = formatValue(imageFormat);
    // Limits the line to one image entry; without it the default of 2 would add an entry for a
    // camera that does not exist here.
    line.imageCount = 1;
    line.recorded = {flags[0], flags[1] && image, false};
    postDepthLine(line);
}

void RecorderImpl::recordRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                   const std::uint8_t *color, const std::uint8_t *depth,
                                   orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat,
                                   double depthScale, double fps, bool aligned) {
    if (framesStopped()) return;
    // Returns the flags in the order colour, depth, the same order as in RgbdLine.
    const auto flags = videoRecorder->recordRGBDFrames(colorWidth, colorHeight, depthWidth, depthHeight, color, depth,
                                                       colorFormat, depthFormat, fps);
    if (!allTrue({flags[0], flags[1]})) frameDrop(time);
    RgbdLine line;
    line.time = time;
    line.width = colorWidth;
    line.height = colorHeight;
    line.depthWidth = depthWidth;
    line.depthHeight = depthHeight;
    line.colorFormat = formatValue(colorFormat);
    line.depthFormat = formatValue(depthFormat);
    line.depthScale = depthScale;
    line.aligned = aligned;
    // Only a pair is stored; a lone image is not.
    line.recorded = {flags[0] && color && depth, flags[1] && color && depth};
    postLine([this, line] { return frameLines.rgbd(line); });
}

// Passes already encoded data to the camera's own writer and returns whether the writer took it.
// On false, the caller marks the camera as missing and reports a drop.
bool RecorderImpl::recordEncoded(int camera, const std::uint8_t *data, std::size_t size, int width, int height,
                                 double fps) {
    // Tested before the lookup, so an empty first frame does not create a writer, and with it a
    // video, for the camera.
    if (size == 0) {
        util::warn("Data is encoded video, yet dataSize is zero, cannot record video!");
        return false;
    }
    auto found = encodedWriters.find(camera);
    if (found == encodedWriters.end()) {
        // Created at the camera's first non-empty frame. Width, height and fps are used only here,
        // so the values of that first frame hold for the writer's whole life. The writer gets the
        // recording's reporter for its own failures.
        auto writer =
            std::make_unique<EncodedVideoWriter>(folder, camera, width, height, fps, settings, status->reporter());
        found = encodedWriters.emplace(camera, std::move(writer)).first;
    }
    return found->second->write(data, size);
}

// Works in two passes, images first and then features and descriptors, and posts one line for the
// whole set. The position in the set is the camera number for the video, the encoded writer and
// the line alike.
void RecorderImpl::recordFrameSet(const orvanta::InputFrameSet &frameSet, double fps) {
    if (framesStopped()) return;
    // One slot per frame, including those without an image. Skipping a slot would shift the
    // numbers of the cameras after it: if frame 1 of 3 is missing, frame 2 must still be camera 2.
    std::vector<FrameSetCamera> cameras(frameSet.frameCount);
    for (std::size_t j = 0; j < frameSet.frameCount; ++j) {
        const orvanta::InputFrame &frame = frameSet.frames[j];
        FrameSetCamera &camera = cameras[j];
        camera.width = frame.width;
        camera.height = frame.height;
        camera.isDepth = frame.isDepth;
        camera.depthScale = frame.depthScale;
        camera.exposureTime = frame.exposureTime;
        camera.gain = frame.gain;
        camera.missing = !frame.data;
        // A frame without data is only marked as missing; it is not a drop, because there was
        // nothing to store.
        if (!frame.data) continue;
        bool recorded = false;
        // H.264 data is already compressed, so it goes to a writer of its own instead of the video
        // recorder, which gets the other formats with their stride.
        if (frame.colorFormat == orvanta::ColorFormat::ENCODED_H264) {
            recorded = recordEncoded(int(j), frame.data, frame.dataSize, frame.width, frame.height, fps);
        } else {
            recorded = videoRecorder->recordFrame(frame.width, frame.height, frame.data, frame.colorFormat,
                                                  frame.isDepth, fps, int(j), frame.stride);
        }
        if (!recorded) {
            camera.missing = true;
            // Reported once per failed image, unlike the other operations: two failures in a set
            // give two drops, both with the set's time.
            frameDrop(frameSet.time);
        }
    }
    // A pass of its own, because the loop above leaves a frame without data early, and such a
    // frame may still carry features or descriptors that belong in the recording.
    for (std::size_t j = 0; j < frameSet.frameCount; ++j) {
        const orvanta::InputFrame &frame = frameSet.frames[j];
        cameras[j].features = copyFeatures(frame.features, frame.featureCount);
        cameras[j].descriptors = freakRecords(frame);
    }
    // The list is moved, not copied, into the posted function, so cameras must not be used after
    // this line.
    postLine([this, time = frameSet.time, cameras = std::move(cameras)] { return frameLines.frameSet(time, cameras); });
}

} // namespace recorder
