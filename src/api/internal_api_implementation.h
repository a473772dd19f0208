#ifndef ORVANTA_API_INTERNAL_API_IMPLEMENTATION_H
#define ORVANTA_API_INTERNAL_API_IMPLEMENTATION_H

// The session object. Its operations are spread over several source files
// by subject (construction, sensor inputs, recording, frame inputs, output
// conversion); they share the members below.
//
// Members are declared in construction order, and the destructor relies on
// it: the odometry control is stopped before anything its worker may reach
// (the recorder, the output processor, the pools) goes away.

#include "api/calibration.h"
#include "api/camera_cache.h"
#include "api/frame_copier.h"
#include "api/internal_api.h"
#include "api/output_conversion.h"
#include "odometry/vps_sample.h"
#include "orvanta/frontend.h"
#include "tracker/feature.h"
#include "tracker/frame_set.h"
#include "tracker/frame_set_config.h"
#include "tracker/image.h"
#include "util/allocator.h"
#include "util/lidar_sample.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace api {

class InternalAPIImplementation : public InternalAPI {
public:
    InternalAPIImplementation(const DebugParameters &debugParameters, std::unique_ptr<orvanta::Frontend> frontend,
                              const std::vector<CameraCalibration> &cameraCalibrations, const SessionParts &parts);
    ~InternalAPIImplementation() override;

    void setOutputCallback(const std::function<void(std::shared_ptr<const orvanta::VioOutput>)> &callback) override;

    // Sensor inputs.
    void addAcc(double time, const orvanta::Vector3d &acceleration) override;
    void addGyro(double time, const orvanta::Vector3d &angularVelocity) override;
    void addBarometer(double time, double pressure, double temperature) override;
    void addMagnetometer(double time, const orvanta::Vector3d &field) override;
    void addWorldMagneticField(double time, const orvanta::Vector3d &field) override;
    void addAltitude(double time, float altitude) override;
    void addHeading(double time, float heading) override;
    void addGlobalPoseWgs(double time, const orvanta::WgsCoordinates &coordinates,
                          const orvanta::Quaternion &orientation, const orvanta::Matrix3d &positionCovariance,
                          double orientationVariance) override;
    void addGnss(double time, const orvanta::WgsCoordinates &coordinates,
                 const orvanta::Matrix3d &positionCovariance) override;
    void addGlobalPose(const orvanta::InputGlobalPose &pose) override;
    void addFrameCameraRaysTo3D(double time, const std::vector<orvanta::CameraRayTo3DMatch> &matches,
                                int cameraIndex) override;
    void addFrameCameraRaysToWgs(double time, const std::vector<orvanta::CameraRayToWgsMatch> &matches,
                                 int cameraIndex) override;
    void addTrigger(double time, int tag) override;
    void addAbsolutePose(const orvanta::Pose &pose, const orvanta::Matrix3d &positionCovariance,
                         double orientationVariance) override;
    void addVelocity(double time, const orvanta::Vector3d &velocity, const orvanta::Matrix3d &covariance) override;
    void addSpeed(double time, double speed, double variance) override;
    void visualization(const std::string &type) override;
    void addLidar(const util::LidarSample &sample) override;
    void connectDebugAPI(odometry::DebugAPI *debugApi) override;

    // Polling.
    bool hasOutput() override;
    std::shared_ptr<const orvanta::VioOutput> getOutput() override;
    std::shared_ptr<const orvanta::VioOutput> waitForOutput() override;

    // Recording pass-through.
    void recordJsonString(const std::string &json) override;
    void recordFramesWithParameters(double time, double secondTime, const CameraParameters *firstParameters,
                                    const CameraParameters *secondParameters, int frameNumber, int unused,
                                    const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) override;
    void recordFramesWithFocalLengths(double time, double secondTime, double firstFocalLength,
                                      double secondFocalLength, int frameNumber, int unused,
                                      const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) override;
    void recordJson(const nlohmann::json &json) override;
    // Used by the frame inputs before they process a frame.
    void recordFrames(double time, double secondTime, const CameraParameters *firstParameters,
                      const CameraParameters *secondParameters, const util::Bitmap *firstBitmap,
                      const util::Bitmap *secondBitmap, int frameNumber);

    void setFrameSetCallback(const FrameSetCallback &callback) override;
    void setVisualizationEnabled(bool enabled) override;

    // Images of a frame from the caller's front end; the second is empty
    // without a secondary bitmap.
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> createFrontendImages(
        util::Bitmap &primary, util::Bitmap *secondary, std::shared_ptr<const tracker::Camera> primaryCamera,
        std::shared_ptr<const tracker::Camera> secondaryCamera);

    // The odometry's output sink; runs on the thread that made the output.
    void convertOutput(const odometry::Output &output);

    const odometry::Parameters &parameters() const { return debugParameters.parameters; }

private:
    // The odometry control for an input that needs one outside recording-only mode.
    odometry::Control &requireControl();
    void addInertial(double time, const orvanta::Vector3d &value,
                     void (recorder::Recorder::*record)(double, const orvanta::Vector3d &),
                     void (odometry::Control::*add)(double, const Eigen::Vector3d &));
    template <class Match>
    void addCameraRays(const char *name, double time, const std::vector<Match> &matches, int cameraIndex,
                       std::vector<Match> odometry::VpsSample::*list);
    void stopOdometry();

public:
    odometry::DebugAPI *debugApi = nullptr;
    std::uint64_t inputFrameCounter = 0;
    bool visualizationEnabled = false;
    bool keepColorFrames = true;
    bool headingWarningPending = true;
    DebugParameters debugParameters;
    std::unique_ptr<Calibration> calibration;
    std::vector<std::shared_ptr<tracker::FrameSetConfig>> frameSetConfigHistory;
    std::unique_ptr<orvanta::Frontend> frontend;
    bool hasFrontend = false;
    std::mutex outputMutex;
    std::unique_ptr<tracker::Image::Factory> imageFactory;
    // Made on first use.
    std::unique_ptr<tracker::Image::FrontendFactory> frontendFactory;
    FrameCopier frameCopier;
    util::Allocator<util::LidarSample> lidarSamplePool;
    std::unique_ptr<GnssVioOutputPool> gnssOutputPool;
    std::unique_ptr<VioOutputPool> outputPool;
    std::unique_ptr<util::Allocator<tracker::FrameSet>> frameSetPool;
    util::Allocator<tracker::DepthFrame> depthFramePool;
    std::vector<tracker::Feature> featureScratch;
    // Camera per camera index, public cameras and camera-to-output transforms.
    std::unique_ptr<CameraCache> cameraCache;
    // Turns odometry results into pooled public outputs.
    std::unique_ptr<OutputConverter> outputConverter;
    tracker::FrameSet ownFrameSet;
    FrameSetCallback frameSetCallback;
    std::unique_ptr<OutputProcessor> outputProcessor;
    std::unique_ptr<odometry::Control> control;
    std::unique_ptr<recorder::Recorder> recorder;
};

} // namespace api

#endif
