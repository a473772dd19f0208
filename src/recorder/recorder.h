#ifndef ORVANTA_RECORDER_RECORDER_H
#define ORVANTA_RECORDER_RECORDER_H

// Writes everything that enters a session, and every output, into a
// recording folder: JSON lines in one data file plus the side files. Record
// operations copy their arguments and return without waiting for the write.

#include "calibration/camera_parameters.h"
#include "orvanta/input_frame.h"
#include "orvanta/types.h"
#include "orvanta/vio.h"
#include "orvanta/vio_output.h"

#include <nlohmann/json_fwd.hpp>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace recorder {

// Pixels; -1 for a value the caller does not know. The same four values the
// session takes with a frame.
using Intrinsics = api::CameraParameters;

class Recorder {
public:
    using Matrix3d = std::array<std::array<double, 3>, 3>;

    // Finishes and closes the recording.
    virtual ~Recorder();
    virtual void recordAcc(double time, const orvanta::Vector3d &acceleration) = 0;
    virtual void recordGyro(double time, const orvanta::Vector3d &angularVelocity) = 0;
    virtual void recordMagnetometer(double time, const orvanta::Vector3d &field) = 0;
    virtual void recordWorldMagneticField(double time, const orvanta::Vector3d &field) = 0;
    virtual void recordGlobalPose(const orvanta::InputGlobalPose &pose) = 0;
    virtual void recordAltitude(double time, float altitude) = 0;
    virtual void recordHeading(double time, float heading) = 0;
    virtual void recordVps(double time, const std::vector<orvanta::CameraRayToWgsMatch> &matches, int cameraIndex) = 0;
    virtual void recordVps(double time, const std::vector<orvanta::CameraRayTo3DMatch> &matches, int cameraIndex) = 0;
    virtual void recordBarometer(double time, double pressure, std::optional<double> temperature) = 0;
    // Image data may be null; intrinsics may be null.
    virtual void recordMonoFrame(double time, int width, int height, const std::uint8_t *image,
                                 const Intrinsics *intrinsics, orvanta::ColorFormat colorFormat, double fps) = 0;
    virtual void recordStereoFrame(double time, int width, int height, const std::uint8_t *firstImage,
                                   const std::uint8_t *secondImage, const Intrinsics *firstIntrinsics,
                                   const Intrinsics *secondIntrinsics, orvanta::ColorFormat colorFormat,
                                   double fps) = 0;
    // A frame with externally tracked features; image data may be null.
    virtual void recordMonoFrame(double time, int width, int height, const orvanta::MonocularFeature *features,
                                 std::size_t featureCount, const std::uint8_t *image, const Intrinsics *intrinsics,
                                 orvanta::ColorFormat colorFormat, double fps) = 0;
    // Features without an image.
    virtual void recordMonoFeatures(double time, int width, int height, const orvanta::MonocularFeature *features,
                                    std::size_t featureCount) = 0;
    virtual void recordStereoFeatures(double time, int width, int height, const orvanta::StereoFeature *features,
                                      std::size_t featureCount) = 0;
    // Features with a depth image aligned to them; every pointer may be null.
    virtual void recordStereoDepthFeatures(double time, int width, int height,
                                           const orvanta::MonocularFeature *features, std::size_t featureCount,
                                           const std::uint8_t *depth, orvanta::ColorFormat depthFormat,
                                           const std::uint8_t *image, const std::uint8_t *secondImage,
                                           orvanta::ColorFormat imageFormat, double depthScale, double fps) = 0;
    virtual void recordUnalignedStereoDepth(double time, int width, int height,
                                            const orvanta::MonocularFeature *features, std::size_t featureCount,
                                            int depthWidth, int depthHeight, const std::uint8_t *depth,
                                            orvanta::ColorFormat depthFormat, double depthScale,
                                            const std::uint8_t *image, orvanta::ColorFormat imageFormat,
                                            double fps) = 0;
    // Two stereo-depth devices: cameras 0-2 and 3-5, two frames lines.
    virtual void recordDualStereoDepthFrame(
        double time, int width, int height, const orvanta::MonocularFeature *firstFeatures,
        const orvanta::MonocularFeature *secondFeatures, std::size_t firstFeatureCount, std::size_t secondFeatureCount,
        const std::uint8_t *firstDepth, const std::uint8_t *secondDepth, orvanta::ColorFormat depthFormat,
        const std::uint8_t *image1a, const std::uint8_t *image1b, const std::uint8_t *image2a,
        const std::uint8_t *image2b, orvanta::ColorFormat imageFormat, double depthScale, double fps) = 0;
    virtual void recordRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                 const std::uint8_t *color, const std::uint8_t *depth, orvanta::ColorFormat colorFormat,
                                 orvanta::ColorFormat depthFormat, double depthScale, double fps, bool aligned) = 0;
    virtual void recordFrameSet(const orvanta::InputFrameSet &frameSet, double fps) = 0;
    // Writes the output's JSON text (taken on the calling thread) as one line.
    virtual void recordVioOutput(const std::shared_ptr<const orvanta::VioOutput> &output) = 0;
    virtual void recordPose(std::string name, orvanta::Pose pose) = 0;
    virtual void recordPoseWgs(std::string name, double time, const orvanta::WgsCoordinates &coordinates,
                               const orvanta::Quaternion &orientation) = 0;
    virtual void recordExternalPose(const orvanta::Pose &pose, const Matrix3d &positionCovariance,
                                    double orientationVariance) = 0;
    virtual void recordVelocity(double time, const orvanta::Vector3d &velocity, const Matrix3d &covariance) = 0;
    virtual void recordSpeed(double time, double speed, double variance) = 0;
    virtual void recordJsonString(const std::string &json) = 0;
    virtual void recordJson(const nlohmann::json &json) = 0;
    // Side files, written on the calling thread.
    virtual void recordCalibration(const std::string &calibrationJson) = 0;
    virtual void recordCalibrationJson(const std::string &calibrationJson) = 0;
    virtual void recordConfiguration(const std::string &configurationJson) = 0;
    virtual void recordVioConfig(const std::string &configurationYaml) = 0;

    // Empty while the recording works. The first write that fails (a data
    // line, a side file, a video file, an encoder that ends early) is
    // reported once, as "Orvanta ERROR: recording to <folder> failed:
    // <reason>"; the recording then stops: the data file keeps its whole
    // lines and is closed, the videos are finished, and every later record
    // operation does nothing. This returns that reason from then on.
    virtual std::string failure() const = 0;

    // Creates the folder when missing; JSON lines go to `folder`/`fileName`.
    static std::unique_ptr<Recorder> create(const std::string &folder, const odometry::Parameters &parameters,
                                            const std::string &fileName);
};

} // namespace recorder

#endif
