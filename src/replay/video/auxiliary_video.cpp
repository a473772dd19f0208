/*
 * Pairs each tracker output with the auxiliary video frame filmed at the same tag and gives it a
 * pose and a camera. openAuxiliaryVideo() reads the calibration, builds the video input and hands
 * both to the implementation, whose frameFor() then reads the video forward, derives the pose from
 * camera 0, undistorts if asked and copies the image into the caller's pool. The video is never
 * rewound, so outputs must be asked for in rising tag order. Without a calibrated camera the
 * frames still come out, but with only a time and no camera.
 */
#include "replay/video/auxiliary_video.h"

#include "api/public/camera_impl.h"
#include "parameters/command_line_parameters.h"
#include "replay/video/output_frames.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/undistorter.h"
#include "util/base/error.h"
#include "util/io/file_util.h"

#include <nlohmann/json.hpp>

namespace replay {
namespace {

// The contains() test has to come first, because operator[] on a const json object must not be
// used with an absent key. Integers pass as well and are converted to double.
double numberIn(const nlohmann::json &entry, const char *key) {
    if (!entry.contains(key) || !entry[key].is_number()) {
        util::throwError("The calibration's auxiliary camera needs the number \"%s\".", key);
    }
    return entry[key].get<double>();
}

// Tells whether undistorting would change anything: a list of zeros counts as no distortion, so
// such a camera keeps its original images and camera model.
bool hasDistortion(const tracker::Camera &camera) {
    const tracker::Camera::Parameters parameters = camera.parameters();
    if (parameters.model == tracker::Camera::PINHOLE) return false;
    for (double coefficient : parameters.distortionCoefficients) {
        if (coefficient != 0.0) return true;
    }
    return false;
}

// Plain matrix product a * b, so for column vectors b acts first. With identity rotations, a shift
// of 1 along x in a and 0.1 in b gives c[0][3] = 1 * 0.1 + 1 * 1 = 1.1.
AuxiliaryCalibration::Matrix4 product(const AuxiliaryCalibration::Matrix4 &a, const AuxiliaryCalibration::Matrix4 &b) {
    AuxiliaryCalibration::Matrix4 c{};
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            for (int k = 0; k < 4; ++k) c[i][j] += a[i][k] * b[k][j];
        }
    }
    return c;
}

class AuxiliaryVideoImpl : public AuxiliaryVideo {
public:
    AuxiliaryVideoImpl(std::unique_ptr<VideoInput> video, AuxiliaryCalibration calibration, const Settings &settings)
        : video(std::move(video)), calibration(std::move(calibration)), settings(settings) {
        // The parameter of the same name has been moved from by now, so the member must be read
        // through this->.
        if (this->calibration.camera) camera = std::make_shared<api::CameraImpl>(this->calibration.camera);
    }

    std::shared_ptr<const orvanta::Frame> frameFor(const orvanta::VioOutput &output, OutputFrames &copies) override {
        const int tag = output.tag;
        // Tags below the counter belong to video frames that are already consumed and cannot be
        // read again.
        if (tag < 1 || tag < counter) return nullptr;
        std::shared_ptr<util::Bitmap> image;
        // The video is read in step with the frame tags: frame tag - 1 is the
        // one filmed with that frame.
        while (counter <= tag) {
            // Frames of skipped tags are read and dropped to stay in step. With counter 1 and tag
            // 3, video frames 0, 1 and 2 are read, the last is used and counter ends at 4.
            video->frame(image, counter - 1);
            ++counter;
        }
        // The counter has already moved past this tag, so asking for it again also gives null.
        if (!image || image->isEmpty()) return nullptr;

        auto frame = std::make_shared<orvanta::Frame>();
        // Indices 0 and 1 are those OutputFrames::framesOf() gives to the tracked cameras.
        frame->index = 2;
        // Set apart from the pose below so that a frame without a calibrated camera still carries
        // its time.
        frame->cameraPose.pose.time = output.pose.time;
        std::shared_ptr<const orvanta::Camera> frameCamera = camera;
        std::shared_ptr<util::Bitmap> copy;
        if (camera) {
            const orvanta::Pose primary = output.getCameraPose(0).pose;
            // Chains the auxiliary camera into camera 0 first, then applies camera 0's own pose
            // matrix.
            frame->cameraPose.pose =
                orvanta::Pose::fromMatrix(output.pose.time, product(primary.asMatrix(), calibration.rgbToPrimary));
            if (settings.undistort && hasDistortion(*calibration.camera)) {
                // Created on the first frame that needs it, since the image size is not known
                // earlier; that size then holds for the rest of the video.
                if (!undistorter) {
                    undistorter = tracker::Undistorter::create(image->getWidth(), image->getHeight(),
                                                               static_cast<float>(calibration.camera->focalLength()),
                                                               undistortion, true);
                }
                tracker::Undistorter::Result undistorted = undistorter->undistort(*image, calibration.camera);
                // The pinhole camera is wrapped once, from the first result, and shared by all
                // later undistorted frames.
                if (!pinhole) pinhole = std::make_shared<api::CameraImpl>(undistorted.camera);
                frameCamera = pinhole;
                copy = copies.copyBitmap(*undistorted.image);
            }
        }
        frame->cameraPose.camera = frameCamera;
        // The untouched image is copied only when no undistorted copy was made above.
        frame->image = copy ? copy : copies.copyBitmap(*image);
        return frame;
    }

private:
    std::unique_ptr<VideoInput> video;
    AuxiliaryCalibration calibration;
    Settings settings;
    std::shared_ptr<const orvanta::Camera> camera;
    // Tag of the next video frame to read. It starts at 1 because tag 1 goes with video frame 0,
    // and it only grows.
    int counter = 1;
    // Tracker settings of the undistorter: undistorted copies at the input size.
    odometry::ParametersTracker undistortion = [] {
        odometry::ParametersTracker tracker;
        tracker.undistortImages = true;
        tracker.rectifiedWidth = 0;
        tracker.rectifiedFocalScale = 1.0f;
        return tracker;
    }();
    std::unique_ptr<tracker::Undistorter> undistorter;
    std::shared_ptr<const orvanta::Camera> pinhole;
};

} // namespace

AuxiliaryVideo::~AuxiliaryVideo() = default;

AuxiliaryCalibration readAuxiliaryCalibration(const nlohmann::json &calibration) {
    AuxiliaryCalibration result;
    if (!calibration.is_object() || !calibration.contains("auxiliary")) return result;
    const nlohmann::json &entries = calibration["auxiliary"];
    // A calibration without auxiliary cameras is valid: the result keeps its null camera and
    // identity matrix.
    if (!entries.is_array() || entries.empty()) return result;
    const nlohmann::json &entry = entries[0];
    if (!entry.is_object()) util::throwError("The calibration's auxiliary camera is not an object.");

    if (!entry.contains("rgbToPrimary") || !entry["rgbToPrimary"].is_array()) {
        util::throwError("The calibration's auxiliary camera needs the matrix \"rgbToPrimary\".");
    }
    const nlohmann::json &rows = entry["rgbToPrimary"];
    ORVANTA_ASSERT(rows.size() == 3 || rows.size() == 4, 163);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // The matrix must be square, so 3 rows of 4 values are refused. A 3x3 matrix fills only
        // the rotation, leaving the translation at zero.
        ORVANTA_ASSERT(rows[i].is_array() && rows[i].size() == rows.size(), 165);
        for (std::size_t j = 0; j < rows.size(); ++j) {
            if (!rows[i][j].is_number()) util::throwError("\"rgbToPrimary\" of the auxiliary camera is not numeric.");
            result.rgbToPrimary[i][j] = rows[i][j].get<double>();
        }
    }

    tracker::Camera::Parameters parameters;
    parameters.focalLengthX = numberIn(entry, "focalLengthX");
    parameters.focalLengthY = numberIn(entry, "focalLengthY");
    parameters.principalPointX = numberIn(entry, "principalPointX");
    parameters.principalPointY = numberIn(entry, "principalPointY");
    parameters.fieldOfViewDegrees = 180.0f;
    if (entry.contains("distortionCoefficients")) {
        const nlohmann::json &coefficients = entry["distortionCoefficients"];
        if (!coefficients.is_array())
            util::throwError("\"distortionCoefficients\" of the auxiliary camera is not a list.");
        for (const nlohmann::json &c : coefficients) {
            if (!c.is_number()) util::throwError("\"distortionCoefficients\" of the auxiliary camera is not numeric.");
            parameters.distortionCoefficients.push_back(c.get<double>());
        }
        // The presence of the list picks this model, whatever its values; hasDistortion() looks at
        // the values later.
        parameters.model = tracker::Camera::BROWN_CONRADY;
    } else {
        parameters.model = tracker::Camera::PINHOLE;
    }
    // The cast drops any fraction, so 640.7 becomes 640.
    const int width = static_cast<int>(numberIn(entry, "imageWidth"));
    const int height = static_cast<int>(numberIn(entry, "imageHeight"));
    result.camera = tracker::Camera::create(parameters, width, height);
    return result;
}

std::unique_ptr<AuxiliaryVideo> AuxiliaryVideo::create(std::unique_ptr<VideoInput> video,
                                                       AuxiliaryCalibration calibration, const Settings &settings) {
    return std::make_unique<AuxiliaryVideoImpl>(std::move(video), std::move(calibration), settings);
}

std::unique_ptr<AuxiliaryVideo> openAuxiliaryVideo(const std::string &folder, const CommandLineParameters &record,
                                                   const nlohmann::json &calibration, bool ffmpeg) {
    const std::string path = folder + "/rgb_video.mp4";
    // Tested before the calibration is parsed, so a malformed auxiliary entry does no harm in a
    // folder without the video.
    if (!util::fileExists(path)) return nullptr;
    const odometry::Parameters &parameters = record.parameters;
    VideoInput::Settings video;
    video.path = path;
    video.color = parameters.slam.mapperEnabled;
    video.readAhead = false;
    video.ffmpegEnabled = ffmpeg;
    video.preload = parameters.core.replayPreloadVideo;
    video.preloadLimit = record.options.maxFrames;
    // Read before the video input is built, so a bad calibration throws first.
    AuxiliaryCalibration auxiliary = readAuxiliaryCalibration(calibration);
    std::unique_ptr<VideoInput> input = VideoInput::build(video);
    input->preload();
    return AuxiliaryVideo::create(std::move(input), std::move(auxiliary), {parameters.tracker.undistortImages});
}

} // namespace replay
