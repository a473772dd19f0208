/*
 * Builds a session, wires its output path and controls the order in which it stops. The control's
 * worker passes outputs to convertOutput(), and the output converter sends results on to the
 * recorder and the output processor, which serves the callback and the polling calls. Those sinks
 * are held as raw pointers, so the control is destroyed ahead of them. Save failures take a
 * separate route: the control's parts append them to a locked list that finish() reads once the
 * control has stopped.
 */
#include "api/session/internal_api_implementation.h"

#include "api/mapping/mapper_builder.h"
#include "api/outputs/output_processor.h"
#include "recorder/recorder.h"
#include "tracker/frame/frontend_images.h"
#include "tracker/frame/image_factory.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <opencv2/core.hpp>

#include <Eigen/Core>

#include <algorithm>
#include <stdexcept>

namespace api {
namespace {

// Values of the feature, matcher and descriptor kinds that only a Python
// back end provides; this engine has none.
bool needsPythonBackEnd(const odometry::Parameters &parameters) {
    // The two pairs of kinds are gated differently: the vps kinds count when at least one of the
    // two flags in checkKinds is on, the SLAM descriptor kinds regardless. With both flags off, a
    // vpsKind of 5 is ignored, but a descriptorType of 5 still returns true.
    const odometry::ParametersCore &core = parameters.core;
    const int featureKind = core.vpsKind;
    const int matcherKind = core.vpsSubKind;
    const int descriptorKind = parameters.slam.descriptorType;
    const int descriptorUtilsKind = parameters.slam.descriptorUtilsType;
    // The kinds are checked when the feature back end is on, or when the
    // visual-positioning settings ask for the check (the `vps` set does).
    const bool checkKinds = core.featureBackendEnabled || core.vpsExtendedCheck;
    if (checkKinds && ((featureKind >= 3 && featureKind <= 7) || matcherKind == 2)) return true;
    return (descriptorKind >= 3 && descriptorKind <= 7) || descriptorUtilsKind == 1;
}

} // namespace

// create() falls back to these builders when the caller passes no parts. A test can start from
// them and replace just one.
SessionParts SessionParts::standard() {
    SessionParts parts;
    parts.buildControl = [](const odometry::Parameters &parameters, const odometry::Control::OutputCallback &callback,
                            const odometry::ControlParts &controlParts) {
        return odometry::Control::build(parameters, callback, controlParts);
    };
    parts.buildRecorder = &recorder::Recorder::create;
    return parts;
}

std::unique_ptr<InternalAPI> InternalAPI::create(const DebugParameters &debugParameters,
                                                 std::unique_ptr<orvanta::Frontend> frontend,
                                                 const std::vector<CameraCalibration> &cameraCalibrations,
                                                 const SessionParts &parts) {
    return std::make_unique<InternalAPIImplementation>(debugParameters, std::move(frontend), cameraCalibrations, parts);
}

// Members initialise in the order the header declares them, not the order written here:
// debugParameters has to precede the members built from it, and frontend has to precede
// hasFrontend. The `this->` selects the member over the parameter of the same name, and the
// frontend parameter is already empty by then. hasFrontend keeps its answer after
// createFrontendImages() has moved the frontend away.
InternalAPIImplementation::InternalAPIImplementation(const DebugParameters &debugParameters,
                                                     std::unique_ptr<orvanta::Frontend> frontend,
                                                     const std::vector<CameraCalibration> &cameraCalibrations,
                                                     const SessionParts &parts)
    : debugParameters(debugParameters),
      slamSettings(SessionSlamSettings::fromParameters(this->debugParameters.parameters)),
      calibration(Calibration::create(cameraCalibrations, this->debugParameters.cameraScales,
                                      this->debugParameters.parameters)),
      frontend(std::move(frontend)), hasFrontend(static_cast<bool>(this->frontend)),
      lidarSamplePool([] { return std::make_unique<util::LidarSample>(); }, "LidarSample", 0),
      gnssOutputPool(createGnssVioOutputPool()), outputPool(createVioOutputPool()),
      frameSetPool(std::make_unique<util::Allocator<tracker::FrameSet>>(
          [] { return std::make_unique<tracker::FrameSet>(); }, "FrameSet", 0)),
      depthFramePool([this] { return tracker::DepthFrame::create(this->debugParameters.parameters); }, "API DepthFrame",
                     0) {
    const odometry::Parameters &parameters = this->debugParameters.parameters;
    const odometry::ParametersCore &core = parameters.core;
    if (core.aeEnabled)
        autoExposure = util::AutoExposure::create(parameters, this->debugParameters.autoExposureCallback);
    imageFactory = tracker::Image::Factory::create(parameters);
    createOutputStages();
    // Can lower OpenCV's thread count but not raise it: with 8 configured and 4 current, the
    // result is 4. The setting belongs to the process, so it affects other users of OpenCV too.
    cv::setNumThreads(std::min(parameters.tracker.openCvThreads, cv::getNumThreads()));
    if (this->debugParameters.autoExposureCallback && !core.aeEnabled)
        util::warn("Need to set `aeEnabled: true` to enable auto exposure.");

    // A constructor that throws doesn't get its own destructor run, so the handler has to stop the
    // odometry itself. This matters, for instance, when the recorder's builder throws after the
    // control has been built.
    try {
        buildControlAndRecorder(parts);
        if (!parameters.slam.mapViewPath.empty() || !parameters.tracker.trackLogPath.empty()) {
            mapViewDebug = odometry::MapViewDebug::create(parameters.slam.mapViewPath, parameters.tracker.trackLogPath);
            connectDebugAPI(&mapViewDebug->api());
        }
        for (int i = 0; i < 2; ++i) frameSetConfigHistory.push_back(tracker::FrameSetConfig::create());
        workingFrameSetConfig = tracker::FrameSetConfig::create();
        keepColorFrames = parameters.slam.mapperEnabled;
        outputProcessor->setMapperCallback(this->debugParameters.mapperCallback);
        // Checked inside the try, after the control exists, so a rejected configuration is torn
        // down by the handler below.
        if (needsPythonBackEnd(parameters)) util::throwError("Compiled without Python backend support.");
    } catch (...) {
        stopOdometry();
        throw;
    }
}

InternalAPIImplementation::~InternalAPIImplementation() { stopOdometry(); }

void InternalAPIImplementation::createOutputStages() {
    const odometry::Parameters &parameters = debugParameters.parameters;
    const odometry::ParametersCore &core = parameters.core;
    // The cache comes first because the converter is given a reference to it. The map reads
    // imuToOutput as 16 values in column-major order.
    cameraCache =
        std::make_unique<CameraCache>(*calibration, Eigen::Map<const Eigen::Matrix4d>(parameters.imuToOutput.data()),
                                      parameters.tracker.undistortImages, parameters.tracker.cameraFieldOfViewDegrees);
    outputConverter = VioOutputConverter::create(parameters, *cameraCache, *outputPool, *gnssOutputPool);
    outputProcessor = OutputProcessor::create(static_cast<int>(core.vioOutputQueueSize),
                                              static_cast<int>(core.mapperOutputQueueSize), core.outputQueueDropOldest,
                                              core.separateOutputThreads, core.outputThreads, core.pollOutputs);
}

void InternalAPIImplementation::buildControlAndRecorder(const SessionParts &parts) {
    const odometry::Parameters &parameters = debugParameters.parameters;
    if (!debugParameters.recordingOnly) {
        OutputProcessor *processor = outputProcessor.get();
        odometry::ControlSessionHooks session;
        session.buildMapper = [processor](const tracker::FrameSet &firstFrameSet) {
            return slam::buildMapper(*processor, firstFrameSet);
        };
        session.hasMapperCallback = static_cast<bool>(debugParameters.mapperCallback);
        // The closure copies the saveFailures pointer instead of capturing the session. finish()
        // takes the same lock, as reports may come from another thread.
        session.reportSaveFailure = [failures = saveFailures](const std::string &message) {
            std::lock_guard<std::mutex> guard(failures->lock);
            failures->messages.push_back(message);
        };
        const odometry::ControlParts controlParts = odometry::ControlParts::standard(session);
        // The callback captures `this`, and the mapper builder above holds the raw processor
        // pointer, so the control must be gone before the session's members are.
        control = parts.buildControl(
            parameters, [this](const odometry::Output &output) { convertOutput(output); }, controlParts);
    }
    if (!debugParameters.recordingFolder.empty())
        recorder = parts.buildRecorder(debugParameters.recordingFolder, parameters, "data.jsonl");
    // The recorder pointer is null when no recording folder is set, so the converter has to accept
    // a null sink there.
    outputConverter->setSinks({recorder.get(), outputProcessor.get(), nullptr});
}

// The control's worker converts outputs, which reach the recorder and the
// output processor: stop it before either is destroyed.
void InternalAPIImplementation::stopOdometry() { control.reset(); }

// Gate for calls that need the control. The pointer is null after finish() and, from the start, in
// a recording-only session, so both cases throw here.
odometry::Control &InternalAPIImplementation::requireControl() {
    if (!control) util::throwError("input after GL cleanup");
    return *control;
}

void InternalAPIImplementation::setOutputCallback(
    const std::function<void(std::shared_ptr<const orvanta::VioOutput>)> &callback) {
    outputProcessor->setOutputCallback(callback);
}

bool InternalAPIImplementation::hasOutput() { return outputProcessor->hasOutput(); }

std::uint64_t InternalAPIImplementation::droppedOutputCount() const { return outputConverter->droppedOutputCount(); }

// The control stops before the list is read, because failures are reported while it saves its
// files. The list isn't cleared, so a second call throws the same first message again.
void InternalAPIImplementation::finish() {
    stopOdometry();
    std::lock_guard<std::mutex> guard(saveFailures->lock);
    if (!saveFailures->messages.empty()) throw std::runtime_error(saveFailures->messages.front());
}

std::shared_ptr<const orvanta::VioOutput> InternalAPIImplementation::getOutput() {
    return outputProcessor->getOutput();
}

std::shared_ptr<const orvanta::VioOutput> InternalAPIImplementation::waitForOutput() {
    return outputProcessor->waitForOutput();
}

void InternalAPIImplementation::endOutputWaits() { outputProcessor->endOutputWaits(); }

void InternalAPIImplementation::setFrameSetCallback(const FrameSetCallback &callback) {
    // The mapper setting turns on the same keepColorFrames flag in the constructor, so clearing
    // the flag for an empty callback would also take the colour copies from the mapper.
    frameSetCallback = callback;
    // The callback receives frame sets with colour copies of their images.
    keepColorFrames = true;
}

void InternalAPIImplementation::setVisualizationEnabled(bool enabled) { visualizationEnabled = enabled; }

// The primary image gets camera index 0 and the secondary index 1. A null secondary leaves the
// second pointer of the result null.
std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>>
InternalAPIImplementation::createFrontendImages(util::Bitmap &primary, util::Bitmap *secondary,
                                                std::shared_ptr<const tracker::Camera> primaryCamera,
                                                std::shared_ptr<const tracker::Camera> secondaryCamera) {
    if (primary.getChannelCount() != 1) util::throwError("Frontend tracker requires single-channel images");
    // Made on the first call and kept, because the frontend is moved into the factory and can't be
    // given twice. The channel check runs first, so a rejected image leaves the frontend in place.
    if (!frontendFactory) frontendFactory = tracker::Image::FrontendFactory::create(std::move(frontend), parameters());
    const Calibration::Transforms &extrinsics = calibration->allExtrinsics();
    const std::vector<Eigen::Matrix4d> imuToCamera(extrinsics.begin(), extrinsics.end());
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> images;
    images.first = frontendFactory->createImage(primary, std::move(primaryCamera), 0, imuToCamera);
    if (secondary) images.second = frontendFactory->createImage(*secondary, std::move(secondaryCamera), 1, imuToCamera);
    return images;
}

} // namespace api
