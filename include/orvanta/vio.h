#ifndef ORVANTA_VIO_H
#define ORVANTA_VIO_H

// A visual-inertial odometry session. Build one with Vio::builder(), set the
// output callback, then feed sensor samples and frames. Times are seconds;
// inputs run on the caller's threads, one frame input at a time.
//
// Live and offline feeding. By default (`vioThread: true`) the session
// processes on a thread of its own and the input calls only queue. A frame is
// processed once IMU samples past its time have arrived (a frame after the
// last IMU sample never is). When frames come faster than they are processed,
// as from a loop that reads a recording from disk, queued frames are dropped
// with "Orvanta WARN: Dropping N frames! ...". To feed recorded data as fast
// as it is read, configure
//     vioThread: false
//     outputThreads: false
// Then the input call that completes a synchronised sample processes it on the
// calling thread and runs the output callback inside that call (the callback
// must not call back into the session): nothing is dropped, every output has
// been delivered when the last input call returns, and the outputs are those
// of orvanta-replay. `blockingReplay: true` instead keeps the session's thread
// and makes a frame input wait while `frameQueueSize` frames are queued.
//
// Destroying a session stops and joins its threads and discards what is still
// queued: frames not yet processed and outputs not yet delivered. With the
// session's own processing thread (the default, and `blockingReplay`) the last
// frames fed are thus lost, and with its delivery thread (`outputThreads:
// true`, the default) the last outputs may be; with the two settings above,
// nothing is.

#include "orvanta/export.h"
#include "orvanta/input_frame.h"
#include "orvanta/mapping.h"
#include "orvanta/types.h"
#include "orvanta/vio_output.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvanta {

class Frontend;

using Matrix3d = std::array<std::array<double, 3>, 3>;

struct InputGlobalPose {
    double time = 0.0;
    WgsCoordinates coordinates{};
    Matrix3d positionCovariance{};
    // All components exactly 0: no orientation given.
    Quaternion orientation{};
    double orientationVariance = 0.0;
    // 0 GNSS fix, 1 external global pose, 2 recorded only.
    std::int32_t kind = 0;
};

class ORVANTA_EXPORT Vio {
public:
    class ORVANTA_EXPORT Builder {
    public:
        // The settings shared by every copy of one builder.
        class ORVANTA_EXPORT Data {
        public:
            virtual ~Data();
        };

        Builder setConfigurationYAML(const std::string &yaml);
        Builder setConfigurationJSON(const std::string &json);
        Builder setCalibrationJSON(const std::string &json);
        // Scales every camera to input images `width` pixels wide; the height
        // is not used.
        Builder setCalibrationJSONScaled(const std::string &json, int width, int height);
        Builder setRecordingFolder(const std::string &folder);
        // Inputs are only recorded, nothing is processed.
        Builder setRecordingOnly(bool recordingOnly);
        Builder setFrontend(std::unique_ptr<Frontend> frontend);
        Builder setMapperCallback(const std::function<void(std::shared_ptr<const mapping::MapperOutput>)> &callback);
        Builder setAutoExposureCallback(const std::function<void(const AutoExposureOutput &)> &callback);
        std::unique_ptr<Vio> build();

        explicit Builder(std::shared_ptr<Data> data);
        // The shared state, for in-process code that builds on a session
        // builder (the replay).
        const std::shared_ptr<Data> &sharedData() const { return data; }

    private:
        std::shared_ptr<Data> data;
    };

    static Builder builder();

    virtual ~Vio();
    // Before the first input; not with polling. Runs on the session's delivery
    // thread, or with `outputThreads: false` on the thread that processed the
    // frame. The output comes from a pool: release it promptly.
    virtual void setOutputCallback(const std::function<void(std::shared_ptr<const VioOutput>)> &callback) = 0;
    virtual void addAcc(double time, const Vector3d &acceleration) = 0;
    virtual void addGyro(double time, const Vector3d &angularVelocity) = 0;
    // Hectopascals; a temperature (kelvins) of 0 or less means none.
    virtual void addBarometer(double time, double pressure, double temperature) = 0;
    virtual void addMagnetometer(double time, const Vector3d &field) = 0;
    virtual void addWorldMagneticField(double time, const Vector3d &field) = 0;
    virtual void addAltitude(double time, float altitude) = 0;
    virtual void addHeading(double time, float heading) = 0;
    virtual void addGlobalPoseWgs(double time, const WgsCoordinates &coordinates, const Quaternion &orientation,
                                  const Matrix3d &positionCovariance, double orientationVariance) = 0;
    virtual void addGnss(double time, const WgsCoordinates &coordinates, const Matrix3d &positionCovariance) = 0;
    virtual void addGlobalPose(const InputGlobalPose &pose) = 0;
    virtual void addFrameCameraRaysTo3D(double time, const std::vector<CameraRayTo3DMatch> &matches,
                                        int cameraIndex) = 0;
    virtual void addFrameCameraRaysToWgs(double time, const std::vector<CameraRayToWgsMatch> &matches,
                                         int cameraIndex) = 0;
    virtual void addTrigger(double time, int tag) = 0;
    virtual void addAbsolutePose(const Pose &pose, const Matrix3d &positionCovariance, double orientationVariance) = 0;
    virtual void addVelocity(double time, const Vector3d &velocity, const Matrix3d &covariance) = 0;
    virtual void addSpeed(double time, double speed, double variance) = 0;
    virtual void visualization(const std::string &type) = 0;

    // Frame inputs. The caller owns the pixel memory (and feature arrays): it
    // is read during the call only and may be reused or freed as soon as the
    // call returns, on every road and with any threading. By default the
    // pixels are first copied into the session's pooled bitmaps; with
    // `directFrameInput: true` the tracker's images are made straight from
    // the caller's memory, one copy fewer, but still before the call returns.
    // Rows are packed (addFrameSet takes a stride). Widths and heights are
    // pixels, depth scales metres per depth unit. Stereo and depth inputs need
    // `useStereo`.

    // Only the features are processed; the image is recorded.
    virtual void addMonoFeatureFrame(double time, int width, int height, const MonocularFeature *features,
                                     std::size_t count, const std::uint8_t *data, ColorFormat format,
                                     int frameNumber) = 0;
    virtual void addMonoFeatures(double time, int width, int height, const MonocularFeature *features,
                                 std::size_t count, int frameNumber) = 0;
    virtual void addMonoFrame(double time, int width, int height, const std::uint8_t *data, ColorFormat format,
                              int frameNumber) = 0;
    // Either image pointer may be null; images are used only with SLAM on.
    virtual void addStereoFeatureFrames(double time, int width, int height, const StereoFeature *features,
                                        std::size_t count, const std::uint8_t *leftData, const std::uint8_t *rightData,
                                        ColorFormat format, int frameNumber) = 0;
    virtual void addStereoFeatures(double time, int width, int height, const StereoFeature *features, std::size_t count,
                                   int frameNumber) = 0;
    virtual void addStereoFrame(double time, int width, int height, const std::uint8_t *leftData,
                                const std::uint8_t *rightData, ColorFormat format, int frameNumber) = 0;
    // Depth in GRAY or GRAY16.
    virtual void addFeaturesWithAlignedDepth(double time, int width, int height, const MonocularFeature *features,
                                             std::size_t count, const std::uint8_t *depthData, ColorFormat depthFormat,
                                             const std::uint8_t *imageData, const std::uint8_t *secondImageData,
                                             ColorFormat imageFormat, double depthScale, int frameNumber) = 0;
    virtual void addFeaturesWithUnalignedDepth(double time, int width, int height, const MonocularFeature *features,
                                               std::size_t count, int depthWidth, int depthHeight,
                                               const std::uint8_t *depthData, ColorFormat depthFormat,
                                               double depthScale, const std::uint8_t *imageData,
                                               ColorFormat imageFormat, int frameNumber) = 0;
    virtual void addAlignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                     const std::uint8_t *colorData, const std::uint8_t *depthData,
                                     ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
                                     int frameNumber) = 0;
    virtual void addRGBDFrame(double time, int width, int height, const std::uint8_t *colorData,
                              const std::uint8_t *depthData, ColorFormat colorFormat, ColorFormat depthFormat,
                              double depthScale, int frameNumber) = 0;
    virtual void addUnalignedRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                                       const std::uint8_t *colorData, const std::uint8_t *depthData,
                                       ColorFormat colorFormat, ColorFormat depthFormat, double depthScale,
                                       int frameNumber) = 0;
    // The set, its pixels, features and extra data are read during the call
    // only, like those of the other frame inputs.
    virtual void addFrameSet(const InputFrameSet *frameSet) = 0;
    // Adds one caller-made JSON line to the recording, if any.
    virtual void recordJsonString(const std::string &json) = 0;
};

} // namespace orvanta

#endif
