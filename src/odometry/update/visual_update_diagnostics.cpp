/*
 * Tallies how the tracks of the visual update ended and converts a track's observations to pixels
 * for debugging. A track is first counted as considered and later given one status; the end of the
 * frame adds the frame's tallies to the running totals and clears them. When switched off, the
 * counters do nothing. The pixel conversion is independent of the tallies and writes only into the
 * record it is given.
 */
#include "odometry/update/visual_update_diagnostics.h"

#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <algorithm>

namespace odometry {

// Creates an entry for every status up front, so the later util::at lookups find their key.
VisualUpdateStatusCounts::VisualUpdateStatusCounts(bool enabled) : on(enabled) {
    for (std::int32_t s = 0; s < STATUS_COUNT; ++s) {
        frame[s] = 0;
        cumulative[s] = 0;
    }
}

void VisualUpdateStatusCounts::countConsidered() {
    if (on) ++consideredCount;
}

void VisualUpdateStatusCounts::countStatus(std::int32_t status) {
    if (on) ++util::at(frame, status);
}

// The first failing stage decides: no point, then projection, then gate. The warnings flag
// combinations that contradict each other, such as a gate run without a point, but the track is
// counted all the same.
void VisualUpdateStatusCounts::count(std::uint8_t modelStatus, std::int32_t buildStatus, std::int32_t gateStatus,
                                     bool gateRan) {
    if (!on) return;
    std::int32_t status = TRACK_OTHER;
    if (modelStatus >= 2 && modelStatus <= 7) {
        status = TRACK_NO_POINT;
        if (gateRan) util::warn("Visual update stats logic bug? 1");
    } else if (buildStatus == 1 || buildStatus == 2 || buildStatus == 4) {
        status = TRACK_PROJECTION_FAILED;
        if (gateRan) util::warn("Visual update stats logic bug? 2");
    } else if (gateStatus == 2) {
        status = TRACK_RMS_GATE;
    } else if (gateStatus == 3) {
        status = TRACK_CHI_SQUARED_GATE;
    } else if (gateRan) {
        // Any gate status other than 2 and 3 counts as a pass once the gate has run.
        status = TRACK_ACCEPTED;
    } else {
        util::warn("Visual update stats logic bug? 3");
    }
    ++util::at(frame, status);
}

void VisualUpdateStatusCounts::endFrame() {
    if (!on) return;
    totalCount += consideredCount;
    std::int32_t classified = 0;
    for (auto &[status, n] : frame) {
        classified += n;
        util::at(cumulative, status) += n;
        n = 0;
    }
    // Tracks considered but never given a status go to TRACK_OTHER: 10 considered and 8 classified
    // add 2. The clamp keeps a surplus of classified tracks from lowering the total.
    const std::int32_t unclassified = std::max(0, consideredCount - classified);
    util::at(cumulative, TRACK_OTHER) += unclassified;
    consideredCount = 0;
}

// Each list holds x, y pairs placed by pose number, not by observation order: poses 0, 3 and 7
// give 16 values, with pose 3 at 6 and 7. A pair stays 0, 0 where the pose has no observation or
// the ray does not project. `z` and `h` hold two values per observation, in the order of
// `observations`.
void fillTrackDebugPixels(VisualUpdateTrackDebug &record, const std::vector<PoseCameraPair> &observations,
                          const Eigen::Ref<const Eigen::VectorXd> &z, const Eigen::Ref<const Eigen::VectorXd> &h,
                          const CameraFrameList &frames, std::int32_t featureFrameIndex) {
    std::int32_t last = 0;
    for (const PoseCameraPair &o : observations) last = std::max(last, o.poseNumber);
    const std::size_t size = 2 * (std::size_t(last) + 1);
    for (std::vector<double> *v : {&record.predictedSameCamera, &record.measuredSameCamera,
                                   &record.predictedOtherCameras, &record.measuredOtherCameras})
        v->assign(size, 0.0);
    for (std::size_t k = 0; k < observations.size(); ++k) {
        const PoseCameraPair &o = observations[k];
        const tracker::Frame *frame = util::at(frames, o.cameraIndex);
        ORVANTA_ASSERT(frame && frame->camera, 243);
        // A negative featureFrameIndex turns into a huge unsigned number, so it matches no
        // ordinary camera index and the observations go to the other-camera lists.
        const bool same = o.cameraIndex == std::uint64_t(std::int64_t(featureFrameIndex));
        std::vector<double> &predicted = same ? record.predictedSameCamera : record.predictedOtherCameras;
        std::vector<double> &measured = same ? record.measuredSameCamera : record.measuredOtherCameras;
        const std::size_t at = 2 * std::size_t(o.poseNumber);
        Eigen::Vector2d pixel;
        if (frame->camera->rayToPixel(Eigen::Vector3d(h(2 * k), h(2 * k + 1), 1.0), pixel)) {
            predicted[at] = pixel.x();
            predicted[at + 1] = pixel.y();
        }
        if (frame->camera->rayToPixel(Eigen::Vector3d(z(2 * k), z(2 * k + 1), 1.0), pixel)) {
            measured[at] = pixel.x();
            measured[at + 1] = pixel.y();
        }
    }
}

} // namespace odometry
