/*
 * Pulls samples from the upstream stage and completes those that carry frames, in one of two ways.
 * With decoding on and a camera list given, each listed camera's video is asked for the sample's
 * frame, and the frame entry's colour format, intrinsics and size are adjusted to it. Otherwise
 * only frame sizes are filled in, from the frame entries or the videos. A frames sample left with
 * nothing usable loses its frames and images but still flows on, so the end of the input is
 * decided upstream alone.
 */
#include "replay/filters/filter_read_images.h"

#include "util/base/error.h"

#include <opencv2/core.hpp>

#include <set>

namespace odometry {
namespace {

class FilterReadImages : public InputFilter {
public:
    FilterReadImages(std::shared_ptr<InputFilter> upstream, std::vector<int> cameras,
                     std::unique_ptr<ReplayVideoInputs> videoInputs, std::vector<int> rotations,
                     bool preTrackedFeatures, bool decodeImages)
        : upstream(std::move(upstream)), cameras(std::move(cameras)), inputs(std::move(videoInputs)),
          rotations(std::move(rotations)), preTrackedFeatures(preTrackedFeatures), decodeImages(decodeImages) {}

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!sample.frames) return true;
        // A recording played again starts its videos again; frames without
        // video have nothing to restart.
        if (sample.frameNumber == 0 && lastFrameNumber > 0 && !camerasMadeHere) {
            // Frame number 0 after a later one is what counts as a new round; rewind() itself
            // leaves the videos alone.
            for (int c : cameras) video(c).restart();
        }
        lastFrameNumber = sample.frameNumber;
        if (!sample.images) sample.images.emplace();
        // Done once: with three frame entries the list becomes 0, 1, 2, and the flag then sends
        // this and later samples to completeSizes() instead of decode().
        if (decodeImages && cameras.empty()) {
            for (std::size_t i = 0; i < sample.frames->size(); ++i) cameras.push_back(static_cast<int>(i));
            camerasMadeHere = true;
        }
        if (decodeImages && !camerasMadeHere) {
            decode(sample);
        } else {
            completeSizes(sample);
        }
        return true;
    }

    void rewind() override { upstream->rewind(); }

private:
    VideoInput &video(int camera) {
        auto found = inputs->videos.find(camera);
        if (found == inputs->videos.end() || !found->second) {
            util::throwError("No video source for camera #%d.", camera);
        }
        return *found->second;
    }

    void decode(InputSample &sample) {
        auto &frames = *sample.frames;
        auto &images = *sample.images;
        bool anyDecoded = false;
        bool anyFailed = false;
        bool hasFeatures = sample.extraFeatures && !sample.extraFeatures->empty();
        for (int c : cameras) {
            // Ends the loop rather than skipping one entry, so it relies on the list being in
            // ascending order.
            if (c >= static_cast<int>(frames.size())) break;
            InputSample::Frame &entry = frames[c];
            VideoInput &source = video(c);
            const ReplayVideoInputs::FrameSize size = inputs->frameSizes[c];
            // The source is not asked for a frame here. A new bitmap of the video's size and
            // format takes its place, and it counts as neither decoded nor failed, so a sample of
            // nothing but missing bitmaps and no features is dropped below.
            if (entry.missingBitmap) {
                int format = 0;
                if (preTrackedFeatures) {
                    images[c] = nullptr;
                } else if (source.colorFormat(format)) {
                    entry.colorFormat = format;
                    images[c] =
                        util::Bitmap::create(size.width, size.height, static_cast<orvanta::ColorFormat>(format));
                }
            } else {
                std::shared_ptr<util::Bitmap> image;
                source.frame(image, sample.frameNumber);
                if (image && image->getWidth() != 0 && image->getHeight() != 0) {
                    anyDecoded = true;
                    int format = 0;
                    if (source.colorFormat(format)) {
                        entry.colorFormat = format;
                    } else {
                        util::warn("Failed to probe color format.");
                    }
                    images[c] = image;
                } else {
                    // insert() reports true only the first time, so a video that ended gives one
                    // warning per camera, not one per frame.
                    if (warned.insert(c).second) {
                        util::warn("Failed to read frame #%d of camera #%d. Likely video file ended before expected.",
                                   sample.frameNumber, c);
                    }
                    images[c] = nullptr;
                    anyFailed = true;
                }
            }
            // Intrinsics are in pixels, so they follow the image's scale: at 0.5 a focal length of
            // 600 becomes 300 and a principal point of 320 becomes 160.
            if (size.scale != 1.0) {
                entry.focalLengthX *= size.scale;
                entry.focalLengthY *= size.scale;
                entry.principalPointX *= size.scale;
                entry.principalPointY *= size.scale;
            }
            // Turns count modulo 4: 5 acts as 1 and makes a 640x480 entry 480x640, while 2 keeps
            // the size and 4 changes nothing. The count() test keeps images[c] from adding an
            // empty entry for a camera whose format was unknown.
            if (c < static_cast<int>(rotations.size()) && rotations[c] > 0 && images.count(c) && images[c]) {
                rotate(*images[c], rotations[c] % 4);
                if (rotations[c] % 2 == 1) std::swap(entry.width, entry.height);
            }
            hasFeatures |= !entry.features.empty() || !entry.orbFeatures.empty() || !entry.freakFeatures.empty();
        }
        // Pre-tracked frames carry their own features: an image that is
        // missing does not make them useless.
        if (sample.shouldSkip || !(anyDecoded || hasFeatures) || (anyFailed && !preTrackedFeatures)) {
            // Without pre-tracked features one failed camera is enough to get here, so a stereo
            // pair with one ended video is dropped whole.
            sample.frames.reset();
            sample.images.reset();
        }
    }

    static void rotate(util::Bitmap &image, int quarterTurns) {
        static const int CODES[] = {-1, cv::ROTATE_90_CLOCKWISE, cv::ROTATE_180, cv::ROTATE_90_COUNTERCLOCKWISE};
        if (quarterTurns == 0) return;
        cv::Mat turned;
        cv::rotate(image.getMat(), turned, CODES[quarterTurns]);
        image.getMat() = turned;
    }

    void completeSizes(InputSample &sample) {
        auto &frames = *sample.frames;
        // Sizes are worked out once and reused for later samples, even if a later entry has
        // another size. The entry's own size wins over the video's.
        if (resolutions.size() < cameras.size()) {
            resolutions.clear();
            for (int c : cameras) {
                if (c < static_cast<int>(frames.size()) && frames[c].width > 0 && frames[c].height > 0) {
                    resolutions.push_back({frames[c].width, frames[c].height});
                } else if (c >= static_cast<int>(inputs->videos.size())) {
                    util::throwError("Could not determine video resolution for camera #%d. Is the video file missing?",
                                     c);
                } else {
                    std::pair<int, int> r;
                    video(c).resolution(r.first, r.second);
                    resolutions.push_back(r);
                }
            }
        }
        for (std::size_t i = 0; i < cameras.size(); ++i) {
            if (cameras[i] >= static_cast<int>(frames.size())) continue;
            InputSample::Frame &entry = frames[cameras[i]];
            // Resolutions follow list positions, not camera numbers: with cameras 0 and 2, camera
            // 2 takes resolutions[1].
            entry.width = resolutions[i].first;
            entry.height = resolutions[i].second;
            entry.sizeFromVideo = true;
        }
    }

    std::shared_ptr<InputFilter> upstream;
    std::vector<int> cameras;
    std::vector<std::pair<int, int>> resolutions;
    std::unique_ptr<ReplayVideoInputs> inputs;
    std::vector<int> rotations;
    bool preTrackedFeatures;
    bool decodeImages;
    // True once the list was filled from the frame entries; such cameras are neither decoded nor
    // restarted.
    bool camerasMadeHere = false;
    int lastFrameNumber = 0;
    std::set<int> warned;
};

} // namespace

std::shared_ptr<InputFilter> createFilterReadImages(std::shared_ptr<InputFilter> upstream, std::vector<int> cameras,
                                                    std::unique_ptr<ReplayVideoInputs> videoInputs,
                                                    std::vector<int> rotations, bool preTrackedFeatures,
                                                    bool decodeImages) {
    return std::make_shared<FilterReadImages>(std::move(upstream), std::move(cameras), std::move(videoInputs),
                                              std::move(rotations), preTrackedFeatures, decodeImages);
}

} // namespace odometry
