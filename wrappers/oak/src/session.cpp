#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "device_polling.h"
#include "orvanta/messages.h"
#include "python_errors.h"
#include "queue_sync.h"
#include "session_engine.h"
#include "usb_speed.h"

namespace py = pybind11;

namespace orvanta {
namespace daiPlugin {
namespace {

// Largest device-time difference between the messages of one capture.
constexpr double GROUP_TIME_TOLERANCE = 0.01;

Matrix4 multiply(const Matrix4 &a, const Matrix4 &b) {
    Matrix4 product{};
    for (int r = 0; r < 4; ++r)
        for (int c = 0; c < 4; ++c)
            for (int k = 0; k < 4; ++k) product[r][c] += a[r][k] * b[k][c];
    return product;
}

class SessionImpl : public Session {
public:
    SessionImpl(Pipeline &pipeline, py::object device)
        : hooks(pipeline.hooks), configuration(pipeline.configuration),
          cameraControl(py::module_::import("depthai").attr("CameraControl")()),
          calibration(Pipeline::buildCalibrationJson(configuration, pipeline.imuToCameraLeft, device)),
          rgbToPrimary(calibration.rgbToPrimary),
          rgbCamera(Camera::buildPinhole(calibration.rgbIntrinsics, calibration.rgbImageSize.width,
                                         calibration.rgbImageSize.height)) {
        depthSize = calibration.inputSize;
        primarySize = configuration.useColor ? calibration.rgbImageSize : calibration.inputSize;
        openQueues(pipeline, device);
        checkUsbSpeed(device, configuration);
        vio = internal::engineFactory()(engineSettings(pipeline));
        checkUsbSpeed(device, configuration);

        poller = std::make_unique<DevicePoller>(configuration, hooks,
                                                DevicePoller::Sizes{primarySize, depthSize, calibration.depthScale},
                                                *queueSync, imuQueue, *vio);
        stop = false;
        pollingThread = std::thread([this] { poll(); });
    }

    ~SessionImpl() override {
        if (vio) close();
    }

    bool hasOutput() override {
        requireRunning();
        return vio->hasOutput();
    }

    std::shared_ptr<const VioOutput> getOutput() override {
        requireRunning();
        return vio->getOutput();
    }

    std::shared_ptr<const VioOutput> waitForOutput() override {
        requireRunning();
        std::shared_ptr<const VioOutput> output;
        {
            py::gil_scoped_release release;
            WaitRegistration registration(*this);
            output = vio->waitForOutput();
        }
        if (stop) throwReportedError("terminated during waitForOutput (not safe)");
        requirePolling();
        return output;
    }

    bool work() override { throwReportedError("Session::work() is DEPRECATED"); }

    // The engine inputs wait for its locks, which the polling thread may hold
    // while it waits for the Python lock (automatic exposure's command).
    void addTrigger(double time, int tag) override {
        requireRunning();
        py::gil_scoped_release release;
        vio->addTrigger(time, tag);
    }

    void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) override {
        requireRunning();
        py::gil_scoped_release release;
        vio->addAbsolutePose(pose, positionCovariance, orientationVariance);
    }

    void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3d &positionCovariance) override {
        requireRunning();
        py::gil_scoped_release release;
        vio->addGnss(time, coordinates, positionCovariance);
    }

    CameraPose getRgbCameraPose(const VioOutput &output) const override {
        const CameraPose primary = output.getCameraPose(0);
        CameraPose result;
        result.pose = Pose::fromMatrix(output.pose.time, multiply(primary.pose.asMatrix(), rgbToPrimary));
        // The cameras share a rigid body; the primary's velocity stands in for
        // the colour camera's, a few centimetres away.
        result.velocity = primary.velocity;
        result.camera = rgbCamera;
        return result;
    }

    void close() override {
        if (!vio) return;
        stop.exchange(true);
        py::gil_scoped_release release;
        // Ending the output queue first also lets go of a polling thread that
        // waits for room in it (outputQueueDropOldest off, nobody reading).
        // A thread still waiting for an output would be inside the engine
        // when it is destroyed: wake it and let it leave first.
        vio->endOutputWaits();
        if (pollingThread.joinable()) pollingThread.join();
        pollingThread = std::thread();
        {
            std::unique_lock<std::mutex> lock(waitMutex);
            waitsLeft.wait(lock, [this] { return activeWaits == 0; });
        }
        poller.reset();
        vio.reset();
    }

private:
    // The device streams the pipeline created, and the control input.
    void openQueues(const Pipeline &pipeline, const py::object &device) {
        queueSync = internal::QueueSync::create(device, GROUP_TIME_TOLERANCE);
        const int monoQueueSize = static_cast<int>(configuration.monoQueueSize);
        const int depthQueueSize = static_cast<int>(configuration.depthQueueSize);
        if (pipeline.xoutPrimary.created) queueSync->addFrameQueue("primary", monoQueueSize, false);
        if (pipeline.xoutSecondary.created) queueSync->addFrameQueue("secondary", monoQueueSize, false);
        if (pipeline.xoutPrimaryScript.created) queueSync->addFrameQueue("primaryScript", monoQueueSize, true);
        if (pipeline.xoutSecondaryScript.created) queueSync->addFrameQueue("secondaryScript", monoQueueSize, true);
        if (pipeline.xoutDepth.created) queueSync->addFrameQueue("depth", depthQueueSize, false);
        if (pipeline.xoutFeatures.created) queueSync->addFeatureQueue("trackedFeatures", depthQueueSize);
        imuQueue = device.attr("getOutputQueue")("orvanta_imu", configuration.imuQueueSize, false);
        if (pipeline.xinControl.created) controlQueue = device.attr("getInputQueue")("orvanta_control");
    }

    internal::EngineSettings engineSettings(const Pipeline &pipeline) {
        internal::EngineSettings settings;
        settings.configurationYaml = pipeline.orvantaConfigurationYAML;
        settings.calibrationJson = calibration.calibrationJson;
        settings.width = primarySize.width;
        settings.height = primarySize.height;
        settings.recordingFolder = configuration.recordingFolder;
        settings.recordingOnly = configuration.recordingOnly || configuration.disableCameras ||
                                 configuration.useEncodedVideo;
        settings.mapperCallback = pipeline.mapperCallback;
        if (configuration.useVioAutoExposure) {
            settings.autoExposureCallback = [this](const AutoExposureOutput &output) { sendExposure(output); };
        }
        return settings;
    }

    // Counts a thread inside the engine's waitForOutput.
    struct WaitRegistration {
        SessionImpl &session;
        explicit WaitRegistration(SessionImpl &session) : session(session) {
            std::lock_guard<std::mutex> lock(session.waitMutex);
            ++session.activeWaits;
        }
        ~WaitRegistration() {
            {
                std::lock_guard<std::mutex> lock(session.waitMutex);
                --session.activeWaits;
            }
            session.waitsLeft.notify_all();
        }
    };

    // Calls on a closed session must not reach the destroyed engine; after a
    // polling error the engine gets no more device input.
    void requireRunning() const {
        if (!vio || stop) throwReportedError("Session is closed.");
        requirePolling();
    }

    void requirePolling() const {
        if (!pollingFailed) return;
        std::string message;
        {
            std::lock_guard<std::mutex> lock(errorMutex);
            message = pollingError;
        }
        throwReportedError("DepthAI polling stopped after an error: %s", message.c_str());
    }

    void poll() {
        // One thread state for the thread's life: taking the lock with a
        // fresh one every pass costs more than an idle pass itself.
        py::gil_scoped_acquire threadState;
        while (!stop) {
            bool read = false;
            try {
                const bool imuRead = poller->pollImu();
                const bool framesRead = !configuration.disableCameras && poller->pollFrames();
                read = imuRead || framesRead;
            } catch (const std::exception &error) {
                // The process goes on; the session reports the error from
                // its next call.
                failPolling(error.what());
                return;
            }
            // The lock is let go between passes, also when data keeps coming.
            py::gil_scoped_release betweenPasses;
            if (!read) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }

    void failPolling(const std::string &message) {
        printError(message);
        {
            std::lock_guard<std::mutex> lock(errorMutex);
            pollingError = message;
        }
        pollingFailed = true;
        vio->endOutputWaits();
    }

    // The engine's exposure choice as a manual-exposure command for the
    // cameras; runs on the thread that feeds frames.
    void sendExposure(const AutoExposureOutput &output) {
        py::gil_scoped_acquire lock;
        try {
            cameraControl.attr("setManualExposure")(static_cast<std::int32_t>(output.exposureTimeMicros[0]),
                                                    static_cast<std::int32_t>(output.gain[0]));
            controlQueue.attr("send")(cameraControl);
        } catch (py::error_already_set &error) {
            printPythonError(error);
        }
    }

    Hooks hooks;
    Configuration configuration;
    py::object cameraControl;
    DeviceCalibration calibration;
    Matrix4 rgbToPrimary;
    std::shared_ptr<const Camera> rgbCamera;
    ImageSize primarySize;
    ImageSize depthSize;
    py::object controlQueue;
    std::unique_ptr<internal::QueueSync> queueSync;
    py::object imuQueue;
    std::unique_ptr<api::PollingAPI> vio;
    std::unique_ptr<DevicePoller> poller;
    std::thread pollingThread;
    std::atomic<bool> stop{true};
    std::atomic<bool> pollingFailed{false};
    mutable std::mutex errorMutex;
    std::string pollingError;
    std::mutex waitMutex;
    std::condition_variable waitsLeft;
    int activeWaits = 0;
};

} // namespace

Session::~Session() = default;

std::unique_ptr<Session> Pipeline::startSession(py::object device) {
    return std::make_unique<SessionImpl>(*this, std::move(device));
}

} // namespace daiPlugin
} // namespace orvanta
