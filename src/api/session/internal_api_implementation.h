#ifndef ORVANTA_API_SESSION_INTERNAL_API_IMPLEMENTATION_H
#define ORVANTA_API_SESSION_INTERNAL_API_IMPLEMENTATION_H

// The session object. Its operations are spread over several source files
// by subject (construction, sensor inputs, recording, frame inputs, output
// conversion); they share the members below.
//
// Members are declared in construction order, and the destructor relies on
// it: the odometry control is stopped before anything its worker may reach
// (the recorder, the output processor, the pools) goes away.

#include "api/exposure/auto_exposure.h"
#include "api/inputs/frame_copier.h"
#include "api/inputs/visualization_helper.h"
#include "api/outputs/camera_cache.h"
#include "api/outputs/output_conversion.h"
#include "api/records/calibration_view.h"
#include "api/session/internal_api.h"
#include "api/session/session_slam_settings.h"
#include "odometry/records/map_view_debug.h"
#include "odometry/records/vps_sample.h"
#include "orvanta/frontend.h"
#include "tracker/frame/frame_rectifier.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/frame_set_config.h"
#include "tracker/frame/image.h"
#include "tracker/frame/pre_tracked_images.h"
#include "tracker/frame/rgbd_images.h"
#include "tracker/records/feature.h"
#include "util/containers/allocator.h"
#include "util/sensors/lidar_sample.h"

#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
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
    std::uint64_t droppedOutputCount() const override;
    std::shared_ptr<const orvanta::VioOutput> getOutput() override;
    std::shared_ptr<const orvanta::VioOutput> waitForOutput() override;
    void endOutputWaits() override;
    void finish() override;

    // Recording pass-through.
    void recordJsonString(const std::string &json) override;
    void recordFramesWithParameters(double time, double secondTime, const CameraParameters *firstParameters,
                                    const CameraParameters *secondParameters, int frameNumber, int unused,
                                    const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) override;
    void recordFramesWithFocalLengths(double time, double secondTime, double firstFocalLength, double secondFocalLength,
                                      int frameNumber, int unused, const util::Bitmap *firstBitmap,
                                      const util::Bitmap *secondBitmap) override;
    void recordJson(const nlohmann::json &json) override;
    // Used by the frame inputs before they process a frame.
    void recordFrames(double time, double secondTime, const CameraParameters *firstParameters,
                      const CameraParameters *secondParameters, const util::Bitmap *firstBitmap,
                      const util::Bitmap *secondBitmap, int frameNumber,
                      orvanta::ColorFormat colorFormat = orvanta::ColorFormat::NONE);

    void setFrameSetCallback(const FrameSetCallback &callback) override;
    void setVisualizationEnabled(bool enabled) override;

    // Frame inputs.
    void addMonoFeatureFrame(double time, int width, int height, const orvanta::MonocularFeature *features,
                             std::size_t count, const std::uint8_t *data, orvanta::ColorFormat format,
                             int frameNumber) override;
    void addMonoFeatures(double time, int width, int height, const orvanta::MonocularFeature *features,
                         std::size_t count, int frameNumber) override;
    void addMonoFrame(double time, int width, int height, const std::uint8_t *data, orvanta::ColorFormat format,
                      int frameNumber) override;
    void addStereoFeatureFrames(double time, int width, int height, const orvanta::StereoFeature *features,
                                std::size_t count, const std::uint8_t *leftData, const std::uint8_t *rightData,
                                orvanta::ColorFormat format, int frameNumber) override;
    void addStereoFeatures(double time, int width, int height, const orvanta::StereoFeature *features,
                           std::size_t count, int frameNumber) override;
    void addStereoFrame(double time, int width, int height, const std::uint8_t *leftData, const std::uint8_t *rightData,
                        orvanta::ColorFormat format, int frameNumber) override;
    void addFeaturesWithAlignedDepth(double time, int width, int height, const orvanta::MonocularFeature *features,
                                     std::size_t count, const std::uint8_t *depthData, orvanta::ColorFormat depthFormat,
                                     const std::uint8_t *imageData, const std::uint8_t *secondImageData,
                                     orvanta::ColorFormat imageFormat, double depthScale, int frameNumber) override;
    void addFeaturesWithUnalignedDepth(double time, int width, int height, const orvanta::MonocularFeature *features,
                                       std::size_t count, int depthWidth, int depthHeight,
                                       const std::uint8_t *depthData, orvanta::ColorFormat depthFormat,
                                       double depthScale, const std::uint8_t *imageData,
                                       orvanta::ColorFormat imageFormat, int frameNumber) override;
    void addAlignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                             const std::uint8_t *colorData, const std::uint8_t *depthData,
                             orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat, double depthScale,
                             int frameNumber) override;
    void addRGBDFrame(double time, int width, int height, const std::uint8_t *colorData, const std::uint8_t *depthData,
                      orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat, double depthScale,
                      int frameNumber) override;
    void addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                               const std::uint8_t *colorData, const std::uint8_t *depthData,
                               orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat, double depthScale,
                               int frameNumber) override;
    void addFrameSet(const orvanta::InputFrameSet *frameSet) override;
    void addMonoFrameWithParameters(double time, const CameraParameters &cameraParameters, int width, int height,
                                    const std::uint8_t *data, orvanta::ColorFormat format, int frameNumber) override;
    void addTrackerFrameSet(tracker::FrameSet &frameSet) override;

    // Roads of the frame inputs.
    void addFrame(double time, util::Bitmap &image, orvanta::ColorFormat format, const CameraParameters &intrinsics,
                  int frameNumber, bool rebuildCamera);
    void addStereoFrames(double leftTime, double rightTime, util::Bitmap &left, util::Bitmap &right,
                         orvanta::ColorFormat format, const CameraParameters &leftIntrinsics,
                         const CameraParameters &rightIntrinsics, int frameNumber);
    void addFrameRGBDMaybeAligned(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                  const std::uint8_t *colorData, const std::uint8_t *depthData,
                                  orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat, double depthScale,
                                  int frameNumber, bool aligned);
    void addDepthCapableFrame(double time, int width, int height, const orvanta::MonocularFeature *features,
                              std::size_t count, int depthWidth, int depthHeight, const std::uint8_t *depthData,
                              orvanta::ColorFormat depthFormat, double depthScale, const std::uint8_t *imageData,
                              const std::uint8_t *secondImageData, orvanta::ColorFormat imageFormat, bool depthAligned,
                              int frameNumber);
    // The features are in `featureScratch`.
    void addStereoCapableFrame(double time, int width, int height, const std::uint8_t *leftData,
                               const std::uint8_t *rightData, orvanta::ColorFormat format, int frameNumber);
    void addFrameSetCommon(const std::shared_ptr<tracker::FrameSet> &frameSet, bool copyAllImages);
    void addFrameCommon(const std::shared_ptr<tracker::FrameSet> &frameSet);
    // Valid until the next call for the same camera.
    const tracker::Camera::Parameters &resolveCameraParameters(const CameraParameters &given, int width, int height,
                                                               int cameraIndex);
    std::unique_ptr<tracker::Image> createTrackerImage(util::Bitmap &image,
                                                       std::shared_ptr<const tracker::Camera> camera, int cameraIndex);
    void createVisualizationHelper(int width, int height);
    VisualizationHelper &visualizationHelperOfSize(int width, int height);

    // Images of a frame from the caller's front end; the second is empty
    // without a secondary bitmap.
    std::pair<std::unique_ptr<tracker::Image>, std::unique_ptr<tracker::Image>> createFrontendImages(
        util::Bitmap &primary, util::Bitmap *secondary, std::shared_ptr<const tracker::Camera> primaryCamera,
        std::shared_ptr<const tracker::Camera> secondaryCamera);

    // The odometry's output sink; runs on the thread that made the output.
    void convertOutput(const odometry::Output &output);

    const odometry::Parameters &parameters() const { return debugParameters.parameters; }

private:
    // Camera cache, output conversion and output processor, in this order.
    void createOutputStages();
    // The odometry control (unless recording only) and the recorder (with a
    // folder), both connected to the output conversion.
    void buildControlAndRecorder(const SessionParts &parts);
    // The odometry control for an input that needs one outside recording-only mode.
    odometry::Control &requireControl();
    void addInertial(double time, const orvanta::Vector3d &value,
                     void (recorder::Recorder::*record)(double, const orvanta::Vector3d &),
                     void (odometry::Control::*add)(double, const Eigen::Vector3d &));
    template <class Match>
    void addCameraRays(const char *name, double time, const std::vector<Match> &matches, int cameraIndex,
                       std::vector<Match> odometry::VpsSample::*list);
    void stopOdometry();
    // Counts a frame input; false when it is dropped: recording only, or
    // among the first frames to skip.
    bool admitFrameInput();
    // The first image of a frame input goes to automatic exposure, if any
    // (row stride in pixels, 0 for packed rows); false while frames are held
    // back until it has settled. An input without an image only meets the
    // hold.
    bool passAutoExposure(double time, int width, int height, const std::uint8_t *data, orvanta::ColorFormat format,
                          int rowStride, int frameNumber, float exposureSeconds, float gain);
    bool recordsInputs() const;
    // An RGB-D input as both of its roads take it: the caller's colour image
    // wrapped and its depth as a matrix over the caller's memory.
    struct RgbdInput {
        double time;
        int frameNumber;
        int colorWidth;
        int colorHeight;
        int depthWidth;
        int depthHeight;
        util::Bitmap &color;
        orvanta::ColorFormat colorFormat;
        const cv::Mat &depth;
        orvanta::ColorFormat depthFormat;
        double depthScale;
        bool aligned;
    };
    // The roads that the image and RGB-D inputs choose between, after their
    // shared checks, recording and admission. The copy roads end on the
    // tracker frame-set road; the direct roads make the tracker images.
    void imageCopyRoad(const char *poolName, double time, int frameNumber, const util::Bitmap *const *images,
                       std::size_t count, orvanta::ColorFormat format);
    void stereoDirectRoad(double time, int frameNumber, util::Bitmap &left, util::Bitmap &right,
                          orvanta::ColorFormat format, const std::shared_ptr<const tracker::Camera> (&cameras)[2]);
    void rgbdCopyRoad(const RgbdInput &input);
    void rgbdDirectRoad(const RgbdInput &input, std::shared_ptr<const tracker::Camera> camera);
    // The images of the mono feature road when it has depth to give them.
    tracker::Image::PreTrackedFactory::ImagePair preTrackedDepthImages(
        int width, int height, const std::shared_ptr<const tracker::Camera> &camera,
        const std::shared_ptr<const tracker::Camera> &depthCamera, const cv::Mat &depth, double depthScale,
        bool depthAligned, util::Bitmap *first, util::Bitmap *second, orvanta::ColorFormat imageFormat);
    // The copy roads' pooled copies, in the session's own set.
    void startOwnFrameSet(double time, int frameNumber, std::size_t frameCount);
    tracker::Frame &copyIntoOwnFrame(std::size_t index, const cv::Mat &pixels, util::Allocator<util::Bitmap> &pool);
    // The set goes to the odometry, then its finished front-end outputs.
    void handToOdometry(const std::shared_ptr<tracker::FrameSet> &frameSet);
    std::shared_ptr<tracker::FrameSet> pooledFrameSet(double time, int frameNumber);
    // The layout for a set whose images the session makes itself (direct and
    // feature inputs) or one whose frames carry them (copy roads, frame sets).
    // A layout learned from the other kind holds roles this set cannot play,
    // so a change of kind starts a new one.
    const std::shared_ptr<const tracker::FrameSetConfig> &layoutFor(bool imagesMadeHere);
    // The layout that incoming sets are built into, never held by a set; the
    // same change of kind as above.
    tracker::FrameSetConfig &workingLayoutFor(bool imagesMadeHere);
    void setOutputCameras(const tracker::FrameSet &frameSet);
    void attachDepthFrame(tracker::FrameSet &frameSet);
    const std::vector<Eigen::Matrix4d> &imuToCameraList();
    void trackerFrameSetRoad(tracker::FrameSet &frameSet);
    // The caller's pixels seen as a bitmap for the length of an input call;
    // `slot` 0 or 1 tells the two images of one call apart.
    util::Bitmap &wrapCallerImage(std::size_t slot, int width, int height, orvanta::ColorFormat format,
                                  const std::uint8_t *data);

public:
    odometry::DebugAPI *debugApi = nullptr;
    // The session's own debug connection when `mapViewPath` asks for SLAM's
    // map views; declared before the control, which publishes into it.
    std::unique_ptr<odometry::MapViewDebug> mapViewDebug;
    std::uint64_t inputFrameCounter = 0;
    bool visualizationEnabled = false;
    bool keepColorFrames = true;
    bool headingWarningPending = true;
    DebugParameters debugParameters;
    const SessionSlamSettings slamSettings;
    std::unique_ptr<Calibration> calibration;
    // Present when enabled.
    std::unique_ptr<util::AutoExposure> autoExposure;
    // Layouts handed to frame sets, one per change of layout; the last is the
    // current one. They are never changed, so sets in flight can read theirs
    // on other threads while later sets are built into `workingFrameSetConfig`.
    std::vector<std::shared_ptr<const tracker::FrameSetConfig>> frameSetConfigHistory;
    std::unique_ptr<tracker::FrameSetConfig> workingFrameSetConfig;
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
    // One per camera index; a deque, so that a new camera moves no other.
    std::deque<tracker::Camera::Parameters> resolvedCameraParameters;
    // Turns odometry results into pooled public outputs.
    std::unique_ptr<VioOutputConverter> outputConverter;
    tracker::FrameSet ownFrameSet;
    // Caller colour formats of the frames about to pass addFrameSetCommon,
    // by frame position; a position without one uses its bitmap's format.
    std::vector<orvanta::ColorFormat> callerFormats;
    // Made on first use.
    std::unique_ptr<tracker::Image::PreTrackedFactory> preTrackedFactory;
    std::unique_ptr<tracker::Image::RGBDFactory> rgbdFactory;
    std::unique_ptr<tracker::FrameRectifier> frameRectifier;
    std::unique_ptr<VisualizationHelper> visualizationHelper;
    std::unique_ptr<util::Allocator<util::Bitmap>> frameCopyPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> rgbdColorPool;
    std::unique_ptr<util::Allocator<util::Bitmap>> rgbdDepthPool;
    std::vector<Eigen::Matrix4d> imuToCameraCache;
    // Of wrapCallerImage: made once, so that an input call allocates none.
    std::array<std::unique_ptr<util::Bitmap>, 2> callerImages;
    FrameSetCallback frameSetCallback;
    std::unique_ptr<OutputProcessor> outputProcessor;
    std::unique_ptr<odometry::Control> control;
    // What SLAM could not save at its shutdown, told from its thread.
    struct SaveFailures {
        std::mutex lock;
        std::vector<std::string> messages;
    };
    std::shared_ptr<SaveFailures> saveFailures = std::make_shared<SaveFailures>();
    std::unique_ptr<recorder::Recorder> recorder;
};

} // namespace api

#endif
