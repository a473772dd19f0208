#ifndef ORVANTA_RECORDER_RECORDER_IMPL_H
#define ORVANTA_RECORDER_RECORDER_IMPL_H

// The recorder behind Recorder::create. Record operations copy what they need
// into a task for the one writer thread, which writes the data lines in call
// order; images go to the video recorder on the calling thread first.

#include "recorder/data_lines.h"
#include "recorder/encoded_video_writer.h"
#include "recorder/frame_lines.h"
#include "recorder/output_file.h"
#include "recorder/recorder.h"
#include "recorder/recording_settings.h"
#include "recorder/recording_status.h"
#include "recorder/video_recorder.h"
#include "util/threads/thread_pool.h"

#include <atomic>
#include <functional>
#include <map>

namespace recorder {

class RecorderImpl : public Recorder {
public:
    RecorderImpl(const std::string &folder, const odometry::Parameters &parameters, const std::string &fileName);
    // Finishes the videos, then writes every line still queued (unless the
    // recording has failed).
    ~RecorderImpl() override;

    void recordAcc(double time, const orvanta::Vector3d &acceleration) override;
    void recordGyro(double time, const orvanta::Vector3d &angularVelocity) override;
    void recordMagnetometer(double time, const orvanta::Vector3d &field) override;
    void recordWorldMagneticField(double time, const orvanta::Vector3d &field) override;
    void recordGlobalPose(const orvanta::InputGlobalPose &pose) override;
    void recordAltitude(double time, float altitude) override;
    void recordHeading(double time, float heading) override;
    void recordVps(double time, const std::vector<orvanta::CameraRayToWgsMatch> &matches, int cameraIndex) override;
    void recordVps(double time, const std::vector<orvanta::CameraRayTo3DMatch> &matches, int cameraIndex) override;
    void recordBarometer(double time, double pressure, std::optional<double> temperature) override;
    void recordMonoFrame(double time, int width, int height, const std::uint8_t *image, const Intrinsics *intrinsics,
                         orvanta::ColorFormat colorFormat, double fps) override;
    void recordStereoFrame(double time, int width, int height, const std::uint8_t *firstImage,
                           const std::uint8_t *secondImage, const Intrinsics *firstIntrinsics,
                           const Intrinsics *secondIntrinsics, orvanta::ColorFormat colorFormat, double fps) override;
    void recordMonoFrame(double time, int width, int height, const orvanta::MonocularFeature *features,
                         std::size_t featureCount, const std::uint8_t *image, const Intrinsics *intrinsics,
                         orvanta::ColorFormat colorFormat, double fps) override;
    void recordMonoFeatures(double time, int width, int height, const orvanta::MonocularFeature *features,
                            std::size_t featureCount) override;
    void recordStereoFeatures(double time, int width, int height, const orvanta::StereoFeature *features,
                              std::size_t featureCount) override;
    void recordStereoDepthFeatures(double time, int width, int height, const orvanta::MonocularFeature *features,
                                   std::size_t featureCount, const std::uint8_t *depth,
                                   orvanta::ColorFormat depthFormat, const std::uint8_t *image,
                                   const std::uint8_t *secondImage, orvanta::ColorFormat imageFormat, double depthScale,
                                   double fps) override;
    void recordDualStereoDepthFrame(double time, int width, int height, const orvanta::MonocularFeature *firstFeatures,
                                    const orvanta::MonocularFeature *secondFeatures, std::size_t firstFeatureCount,
                                    std::size_t secondFeatureCount, const std::uint8_t *firstDepth,
                                    const std::uint8_t *secondDepth, orvanta::ColorFormat depthFormat,
                                    const std::uint8_t *image1a, const std::uint8_t *image1b,
                                    const std::uint8_t *image2a, const std::uint8_t *image2b,
                                    orvanta::ColorFormat imageFormat, double depthScale, double fps) override;
    void recordUnalignedStereoDepth(double time, int width, int height, const orvanta::MonocularFeature *features,
                                    std::size_t featureCount, int depthWidth, int depthHeight,
                                    const std::uint8_t *depth, orvanta::ColorFormat depthFormat, double depthScale,
                                    const std::uint8_t *image, orvanta::ColorFormat imageFormat, double fps) override;
    void recordRGBDFrame(double time, int colorWidth, int colorHeight, int depthWidth, int depthHeight,
                         const std::uint8_t *color, const std::uint8_t *depth, orvanta::ColorFormat colorFormat,
                         orvanta::ColorFormat depthFormat, double depthScale, double fps, bool aligned) override;
    void recordFrameSet(const orvanta::InputFrameSet &frameSet, double fps) override;
    void recordVioOutput(const std::shared_ptr<const orvanta::VioOutput> &output) override;
    void recordPose(std::string name, orvanta::Pose pose) override;
    void recordPoseWgs(std::string name, double time, const orvanta::WgsCoordinates &coordinates,
                       const orvanta::Quaternion &orientation) override;
    void recordExternalPose(const orvanta::Pose &pose, const Matrix3d &positionCovariance,
                            double orientationVariance) override;
    void recordVelocity(double time, const orvanta::Vector3d &velocity, const Matrix3d &covariance) override;
    void recordSpeed(double time, double speed, double variance) override;
    void recordJsonString(const std::string &json) override;
    void recordJson(const nlohmann::json &json) override;
    void recordCalibration(const std::string &calibrationJson) override;
    void recordCalibrationJson(const std::string &calibrationJson) override;
    void recordConfiguration(const std::string &configurationJson) override;
    void recordVioConfig(const std::string &configurationYaml) override;
    std::string failure() const override;

    // Posts a dropped-frame line.
    void frameDrop(double time);

private:
    // On the calling threads: true once the recording has failed. The first
    // call after the failure has the writer close the data file.
    bool stopped();
    // stopped(), and on the frame-calling thread the videos are finished.
    bool framesStopped();
    void post(std::function<void()> task);
    // On the writer thread: the text and a line end, in one write; nothing
    // once the recording has failed.
    void writeLine(const std::string &line);
    // On the writer thread, or once the writer has ended.
    void closeDataFile();
    // On the writer thread: a line whose text comes from the line builders.
    // A template, so that the line's captures make one task, not two.
    template <class Line>
    void postLine(Line line) {
        if (stopped()) return;
        writer->enqueue([this, line = std::move(line)]() mutable {
            // Building a line may write files: not once the recording failed.
            if (!status->failed()) writeLine(line());
        });
    }
    void postDepthLine(const DepthLine &line);
    // H.264 data of one camera into its encoded-video writer; true when stored.
    bool recordEncoded(int camera, const std::uint8_t *data, std::size_t size, int width, int height, double fps);
    // On the calling thread.
    void writeSideFile(const std::string &name, const std::string &text);

    // First, so that it outlives every thread that reports to it.
    const std::unique_ptr<RecordingStatus> status;
    std::atomic<bool> closeRequested{false};
    const RecordingSettings settings;
    const std::string folder;
    const std::string dataFileName;
    std::unique_ptr<OutputFile> dataFile;
    const double cpuInterval;
    bool cpuSampleTaken = false;
    double lastCpuSampleTime = 0;
    std::unique_ptr<CpuRecorder> cpuRecorder;
    const int defaultVpsCamera;
    // Used only on the writer thread.
    DataLines dataLines;
    FrameLines frameLines;
    std::unique_ptr<util::Processor> writer;
    // Used only on the calling threads.
    std::unique_ptr<VideoRecorder> videoRecorder;
    std::map<int, std::unique_ptr<EncodedVideoWriter>> encodedWriters;
};

} // namespace recorder

#endif
