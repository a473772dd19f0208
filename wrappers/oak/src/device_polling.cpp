/*
 * Moves data from the device's Python queues into the engine behind Vio. pollImu handles one IMU
 * message per call and pollFrames one synchronised frame group; both return false when nothing was
 * ready. pollFrames sends a group down the encoded, image or feature path according to the
 * configuration and the group's contents. Apart from the encoded path, these check image sizes and
 * call the user's hooks before feeding the engine. Python objects are converted first and the
 * Python lock is released just for the engine calls, so new code that calls into Python belongs
 * before the release.
 */
#include "device_polling.h"

#include <pybind11/numpy.h>

#include <cstdint>
#include <map>

#include "orvanta/messages.h"
#include "plugin_assert.h"
#include "python_errors.h"
#include "python_value.h"

namespace py = pybind11;

namespace orvanta {
namespace daiPlugin {
namespace {

using internal::QueueSync;

constexpr const char *POLLING_SOURCE = "wrappers/oak/src/plugin.cpp";

// The plug-in's failures read "Orvanta <message>".
constexpr const char *PLUGIN = "Orvanta ";

// Expects a Python timedelta or another object with total_seconds(); the text in what goes into
// the error message if the result is no float.
double secondsOf(const py::handle &duration, const char *what) {
    return valueAs<double>(duration.attr("total_seconds")(), std::string(what) + ".total_seconds()", "a float", PLUGIN);
}

double deviceSeconds(const py::handle &message) {
    return secondsOf(message.attr("getTimestampDevice")(), "a message's getTimestampDevice()");
}

// Images are stamped in the middle of their exposure.
double exposureMiddle(const py::handle &message) {
    // The device time has half the exposure subtracted: a stamp of 5.000 s with a 10 ms exposure
    // gives 4.995 s.
    return deviceSeconds(message) - 0.5 * secondsOf(message.attr("getExposureTime")(), "an image's getExposureTime()");
}

double imuValue(const py::handle &report, const char *axis) {
    return static_cast<double>(
        valueAs<float>(report.attr(axis), std::string("an IMU report's ") + axis, "a float", PLUGIN));
}

std::int32_t imageWidth(const py::handle &message) {
    return valueAs<std::int32_t>(message.attr("getWidth")(), "an image's getWidth()", "an int", PLUGIN);
}

std::int32_t imageHeight(const py::handle &message) {
    return valueAs<std::int32_t>(message.attr("getHeight")(), "an image's getHeight()", "an int", PLUGIN);
}

// Returns null both for a name the group doesn't have and for an entry that is not present. The
// pointer leads into the group and is valid as long as the group is.
const QueueSync::Frame *findFrame(const QueueSync::Group &group, const char *name) {
    const auto found = group.frames.find(name);
    return found != group.frames.end() && found->second.present ? &found->second : nullptr;
}

} // namespace

// NV12 counts as gray because it begins with a full-size brightness plane: in a 640x400 image the
// first 256000 bytes are a complete gray picture, and the colour bytes follow it. An unknown type
// name is logged and then ends in an error.
ColorFormat toColorFormat(const std::string &typeName) {
    static const std::map<std::string, ColorFormat> formats = {
        {"RAW8", ColorFormat::GRAY},    {"GRAY8", ColorFormat::GRAY},  {"NV12", ColorFormat::GRAY},
        {"RAW16", ColorFormat::GRAY16}, {"RGB888p", ColorFormat::RGB}, {"BGR888p", ColorFormat::BGR},
        {"NONE", ColorFormat::NONE},
    };
    const auto found = formats.find(typeName);
    if (found != formats.end()) return found->second;
    warn("Unsupported image format %s", typeName.c_str());
    throwReportedError("Cannot convert image to Orvanta format");
}

// The engine gets bare pixel pointers along with a size, so a message of another size than
// configured is refused before its pixels are passed on.
void checkImageSize(const py::handle &message, const char *name, const ImageSize &expected) {
    const auto width = imageWidth(message);
    const auto height = imageHeight(message);
    if (width != expected.width || height != expected.height) {
        throwReportedError("unexpected dimensions in %s image", name);
    }
}

// One image message as the engine takes it. `data` keeps the pixel array
// (a view into the message) alive while the engine reads it.
struct DevicePoller::Image {
    // Points into the frame group and doubles as the sign that there is an image at all. A default
    // Image converts to false and has null pixels and a byte count of 0.
    const py::object *message = nullptr;
    double time = -1.0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::string typeName;
    py::array_t<std::uint8_t> data;

    explicit operator bool() const { return message != nullptr; }
    const std::uint8_t *pixels() const { return message ? data.data() : nullptr; }
    std::size_t byteCount() const { return message ? static_cast<std::size_t>(data.size()) : 0; }
    ColorFormat format() const { return toColorFormat(typeName); }
};

DevicePoller::DevicePoller(const Configuration &configuration, const Hooks &hooks, const Sizes &sizes,
                           internal::QueueSync &queueSync, const py::object &imuQueue, Vio &vio)
    : configuration(configuration), hooks(hooks), sizes(sizes), queueSync(queueSync), imuQueue(imuQueue), vio(vio) {}

// A null frame gives an empty Image and no error, so the callers decide whether the image is
// required.
DevicePoller::Image DevicePoller::readImage(const QueueSync::Frame *frame) const {
    Image image;
    if (!frame) return image;
    const py::object &message = frame->message;
    image.message = &message;
    image.time = exposureMiddle(message);
    image.width = imageWidth(message);
    image.height = imageHeight(message);
    image.typeName =
        valueAs<std::string>(message.attr("getType")().attr("name"), "an image's getType().name", "a str", PLUGIN);
    // A uint8 array of the message's bytes; no copy when it already is one.
    image.data =
        py::array_t<std::uint8_t, py::array::c_style | py::array::forcecast>::ensure(message.attr("getData")());
    if (!image.data) throw py::error_already_set();
    return image;
}

// A script image whose width is 0 or less is treated as if none had come.
DevicePoller::Image DevicePoller::readScriptImage(const QueueSync::Frame *frame) const {
    Image image = readImage(frame);
    if (image && image.width <= 0) return Image();
    return image;
}

bool DevicePoller::pollImu() {
    if (!valueAs<bool>(imuQueue.attr("has")(), "the IMU queue's has()", "a bool", PLUGIN)) return false;
    const py::object message = imuQueue.attr("get")();
    const py::object packets = message.attr("packets");
    // The hook gets the message as it arrived, before its samples are converted.
    callUserHook(hooks.imu, message);
    // The vector is a member, so its memory is reused from one message to the next.
    imuSamples.clear();
    for (const py::handle packet : packets) {
        const py::object accelerometer = packet.attr("acceleroMeter");
        const py::object gyroscope = packet.attr("gyroscope");
        // Accelerometer and gyroscope keep separate timestamps, since the two readings of a packet
        // need not be taken at the same moment.
        imuSamples.push_back(
            {deviceSeconds(accelerometer),
             {imuValue(accelerometer, "x"), imuValue(accelerometer, "y"), imuValue(accelerometer, "z")},
             deviceSeconds(gyroscope),
             {imuValue(gyroscope, "x"), imuValue(gyroscope, "y"), imuValue(gyroscope, "z")}});
    }
    // The engine may process, and wait for room in a full output queue, inside
    // these calls; the threads that empty it (a Python callback, a caller
    // polling outputs) need the Python lock.
    py::gil_scoped_release release;
    for (const ImuSample &sample : imuSamples) {
        vio.addAcc(sample.accelerometerTime, sample.acceleration);
        vio.addGyro(sample.gyroscopeTime, sample.angularVelocity);
    }
    return true;
}

// Counts up from one group to the next and goes back to 0 after INT32_MAX, which avoids signed
// overflow. Numbers are therefore not unique over an unlimited run.
int DevicePoller::nextFrameNumber() {
    const int number = frameCount;
    frameCount = frameCount == INT32_MAX ? 0 : frameCount + 1;
    return number;
}

// Replaces the contents of the features member. The feed calls pass a pointer into it, so it must
// not change until they return.
void DevicePoller::fillFeatures(const py::handle &list) {
    features.clear();
    for (const py::handle feature : list) {
        const py::object position = feature.attr("position");
        features.push_back(MonocularFeature{
            valueAs<std::int32_t>(feature.attr("id"), "a tracked feature's id", "an int", PLUGIN),
            {valueAs<float>(position.attr("x"), "a tracked feature's position.x", "a float", PLUGIN),
             valueAs<float>(position.attr("y"), "a tracked feature's position.y", "a float", PLUGIN)}});
    }
}

// Passes on the compressed bytes of one or two streams without decoding them. The secondary stream
// is optional; the primary one is required, as its size and time apply to the whole set.
void DevicePoller::feedEncoded(const QueueSync::Group &group, double time) {
    const Image primary = readImage(findFrame(group, "primary"));
    ORVANTA_PLUGIN_ASSERT(primary, POLLING_SOURCE, 390);
    const Image secondary = readImage(findFrame(group, "secondary"));
    InputFrame frames[2];
    std::size_t count = 0;
    for (const Image *image : {&primary, &secondary}) {
        if (!*image) continue;
        // Entries are filled without gaps, so count is also the number of valid frames.
        InputFrame &frame = frames[count++];
        frame.data = image->pixels();
        // Both streams share the primary's size.
        frame.width = primary.width;
        frame.height = primary.height;
        frame.colorFormat = ColorFormat::ENCODED_H264;
        frame.dataSize = image->byteCount();
    }
    InputFrameSet set;
    set.frames = frames;
    set.frameCount = count;
    set.time = time;
    set.number = nextFrameNumber();
    // Declared after the images, so it is destroyed first: the Python lock is held again by the
    // time the images drop their references to Python arrays.
    py::gil_scoped_release release;
    vio.addFrameSet(&set);
}

// One frame group as far as every kind of frame input needs it.
struct DevicePoller::Capture {
    // A reference to the group local to pollFrames. The frame pointers and the message pointer in
    // depth lead into that group too, so a Capture must not outlive the call.
    const QueueSync::Group &group;
    const QueueSync::Frame *primary;
    const QueueSync::Frame *primaryScript;
    const QueueSync::Frame *secondaryScript;
    Image depth;
    double time;
    int number;
};

// Takes at most one group per call. True means that a group was consumed and fed to the engine.
bool DevicePoller::pollFrames() {
    if (!queueSync.poll()) return false;
    if (!queueSync.isReady()) return false;
    const QueueSync::Group group = queueSync.takeGroup();
    const QueueSync::Frame *primaryFrame = findFrame(group, "primary");
    // -1.0 stands for a missing primary frame. Each feed method asserts that the primary or the
    // depth image is there before it passes a time on.
    const double primaryTime = primaryFrame ? exposureMiddle(primaryFrame->message) : -1.0;
    if (configuration.useEncodedVideo) {
        feedEncoded(group, primaryTime);
        return true;
    }

    Image depth = readImage(findFrame(group, "depth"));
    if (depth) callUserHook(hooks.depth, *depth.message);
    const QueueSync::Frame *primaryScript = findFrame(group, "primaryScript");
    const QueueSync::Frame *secondaryScript = findFrame(group, "secondaryScript");
    // With useColor the primary script image comes from the colour camera, so it goes to the
    // colour hook.
    if (primaryScript) callUserHook(configuration.useColor ? hooks.color : hooks.monoPrimary, primaryScript->message);
    if (secondaryScript) callUserHook(hooks.monoSecondary, secondaryScript->message);
    // The depth image's time wins when there is one. It has to be read before depth is moved into
    // the capture below.
    const double time = depth ? depth.time : primaryTime;
    const Capture capture{group, primaryFrame,     primaryScript, secondaryScript, std::move(depth),
                          time,  nextFrameNumber()};

    const auto featureGroup = group.features.find("trackedFeatures");
    const bool hasFeatures = featureGroup != group.features.end() && featureGroup->second.present;
    // Features are used if the group has them, except in stereo without the device tracker, where
    // the images always count. A tracker group without features falls back to its images.
    if ((configuration.useStereo && !configuration.useFeatureTracker) || !hasFeatures) {
        feedImages(capture);
    } else {
        feedFeatures(capture, featureGroup->second);
    }
    return true;
}

// Stereo without the feature tracker needs a second input, either the depth image or the secondary
// camera. Everything else is fed as a single image.
void DevicePoller::feedImages(const Capture &capture) {
    const Image primary = readImage(capture.primary);
    ORVANTA_PLUGIN_ASSERT(primary, POLLING_SOURCE, 420);
    const bool stereoImages = configuration.useStereo && !configuration.useFeatureTracker;
    if (stereoImages && configuration.useGrayDepth) {
        feedGrayDepth(capture, primary);
    } else if (stereoImages) {
        feedStereo(capture, primary);
    } else {
        feedMono(capture, primary);
    }
}

void DevicePoller::feedGrayDepth(const Capture &capture, const Image &primary) {
    const Image &depth = capture.depth;
    ORVANTA_PLUGIN_ASSERT(depth, POLLING_SOURCE, 423);
    checkImageSize(*depth.message, "depth", sizes.depth);
    checkImageSize(*primary.message, "primary stereo", sizes.primary);
    callUserHook(hooks.monoPrimary, *primary.message);
    // Worked out before the lock is released, because an unsupported format logs a warning and
    // throws.
    const ColorFormat format = primary.format();
    py::gil_scoped_release release;
    vio.addRGBDFrame(capture.time, primary.width, primary.height, primary.pixels(), depth.pixels(), format,
                     ColorFormat::GRAY16, sizes.depthScale, capture.number);
}

void DevicePoller::feedStereo(const Capture &capture, const Image &primary) {
    const Image secondary = readImage(findFrame(capture.group, "secondary"));
    ORVANTA_PLUGIN_ASSERT(secondary, POLLING_SOURCE, 433);
    checkImageSize(*primary.message, "primary stereo", sizes.primary);
    // Both images are held to the primary's size, since the engine call takes one width and one
    // height for the pair.
    checkImageSize(*secondary.message, "secondary stereo", sizes.primary);
    callUserHook(hooks.monoPrimary, *primary.message);
    callUserHook(hooks.monoSecondary, *secondary.message);
    const ColorFormat format = primary.format();
    py::gil_scoped_release release;
    vio.addStereoFrame(capture.time, primary.width, primary.height, primary.pixels(), secondary.pixels(), format,
                       capture.number);
}

void DevicePoller::feedMono(const Capture &capture, const Image &primary) {
    checkImageSize(*primary.message, "primary mono", sizes.primary);
    callUserHook(configuration.useColor ? hooks.color : hooks.monoPrimary, *primary.message);
    const ColorFormat format = primary.format();
    py::gil_scoped_release release;
    // The configured size equals the image's own here, because checkImageSize has just compared
    // them.
    vio.addMonoFrame(capture.time, sizes.primary.width, sizes.primary.height, primary.pixels(), format, capture.number);
}

// Feeds tracked features instead of full images. Without stereo they go in alone, with stereo they
// come with the depth image, and script images are attached when the group has them.
void DevicePoller::feedFeatures(const Capture &capture, const QueueSync::Features &tracked) {
    const Image &depth = capture.depth;
    if (!configuration.useStereo) {
        ORVANTA_PLUGIN_ASSERT(capture.primary, POLLING_SOURCE, 456);
        // The primary image is used here for its size alone; its pixels are not passed to the
        // engine.
        checkImageSize(capture.primary->message, "primary mono (meta)", sizes.primary);
    } else {
        ORVANTA_PLUGIN_ASSERT(depth, POLLING_SOURCE, 459);
        checkImageSize(*depth.message, "depth", sizes.depth);
    }
    callUserHook(hooks.trackedFeatures, tracked.message);
    fillFeatures(tracked.list);
    // Most groups may come without a script image; then the pixels are null and the format is
    // NONE.
    const Image script = readScriptImage(capture.primaryScript);
    const ColorFormat format = script ? script.format() : ColorFormat::NONE;
    const ImageSize &primarySize = sizes.primary;
    if (!configuration.useStereo) {
        py::gil_scoped_release release;
        vio.addMonoFeatureFrame(capture.time, primarySize.width, primarySize.height, features.data(), features.size(),
                                script.pixels(), format, capture.number);
    } else if (configuration.useColor) {
        py::gil_scoped_release release;
        // Colour images and depth come from different cameras, so both sizes are passed and they
        // may differ.
        vio.addFeaturesWithUnalignedDepth(capture.time, primarySize.width, primarySize.height, features.data(),
                                          features.size(), sizes.depth.width, sizes.depth.height, depth.pixels(),
                                          ColorFormat::GRAY16, sizes.depthScale, script.pixels(), format,
                                          capture.number);
    } else {
        const Image second = readScriptImage(capture.secondaryScript);
        // A lone image of the pair is no pair.
        const bool pair = script && second;
        py::gil_scoped_release release;
        // Here one size, that of the depth image, serves the features and the depth alike.
        vio.addFeaturesWithAlignedDepth(capture.time, sizes.depth.width, sizes.depth.height, features.data(),
                                        features.size(), depth.pixels(), ColorFormat::GRAY16,
                                        pair ? script.pixels() : nullptr, pair ? second.pixels() : nullptr, format,
                                        sizes.depthScale, capture.number);
    }
}

} // namespace daiPlugin
} // namespace orvanta
