#ifndef ORVANTA_REPLAY_VIDEO_AUXILIARY_VIDEO_H
#define ORVANTA_REPLAY_VIDEO_AUXILIARY_VIDEO_H

// A recording's auxiliary colour video ("rgb_video.mp4"), not tracked, whose
// frames the extended output hands out with the camera frames, posed through
// the calibration's "auxiliary" camera.

#include "orvanta/replay.h"
#include "replay/video/video_input.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <string>

struct CommandLineParameters;
namespace tracker {
class Camera;
}

namespace replay {

class OutputFrames;

struct AuxiliaryCalibration {
    using Matrix4 = std::array<std::array<double, 4>, 4>;
    // Null when the calibration has no "auxiliary" entry.
    std::shared_ptr<const tracker::Camera> camera;
    // Auxiliary camera to camera 0; elements a 3-row matrix leaves unset keep
    // the identity's values.
    Matrix4 rgbToPrimary{{{1, 0, 0, 0}, {0, 1, 0, 0}, {0, 0, 1, 0}, {0, 0, 0, 1}}};
};

// The first "auxiliary" entry of a calibration. Throws "x:163" for an
// "rgbToPrimary" of other than 3 or 4 rows, "x:165" for a row of another
// length, and a clear error for a missing or malformed value.
AuxiliaryCalibration readAuxiliaryCalibration(const nlohmann::json &calibration);

class AuxiliaryVideo {
public:
    struct Settings {
        bool undistort = false; // hand out undistorted frames with a pinhole camera
    };

    virtual ~AuxiliaryVideo();
    // The frame of a camera output whose tag is `output.tag` (frame tag - 1 of
    // the video); null for tags below 1, tags already passed, or after the
    // video ended. Images are pooled copies from `copies`.
    virtual std::shared_ptr<const orvanta::Frame> frameFor(const orvanta::VioOutput &output, OutputFrames &copies) = 0;

    static std::unique_ptr<AuxiliaryVideo> create(std::unique_ptr<VideoInput> video, AuxiliaryCalibration calibration,
                                                  const Settings &settings);
};

// The folder's "rgb_video.mp4" with the calibration's auxiliary camera; null
// when the folder has no such video.
std::unique_ptr<AuxiliaryVideo> openAuxiliaryVideo(const std::string &folder, const CommandLineParameters &record,
                                                   const nlohmann::json &calibration, bool ffmpeg);

} // namespace replay

#endif
