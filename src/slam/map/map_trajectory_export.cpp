/*
 * Writes a map's key frames to a text file as one JSON object per line, not as one array.
 * writeMapJson works out a single camera-to-output transform, and keyFrameJson applies it to each
 * pose and adds the loop closures with a colour per score. Failures end in a warning instead of
 * reaching the caller.
 */
#include "slam/map/map.h"
#include "slam/map/map_export.h"
#include "util/base/error.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <exception>
#include <fstream>

namespace slam {
namespace {

// "#rrggbb" from red at score 0 to green at score 1, truncated toward zero.
std::string scoreColor(double score) {
    // NaN is caught first because clamp would pass it on, and converting it to int is undefined. A
    // score of 0.25 gives 191 and 63, so "#bf3f00".
    const double s = std::isnan(score) ? 0.0 : std::clamp(score, 0.0, 1.0);
    return util::formatMessage("#%02x%02x%02x", static_cast<int>((1 - s) * 255), static_cast<int>(s * 255), 0);
}

nlohmann::json keyFrameJson(const Map &map, const KeyFrame &keyFrame, const util::SE3d &cameraToOutput) {
    const util::SE3d pose = (keyFrame.pose * cameraToOutput).normalized();
    const Eigen::Quaterniond &q = pose.rotation();
    nlohmann::json object = {
        {"time", keyFrame.time},
        {"id", keyFrame.id},
        {"position", {{"x", pose.translation().x()}, {"y", pose.translation().y()}, {"z", pose.translation().z()}}},
        {"orientation", {{"x", q.x()}, {"y", q.y()}, {"z", q.z()}, {"w", q.w()}}},
    };
    const ConstRecords<LoopClosureLink> links = map.loopClosures(keyFrame.id);
    // Both keys are absent for a key frame without loop closures; otherwise the two arrays match
    // index by index.
    if (!links.empty()) {
        nlohmann::json ids = nlohmann::json::array(), colors = nlohmann::json::array();
        for (const LoopClosureLink &link : links) {
            ids.push_back(link.toKeyFrameId);
            colors.push_back(scoreColor(link.score));
        }
        object["loopClosureIds"] = ids;
        object["loopClosureLinkColors"] = colors;
    }
    return object;
}

} // namespace

void writeMapJson(const Map &map, const Eigen::Matrix4d &outputTransform, const Eigen::Matrix4d &cameraTransform,
                  const std::string &path) {
    try {
        std::ofstream file(path);
        if (!file) {
            util::warn("failed to open %s for writing the map trajectory", path.c_str());
            return;
        }
        const util::SE3d cameraToOutput =
            util::SE3d::fromMatrix(cameraTransform) * util::SE3d::fromMatrix(outputTransform).inverse();
        for (const KeyFrame &keyFrame : map.keyFrames())
            file << keyFrameJson(map, keyFrame, cameraToOutput).dump() << '\n' << std::flush;
        // Closed by hand so that an error in the last write shows in the stream state tested next;
        // the destructor would hide it.
        file.close();
        if (!file) util::warn("failed to write the map trajectory to %s", path.c_str());
    } catch (const std::exception &error) {
        // Called while a pipeline shuts down: report, never throw.
        util::warn("failed to write the map trajectory to %s: %s", path.c_str(), error.what());
    }
}

} // namespace slam
