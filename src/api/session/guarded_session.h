/*
 * Declares a decorator around one session: the wrapper is an InternalAPI itself and owns another,
 * so a caller holds it like the session it wraps. Its single data member is the owning pointer, so
 * queues, pools, callbacks and the odometry live behind it. Inputs go in through the add calls,
 * and outputs come back through a callback or the polling calls. inside() hands out the wrapped
 * session directly, and calls made on that reference skip the error wrapping.
 */
#ifndef ORVANTA_API_SESSION_GUARDED_SESSION_H
#define ORVANTA_API_SESSION_GUARDED_SESSION_H

// The session as the public builder hands it out: every call goes to the
// session inside, and whatever a library underneath throws comes out as
// "Orvanta error: <call>: ..." (see util/error_boundary.h).

#include "api/session/internal_api.h"

#include <memory>

namespace api {

// Deriving from InternalAPI and not from the narrower PollingAPI puts the recording, lidar and
// debug calls behind the same boundary. A new pure virtual method in InternalAPI needs an override
// here, or this class turns abstract and can't be constructed.
class GuardedSession final : public InternalAPI {
public:
    // Takes sole ownership. The pointer must not be null, since inside() dereferences it without a
    // check.
    explicit GuardedSession(std::unique_ptr<InternalAPI> inner);
    // Destroys the wrapped session too, which for InternalAPIImplementation stops the odometry.
    // Failures to save the map aren't thrown on that path, so call finish() first to learn of
    // them.
    ~GuardedSession() override;

    // The session inside, for the engine's own tools and tests.
    InternalAPI &inside() { return *inner; }

    void setOutputCallback(const std::function<void(std::shared_ptr<const orvanta::VioOutput>)> &callback) override;
    void addAcc(double time, const orvanta::Vector3d &acceleration) override;
    void addGyro(double time, const orvanta::Vector3d &angularVelocity) override;
    void addBarometer(double time, double pressure, double temperature) override;
    void addMagnetometer(double time, const orvanta::Vector3d &field) override;
    void addWorldMagneticField(double time, const orvanta::Vector3d &field) override;
    // Altitude and heading are float where pressure and speed are double, so a double argument
    // narrows without an error.
    void addAltitude(double time, float altitude) override;
    void addHeading(double time, float heading) override;
    // Position uncertainty is a full 3x3 covariance, while orientation uncertainty is one scalar
    // variance.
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
    // The session may have connected an interface of its own already: its constructor does so when
    // a map view path or a track log path is set.
    void connectDebugAPI(odometry::DebugAPI *debugApi) override;
    // A separate call from getOutput(), so with several polling threads the answer can be out of
    // date by the time the output is fetched.
    bool hasOutput() override;
    // Answered by the output converter, which works with the output pool, and not by the output
    // processor behind the polling calls.
    std::uint64_t droppedOutputCount() const override;
    std::shared_ptr<const orvanta::VioOutput> getOutput() override;
    std::shared_ptr<const orvanta::VioOutput> waitForOutput() override;
    void endOutputWaits() override;
    void finish() override;
    void recordJsonString(const std::string &json) override;
    void recordFramesWithParameters(double time, double secondTime, const CameraParameters *firstParameters,
                                    const CameraParameters *secondParameters, int frameNumber, int unused,
                                    const util::Bitmap *firstBitmap, const util::Bitmap *secondBitmap) override;
    void recordFramesWithFocalLengths(double time, double secondTime, double firstFocalLength, double secondFocalLength,
                                      int frameNumber, int unused, const util::Bitmap *firstBitmap,
                                      const util::Bitmap *secondBitmap) override;
    // The json type is merely declared through json_fwd.hpp, so a caller that builds one must
    // include the full nlohmann header.
    void recordJson(const nlohmann::json &json) override;
    void setFrameSetCallback(const FrameSetCallback &callback) override;
    void setVisualizationEnabled(bool enabled) override;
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
    // One width and height cover the image and the depth map. depthScale follows imageFormat here
    // but comes before imageData in addFeaturesWithUnalignedDepth, so an argument list can't be
    // carried over from one call to the other unchanged.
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
    // Has the same parameter list as addAlignedRGBDFrame, so a mix-up of the two compiles; the
    // method name is the sole difference at the call site.
    void addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                               const std::uint8_t *colorData, const std::uint8_t *depthData,
                               orvanta::ColorFormat colorFormat, orvanta::ColorFormat depthFormat, double depthScale,
                               int frameNumber) override;
    void addFrameSet(const orvanta::InputFrameSet *frameSet) override;
    void addMonoFrameWithParameters(double time, const CameraParameters &cameraParameters, int width, int height,
                                    const std::uint8_t *data, orvanta::ColorFormat format, int frameNumber) override;
    // Takes a non-const reference, so the call may change the caller's set, unlike addFrameSet,
    // which takes a pointer to const.
    void addTrackerFrameSet(tracker::FrameSet &frameSet) override;

private:
    // References from inside() point to this object and dangle once the wrapper is destroyed.
    std::unique_ptr<InternalAPI> inner;
};

} // namespace api

#endif
