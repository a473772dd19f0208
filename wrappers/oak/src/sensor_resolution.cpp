/*
 * Turns configured resolution names into pixel sizes and depthai enum values, and derives from
 * them the input image size and the colour camera's output size. The colour and mono functions
 * share one lookup over two constant tables, and a name missing from the table is reported as an
 * error. A separate helper writes a small device script that thins out a frame stream.
 */
#include <string>

#include "depthai_values.h"
#include "orvanta/messages.h"
#include "orvanta/oak_plugin.h"

namespace orvanta {
namespace daiPlugin {
namespace {

struct ResolutionRow {
    const char *text;
    std::int32_t width;
    std::int32_t height;
    const char *name;
};

constexpr ResolutionRow COLOR_RESOLUTIONS[] = {
    {"720p", 1280, 720, "THE_720_P"},    {"800p", 1280, 800, "THE_800_P"}, {"1080p", 1920, 1080, "THE_1080_P"},
    {"1200p", 1920, 1200, "THE_1200_P"}, {"4K", 3840, 2160, "THE_4_K"},
};

constexpr ResolutionRow MONO_RESOLUTIONS[] = {
    {"400p", 640, 400, "THE_400_P"},
    {"800p", 1280, 800, "THE_800_P"},
    {"1200p", 1920, 1200, "THE_1200_P"},
};

// The match is exact, so "4K" is found but "4k" is not. For mono "800p" the enum path becomes
// "MonoCameraProperties.SensorResolution.THE_800_P", which is resolved only for the matching row.
template <std::size_t N>
SensorResolutionChoice chooseResolution(const ResolutionRow (&rows)[N], const std::string &text, const char *kind,
                                        const char *enumPath) {
    for (const ResolutionRow &row : rows) {
        if (text != row.text) continue;
        const std::string path = std::string(enumPath) + "." + row.name;
        return {row.width, row.height, depthaiValue(path.c_str())};
    }
    throwReportedError("invalid or unsupported %s input resolution %s", kind, text.c_str());
}

} // namespace

SensorResolutionChoice Pipeline::colorSensorResolution(const std::string &text) {
    return chooseResolution(COLOR_RESOLUTIONS, text, "color", "ColorCameraProperties.SensorResolution");
}

SensorResolutionChoice Pipeline::monoSensorResolution(const std::string &text) {
    return chooseResolution(MONO_RESOLUTIONS, text, "mono", "MonoCameraProperties.SensorResolution");
}

ImageSize Pipeline::inputImageSize(const Configuration &c) {
    if (c.useColorStereoCameras) {
        const SensorResolutionChoice sensor = colorSensorResolution(c.inputResolution);
        // forceUnrectified wins over both useStereo and forceRectified, but it does not lift the
        // size limit below when stereoDepth holds.
        const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
        const bool stereoDepth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth);
        // The stereo node takes at most 1280 x 800 images.
        if ((rectified || stereoDepth) && sensor.height > 800) return {1280, 800};
        return {sensor.width, sensor.height};
    }
    const SensorResolutionChoice sensor = monoSensorResolution(c.inputResolution);
    return {sensor.width, sensor.height};
}

// The sensor mode comes from the text, the output size from the mono height alone: "1080p" with
// height 400 gives a 1920 x 1080 sensor and 640 x 360 output. Heights other than 400, 800 and 1200
// end in an error.
ColorCameraSettings Pipeline::colorCameraSettings(int monoHeight, const std::string &text) {
    const SensorResolutionChoice sensor = colorSensorResolution(text);
    ColorCameraSettings settings;
    settings.sensorWidth = sensor.width;
    settings.sensorHeight = sensor.height;
    settings.value = sensor.value;
    if (monoHeight == 400) {
        settings.outputWidth = 640;
        settings.outputHeight = 360;
    } else if (monoHeight == 800) {
        settings.outputWidth = 1280;
        settings.outputHeight = 720;
    } else if (monoHeight == 1200) {
        settings.outputWidth = 1920;
        settings.outputHeight = 1200;
    } else {
        warn("unsuitable mono height %d", monoHeight);
        throwReportedError("cannot find suitable color resolution");
    }
    return settings;
}

// With n = 6, frames 0, 6 and 12 are sent on and those between are read and discarded, which keeps
// the input drained. n must not be 0, or the script's modulo raises.
std::string Pipeline::keyframeScript(int n) {
    return "counter = 0\n"
           "while True:\n"
           "    frame = node.io['in'].get()\n"
           "    if counter % " +
           std::to_string(n) +
           " == 0: node.io['out'].send(frame)\n"
           "    counter = counter + 1\n";
}

} // namespace daiPlugin
} // namespace orvanta
