/*
 * Loads a recorded folder into ready-made frame sets with known poses, and derives from those
 * poses the trail, motion, key points and tracks that a SLAM test feeds in. readSyntheticRecording
 * comes first: it reads the calibration, pairs pose lines with frame lines by position, and gives
 * each kept frame its images, optional depth and world-to-camera matrices. The groundTruth
 * functions then leave the recording unchanged and take an index into its kept frames, not a frame
 * number. World points from groundTruthKeyPoints can go straight into groundTruthTracks, which
 * projects them into any frame.
 */
#include "support/synthetic_recording.h"

#include "parameters/parameters.h"
#include "tracker/frame/frame_set_config.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include <Eigen/Geometry>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace test {

namespace {

namespace fs = std::filesystem;

[[noreturn]] void failReading(const std::string &message) { throw std::runtime_error("Orvanta error: " + message); }

// Carries no time of its own: an entry belongs to the frames line at the same position in the
// file's order.
struct TruthLine {
    Eigen::Matrix4d imuToWorld = Eigen::Matrix4d::Identity();
};

struct FramesLine {
    double time = 0.0;
    int number = -1;
};

// A missing or non-numeric coordinate throws a json exception, which readDataLines turns into an
// error naming the line.
Eigen::Vector3d vectorOf(const nlohmann::json &value) {
    return {value.at("x").get<double>(), value.at("y").get<double>(), value.at("z").get<double>()};
}

// data.jsonl's groundTruth lines (one per frame, at its capture time) and
// frames lines, in file order.
void readDataLines(const fs::path &path, std::vector<TruthLine> &truth, std::vector<FramesLine> &frames) {
    std::ifstream stream(path);
    if (!stream) failReading("cannot open " + path.string());
    std::string text;
    for (int lineNumber = 1; std::getline(stream, text); ++lineNumber) {
        // Caught per line so that the error can name the file and line number. An empty line is a
        // parse error too.
        try {
            const nlohmann::json line = nlohmann::json::parse(text);
            // Lines of any other kind are skipped, so sensor samples may stand between these two.
            if (line.contains("groundTruth")) {
                const nlohmann::json &state = line.at("groundTruth");
                const nlohmann::json &q = state.at("orientation");
                // Eigen's constructor takes w first, unlike its internal x, y, z, w storage.
                const Eigen::Quaterniond rotation(q.at("w").get<double>(), q.at("x").get<double>(),
                                                  q.at("y").get<double>(), q.at("z").get<double>());
                TruthLine entry;
                // Normalised because toRotationMatrix gives a pure rotation only for a unit
                // quaternion, and numbers written as text are rounded.
                entry.imuToWorld.topLeftCorner<3, 3>() = rotation.normalized().toRotationMatrix();
                entry.imuToWorld.topRightCorner<3, 1>() = vectorOf(state.at("position"));
                truth.push_back(entry);
            } else if (line.contains("frames")) {
                frames.push_back({line.at("time").get<double>(), line.at("number").get<int>()});
            }
        } catch (const nlohmann::json::exception &error) {
            failReading(path.string() + " line " + std::to_string(lineNumber) + ": " + error.what());
        }
    }
    // truth[i] is later used for lines[i] by index alone, so unequal counts would give frames the
    // wrong pose or read past the end.
    if (truth.size() != frames.size())
        failReading(path.string() + " has " + std::to_string(frames.size()) + " frames lines but " +
                    std::to_string(truth.size()) +
                    " groundTruth lines; generate the recording with --groundtruth-lines");
}

// Pads to eight digits: frame 42 is read from 00000042.png.
std::string imageName(int number) {
    char name[32];
    std::snprintf(name, sizeof(name), "%08d.png", number);
    return name;
}

cv::Mat readPng(const fs::path &path, int type, int width, int height) {
    // IMREAD_UNCHANGED keeps 16-bit depth values; the default mode would convert them to 8-bit
    // colour.
    cv::Mat image = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
    if (image.empty()) failReading("cannot read the image " + path.string());
    if (image.type() != type || image.cols != width || image.rows != height)
        failReading(path.string() + " is not a " + std::to_string(width) + " x " + std::to_string(height) +
                    (type == CV_16UC1 ? " 16-bit" : " 8-bit") + " grey image");
    return image;
}

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    image.copyTo(bitmap->getMat());
    return bitmap;
}

// Cameras are appended in calibration order, so an index c means the same camera in
// `calibration.cameras` and in `cameras`.
void readCalibration(const fs::path &path, SyntheticRecording &recording) {
    std::ifstream stream(path);
    if (!stream) failReading("cannot open " + path.string());
    calibration::readCalibrationFile(stream, recording.calibration);
    for (const api::CameraCalibration &camera : recording.calibration.cameras)
        recording.cameras.push_back(tracker::Camera::create(camera.intrinsics, camera.imageWidth, camera.imageHeight));
}

// Z-depth in metres at a sub-pixel position, bilinear between the four pixel
// centres around it; NaN where one of them is unknown or outside, or where
// they do not lie on one plane (up to the millimetre rounding of each): a
// crease between two walls, where no interpolation is right.
double depthAt(const cv::Mat &depth, double scale, const Eigen::Vector2d &pixel) {
    // floor rather than a plain cast, which rounds towards zero: x = -0.5 must give column -1,
    // outside the image, and not column 0.
    const int x0 = int(std::floor(pixel.x())), y0 = int(std::floor(pixel.y()));
    auto value = [&](int x, int y) {
        if (x < 0 || y < 0 || x >= depth.cols || y >= depth.rows) return std::nan("");
        const std::uint16_t raw = depth.at<std::uint16_t>(y, x);
        return raw > 0 ? double(raw) * scale : std::nan("");
    };
    const double a = pixel.x() - x0, b = pixel.y() - y0;
    const double z00 = value(x0, y0), z10 = value(x0 + 1, y0), z01 = value(x0, y0 + 1), z11 = value(x0 + 1, y0 + 1);
    // One NaN corner makes the sum NaN, so a single test covers all four. The second term is zero
    // on a plane, and rounding each corner by half a step adds at most two steps. With scale
    // 0.001, corners 2.000, 2.010, 2.020 and 2.030 pass; a last corner of 2.050 leaves 0.020,
    // above 0.002, and is refused.
    if (!std::isfinite(z00 + z10 + z01 + z11) || std::abs(z00 - z10 - z01 + z11) > 2.0 * scale) return std::nan("");
    return (1 - b) * ((1 - a) * z00 + a * z10) + b * ((1 - a) * z01 + a * z11);
}

// Pixel of a world point in camera `c` of a frame; false when the point is
// behind the camera or outside its image.
bool seenAt(const SyntheticRecording &recording, const SyntheticFrame &frame, std::size_t c,
            const Eigen::Vector3d &point, Eigen::Vector2d &pixel) {
    const Eigen::Matrix4d &worldToCamera = frame.worldToCamera[c];
    const Eigen::Vector3d inCamera = worldToCamera.topLeftCorner<3, 3>() * point + worldToCamera.topRightCorner<3, 1>();
    // The order matters: the sign of z is checked before projecting, and isValidPixel needs the
    // pixel that rayToPixel wrote. Only geometry is tested, so a point hidden behind a surface
    // still counts as seen.
    return inCamera.z() > 0.0 && recording.cameras[c]->rayToPixel(inCamera, pixel) &&
           recording.cameras[c]->isValidPixel(pixel);
}

} // namespace

// The parameters live on the heap, so their address stays the same when a recording is moved.
SyntheticRecording::SyntheticRecording() : parameters(std::make_unique<odometry::Parameters>()) {}
SyntheticRecording::~SyntheticRecording() = default;
SyntheticRecording::SyntheticRecording(SyntheticRecording &&) noexcept = default;
SyntheticRecording &SyntheticRecording::operator=(SyntheticRecording &&) noexcept = default;

SyntheticRecording readSyntheticRecording(const std::string &folderName, const SyntheticRecordingOptions &options) {
    const fs::path folder(folderName);
    SyntheticRecording recording;
    readCalibration(folder / "calibration.json", recording);
    const std::size_t cameraCount = recording.cameras.size();
    std::vector<TruthLine> truth;
    std::vector<FramesLine> lines;
    readDataLines(folder / "data.jsonl", truth, lines);
    // A missing depth folder just means no depth; once the folder is there, each kept frame must
    // have its depth image.
    recording.hasDepth = options.depth && fs::is_directory(folder / "depth");

    std::vector<std::size_t> frameToCamera;
    std::vector<Eigen::Matrix4d> imuToCamera;
    for (std::size_t c = 0; c < cameraCount; ++c) {
        frameToCamera.push_back(c);
        imuToCamera.push_back(recording.calibration.cameras[c].imuToCamera);
    }
    const std::size_t step = std::max<std::size_t>(options.frameStep, 1);
    for (std::size_t i = 0; i < lines.size() && recording.frames.size() < options.maxFrames; i += step) {
        SyntheticFrame frame;
        frame.time = lines[i].time;
        frame.number = lines[i].number;
        frame.imuToWorld = truth[i].imuToWorld;
        const Eigen::Matrix4d worldToImu = frame.imuToWorld.inverse();
        // The rightmost matrix applies first: world to IMU, then IMU to this camera.
        for (const Eigen::Matrix4d &transform : imuToCamera) frame.worldToCamera.push_back(transform * worldToImu);

        auto set = std::make_shared<tracker::FrameSet>();
        set->time = set->inputTime = frame.time;
        set->number = frame.number;
        set->resize(cameraCount);
        for (std::size_t c = 0; c < cameraCount; ++c) {
            const api::CameraCalibration &camera = recording.calibration.cameras[c];
            tracker::Frame &target = *set->frames[c];
            target.setPresent(true);
            target.camera = recording.cameras[c];
            // Image folders are numbered from one, so camera 0 reads from frames1.
            target.bitmap = bitmapOf(readPng(folder / ("frames" + std::to_string(c + 1)) / imageName(frame.number),
                                             CV_8UC1, camera.imageWidth, camera.imageHeight));
        }
        // Depth belongs to camera 0 alone and must have its image size; groundTruthKeyPoints
        // relies on this when it looks up depth at a grey-image pixel.
        if (recording.hasDepth) {
            const api::CameraCalibration &camera = recording.calibration.cameras[0];
            std::shared_ptr<tracker::DepthFrame> depth = tracker::DepthFrame::create(*recording.parameters);
            depth->reset(camera.imageWidth, camera.imageHeight, SyntheticRecording::depthScale, true,
                         recording.cameras[0], recording.cameras[0], camera.imuToCamera, nullptr);
            depth->setDepthBitmap(bitmapOf(readPng(folder / "depth" / imageName(frame.number), CV_16UC1,
                                                   camera.imageWidth, camera.imageHeight)),
                                  nullptr);
            set->frames[0]->depthFrame = std::move(depth);
        }
        // The first set fixes the layout; the others take it as it stands.
        if (!recording.layout) {
            recording.layout = tracker::FrameSetConfig::create();
            set->config = recording.layout;
            recording.layout->build(*set, frameToCamera, imuToCamera, {}, *recording.parameters);
        } else {
            set->config = recording.layout;
            recording.layout->linkFrames(*set);
        }
        frame.frameSet = std::move(set);
        recording.frames.push_back(std::move(frame));
    }
    // Reached with no frames lines, or with maxFrames 0.
    if (recording.frames.empty()) failReading(folder.string() + " has no frames");
    return recording;
}

std::string generatedRecordingFolder(const std::string &name) {
    // The environment variable wins over the folder compiled in; set but empty, it counts as
    // unset.
    const char *override = std::getenv("ORVANTA_SYNTHETIC_RECORDINGS_DIR");
    const fs::path root = override && *override ? fs::path(override) : fs::path(ORVANTA_SYNTHETIC_RECORDINGS_DIR);
    const fs::path folder = root / name;
    if (!fs::is_regular_file(folder / "data.jsonl"))
        failReading("the generated recording " + folder.string() +
                    " is missing; the test run makes it (ctest -R SyntheticRecordings), or point "
                    "ORVANTA_SYNTHETIC_RECORDINGS_DIR at a folder that holds it");
    return folder.string();
}

// Newest first and cut short at the recording's start: index 2 with length 5 gives frames 2, 1, 0.
std::vector<slam::Slam::Input::PoseTrailEntry> groundTruthPoseTrail(const SyntheticRecording &recording,
                                                                    std::size_t index, std::size_t length,
                                                                    double orientationWeight, double positionVariance) {
    if (index >= recording.frames.size()) throw std::out_of_range("pose trail beyond the recording's frames");
    std::vector<slam::Slam::Input::PoseTrailEntry> trail;
    for (std::size_t k = 0; k < length && k <= index; ++k) {
        const SyntheticFrame &frame = recording.frames[index - k];
        slam::Slam::Input::PoseTrailEntry entry;
        // This is the world-to-camera matrix, not the camera's pose in the world.
        entry.cameraPose = frame.worldToCamera[0];
        entry.time = frame.time;
        entry.frameNumber = frame.number;
        trail.push_back(entry);
    }
    // The oldest entry has no older pose to be linked to.
    for (std::size_t k = 0; k + 1 < trail.size(); ++k) {
        // Entry k describes its link to the older entry k + 1, so three entries get two links.
        // Each value fills the diagonal of its own 3 x 3 half.
        trail[k].linkUncertainty.leftCols<3>() = orientationWeight * Eigen::Matrix3d::Identity();
        trail[k].linkUncertainty.rightCols<3>() = positionVariance * Eigen::Matrix3d::Identity();
    }
    return trail;
}

// Takes differences between the neighbours, one-sided at the ends: of ten frames, index 4 uses 3
// and 5, index 0 uses 0 and 1, index 9 uses 8 and 9.
slam::Slam::Input::CameraMotion groundTruthCameraMotion(const SyntheticRecording &recording, std::size_t index) {
    const std::size_t n = recording.frames.size();
    // With a single frame both neighbours would be that frame, and the division below would be by
    // zero seconds.
    if (n < 2 || index >= n) throw std::out_of_range("camera motion needs two frames around the index");
    const SyntheticFrame &before = recording.frames[index == 0 ? 0 : index - 1];
    const SyntheticFrame &after = recording.frames[index + 1 == n ? index : index + 1];
    const double seconds = after.time - before.time;
    // Camera-to-world rotations and camera centres.
    const Eigen::Matrix3d r0 = before.worldToCamera[0].topLeftCorner<3, 3>().transpose();
    const Eigen::Matrix3d r1 = after.worldToCamera[0].topLeftCorner<3, 3>().transpose();
    // For x_camera = R * x_world + t the centre is -R^T * t; r0 is already the transpose.
    const Eigen::Vector3d c0 = -r0 * before.worldToCamera[0].topRightCorner<3, 1>();
    const Eigen::Vector3d c1 = -r1 * after.worldToCamera[0].topRightCorner<3, 1>();
    // Not transposed, unlike r0 and r1: it turns the world velocity into the camera frame at
    // `index`.
    const Eigen::Matrix3d rotation = recording.frames[index].worldToCamera[0].topLeftCorner<3, 3>();
    // Maps the later camera's axes into the earlier one's. A turn of 0.02 rad over 0.1 s becomes
    // 0.2 rad/s.
    const Eigen::AngleAxisd turn(r0.transpose() * r1);
    slam::Slam::Input::CameraMotion motion;
    // The turn between the neighbours is expressed in the first one's frame;
    // over two frame intervals that frame and the middle one differ by a
    // second-order amount.
    motion.angularVelocity = turn.axis() * (turn.angle() / seconds);
    motion.velocity = rotation * ((c1 - c0) / seconds);
    return motion;
}

// Returns one world point per key point, in the same order.
GroundTruthKeyPoints groundTruthKeyPoints(const SyntheticRecording &recording, std::size_t index,
                                          slam::Descriptors::Detector &detector) {
    const SyntheticFrame &frame = recording.frames.at(index);
    tracker::FrameSet::FrameList scratch;
    const std::shared_ptr<tracker::DepthFrame> depthFrame = frame.frameSet->depthSourceFrame(scratch);
    if (!depthFrame || !depthFrame->getDepthBitmap())
        failReading("ground-truth key points need a recording read with depth");
    const cv::Mat &depth = depthFrame->getDepthBitmap()->getMat();
    GroundTruthKeyPoints result;
    detector.detect(*frame.frameSet->vioFrameMat(0, scratch), result.keyPoints, nullptr);
    const Eigen::Matrix4d cameraToWorld = frame.worldToCamera[0].inverse();
    const tracker::Camera &camera = *recording.cameras[0];
    for (const slam::KeyPointsWithDescriptors::KeyPoint &keyPoint : result.keyPoints.keyPoints) {
        const Eigen::Vector2d pixel(keyPoint.x, keyPoint.y);
        const double z = depthAt(depth, SyntheticRecording::depthScale, pixel);
        Eigen::Vector3d ray;
        // Written as !(z > 0) so that a NaN ray is refused along with zero, which would break the
        // division below.
        if (!std::isfinite(z) || !camera.pixelToRay(pixel, ray) || !(ray.z() > 0.0)) {
            // A NaN point holds the place so that indices still match the key points.
            // groundTruthTracks skips it, since seenAt's z > 0 test fails for NaN.
            result.worldPoints.push_back(Eigen::Vector3d::Constant(std::nan("")));
            continue;
        }
        // The depth map stores z, not distance along the ray: ray (0.6, 0, 0.8) with z = 2 gives
        // (1.5, 0, 2).
        const Eigen::Vector3d inCamera = ray * (z / ray.z());
        result.worldPoints.push_back(cameraToWorld.topLeftCorner<3, 3>() * inCamera +
                                     cameraToWorld.topRightCorner<3, 1>());
    }
    return result;
}

// Keeps no state between calls: each track's start is found again by walking back through the kept
// frames. Ids therefore agree between frames only if the same points are passed in the same order.
std::vector<tracker::Feature> groundTruthTracks(const SyntheticRecording &recording, std::size_t index,
                                                const std::vector<Eigen::Vector3d> &worldPoints) {
    const SyntheticFrame &frame = recording.frames.at(index);
    const std::size_t count = worldPoints.size();
    std::vector<tracker::Feature> tracks;
    for (std::size_t i = 0; i < count; ++i) {
        Eigen::Vector2d pixel;
        if (!seenAt(recording, frame, 0, worldPoints[i], pixel)) continue;
        std::size_t start = index;
        while (start > 0 && seenAt(recording, recording.frames[start - 1], 0, worldPoints[i], pixel)) --start;
        // The walk back overwrote `pixel` with positions from earlier frames, so the point is
        // projected into this frame again.
        seenAt(recording, frame, 0, worldPoints[i], pixel);
        tracker::Feature feature;
        // Unique because i < count, and new after each gap: with 100 points, point 7 seen from
        // frame 3 gets 307, and 1207 if it reappears at frame 12. The product has to fit in 32
        // bits.
        feature.id = std::int32_t(start * count + i);
        feature.frameNumber = frame.number;
        // Counts both ends: seen from frame 3 to 5 gives 3.
        feature.trackLength = index - start + 1;
        feature.frameIndex[0] = 0;
        feature.status[0] = tracker::Feature::TRACKED;
        feature.point[0] = {float(pixel.x()), float(pixel.y())};
        const Eigen::Matrix4d cameraToWorld = frame.worldToCamera[0].inverse();
        // Straight-line distance from the camera centre, not the z that depthAt returns.
        feature.depth = float((worldPoints[i] - cameraToWorld.topRightCorner<3, 1>()).norm());
        // The second view is optional; without it the track is still returned, with only slot 0
        // filled here.
        if (recording.cameras.size() > 1 && seenAt(recording, frame, 1, worldPoints[i], pixel)) {
            feature.frameIndex[1] = 1;
            feature.status[1] = tracker::Feature::TRACKED;
            feature.point[1] = {float(pixel.x()), float(pixel.y())};
        }
        tracks.push_back(feature);
    }
    return tracks;
}

} // namespace test
