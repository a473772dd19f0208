// The visual update log: per update, the tracks it tried and the pixels they
// were measured at and predicted at, for judging the update against the truth.

#include "odometry/filtersession/session_implementation.h"

#include <nlohmann/json.hpp>

namespace odometry {
namespace {

// The pixel pair at a trail index of a debug list, or null where the track
// has no observation there.
nlohmann::json pixelAt(const std::vector<double> &pixels, std::size_t index) {
    const std::size_t at = 2 * index;
    if (at + 1 >= pixels.size() || (pixels[at] == 0.0 && pixels[at + 1] == 0.0)) return nullptr;
    return nlohmann::json::array({pixels[at], pixels[at + 1]});
}

} // namespace

void SessionImpl::writeVisualUpdateLog() {
    nlohmann::json line;
    line["frame"] = trailTracks.frameNumberAt(0);
    nlohmann::json &tracks = line["tracks"] = nlohmann::json::array();
    for (const VisualUpdateTrackDebug &d : visualUpdateDebug.tracks) {
        nlohmann::json track;
        track["id"] = d.trackId;
        track["passed"] = d.passed;
        track["share"] = d.share;
        track["drift"] = d.driftScale;
        nlohmann::json &samples = track["samples"] = nlohmann::json::array();
        const std::size_t entries = d.measuredSameCamera.size() / 2;
        for (std::size_t i = 0; i < entries && i < trailTracks.entryCount(); ++i) {
            const nlohmann::json measured = pixelAt(d.measuredSameCamera, i);
            const nlohmann::json measuredOther = pixelAt(d.measuredOtherCameras, i);
            if (measured.is_null() && measuredOther.is_null()) continue;
            // The tracker's own pixels: the measured ones are moved to the mid-readout time.
            nlohmann::json raw = {nullptr, nullptr};
            const auto &stored = trailTracks.entry(int(i)).tracks;
            if (const auto it = stored.find(d.trackId); it != stored.end()) {
                for (int v = 0; v < 2; ++v) {
                    if (it->second.cameraIndex[v] < 0) continue;
                    raw[std::size_t(v)] = {it->second.views[std::size_t(v)].pixel.x(),
                                           it->second.views[std::size_t(v)].pixel.y()};
                }
            }
            samples.push_back(
                {{"frame", trailTracks.frameNumberAt(int(i))},
                 {"pixel", raw},
                 {"measured", {measured, measuredOther}},
                 {"predicted", {pixelAt(d.predictedSameCamera, i), pixelAt(d.predictedOtherCameras, i)}}});
        }
        tracks.push_back(std::move(track));
    }
    visualUpdateLog->write(line);
}

} // namespace odometry
