#ifndef ORVANTA_OAK_PLUGIN_H
#define ORVANTA_OAK_PLUGIN_H

// The OAK camera plug-in: its settings, the raw-message hooks and the device
// graph it builds on a `depthai.Pipeline`. Every `depthai` object is a Python
// object; every call that touches one needs the Python interpreter lock.

#include <pybind11/pybind11.h>

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "orvanta/camera.h"
#include "orvanta/mapping.h"
#include "orvanta/types.h"
#include "orvanta/vio.h"
#include "orvanta/vio_output.h"

namespace orvanta {
namespace daiPlugin {

struct Configuration {
    bool useStereo = true;
    bool useSlam = true;
    bool useFeatureTracker = true;
    bool fastVio = false;
    bool lowLatency = false;
    bool forceRectified = false;
    bool forceUnrectified = false;
    bool useColor = false;
    bool useColorStereoCameras = false;
    bool useEncodedVideo = false;
    bool useGrayDepth = false;
    std::string mapSavePath;
    std::string mapLoadPath;
    bool useVioAutoExposure = false;
    std::string aprilTagPath;
    bool meshRectification = false; // deprecated, not read
    bool depthScaleCorrection = false; // deprecated, not read
    bool extendedDisparity = false;
    bool fastImu = false;
    bool useReaderThread = true; // deprecated, not read
    std::uint32_t imuFrequencyHz = 0; // deprecated, non-zero only warns
    std::uint32_t accFrequencyHz = 500;
    std::uint32_t gyroFrequencyHz = 400;
    bool ensureSufficientUsbSpeed = true;
    bool silenceUsbWarnings = false;
    std::uint32_t monoQueueSize = 8;
    std::uint32_t depthQueueSize = 20;
    std::uint32_t imuQueueSize = 50;
    std::int32_t keyframeCandidateEveryNthFrame = 6;
    std::string inputResolution = "400p";
    std::string recordingFolder;
    bool recordingOnly = false;
    bool disableCameras = false;
    // IMU-to-GNSS-antenna translation (m); absent when null. Copies share it.
    std::shared_ptr<const Vector3d> imuToGnss;
    std::vector<std::string> parameterSets = {"wrapper-base", "oak-d", "live"};
    // Raw engine parameter overrides; also the plug-in options "isRae" and
    // "useRaeBackCameras", which are never written as engine parameters.
    std::map<std::string, std::string> internalParameters;

    void setImuToGnss(const Vector3d &translation) { imuToGnss = std::make_shared<const Vector3d>(translation); }
};

// "isRae" is "true" or "True" in the internal parameters.
bool isRae(const Configuration &configuration);
// "useRaeBackCameras" is "true" or "True" in the internal parameters.
bool useRaeBackCameras(const Configuration &configuration);

// Optional Python callables that receive the raw device messages.
struct Hooks {
    pybind11::object imu;
    pybind11::object monoPrimary;
    pybind11::object monoSecondary;
    pybind11::object depth;
    pybind11::object color;
    pybind11::object trackedFeatures;
};

using Matrix4 = std::array<std::array<double, 4>, 4>;
using Matrix3 = std::array<std::array<double, 3>, 3>;

struct ImageSize {
    std::int32_t width = 0;
    std::int32_t height = 0;
};

// The device calibration as calibration JSON text, with the colour camera's
// own calibration and the image sizes the session needs.
struct DeviceCalibration {
    std::string calibrationJson;
    Matrix4 rgbToPrimary{};
    Matrix3 rgbIntrinsics{};
    std::vector<float> rgbDistortion;
    ImageSize inputSize;
    ImageSize rgbSensorSize;
    pybind11::object rgbSensorResolution;
    ImageSize rgbImageSize;
    double depthScale = 0.001;
};

// A sensor resolution text of the device: its size and `depthai` value.
struct SensorResolutionChoice {
    std::int32_t width = 0;
    std::int32_t height = 0;
    pybind11::object value;
};

struct ColorCameraSettings {
    std::int32_t sensorWidth = 0;
    std::int32_t sensorHeight = 0;
    pybind11::object value;
    std::int32_t outputWidth = 0;
    std::int32_t outputHeight = 0;
};

using MapperCallback = std::function<void(std::shared_ptr<const mapping::MapperOutput>)>;

// A running session on a started device: a thread polls the device queues
// and feeds an engine session, whose outputs are read here. Every operation
// is called with the Python lock held; waitForOutput and close release it
// while they block.
class Session {
public:
    virtual bool hasOutput() = 0;
    // Empty when no output is waiting.
    virtual std::shared_ptr<const VioOutput> getOutput() = 0;
    virtual std::shared_ptr<const VioOutput> waitForOutput() = 0;
    // Deprecated: always fails.
    virtual bool work() = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3d &positionCovariance) = 0;
    // The colour camera's pose at an output; works after close too.
    virtual CameraPose getRgbCameraPose(const VioOutput &output) const = 0;
    virtual ~Session();
    // Stops the polling thread and destroys the engine session; a second
    // call does nothing.
    virtual void close() = 0;
};

class Pipeline {
public:
    // One created device node: the node object and the ports the plug-in
    // uses, fetched once right after creation. Empty when not created.
    struct NodeRecord {
        bool created = false;
        pybind11::object node;
        std::map<std::string, pybind11::object> ports;
        // The port fetched at creation; an error for one not fetched.
        const pybind11::object &port(const std::string &name) const;
    };
    struct ImuNode : NodeRecord {};
    struct MonoCameraNode : NodeRecord {};
    struct ColorCameraNode : NodeRecord {};
    struct ImageManipNode : NodeRecord {};
    struct StereoDepthNode : NodeRecord {};
    struct FeatureTrackerNode : NodeRecord {};
    struct VideoEncoderNode : NodeRecord {};
    struct XLinkInNode : NodeRecord {};
    struct XLinkOutNode : NodeRecord {};
    struct ScriptNode {
        bool created = false;
        pybind11::object node;
        pybind11::object inputs;
        pybind11::object outputs;
        std::map<std::string, pybind11::object> inputCache;
        std::map<std::string, pybind11::object> outputCache;
        // The port of that name, asked of `inputs`/`outputs` once.
        const pybind11::object &input(const std::string &name);
        const pybind11::object &output(const std::string &name);
    };

    explicit Pipeline(pybind11::object pipeline);
    Pipeline(pybind11::object pipeline, const Configuration &configuration);
    Pipeline(pybind11::object pipeline, const Configuration &configuration, const MapperCallback &mapperCallback);
    // Node handles, matrix, text and hooks move; settings and mapper
    // callback are copied. Call with the Python lock held.
    Pipeline(Pipeline &&other);
    ~Pipeline();

    // Starts a session on a started `depthai.Device` from what the pipeline
    // holds now; later changes to the pipeline do not reach it.
    std::unique_ptr<Session> startSession(pybind11::object device);

    Configuration configuration;
    ImuNode imu;
    MonoCameraNode monoLeft, monoRight, monoPrimary, monoSecondary;
    ColorCameraNode colorLeft, colorRight, colorPrimary, colorSecondary;
    ColorCameraNode color;
    ImageManipNode imageManip;
    StereoDepthNode stereo;
    FeatureTrackerNode featureTracker;
    ScriptNode primaryScript, secondaryScript;
    VideoEncoderNode encoderLeft, encoderRight;
    XLinkInNode xinControl;
    XLinkOutNode xoutImu, xoutLeft, xoutRight;
    XLinkOutNode xoutPrimaryScript, xoutSecondaryScript;
    XLinkOutNode xoutPrimary, xoutSecondary;
    XLinkOutNode xoutFeatures, xoutDepth;
    // All zeros means not set: the board table applies.
    Matrix4 imuToCameraLeft{};
    std::string orvantaConfigurationYAML;
    Hooks hooks;
    MapperCallback mapperCallback;

    // The engine configuration text for these settings.
    static std::string buildConfigurationYaml(const Configuration &configuration);
    // The calibration stored on a started device, as calibration JSON.
    static DeviceCalibration buildCalibrationJson(const Configuration &configuration, const Matrix4 &imuToCameraLeft,
                                                  const pybind11::object &device);
    static SensorResolutionChoice colorSensorResolution(const std::string &text);
    static SensorResolutionChoice monoSensorResolution(const std::string &text);
    static ImageSize inputImageSize(const Configuration &configuration);
    static ColorCameraSettings colorCameraSettings(int monoHeight, const std::string &text);
    // The Script-node program that forwards every nth frame.
    static std::string keyframeScript(int n);

private:
    void build(const pybind11::object &pipeline);
};

} // namespace daiPlugin
} // namespace orvanta

#endif
