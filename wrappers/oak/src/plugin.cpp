#include <initializer_list>
#include <string>

#include "depthai_values.h"
#include "orvanta/messages.h"
#include "orvanta/oak_plugin.h"

namespace py = pybind11;

namespace orvanta {
namespace daiPlugin {
namespace {

// Creates a node with `pipeline.<method>()` and fetches its ports once.
template <class Record>
Record createPipelineNode(const py::object &pipeline, const char *method, std::initializer_list<const char *> ports) {
    Record record;
    record.node = pipeline.attr(method)();
    record.created = true;
    for (const char *name : ports) record.ports[name] = record.node.attr(name);
    return record;
}

template <class Record>
Record createKindNode(const py::object &pipeline, const char *kind, std::initializer_list<const char *> ports) {
    Record record;
    record.node = pipeline.attr("create")(depthaiValue(kind));
    record.created = true;
    for (const char *name : ports) record.ports[name] = record.node.attr(name);
    return record;
}

Pipeline::XLinkOutNode createOutputStream(const py::object &pipeline, const char *stream) {
    auto record = createPipelineNode<Pipeline::XLinkOutNode>(pipeline, "createXLinkOut", {"input"});
    record.node.attr("setStreamName")(std::string("orvanta_") + stream);
    return record;
}

void linkPorts(const py::object &from, const py::object &to) {
    if (from && to) from.attr("link")(to);
}

// The video output of a colour node, the plain output of a mono node.
const py::object &cameraOutput(const Pipeline::NodeRecord &camera, bool colorNode) {
    return camera.port(colorNode ? "video" : "out");
}

} // namespace

Pipeline::Pipeline(py::object pipeline) : Pipeline(std::move(pipeline), Configuration()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &configuration)
    : Pipeline(std::move(pipeline), configuration, MapperCallback()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &settings, const MapperCallback &callback)
    : configuration(settings), mapperCallback(callback) {
    if (mapperCallback || !configuration.aprilTagPath.empty()) configuration.useSlam = true;
    build(pipeline);
}

Pipeline::Pipeline(Pipeline &&other) = default;

Pipeline::~Pipeline() = default;

void Pipeline::build(const py::object &pipeline) {
    const Configuration &c = configuration;
    const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo;
    const bool stereoDepth = c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth) && !c.useEncodedVideo;
    const bool primaryIsLeft = c.useStereo;
    if (stereoDepth && !rectified) {
        throwReportedError("this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified "
                           "is not supported");
    }

    imuToCameraLeft = Matrix4{};
    orvantaConfigurationYAML = buildConfigurationYaml(c);

    imu = createPipelineNode<ImuNode>(pipeline, "createIMU", {"out"});
    xoutImu = createOutputStream(pipeline, "imu");
    if (c.imuFrequencyHz != 0) {
        warn("ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz instead");
    }
    imu.node.attr("enableIMUSensor")(depthaiValue("IMUSensor.ACCELEROMETER_RAW"), c.accFrequencyHz);
    imu.node.attr("enableIMUSensor")(depthaiValue("IMUSensor.GYROSCOPE_RAW"), c.gyroFrequencyHz);
    const bool unbatched = c.fastImu || c.lowLatency;
    imu.node.attr("setBatchReportThreshold")(unbatched ? 0 : 8);
    imu.node.attr("setMaxBatchReports")(unbatched ? 0 : 15);
    linkPorts(imu.port("out"), xoutImu.port("input"));

    if (c.disableCameras) return;

    if (rectified || stereoDepth) {
        stereo = createPipelineNode<StereoDepthNode>(pipeline, "createStereoDepth",
                                                     {"initialConfig", "left", "right", "syncedLeft", "syncedRight",
                                                      "depth", "rectifiedLeft", "rectifiedRight"});
        const py::object &node = stereo.node;
        if (stereoDepth) {
            node.attr("setLeftRightCheck")(true);
            node.attr("setSubpixel")(!c.extendedDisparity);
            node.attr("setRectifyEdgeFillColor")(0);
            node.attr("setDepthAlign")(depthaiValue("RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"));
        } else {
            const py::object &config = stereo.port("initialConfig");
            config.attr("setConfidenceThreshold")(200);
            config.attr("setMedianFilter")(depthaiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
            node.attr("setRectifyEdgeFillColor")(0);
            node.attr("setLeftRightCheck")(false);
            node.attr("setSubpixel")(false);
        }
        node.attr("setExtendedDisparity")(c.extendedDisparity);
        node.attr("setRectification")(true);
    }

    const SensorResolutionChoice resolution = c.useColorStereoCameras ? colorSensorResolution(c.inputResolution)
                                                                      : monoSensorResolution(c.inputResolution);
    const ImageSize size = inputImageSize(c);
    // The session derives the colour image size from the tracking height; a
    // height it has no colour size for would only fail when the session
    // starts, so refuse the pipeline now.
    if (c.useColorStereoCameras) colorCameraSettings(size.height, "1080p");

    if (c.useColor) {
        if (stereoDepth && !c.useFeatureTracker) {
            throwReportedError("RGBD is currently not supported without feature tracker");
        }
        if (!stereoDepth && c.useStereo) throwReportedError("useColor requires useDepth or !useStereo");
        const ColorCameraSettings settings = colorCameraSettings(size.height, "1080p");
        color = createPipelineNode<ColorCameraNode>(pipeline, "createColorCamera",
                                                    {"initialControl", "isp", "video", "preview", "inputControl"});
        color.node.attr("setBoardSocket")(depthaiValue("CameraBoardSocket.CAM_A"));
        color.node.attr("setResolution")(settings.value);
        color.node.attr("setColorOrder")(depthaiValue("ColorCameraProperties.ColorOrder.RGB"));
        color.node.attr("setPreviewSize")(settings.outputWidth, settings.outputHeight);
    }

    const bool colorNodes = c.useColorStereoCameras;
    const bool leftExists = c.useStereo || stereo.created;
    const bool rightExists = c.useStereo || stereo.created || (!color.created && !c.useStereo);
    NodeRecord leftCamera, rightCamera;
    auto createCamera = [&](const char *socket) {
        NodeRecord camera;
        if (colorNodes) {
            camera = createPipelineNode<ColorCameraNode>(pipeline, "createColorCamera",
                                                         {"initialControl", "isp", "video", "preview", "inputControl"});
        } else {
            camera = createPipelineNode<MonoCameraNode>(pipeline, "createMonoCamera", {"out", "inputControl"});
        }
        camera.node.attr("setBoardSocket")(depthaiValue(socket));
        camera.node.attr("setResolution")(resolution.value);
        if (colorNodes) camera.node.attr("setVideoSize")(size.width, size.height);
        return camera;
    };
    if (leftExists) leftCamera = createCamera("CameraBoardSocket.CAM_B");
    if (rightExists) rightCamera = createCamera("CameraBoardSocket.CAM_C");
    const NodeRecord &primaryCamera = primaryIsLeft ? leftCamera : rightCamera;
    const NodeRecord &secondaryCamera = primaryIsLeft ? rightCamera : leftCamera;
    if (colorNodes) {
        static_cast<NodeRecord &>(colorLeft) = leftCamera;
        static_cast<NodeRecord &>(colorRight) = rightCamera;
        static_cast<NodeRecord &>(colorPrimary) = primaryCamera;
        static_cast<NodeRecord &>(colorSecondary) = secondaryCamera;
    } else {
        static_cast<NodeRecord &>(monoLeft) = leftCamera;
        static_cast<NodeRecord &>(monoRight) = rightCamera;
        static_cast<NodeRecord &>(monoPrimary) = primaryCamera;
        static_cast<NodeRecord &>(monoSecondary) = secondaryCamera;
    }

    if (!c.useFeatureTracker || !stereoDepth || c.useEncodedVideo) {
        xoutPrimary = createOutputStream(pipeline, "primary");
        if (c.useStereo && !c.useGrayDepth) xoutSecondary = createOutputStream(pipeline, "secondary");
    }

    py::object leftTarget, rightTarget;
    if (!color.created) {
        xoutLeft = primaryIsLeft ? xoutPrimary : xoutSecondary;
        xoutRight = primaryIsLeft ? xoutSecondary : xoutPrimary;
        if (xoutLeft.created) leftTarget = xoutLeft.port("input");
        if (xoutRight.created) rightTarget = xoutRight.port("input");
    }

    if (c.useEncodedVideo) {
        auto encode = [&](VideoEncoderNode &encoder, const NodeRecord &camera, const py::object &target) {
            if (!target) return;
            encoder = createKindNode<VideoEncoderNode>(pipeline, "node.VideoEncoder", {"input", "bitstream"});
            encoder.node.attr("setDefaultProfilePreset")(30.0,
                                                         depthaiValue("VideoEncoderProperties.Profile.H264_MAIN"));
            linkPorts(encoder.port("bitstream"), target);
            linkPorts(cameraOutput(camera, colorNodes), encoder.port("input"));
        };
        encode(encoderLeft, leftCamera, leftTarget);
        encode(encoderRight, rightCamera, rightTarget);
        return;
    }

    py::object primaryTarget;
    if (c.useFeatureTracker) {
        featureTracker = createPipelineNode<FeatureTrackerNode>(
            pipeline, "createFeatureTracker", {"inputImage", "passthroughInputImage", "outputFeatures"});
        featureTracker.node.attr("setHardwareResources")(2, 2);
        xoutFeatures = createOutputStream(pipeline, "trackedFeatures");
        const py::object &trackerInput = featureTracker.port("inputImage");
        primaryTarget = trackerInput;
        if (color.created) {
            imageManip = createPipelineNode<ImageManipNode>(pipeline, "createImageManip",
                                                            {"initialConfig", "inputImage", "out"});
            linkPorts(color.port("preview"), imageManip.port("inputImage"));
            imageManip.port("initialConfig").attr("setFrameType")(depthaiValue("ImgFrame.Type.GRAY8"));
            linkPorts(imageManip.port("out"), trackerInput);
            primaryTarget = py::object();
        } else {
            const py::object secondaryTarget = xoutSecondary.created ? xoutSecondary.port("input") : py::object();
            leftTarget = primaryIsLeft ? trackerInput : secondaryTarget;
            rightTarget = primaryIsLeft ? secondaryTarget : trackerInput;
        }
        if (xoutPrimary.created) {
            linkPorts(featureTracker.port("passthroughInputImage"), xoutPrimary.port("input"));
            xoutPrimary.node.attr("setMetadataOnly")(true);
        }
        linkPorts(featureTracker.port("outputFeatures"), xoutFeatures.port("input"));
    } else if (xoutPrimary.created) {
        primaryTarget = xoutPrimary.port("input");
    }

    py::object leftScriptInput, rightScriptInput, primaryScriptInput;
    if (c.useSlam && c.useFeatureTracker) {
        auto createScript = [&](ScriptNode &script, XLinkOutNode &output, const char *stream) {
            script.node = pipeline.attr("create")(depthaiValue("node.Script"));
            script.created = true;
            script.inputs = script.node.attr("inputs");
            script.outputs = script.node.attr("outputs");
            script.node.attr("setScript")(keyframeScript(c.keyframeCandidateEveryNthFrame));
            output = createOutputStream(pipeline, stream);
            linkPorts(script.output("out"), output.port("input"));
        };
        createScript(primaryScript, xoutPrimaryScript, "primaryScript");
        if ((c.useStereo || stereo.created) && !color.created) {
            createScript(secondaryScript, xoutSecondaryScript, "secondaryScript");
        }
        primaryScriptInput = primaryScript.input("in");
        if (!color.created) {
            const py::object secondaryInput = secondaryScript.created ? secondaryScript.input("in") : py::object();
            leftScriptInput = primaryIsLeft ? primaryScriptInput : secondaryInput;
            rightScriptInput = primaryIsLeft ? secondaryInput : primaryScriptInput;
        }
    }

    if (stereo.created) {
        linkPorts(cameraOutput(leftCamera, colorNodes), stereo.port("left"));
        linkPorts(cameraOutput(rightCamera, colorNodes), stereo.port("right"));
        if (color.created && primaryScript.created) linkPorts(color.port("preview"), primaryScriptInput);
        if (leftTarget || rightTarget || leftScriptInput || rightScriptInput) {
            const py::object &leftOut = stereo.port(rectified ? "rectifiedLeft" : "syncedLeft");
            const py::object &rightOut = stereo.port(rectified ? "rectifiedRight" : "syncedRight");
            linkPorts(leftOut, leftTarget);
            linkPorts(leftOut, leftScriptInput);
            linkPorts(rightOut, rightTarget);
            linkPorts(rightOut, rightScriptInput);
        }
        if (stereoDepth) {
            xoutDepth = createOutputStream(pipeline, "depth");
            linkPorts(stereo.port("depth"), xoutDepth.port("input"));
        }
    } else if (c.useStereo) {
        linkPorts(cameraOutput(leftCamera, colorNodes), leftTarget);
        linkPorts(cameraOutput(leftCamera, colorNodes), leftScriptInput);
        linkPorts(cameraOutput(rightCamera, colorNodes), rightTarget);
        linkPorts(cameraOutput(rightCamera, colorNodes), rightScriptInput);
    } else {
        const py::object source = color.created ? color.port("preview") : cameraOutput(primaryCamera, colorNodes);
        linkPorts(source, primaryTarget);
        linkPorts(source, primaryScriptInput);
    }

    if (c.useVioAutoExposure) {
        if (c.useFeatureTracker && !c.useSlam) {
            warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
        }
        xinControl = createPipelineNode<XLinkInNode>(pipeline, "createXLinkIn", {"out"});
        xinControl.node.attr("setStreamName")("orvanta_control");
        for (const NodeRecord *camera :
             {static_cast<const NodeRecord *>(&monoRight), static_cast<const NodeRecord *>(&monoLeft),
              static_cast<const NodeRecord *>(&colorRight), static_cast<const NodeRecord *>(&colorLeft),
              static_cast<const NodeRecord *>(&color)}) {
            if (camera->created) linkPorts(xinControl.port("out"), camera->port("inputControl"));
        }
    }
}

} // namespace daiPlugin
} // namespace orvanta
