/*
 * Turns a configuration into a graph of nodes and links on a depthai pipeline and records the
 * nodes in the Pipeline object. The constructors delegate to one that settles the configuration
 * and then runs a short-lived DeviceGraph. That class derives its mode flags first and creates
 * nodes step by step, noting in its target and script input members where camera images should go.
 * Linking the cameras comes late, because the tracker and script steps still change those members.
 * An empty object there means that no link is made.
 */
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
    // Later lookups through port() find just the names listed by the caller and throw for others,
    // so a new use of a port needs its name added to the list at the node's creation.
    Record record;
    record.node = pipeline.attr(method)();
    record.created = true;
    for (const char *name : ports) record.ports[name] = record.node.attr(name);
    return record;
}

// Works like createPipelineNode, but for nodes made by passing a depthai class to `create`; `kind`
// is the dotted name of that class, such as "node.VideoEncoder".
template <class Record>
Record createKindNode(const py::object &pipeline, const char *kind, std::initializer_list<const char *> ports) {
    Record record;
    record.node = pipeline.attr("create")(depthaiValue(kind));
    record.created = true;
    for (const char *name : ports) record.ports[name] = record.node.attr(name);
    return record;
}

// Host streams share a name prefix: "imu" becomes "orvanta_imu". The host must open the queue
// under the full name.
Pipeline::XLinkOutNode createOutputStream(const py::object &pipeline, const char *stream) {
    auto record = createPipelineNode<Pipeline::XLinkOutNode>(pipeline, "createXLinkOut", {"input"});
    record.node.attr("setStreamName")(std::string("orvanta_") + stream);
    return record;
}

// The test is for a null handle, not for Python truth: a default-constructed py::object is
// skipped. Callers rely on this to pass targets that may be unset without checking them first.
void linkPorts(const py::object &from, const py::object &to) {
    if (from && to) from.attr("link")(to);
}

// The video output of a colour node, the plain output of a mono node.
const py::object &cameraOutput(const Pipeline::NodeRecord &camera, bool colorNode) {
    return camera.port(colorNode ? "video" : "out");
}

// Lays out the device graph of one configuration on the `depthai.Pipeline`,
// node by node: the device sees the calls in this order, so each step keeps
// its place.
class DeviceGraph {
public:
    // The flags are derived from the configuration once, so it must be final by now. With
    // useStereo alone, rectified is true and stereoDepth false; adding useGrayDepth makes both
    // true; adding useEncodedVideo makes both false. forceUnrectified wins over the other two
    // rectification settings. The primary camera is the left one in stereo and the right one
    // otherwise.
    DeviceGraph(Pipeline &target, const py::object &pipeline)
        : p(target), pipeline(pipeline), c(target.configuration),
          rectified((c.useStereo || c.forceRectified) && !c.forceUnrectified && !c.useEncodedVideo),
          stereoDepth(c.useStereo && (c.useFeatureTracker || c.useColor || c.useGrayDepth) && !c.useEncodedVideo),
          primaryIsLeft(c.useStereo), colorNodes(c.useColorStereoCameras) {}

    void build() {
        // stereoDepth already implies useStereo without encoding, so this fires just when depth is
        // wanted and forceUnrectified is set, for example with useStereo, useColor and
        // forceUnrectified. It comes before the first node is created, which leaves the pipeline
        // untouched.
        if (stereoDepth && !rectified) {
            throwReportedError("this combination of useStereo, useFeatureTracker, useColor and force(Un)Rectified "
                               "is not supported");
        }
        p.imuToCameraLeft = Matrix4{};
        p.orvantaConfigurationYAML = Pipeline::buildConfigurationYaml(c);
        createImu();
        if (c.disableCameras) return;
        // Must precede createCameras, which creates both side cameras when a stereo node exists.
        // That also covers forceRectified without useStereo, where the node serves for
        // rectification only.
        if (rectified || stereoDepth) createStereoDepth();
        createCameras();
        createFrameStreams();
        // Encoders link themselves between cameras and streams, so the general linking below is
        // skipped, and with it the tracker, scripts and exposure control.
        if (c.useEncodedVideo) {
            createEncoders();
            return;
        }
        if (c.useFeatureTracker) {
            createFeatureTracker();
        } else if (p.xoutPrimary.created) {
            primaryTarget = p.xoutPrimary.port("input");
        }
        // Has to run before linkCameras, which reads the script inputs set here; set later, they
        // would stay unlinked.
        if (c.useSlam && c.useFeatureTracker) createScripts();
        linkCameras();
        if (c.useVioAutoExposure) createControlInput();
    }

private:
    void createImu() {
        p.imu = createPipelineNode<Pipeline::ImuNode>(pipeline, "createIMU", {"out"});
        p.xoutImu = createOutputStream(pipeline, "imu");
        // A non-zero value only causes the warning; the rates used are the separate accelerometer
        // and gyroscope ones below.
        if (c.imuFrequencyHz != 0) {
            warn("ignored deprecated configuration.imuFrequencyHz. Use accFrequencyHz and gyroFrequencyHz instead");
        }
        const py::object &node = p.imu.node;
        node.attr("enableIMUSensor")(depthaiValue("IMUSensor.ACCELEROMETER_RAW"), c.accFrequencyHz);
        node.attr("enableIMUSensor")(depthaiValue("IMUSensor.GYROSCOPE_RAW"), c.gyroFrequencyHz);
        // Either option turns batching off by setting both values to 0.
        const bool unbatched = c.fastImu || c.lowLatency;
        node.attr("setBatchReportThreshold")(unbatched ? 0 : 8);
        node.attr("setMaxBatchReports")(unbatched ? 0 : 15);
        linkPorts(p.imu.port("out"), p.xoutImu.port("input"));
    }

    void createStereoDepth() {
        p.stereo =
            createPipelineNode<Pipeline::StereoDepthNode>(pipeline, "createStereoDepth",
                                                          {"initialConfig", "left", "right", "syncedLeft",
                                                           "syncedRight", "depth", "rectifiedLeft", "rectifiedRight"});
        const py::object &node = p.stereo.node;
        if (stereoDepth) {
            node.attr("setLeftRightCheck")(true);
            // Subpixel and extended disparity are never on together: here one is the negation of
            // the other, and the branch without depth turns subpixel off.
            node.attr("setSubpixel")(!c.extendedDisparity);
            node.attr("setRectifyEdgeFillColor")(0);
            // Depth exists only with useStereo, where the left camera is primary, so this
            // alignment puts the depth map on the primary camera's rectified view.
            node.attr("setDepthAlign")(depthaiValue("RawStereoDepthConfig.AlgorithmControl.DepthAlign.RECTIFIED_LEFT"));
        } else {
            // Without depth the node is kept for its rectified images, so the matching extras are
            // turned off.
            const py::object &config = p.stereo.port("initialConfig");
            config.attr("setConfidenceThreshold")(200);
            config.attr("setMedianFilter")(depthaiValue("StereoDepthProperties.MedianFilter.MEDIAN_OFF"));
            node.attr("setRectifyEdgeFillColor")(0);
            node.attr("setLeftRightCheck")(false);
            node.attr("setSubpixel")(false);
        }
        node.attr("setExtendedDisparity")(c.extendedDisparity);
        node.attr("setRectification")(true);
    }

    // The colour camera (with useColor) and the left and right cameras.
    void createCameras() {
        const SensorResolutionChoice resolution = colorNodes ? Pipeline::colorSensorResolution(c.inputResolution)
                                                             : Pipeline::monoSensorResolution(c.inputResolution);
        const ImageSize size = Pipeline::inputImageSize(c);
        // The session derives the colour image size from the tracking height; a
        // height it has no colour size for would only fail when the session
        // starts, so refuse the pipeline now.
        if (colorNodes) Pipeline::colorCameraSettings(size.height, "1080p");
        if (c.useColor) createColorCamera(size);

        // A stereo node needs both side cameras, even if useStereo is off. With neither stereo nor
        // colour, only the right camera is created, as the primary one; with useColor alone,
        // neither side camera is.
        const bool leftExists = c.useStereo || p.stereo.created;
        const bool rightExists = c.useStereo || p.stereo.created || (!p.color.created && !c.useStereo);
        if (leftExists) leftCamera = createCamera("CameraBoardSocket.CAM_B", resolution, size);
        if (rightExists) rightCamera = createCamera("CameraBoardSocket.CAM_C", resolution, size);
        if (colorNodes) {
            keepCameras(p.colorLeft, p.colorRight, p.colorPrimary, p.colorSecondary);
        } else {
            keepCameras(p.monoLeft, p.monoRight, p.monoPrimary, p.monoSecondary);
        }
    }

    void createColorCamera(const ImageSize &size) {
        // These checks need stereoDepth, and the second is narrower than its message: useColor
        // with useStereo gives stereoDepth unless video is encoded, so it refuses colour stereo
        // with encoded video.
        if (stereoDepth && !c.useFeatureTracker) {
            throwReportedError("RGBD is currently not supported without feature tracker");
        }
        if (!stereoDepth && c.useStereo) throwReportedError("useColor requires useDepth or !useStereo");
        const ColorCameraSettings settings = Pipeline::colorCameraSettings(size.height, "1080p");
        p.color = createPipelineNode<Pipeline::ColorCameraNode>(
            pipeline, "createColorCamera", {"initialControl", "isp", "video", "preview", "inputControl"});
        const py::object &node = p.color.node;
        node.attr("setBoardSocket")(depthaiValue("CameraBoardSocket.CAM_A"));
        node.attr("setResolution")(settings.value);
        node.attr("setColorOrder")(depthaiValue("ColorCameraProperties.ColorOrder.RGB"));
        node.attr("setPreviewSize")(settings.outputWidth, settings.outputHeight);
    }

    Pipeline::NodeRecord createCamera(const char *socket, const SensorResolutionChoice &resolution,
                                      const ImageSize &size) {
        // Assigning a typed node record to this one keeps only its NodeRecord part, which holds
        // the node and its ports. This lets the rest of the class treat mono and colour cameras
        // alike.
        Pipeline::NodeRecord camera;
        if (colorNodes) {
            camera = createPipelineNode<Pipeline::ColorCameraNode>(
                pipeline, "createColorCamera", {"initialControl", "isp", "video", "preview", "inputControl"});
        } else {
            camera =
                createPipelineNode<Pipeline::MonoCameraNode>(pipeline, "createMonoCamera", {"out", "inputControl"});
        }
        camera.node.attr("setBoardSocket")(depthaiValue(socket));
        camera.node.attr("setResolution")(resolution.value);
        // Sets the size of the "video" output that cameraOutput picks for colour nodes; mono nodes
        // get just the sensor resolution.
        if (colorNodes) camera.node.attr("setVideoSize")(size.width, size.height);
        return camera;
    }

    // Publishes the working records in the Pipeline under both their side and their role. The
    // copies share one Python node, so in stereo the left and primary records refer to the same
    // camera. A camera that was not created is copied as an empty record.
    template <class Node>
    void keepCameras(Node &left, Node &right, Node &primary, Node &secondary) const {
        static_cast<Pipeline::NodeRecord &>(left) = leftCamera;
        static_cast<Pipeline::NodeRecord &>(right) = rightCamera;
        static_cast<Pipeline::NodeRecord &>(primary) = primaryCamera();
        static_cast<Pipeline::NodeRecord &>(secondary) = primaryIsLeft ? rightCamera : leftCamera;
    }

    const Pipeline::NodeRecord &primaryCamera() const { return primaryIsLeft ? leftCamera : rightCamera; }

    // The image streams to the host, and where the left and right images go
    // when nothing else takes them.
    void createFrameStreams() {
        // With the tracker and depth together, no image streams are made and the host gets
        // features and depth instead. Since depth excludes encoding, the last test adds no further
        // case.
        if (!c.useFeatureTracker || !stereoDepth || c.useEncodedVideo) {
            p.xoutPrimary = createOutputStream(pipeline, "primary");
            if (c.useStereo && !c.useGrayDepth) p.xoutSecondary = createOutputStream(pipeline, "secondary");
        }
        // With a colour camera the side images have no stream of their own, so leftTarget and
        // rightTarget stay empty.
        if (p.color.created) return;
        // Maps roles to sides: in stereo the left stream is the primary one, while with a single
        // camera the right stream is primary and the left one stays empty.
        p.xoutLeft = primaryIsLeft ? p.xoutPrimary : p.xoutSecondary;
        p.xoutRight = primaryIsLeft ? p.xoutSecondary : p.xoutPrimary;
        if (p.xoutLeft.created) leftTarget = p.xoutLeft.port("input");
        if (p.xoutRight.created) rightTarget = p.xoutRight.port("input");
    }

    void createEncoders() {
        encode(p.encoderLeft, leftCamera, leftTarget);
        encode(p.encoderRight, rightCamera, rightTarget);
    }

    void encode(Pipeline::VideoEncoderNode &encoder, const Pipeline::NodeRecord &camera, const py::object &target) {
        // Also guards the port lookup below: with a single camera the left record was never
        // created, and asking it for its output would throw.
        if (!target) return;
        encoder = createKindNode<Pipeline::VideoEncoderNode>(pipeline, "node.VideoEncoder", {"input", "bitstream"});
        encoder.node.attr("setDefaultProfilePreset")(30.0, depthaiValue("VideoEncoderProperties.Profile.H264_MAIN"));
        linkPorts(encoder.port("bitstream"), target);
        linkPorts(cameraOutput(camera, colorNodes), encoder.port("input"));
    }

    // The tracker takes the primary images (the colour preview through a
    // grey conversion, when there is a colour camera); the host gets only
    // their metadata.
    void createFeatureTracker() {
        p.featureTracker = createPipelineNode<Pipeline::FeatureTrackerNode>(
            pipeline, "createFeatureTracker", {"inputImage", "passthroughInputImage", "outputFeatures"});
        p.featureTracker.node.attr("setHardwareResources")(2, 2);
        p.xoutFeatures = createOutputStream(pipeline, "trackedFeatures");
        const py::object &trackerInput = p.featureTracker.port("inputImage");
        primaryTarget = trackerInput;
        if (p.color.created) {
            p.imageManip = createPipelineNode<Pipeline::ImageManipNode>(pipeline, "createImageManip",
                                                                        {"initialConfig", "inputImage", "out"});
            linkPorts(p.color.port("preview"), p.imageManip.port("inputImage"));
            p.imageManip.port("initialConfig").attr("setFrameType")(depthaiValue("ImgFrame.Type.GRAY8"));
            linkPorts(p.imageManip.port("out"), trackerInput);
            // The grey conversion already feeds the tracker; keeping the target would make
            // linkCameras link the colour preview to the same input too.
            primaryTarget = py::object();
        } else {
            // Replaces the targets chosen by createFrameStreams: the primary image now goes to the
            // tracker, and the primary stream, if there is one, is fed from the tracker's
            // passthrough below.
            const py::object secondaryTarget = p.xoutSecondary.created ? p.xoutSecondary.port("input") : py::object();
            leftTarget = primaryIsLeft ? trackerInput : secondaryTarget;
            rightTarget = primaryIsLeft ? secondaryTarget : trackerInput;
        }
        if (p.xoutPrimary.created) {
            linkPorts(p.featureTracker.port("passthroughInputImage"), p.xoutPrimary.port("input"));
            p.xoutPrimary.node.attr("setMetadataOnly")(true);
        }
        linkPorts(p.featureTracker.port("outputFeatures"), p.xoutFeatures.port("input"));
    }

    // Script nodes that forward every nth image for SLAM's key frames.
    void createScripts() {
        createScript(p.primaryScript, p.xoutPrimaryScript, "primaryScript");
        // The second script exists only where both side cameras deliver images and no colour
        // camera takes the primary role.
        if ((c.useStereo || p.stereo.created) && !p.color.created) {
            createScript(p.secondaryScript, p.xoutSecondaryScript, "secondaryScript");
        }
        primaryScriptInput = p.primaryScript.input("in");
        if (p.color.created) return;
        const py::object secondaryInput = p.secondaryScript.created ? p.secondaryScript.input("in") : py::object();
        leftScriptInput = primaryIsLeft ? primaryScriptInput : secondaryInput;
        rightScriptInput = primaryIsLeft ? secondaryInput : primaryScriptInput;
    }

    void createScript(Pipeline::ScriptNode &script, Pipeline::XLinkOutNode &output, const char *stream) {
        script.node = pipeline.attr("create")(depthaiValue("node.Script"));
        script.created = true;
        // Script ports are looked up by name on demand, so the two port collections are stored
        // instead of a fixed list; input() and output() read from them and must not be called
        // earlier.
        script.inputs = script.node.attr("inputs");
        script.outputs = script.node.attr("outputs");
        script.node.attr("setScript")(Pipeline::keyframeScript(c.keyframeCandidateEveryNthFrame));
        output = createOutputStream(pipeline, stream);
        linkPorts(script.output("out"), output.port("input"));
    }

    // The camera images to their targets: through the stereo node when there
    // is one, else straight from the cameras.
    void linkCameras() {
        if (p.stereo.created) {
            linkStereo();
        } else if (c.useStereo) {
            linkPorts(cameraOutput(leftCamera, colorNodes), leftTarget);
            linkPorts(cameraOutput(leftCamera, colorNodes), leftScriptInput);
            linkPorts(cameraOutput(rightCamera, colorNodes), rightTarget);
            linkPorts(cameraOutput(rightCamera, colorNodes), rightScriptInput);
        } else {
            const py::object source = p.color.created ? p.color.port("preview")
                                                      : cameraOutput(primaryCamera(), colorNodes);
            linkPorts(source, primaryTarget);
            linkPorts(source, primaryScriptInput);
        }
    }

    void linkStereo() {
        const Pipeline::StereoDepthNode &stereo = p.stereo;
        linkPorts(cameraOutput(leftCamera, colorNodes), stereo.port("left"));
        linkPorts(cameraOutput(rightCamera, colorNodes), stereo.port("right"));
        // The colour preview does not pass through the stereo node, so its script is linked here
        // directly.
        if (p.color.created && p.primaryScript.created) linkPorts(p.color.port("preview"), primaryScriptInput);
        // One output may feed two inputs. With useStereo, tracker and SLAM but no colour, the left
        // image goes to the tracker and the primary script, and the right image only to the
        // secondary script, because rightTarget is empty.
        if (leftTarget || rightTarget || leftScriptInput || rightScriptInput) {
            const py::object &leftOut = stereo.port(rectified ? "rectifiedLeft" : "syncedLeft");
            const py::object &rightOut = stereo.port(rectified ? "rectifiedRight" : "syncedRight");
            linkPorts(leftOut, leftTarget);
            linkPorts(leftOut, leftScriptInput);
            linkPorts(rightOut, rightTarget);
            linkPorts(rightOut, rightScriptInput);
        }
        if (stereoDepth) {
            p.xoutDepth = createOutputStream(pipeline, "depth");
            linkPorts(stereo.port("depth"), p.xoutDepth.port("input"));
        }
    }

    // The host's exposure commands reach every camera.
    void createControlInput() {
        if (c.useFeatureTracker && !c.useSlam) {
            warn("useVioAutoExposure doesn't work with useFeatureTracker && useSlam=False");
        }
        p.xinControl = createPipelineNode<Pipeline::XLinkInNode>(pipeline, "createXLinkIn", {"out"});
        p.xinControl.node.attr("setStreamName")("orvanta_control");
        // The primary and secondary records are left out because they are copies of the side
        // cameras and would link the same node twice. The created test is needed since port()
        // throws on an empty record.
        for (const Pipeline::NodeRecord *camera : {static_cast<const Pipeline::NodeRecord *>(&p.monoRight),
                                                   static_cast<const Pipeline::NodeRecord *>(&p.monoLeft),
                                                   static_cast<const Pipeline::NodeRecord *>(&p.colorRight),
                                                   static_cast<const Pipeline::NodeRecord *>(&p.colorLeft),
                                                   static_cast<const Pipeline::NodeRecord *>(&p.color)}) {
            if (camera->created) linkPorts(p.xinControl.port("out"), camera->port("inputControl"));
        }
    }

    Pipeline &p;
    const py::object &pipeline;
    // Members are initialised in declaration order, so this must stay above the flags that are
    // computed from it.
    const Configuration &c;
    const bool rectified;
    const bool stereoDepth;
    const bool primaryIsLeft;
    const bool colorNodes;
    Pipeline::NodeRecord leftCamera, rightCamera;
    // Where the device sends each camera's images; empty for nowhere.
    py::object leftTarget, rightTarget, primaryTarget;
    // Kept apart from the targets because an image can go to a script and to its target at once.
    py::object leftScriptInput, rightScriptInput, primaryScriptInput;
};

} // namespace

Pipeline::Pipeline(py::object pipeline) : Pipeline(std::move(pipeline), Configuration()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &configuration)
    : Pipeline(std::move(pipeline), configuration, MapperCallback()) {}

Pipeline::Pipeline(py::object pipeline, const Configuration &settings, const MapperCallback &callback)
    : configuration(settings), mapperCallback(callback) {
    // Changes the object's own copy, not the caller's settings, and must happen before build: a
    // mapper callback or an AprilTag path with useSlam off still gets the script nodes when the
    // tracker is used.
    if (mapperCallback || !configuration.aprilTagPath.empty()) configuration.useSlam = true;
    build(pipeline);
}

Pipeline::Pipeline(Pipeline &&other) = default;

Pipeline::~Pipeline() = default;

// The DeviceGraph refers to this object but lives only for this call, so a later move of the
// Pipeline leaves no reference behind.
void Pipeline::build(const py::object &pipeline) { DeviceGraph(*this, pipeline).build(); }

} // namespace daiPlugin
} // namespace orvanta
