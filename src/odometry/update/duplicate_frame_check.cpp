#include "odometry/update/duplicate_frame_check.h"

#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/stale_camera_listener.h"
#include "parameters/parameters.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "tracker/records/image_pyramid.h"

#include <opencv2/core.hpp>

#include <vector>

namespace odometry {
namespace {

// Mean absolute difference of two 8-bit images in grey levels; images of
// different sizes always differ. A repeated frame is (nearly) bit-identical,
// while the frames of a slowly moving camera differ by a few levels only: a
// tolerance on a 0 .. 1 scale would take those for repeats.
double meanDifference(const cv::Mat &a, const cv::Mat &b) {
    if (a.size() != b.size() || a.type() != b.type()) return 255.0;
    return cv::norm(a, b, cv::NORM_L1) / (double(a.total()) * a.channels());
}

// True when the new image differs from the stored one. The pyramid's image
// levels sit at even positions; the second-coarsest is compared first and,
// when it matches, the finest. A dark image (with the check on) is never new.
bool differs(const tracker::ImagePyramid &current, const tracker::ImagePyramid &stored, double tolerance,
             double darkThreshold, bool darkCheck) {
    const auto &a = current.levels();
    const auto &b = stored.levels();
    if (a.empty() || b.empty()) return true;
    const std::size_t imageLevels = (a.size() + 1) / 2;
    if (darkCheck && cv::mean(a[2 * (imageLevels - 1)])[0] / 255.0 < darkThreshold) return false;
    const std::size_t coarse = imageLevels >= 2 ? 2 * (imageLevels - 2) : 0;
    if (coarse >= b.size() || meanDifference(a[coarse], b[coarse]) > tolerance) return true;
    return meanDifference(a[0], b[0]) > tolerance;
}

class DuplicateFrameCheckImplementation : public DuplicateFrameCheck {
public:
    explicit DuplicateFrameCheckImplementation(const Parameters &parameters)
        : parameters(parameters), factory(tracker::ImagePyramid::Factory::build(parameters.tracker)) {}

    bool isNewFrameSet(std::shared_ptr<tracker::FrameSet> frameSet, PoseTrailTracks &trackStore,
                       StaleCameraListener &staleCameras) override {
        flags.clear();
        if (frameSet->hasPreTrackedFrame() || frameSet->usesAllFrames()) return true;
        if (previous && frameSet->hasMultiCameraFrames()) {
            if (!compareWithStored(*frameSet)) return true;
        } else if (frameSet->hasMultiCameraFrames()) {
            storeFirstSet(*frameSet);
        }
        const double t = frameSet->time;
        previous = std::move(frameSet);
        return decide(t, trackStore, staleCameras);
    }

private:
    // Flags the cameras whose image differs from the stored one and stores
    // those images. False when the camera count changed: the set is new and
    // the stores start over.
    bool compareWithStored(tracker::FrameSet &frameSet) {
        const auto &tracker = parameters.tracker;
        frameSet.getMultiCameraFrames(frameList);
        if (pyramids.size() != frameList.size()) {
            pyramids.resize(frameList.size());
            return false;
        }
        flags.assign(frameList.size(), true);
        for (std::size_t i = 0; i < frameList.size(); ++i) {
            // The set owns its frames; building the pyramid caches it on the frame.
            tracker::Frame *frame = const_cast<tracker::Frame *>(frameList[i]);
            if (!frame || !frame->bitmap) continue;
            frame->buildPyramid(*factory);
            if (pyramids[i])
                flags[i] = differs(*frame->pyramid, *pyramids[i], tracker.duplicateFrameThreshold,
                                   tracker.duplicateFrameMinBrightness, tracker.duplicateFrameBrightnessCheck);
            if (flags[i]) pyramids[i] = frame->pyramid;
        }
        return true;
    }

    // The first set: remember its images for the next comparison.
    void storeFirstSet(tracker::FrameSet &frameSet) {
        frameSet.getMultiCameraFrames(frameList);
        pyramids.assign(frameList.size(), nullptr);
        cameraTimes.assign(frameList.size(), frameSet.time);
        for (std::size_t i = 0; i < frameList.size(); ++i) {
            tracker::Frame *frame = const_cast<tracker::Frame *>(frameList[i]);
            if (!frame || !frame->bitmap) continue;
            frame->buildPyramid(*factory);
            pyramids[i] = frame->pyramid;
        }
    }

    // From the cameras' flags: a set with no new image is a repeat unless the
    // last new one is too long ago; a camera that stays repeated too long has
    // its tracks forgotten, and the listener is told.
    bool decide(double t, PoseTrailTracks &trackStore, StaleCameraListener &staleCameras) {
        const auto &tracker = parameters.tracker;
        if (flags.empty()) {
            lastNewTime = t;
            return true;
        }
        if (cameraTimes.empty()) cameraTimes.assign(flags.size(), t);
        bool anyNew = false;
        for (bool f : flags) anyNew = anyNew || f;
        if (!anyNew) {
            const double maxGap = tracker.duplicateFrameMaxGap;
            if (!(maxGap > 0.0 && t - lastNewTime > maxGap)) return false;
            flags.assign(flags.size(), true);
        } else if (tracker.duplicateCameraTimeout >= 0.0) {
            for (std::size_t i = 0; i < flags.size() && i < cameraTimes.size(); ++i) {
                if (flags[i]) {
                    cameraTimes[i] = t;
                } else if (t - cameraTimes[i] > tracker.duplicateCameraTimeout) {
                    trackStore.forgetCamera(int(i));
                    staleCameras.staleCamera();
                }
            }
        }
        lastNewTime = t;
        return true;
    }

    const Parameters &parameters;
    std::shared_ptr<tracker::FrameSet> previous;
    std::vector<std::shared_ptr<tracker::ImagePyramid>> pyramids;
    std::unique_ptr<tracker::ImagePyramid::Factory> factory;
    double lastNewTime = 0.0;
    std::vector<bool> flags;
    std::vector<double> cameraTimes;
    tracker::FrameSet::FrameList frameList;
};

} // namespace

DuplicateFrameCheck::~DuplicateFrameCheck() = default;

StaleCameraListener::~StaleCameraListener() = default;

std::unique_ptr<DuplicateFrameCheck> DuplicateFrameCheck::build(const Parameters &parameters) {
    return std::make_unique<DuplicateFrameCheckImplementation>(parameters);
}

} // namespace odometry
