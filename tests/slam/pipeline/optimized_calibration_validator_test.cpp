/*
 * Checks how camera transforms are collected from maps, scored against each other and written to a
 * JSON result file. Most tests build synthetic maps, pass them to addMap() in order of time, call
 * validate() and read the file back. Whether a map becomes a sample depends on the time since the
 * previous map, the key frames' motion and what the cameras see, so the scene helpers control
 * these. Simple scenes serve the choosing and averaging modes, while the joint adjustment gets a
 * scene with truly projected measurements. Expected numbers are worked out from the known camera
 * poses and observation counts.
 */
#include "slam/optimization/optimized_calibration_validator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

namespace {

// Matches the compact dump of a 4x4 matrix written row by row. It is compared as text, so the
// spacing and the ".0" endings matter.
const char *const IDENTITY_JSON = "[[1.0,0.0,0.0,0.0],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]]";

// Turns about z only, which lets writtenCamera() recover the angle from two matrix entries.
util::SE3d cameraPose(double zDegrees, const Eigen::Vector3d &translation) {
    const Eigen::Quaterniond q(Eigen::AngleAxisd(zDegrees * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    return util::SE3d::fromTranslationQuaternion(translation, q);
}

// A map whose key frames move along x at `speed` and end at `endTime`; each
// key frame sees `stereoPoints` points in every camera and one point in
// camera 0 only. Camera 1 sits at `camera1`, further cameras at identity.
struct SceneSpec {
    double endTime = 10.0;
    double speed = 0.5;
    int keyFrames = 4;
    // With the defaults, 4 key frames x 3 points x 2 cameras give 24 entries, and half of that,
    // 12, is the sample's stereo match count.
    int stereoPoints = 3;
    int cameras = 2;
    util::SE3d camera1 = cameraPose(0.0, Eigen::Vector3d(-0.1, 0.0, 0.0));
    bool camera1SeesNothing = false;
};

std::unique_ptr<slam::Map> sceneMap(const SceneSpec &spec) {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    for (int c = 0; c < spec.cameras; ++c) map->addCamera(c).pose = c == 1 ? spec.camera1 : util::SE3d();
    int pointId = 1;
    for (int k = 0; k < spec.keyFrames; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k + 1);
        // Key frames are one second apart and the last falls exactly on endTime: 4 key frames
        // ending at 10 get the times 7, 8, 9 and 10.
        keyFrame.time = spec.endTime - (spec.keyFrames - 1 - k);
        // The position follows from absolute time, so at speed 0.5 the default key frames stand at
        // x = 3.5, 4, 4.5 and 5. At speed 0 they all stand at x = 0.
        const double x = spec.speed * keyFrame.time;
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(x, 0, 0), Eigen::Quaterniond::Identity());
        // The inclusive bound adds one point beyond stereoPoints, and that last one is seen by
        // camera 0 alone.
        for (int p = 0; p <= spec.stereoPoints; ++p) {
            // Ids run on across key frames, so no point is shared between two of them.
            const int id = pointId++;
            map->addMapPoint(id).position = Eigen::Vector3d(x, 0.1 * p, 3.0);
            slam::Observation &observation = map->addObservation(k + 1, id);
            const bool stereo = p < spec.stereoPoints;
            for (int c = 0; c < (stereo ? spec.cameras : 1); ++c) {
                // In a two-camera scene this leaves the stereo points with camera 0's entry only,
                // so none counts as seen by several cameras.
                if (c == 1 && spec.camera1SeesNothing) continue;
                // These values are not projections of the point: for p = 1 it lies at (0, 0.1, 3)
                // from the key frame, while the measurement is (0.1, 0). Tests that adjust poses
                // against measurements need miscalibratedStereoMap() instead.
                observation.measurements.push_back({c, 0.1f * p, 0.0f});
            }
        }
    }
    return map;
}

odometry::Parameters validatorParameters(const std::string &path) {
    odometry::Parameters parameters;
    parameters.slam.calibrationResultPath = path;
    // Two cameras are described, so a third one in a map has no element here. The "model" and "z"
    // entries show that content unrelated to the transforms survives into the result.
    parameters.calibrationJson = R"({"cameras":[{"model":"pinhole"},{"model":"pinhole"}],"z":1})";
    parameters.slam.calibrationValidationMinCount = 3;
    // One accepted map is enough for success unless a test raises this.
    parameters.slam.calibrationValidationMinSamples = 1;
    // Maps added one second apart pass this interval; the rejection test uses 0.4 s and 0.6 s to
    // fall on either side of it.
    parameters.slam.calibrationValidationInterval = 0.5;
    parameters.slam.calibrationValidationMinRate = 0.1;
    return parameters;
}

// Binary mode keeps the bytes as written for the exact comparisons. A file that cannot be opened
// yields an empty string, which the JSON parser then rejects by throwing.
std::string readText(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Camera 1's rotation about z in degrees and its translation, from the file.
struct WrittenCamera {
    double zDegrees = 0.0;
    Eigen::Vector3d translation = Eigen::Vector3d::Zero();
};

WrittenCamera writtenCamera(const nlohmann::json &document, int index) {
    const nlohmann::json &m = document.at("cameras").at(index).at("imuToCamera");
    WrittenCamera camera;
    // For a pure z rotation the first column is (cos, sin, 0), so atan2 of its second and first
    // entries gives the signed angle. The translation is the fourth column.
    camera.zDegrees = std::atan2(m[1][0].get<double>(), m[0][0].get<double>()) * 180.0 / M_PI;
    camera.translation = Eigen::Vector3d(m[0][3].get<double>(), m[1][3].get<double>(), m[2][3].get<double>());
    return camera;
}

TEST(OptimizedCalibrationValidator, FailureRecordsAreWrittenExactly) {
    ScratchFolder folder;
    const std::string path = folder.file("result.json");
    {
        auto validator = slam::OptimizedCalibrationValidator::build(validatorParameters(path));
        EXPECT_FALSE(validator->validate());
        // A failure record holds only the result object; nothing of the input calibration, such as
        // "cameras" or "z", is copied into it.
        EXPECT_EQ(readText(path), R"({"calibrationResult":{"error":"No data for calibration","status":"FAILED"}})");
    }
    odometry::Parameters parameters = validatorParameters(path);
    // Two maps are accepted below, one fewer than this minimum, so the error changes from no data
    // to not enough. The second validator writes to the same path, so its record must replace the
    // first.
    parameters.slam.calibrationValidationMinSamples = 3;
    auto validator = slam::OptimizedCalibrationValidator::build(parameters);
    SceneSpec spec;
    validator->addMap(*sceneMap(spec));
    spec.endTime += 1.0;
    validator->addMap(*sceneMap(spec));
    EXPECT_FALSE(validator->validate());
    EXPECT_EQ(readText(path),
              R"({"calibrationResult":{"error":"Not enough good data for calibration","status":"FAILED"}})");
}

TEST(OptimizedCalibrationValidator, OneSampleWritesItsOwnTransformsWithZeroErrors) {
    ScratchFolder folder;
    const std::string path = folder.file("result.json");
    auto validator = slam::OptimizedCalibrationValidator::build(validatorParameters(path));
    SceneSpec spec;
    // Three cameras see every stereo point: 3 key frames x 3 points x 3
    // entries sum to 27, and half of it truncates to 13.
    spec.keyFrames = 3;
    spec.cameras = 3;
    std::unique_ptr<slam::Map> map = sceneMap(spec);
    validator->addMap(*map);
    // A lone sample has no other to be compared with, which is why both errors are zero in the
    // text below.
    EXPECT_TRUE(validator->validate());
    // Object keys come out in alphabetical order, so "imuToCamera" precedes "model" and
    // "calibrationResult" precedes "cameras". The third camera gets an element without a model.
    EXPECT_EQ(readText(path), std::string(R"({"calibrationResult":{"mae":0.0,"rmse":0.0,"status":"SUCCESS",)") +
                                  R"("stereoMatches":13},"cameras":[{"imuToCamera":)" + IDENTITY_JSON +
                                  R"(,"model":"pinhole"},{"imuToCamera":[[1.0,0.0,0.0,-0.1],[0.0,1.0,0.0,0.0],)" +
                                  R"([0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]],"model":"pinhole"},{"imuToCamera":)" +
                                  IDENTITY_JSON + R"(}],"z":1})");
}

TEST(OptimizedCalibrationValidator, MapsAreRejectedByIntervalSpeedAndCameraCoverage) {
    struct Case {
        const char *name;
        SceneSpec first;
        SceneSpec second;
        bool secondTimeBeforeInterval;
        int expectedSamples; // 0 or 1 with the default minimum of 1
    };
    // Standing still is the only difference from the good scene, so the rejection can be put down
    // to the missing motion.
    SceneSpec still;
    still.speed = 0.0;
    SceneSpec oneEyed;
    oneEyed.camera1SeesNothing = true;
    SceneSpec sparse;
    sparse.stereoPoints = 2; // fewer than 3 per key frame and camera
    SceneSpec good;
    const Case cases[] = {
        {"too slow", still, still, false, 0},
        {"a camera without multi-camera observations", oneEyed, oneEyed, false, 0},
        {"too few multi-camera observations", sparse, sparse, false, 0},
        // The rejected first map still restarts the interval, so a good map
        // 0.4 s later is not considered.
        {"interval restarted by a rejected map", still, good, true, 0},
        {"good map after the interval", still, good, false, 1},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        const std::string path = folder.file("result.json");
        odometry::Parameters parameters = validatorParameters(path);
        auto validator = slam::OptimizedCalibrationValidator::build(parameters);
        SceneSpec second = c.second;
        // The second scene's own endTime is replaced so that it ends 0.4 s or 0.6 s after the
        // first, either side of the 0.5 s interval.
        second.endTime = c.first.endTime + (c.secondTimeBeforeInterval ? 0.4 : 0.6);
        validator->addMap(*sceneMap(c.first));
        validator->addMap(*sceneMap(second));
        // In the rejecting cases not a single sample may remain, as one would already satisfy the
        // minimum and make validate() return true.
        EXPECT_EQ(validator->validate(), c.expectedSamples == 1);
        const nlohmann::json document = nlohmann::json::parse(readText(path));
        EXPECT_EQ(document["calibrationResult"]["status"], c.expectedSamples == 1 ? "SUCCESS" : "FAILED");
    }
}

// Adds one accepted map per camera-1 pose, one second apart.
void addSamples(slam::OptimizedCalibrationValidator &validator, const std::vector<util::SE3d> &camera1Poses) {
    // The scene is kept across the loop, so the end times grow to 11, 12, 13 and so on, and each
    // map clears the interval after the one before.
    SceneSpec spec;
    for (const util::SE3d &pose : camera1Poses) {
        spec.camera1 = pose;
        spec.endTime += 1.0;
        validator.addMap(*sceneMap(spec));
    }
}

TEST(OptimizedCalibrationValidator, FullRingOverwritesTheOldestSample) {
    ScratchFolder folder;
    const std::string path = folder.file("result.json");
    odometry::Parameters parameters = validatorParameters(path);
    // Three samples go into two slots, so the third takes the place of the one at 0 degrees.
    parameters.slam.calibrationValidationSlots = 2;
    // Keeps all the stored samples, so that none is dropped for its score and the average shows
    // just what the ring holds.
    parameters.slam.calibrationValidationQuantile = 1.0;
    parameters.slam.calibrationValidationMode = 1; // weighted average
    auto validator = slam::OptimizedCalibrationValidator::build(parameters);
    addSamples(*validator,
               {cameraPose(0.0, Eigen::Vector3d(-0.10, 0, 0)), cameraPose(2.0, Eigen::Vector3d(-0.12, 0, 0)),
                cameraPose(4.0, Eigen::Vector3d(-0.14, 0, 0))});
    ASSERT_TRUE(validator->validate());
    const nlohmann::json document = nlohmann::json::parse(readText(path));
    // Only the two newest remain; equal counts average them evenly.
    const WrittenCamera camera = writtenCamera(document, 1);
    // The mean of 2 and 4 degrees. Had the oldest sample stayed in place of the newest, the result
    // would be 1 degree.
    EXPECT_NEAR(camera.zDegrees, 3.0, 1e-9);
    EXPECT_NEAR(camera.translation.x(), -0.13, 1e-12);
    // Each sample scores the 2 degrees of camera 1 and 0 of camera 0; the
    // newest gets its finite score from the earlier sample.
    EXPECT_NEAR(document["calibrationResult"]["mae"].get<double>(), 1.0, 1e-9);
    EXPECT_NEAR(document["calibrationResult"]["rmse"].get<double>(), 1.0, 1e-9);
    // Two samples of 12 matches each; the overwritten third no longer counts.
    EXPECT_EQ(document["calibrationResult"]["stereoMatches"], 24);
}

TEST(OptimizedCalibrationValidator, ModesChooseOrAverageTheKeptSamples) {
    // Camera 1 at 0, 1 and 5 degrees. Scores (camera 0 adds zeros):
    // (1 + 5) / 4 = 1.5, 4 / 2 = 2, and the newest (5 + 4) / 4 = 2.25. The
    // kept three quarters are the first two.
    const std::vector<util::SE3d> poses = {cameraPose(0.0, Eigen::Vector3d(-0.10, 0, 0)),
                                           cameraPose(1.0, Eigen::Vector3d(-0.11, 0, 0)),
                                           cameraPose(5.0, Eigen::Vector3d(-0.20, 0, 0))};
    struct Case {
        int mode;
        double zDegrees;
        double x;
    };
    // Mode 0 is expected to give the pose of the best-scored sample, 1.5 at 0 degrees. Mode 1
    // averages the two kept ones: (0 + 1) / 2 = 0.5 degrees and (-0.10 - 0.11) / 2 = -0.105.
    for (const Case &c : {Case{0, 0.0, -0.10}, Case{1, 0.5, -0.105}}) {
        SCOPED_TRACE(c.mode);
        ScratchFolder folder;
        const std::string path = folder.file("result.json");
        odometry::Parameters parameters = validatorParameters(path);
        parameters.slam.calibrationValidationMode = c.mode;
        auto validator = slam::OptimizedCalibrationValidator::build(parameters);
        addSamples(*validator, poses);
        ASSERT_TRUE(validator->validate());
        const nlohmann::json document = nlohmann::json::parse(readText(path));
        const WrittenCamera camera = writtenCamera(document, 1);
        EXPECT_NEAR(camera.zDegrees, c.zDegrees, 1e-9);
        EXPECT_NEAR(camera.translation.x(), c.x, 1e-12);
        // The errors summarise the kept scores in both modes: (1.5 + 2) / 2 = 1.75 here, and the
        // root of (2.25 + 4) / 2, about 1.768, below.
        EXPECT_NEAR(document["calibrationResult"]["mae"].get<double>(), 1.75, 1e-9);
        EXPECT_NEAR(document["calibrationResult"]["rmse"].get<double>(), std::sqrt((1.5 * 1.5 + 2.0 * 2.0) / 2), 1e-9);
    }
}

TEST(OptimizedCalibrationValidator, WeightedAverageFollowsTheStereoCounts) {
    ScratchFolder folder;
    const std::string path = folder.file("result.json");
    odometry::Parameters parameters = validatorParameters(path);
    // Both samples must be kept, or there would be nothing to weight.
    parameters.slam.calibrationValidationQuantile = 1.0;
    auto validator = slam::OptimizedCalibrationValidator::build(parameters);
    SceneSpec spec;
    spec.camera1 = cameraPose(0.0, Eigen::Vector3d(-0.1, 0, 0));
    validator->addMap(*sceneMap(spec));
    spec.endTime += 1.0;
    // The counts become 4 x 3 x 2 / 2 = 12 for the first map and 4 x 9 x 2 / 2 = 36 for this one.
    spec.stereoPoints = 9; // three times the count of the first sample
    spec.camera1 = cameraPose(4.0, Eigen::Vector3d(-0.2, 0, 0));
    validator->addMap(*sceneMap(spec));
    ASSERT_TRUE(validator->validate());
    const WrittenCamera camera = writtenCamera(nlohmann::json::parse(readText(path)), 1);
    // Translations by count (1:3), rotations by squared count (1:9).
    EXPECT_NEAR(camera.translation.x(), (-0.1 * 1 - 0.2 * 3) / 4, 1e-12);
    const Eigen::Quaterniond a = Eigen::Quaterniond::Identity();
    const Eigen::Quaterniond b(Eigen::AngleAxisd(4.0 * M_PI / 180.0, Eigen::Vector3d::UnitZ()));
    // Adding the coefficients directly works because both quaternions have a positive w; with
    // opposite signs they would partly cancel. The weights 1 and 9 give about 3.6 degrees, clearly
    // apart from the 3 degrees that weights 1 and 3 would give.
    const Eigen::Quaterniond mean = Eigen::Quaterniond((1 * a.coeffs() + 9 * b.coeffs()).normalized());
    // A z rotation's quaternion holds the sine and cosine of half the angle, hence the factor of
    // two.
    EXPECT_NEAR(camera.zDegrees, 2.0 * std::atan2(mean.z(), mean.w()) * 180.0 / M_PI, 1e-9);
}

TEST(OptimizedCalibrationValidator, ExtraCameraGetsAnElementHoldingOnlyItsTransform) {
    ScratchFolder folder;
    const std::string path = folder.file("result.json");
    auto validator = slam::OptimizedCalibrationValidator::build(validatorParameters(path));
    SceneSpec spec;
    spec.cameras = 3;
    validator->addMap(*sceneMap(spec));
    ASSERT_TRUE(validator->validate());
    const nlohmann::json document = nlohmann::json::parse(readText(path));
    // Stops the test on a wrong size, since indexing a const JSON array past its end is undefined.
    ASSERT_EQ(document["cameras"].size(), 3u);
    EXPECT_EQ(document["cameras"][2].dump(), std::string(R"({"imuToCamera":)") + IDENTITY_JSON + "}");
    EXPECT_EQ(document["cameras"][0]["model"], "pinhole");
    EXPECT_EQ(document["z"], 1);
}

TEST(OptimizedCalibrationValidator, UnusableCalibrationOrPathIsReportedWithoutCrashing) {
    struct Case {
        const char *calibrationJson;
        bool unwritablePath;
        // What validate() returns. It is true for the unwritable path, so the return value tells
        // that a calibration was found, not that it reached the disk.
        bool returns;
        // A printf format for the expected line. Only the last one takes the path; the others
        // ignore the surplus argument.
        const char *stderrLine;
    };
    const Case cases[] = {
        {"{not json", false, false,
         "Orvanta ERROR: The calibration JSON does not parse; no calibration result was written.\n"},
        {R"({"cameras":{"0":{}}})", false, false,
         "Orvanta ERROR: The calibration JSON's \"cameras\" is not an array; no calibration result was written.\n"},
        {R"({"cameras":[]})", true, true, "Orvanta ERROR: Failed to save optimized calibration to %s\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.calibrationJson);
        ScratchFolder folder;
        // Nothing creates the "missing" folder, so opening a file inside it fails.
        const std::string path = c.unwritablePath ? folder.file("missing/result.json") : folder.file("result.json");
        odometry::Parameters parameters = validatorParameters(path);
        parameters.calibrationJson = c.calibrationJson;
        // Building must succeed even with malformed JSON, as the problem is expected to be
        // reported by validate().
        auto validator = slam::OptimizedCalibrationValidator::build(parameters);
        // One acceptable map gets validate() past the lack-of-data failure, which would otherwise
        // write a failure record.
        validator->addMap(*sceneMap(SceneSpec()));
        // Capturing starts after the map is added, so the comparison covers the output of
        // validate() alone.
        testing::internal::CaptureStderr();
        EXPECT_EQ(validator->validate(), c.returns);
        char expected[512];
        std::snprintf(expected, sizeof(expected), c.stderrLine, path.c_str());
        EXPECT_EQ(testing::internal::GetCapturedStderr(), expected);
        EXPECT_FALSE(std::filesystem::exists(path));
    }
}

// Key frames along x seeing a cloud of points through a stereo pair whose
// second camera the map holds with an error; the measurements come from the
// true rig.
std::unique_ptr<slam::Map> miscalibratedStereoMap(double endTime, const util::SE3d &trueCamera1,
                                                  const util::SE3d &heldCamera1) {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    // The true rig serves only to compute measurements. The map itself receives heldCamera1, so
    // the two disagree by exactly the calibration error.
    const util::SE3d cameras[2] = {util::SE3d(), trueCamera1};
    for (int c = 0; c < 2; ++c) {
        slam::Camera &camera = map->addCamera(c);
        camera.pose = c == 0 ? util::SE3d() : heldCamera1;
        camera.model = slam::Camera::Model::create(0, nullptr, 0);
    }
    int pointId = 1;
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            map->addMapPoint(pointId++).position =
                Eigen::Vector3d(-1.0 + 0.6 * i, -1.0 + 0.5 * j, 4.0 + 0.3 * ((i + j) % 3));
        }
    }
    for (int k = 0; k < 4; ++k) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(k + 1);
        keyFrame.time = endTime - 3 + k;
        keyFrame.pose = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.3 * k, 0.05 * k, 0),
                                                              Eigen::Quaterniond::Identity());
        // The odometry agrees with the key frame poses, leaving the second camera as the one thing
        // in the map that contradicts the measurements.
        keyFrame.odometryPose = keyFrame.pose;
        // Unlike in sceneMap(), each point is seen from all four key frames and by both cameras,
        // which ties the views together.
        for (const slam::MapPoint &point : map->mapPoints()) {
            slam::Observation &observation = map->addObservation(k + 1, point.id);
            for (int c = 0; c < 2; ++c) {
                // The inverse pose takes the point from the world into the key frame, and the
                // camera transform takes it on into the camera. For k = 1 the point (-1, -1, 4)
                // becomes (-1.3, -1.05, 4), so camera 0 measures (-0.325, -0.2625).
                const Eigen::Vector3d p = cameras[c] * (keyFrame.pose.inverse() * point.position);
                observation.measurements.push_back({c, float(p.x() / p.z()), float(p.y() / p.z())});
            }
        }
    }
    return map;
}

TEST(OptimizedCalibrationValidator, JointAdjustmentMovesTheCameraTowardsTheTruth) {
    const util::SE3d trueCamera1 = cameraPose(0.0, Eigen::Vector3d(-0.1, 0, 0));
    // Only the rotation is wrong and the translation already matches, so freeing the rotation is
    // enough to reach the truth.
    const util::SE3d heldCamera1 = cameraPose(1.0, Eigen::Vector3d(-0.1, 0, 0));
    // A sliding-window session's adjustments hold a free camera near where
    // each began; the joint adjustment is one batch problem and must not.
    for (const auto &[mode, slidingWindow] : {std::pair{2, false}, {3, false}, {2, true}, {3, true}}) {
        SCOPED_TRACE(std::to_string(mode) + (slidingWindow ? " sliding window" : ""));
        ScratchFolder folder;
        const std::string path = folder.file("result.json");
        odometry::Parameters parameters = validatorParameters(path);
        parameters.slam.useAft = slidingWindow;
        parameters.slam.calibrationValidationMode = mode;
        parameters.slam.calibrationValidationQuantile = 1.0;
        parameters.slam.optimizeCameraRotation = true;
        auto validator = slam::OptimizedCalibrationValidator::build(parameters);
        validator->addMap(*miscalibratedStereoMap(10.0, trueCamera1, heldCamera1));
        // Both maps hold the same 1 degree error, so choosing or averaging samples would leave it
        // at 1. A result under 0.1 can come only from adjusting against the measurements.
        validator->addMap(*miscalibratedStereoMap(11.0, trueCamera1, heldCamera1));
        ASSERT_TRUE(validator->validate());
        const WrittenCamera camera = writtenCamera(nlohmann::json::parse(readText(path)), 1);
        EXPECT_LT(std::abs(camera.zDegrees), 0.1) << "held at 1 degree, true 0";
    }
}

// The refusal comes from build() itself. A plain relative path will do here because validate(),
// which writes the result, is never called.
TEST(OptimizedCalibrationValidator, ZeroCapacityIsRefused) {
    odometry::Parameters parameters = validatorParameters("result.json");
    parameters.slam.calibrationValidationSlots = 0;
    EXPECT_EQ(errorOf([&] { slam::OptimizedCalibrationValidator::build(parameters); }),
              "Orvanta error: slam.calibrationValidationSlots must be at least 1 with slam.calibrationResultPath");
}

} // namespace
