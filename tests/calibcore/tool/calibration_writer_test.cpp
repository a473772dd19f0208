/*
 * Checks the JSON that calibrationToJson builds from a calibcore calibration and what
 * writeCalibration then does with it. The cases fill small camera rigs through the fixtures'
 * addCamera, convert them and compare keys, numbers and matrices, and the later ones write into a
 * scratch folder and read the file back. Two pointer arguments steer the content: the first
 * supplies the camera-to-camera geometry, the second the IMU biases, and either may be null.
 * Console text is captured around the calls that print, so that it can be compared or kept out of
 * the test log.
 */
#include "orvanta/calibration/base_calibration.h"
#include "orvanta/calibration/calibration_writer.h"

#include "calibration/camera_calibration.h"

#include "calibration_fixtures.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace {

using namespace calibration_fixtures;
using calibcore::Calibration;
using orvanta::calibration::Args;
using orvanta::calibration::calibrationToJson;
using orvanta::calibration::writeCalibration;

// A default nlohmann::json object is kept in a sorted map, so the keys come back alphabetically
// and not in the order of insertion. Expected lists must be written in that order.
std::vector<std::string> keysOf(const nlohmann::json &object) {
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it) keys.push_back(it.key());
    return keys;
}

// A file that cannot be opened gives an empty string and no error, so a missing output shows up as
// a failed text comparison in the caller.
std::string readFile(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// The two cameras differ in focal length, centre, rotation and translation, so a swapped camera
// index or a wrongly ordered transform product changes the numbers. Neither rotation is zero,
// which keeps inverting a pose distinct from just negating its translation.
Calibration<double> stereoRig() {
    Calibration<double> calibration;
    addCamera(calibration, pinholeRadtan8(400.0, 320.0, 240.0), cameraToImu({0.1, -0.2, 0.05}, {0.02, 0.01, -0.03}));
    addCamera(calibration, pinholeRadtan8(410.0, 318.0, 242.0),
              cameraToImu({0.12, -0.18, 0.04}, {-0.08, 0.012, -0.028}));
    return calibration;
}

TEST(CalibrationWriter, VisualOnlyPinholeRadtan8HasOnlyCamerasInKeyOrder) {
    Calibration<double> calibration;
    addCamera(calibration, pinholeRadtan8(400.0, 320.0, 240.0), cameraToImu({0.1, 0.0, 0.0}, {0.0, 0.0, 0.0}));
    // Null for the biases and a zero shift must leave out the accelerometer, gyroscope and shift
    // entries. The calibration serves as its own geometry source here.
    const nlohmann::json json = calibrationToJson(calibration, &calibration, nullptr, 0.0);
    EXPECT_EQ(keysOf(json), std::vector<std::string>{"cameras"});
    ASSERT_EQ(json["cameras"].size(), 1u);
    const nlohmann::json &camera = json["cameras"][0];
    EXPECT_EQ(keysOf(camera),
              (std::vector<std::string>{"distortionCoefficients", "focalLengthX", "focalLengthY", "imageHeight",
                                        "imageWidth", "imuToCamera", "model", "principalPointX", "principalPointY"}));
    EXPECT_EQ(camera["model"], "brown-conrady");
    EXPECT_EQ(camera["distortionCoefficients"].size(), 8u);
    // Exact equality is intended: the value must reach the JSON as the same double, without
    // rounding to fewer digits.
    EXPECT_EQ(camera["distortionCoefficients"][0].get<double>(), -0.28);
    EXPECT_EQ(camera["focalLengthY"].get<double>(), 400.0 * 1.001);
    // JSON equality treats 640 and 640.0 as equal, so the integer type needs its own check.
    EXPECT_TRUE(camera["imageWidth"].is_number_integer());
    EXPECT_EQ(camera["imageWidth"], 640);
    EXPECT_EQ(camera["imageHeight"], 480);
}

TEST(CalibrationWriter, CameraImuModeAddsTheAdditiveBiasesAroundTheCameras) {
    Calibration<double> calibration = stereoRig();
    // The three-element head is the additive bias; the six elements after it are set to 7 so that
    // they would be noticed if they were written too.
    calibration.accel_calibration_bias.head<3>() << 0.1, -0.2, 0.3;
    calibration.accel_calibration_bias.tail<6>().setConstant(7.0);
    calibration.gyro_calibration_bias.head<3>() << 0.01, 0.02, -0.03;
    const nlohmann::json json = calibrationToJson(calibration, nullptr, &calibration, 0.0);
    EXPECT_EQ(keysOf(json), (std::vector<std::string>{"accelerometer", "cameras", "gyroscope"}));
    // Comparing the whole object also rules out further keys beside additiveBias.
    EXPECT_EQ(json["accelerometer"], nlohmann::json({{"additiveBias", {0.1, -0.2, 0.3}}}));
    EXPECT_EQ(json["gyroscope"], nlohmann::json({{"additiveBias", {0.01, 0.02, -0.03}}}));
}

TEST(CalibrationWriter, TimeShiftCombinesTheOffsetAndTheFrameShift) {
    Calibration<double> calibration = stereoRig();
    // 5000000 ns is 0.005 s; with the 0.01 s frame shift below the sum is 0.015 s, and it is
    // written negated, as -0.015, on both cameras.
    calibration.camera_time_offset_ns = 5000000;
    Args args;
    args.shift_frame_timestamps_seconds = 0.01;
    // With neither an output path nor a cache folder set, writeCalibration prints the result,
    // which is dropped here because only the returned JSON matters.
    testing::internal::CaptureStdout();
    const nlohmann::json json = writeCalibration(args, calibration, nullptr, &calibration);
    testing::internal::GetCapturedStdout();
    for (const nlohmann::json &camera : json["cameras"]) {
        EXPECT_NEAR(camera["imuToCameraShiftSeconds"].get<double>(), -0.015, 1e-15);
    }
    // A NaN shift is written, a zero one is not.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Only the presence of the key is asked, because a NaN never compares equal to itself.
    EXPECT_TRUE(
        calibrationToJson(calibration, nullptr, nullptr, nan)["cameras"][0].contains("imuToCameraShiftSeconds"));
    EXPECT_FALSE(
        calibrationToJson(calibration, nullptr, nullptr, 0.0)["cameras"][0].contains("imuToCameraShiftSeconds"));
}

TEST(CalibrationWriter, MatrixEntriesAreAllDecimals) {
    const calibcore::SE3d transform = cameraToImu(Eigen::Vector3d::Zero(), {0.1, 0.0, 0.0});
    // Comparing the dumped text shows what a numeric comparison would hide: an integer entry would
    // print as 1 instead of 1.0, and a negative zero as -0.0.
    EXPECT_EQ(orvanta::calibration::poseToJsonMatrix(transform).dump(),
              "[[1.0,0.0,0.0,0.1],[0.0,1.0,0.0,0.0],[0.0,0.0,1.0,0.0],[0.0,0.0,0.0,1.0]]");
}

TEST(CalibrationWriter, MatrixIsTheTransformOfItsQuaternion) {
    const calibcore::SE3d transform = cameraToImu({0.3, -0.5, 0.9}, {1.0, -2.0, 3.0});
    const nlohmann::json rows = orvanta::calibration::poseToJsonMatrix(transform);
    const Eigen::Matrix4d expected = transform.matrix();
    for (int r = 0; r < 4; ++r) {
        // The tolerance leaves room for rounding only. On failure the row and column are printed
        // side by side, so 13 means row 1, column 3.
        for (int c = 0; c < 4; ++c) EXPECT_NEAR(rows[r][c].get<double>(), expected(r, c), 1e-15) << r << c;
    }
}

// With a source given, camera 0 keeps its own pose to the IMU, and camera 1 is placed relative to
// camera 0 as in the source.
TEST(CalibrationWriter, ImuToCameraTakesCameraGeometryFromTheExtrinsicsSource) {
    const Calibration<double> source = stereoRig();
    Calibration<double> calibration = stereoRig();
    // The IMU phase moved camera 0 relative to the IMU and left camera 1's
    // own estimate, which the source overrides.
    calibration.T_i_c[0] = cameraToImu({0.0, 0.1, 0.0}, {0.05, 0.0, 0.0});
    // This pose is far from the source's, so using it by mistake could not pass the tolerance
    // below.
    calibration.T_i_c[1] = cameraToImu({0.5, 0.5, 0.5}, {1.0, 1.0, 1.0});
    const nlohmann::json json = calibrationToJson(calibration, &source, nullptr, 0.0);
    // Rebuilds one camera's nested rows as an Eigen matrix, with the outer JSON index as the row.
    const auto matrixOf = [&](std::size_t camera) {
        Eigen::Matrix4d m;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) m(r, c) = json["cameras"][camera]["imuToCamera"][r][c].get<double>();
        }
        return m;
    };
    // T_i_c maps camera to IMU while the file stores IMU to camera, hence the inverse.
    const Eigen::Matrix4d imuToCamera0 = calibration.T_i_c[0].inverse().matrix();
    // Read from right to left: camera 0 to IMU, then IMU to camera 1, both with the source's
    // poses.
    const Eigen::Matrix4d camera0ToCamera1 = (source.T_i_c[1].inverse() * source.T_i_c[0]).matrix();
    EXPECT_TRUE(matrixOf(0).isApprox(imuToCamera0, 1e-12));
    // The chain for camera 1 is IMU to camera 0 with the new pose, then camera 0 to camera 1 with
    // the source's geometry.
    EXPECT_TRUE(matrixOf(1).isApprox(camera0ToCamera1 * imuToCamera0, 1e-12));
    // Without a source each camera's own transform is inverted.
    const nlohmann::json own = calibrationToJson(calibration, nullptr, nullptr, 0.0);
    // Entry (0, 3) is the x translation of the inverted pose. Camera 1's pose was set far from the
    // source's, so this one entry tells the two apart.
    EXPECT_NEAR(own["cameras"][1]["imuToCamera"][0][3].get<double>(), calibration.T_i_c[1].inverse().matrix()(0, 3),
                1e-15);
}

TEST(CalibrationWriter, ModelsWithoutAFileNameAreReportedAndWrittenWithoutModel) {
    Calibration<double> calibration;
    addCamera(calibration, extendedUnified(), calibcore::SE3d());
    testing::internal::CaptureStderr();
    // An unsupported model does not stop the conversion: it is reported on stderr, and the camera
    // is still written with its focal length.
    const nlohmann::json json = calibrationToJson(calibration, nullptr, nullptr, 0.0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Camera model conversion not supported: eucm\n");
    // Indexing a const JSON object with an absent key is undefined in nlohmann::json, so absence
    // has to be tested with contains.
    EXPECT_FALSE(json["cameras"][0].contains("model"));
    EXPECT_FALSE(json["cameras"][0].contains("distortionCoefficients"));
    EXPECT_EQ(json["cameras"][0]["focalLengthX"].get<double>(), 300.0);
}

TEST(CalibrationWriter, DoubleSphereIsWrittenWithCoefficientsAndNamedParameters) {
    Calibration<double> calibration;
    addCamera(calibration, doubleSphere(-0.2, 0.6), calibcore::SE3d());
    // The camera is copied, not bound by reference, because the JSON object it is taken from is a
    // temporary that ends with this statement.
    const nlohmann::json camera = calibrationToJson(calibration, nullptr, nullptr, 0.0)["cameras"][0];
    EXPECT_EQ(camera["model"], "doublesphere");
    // The array order is xi, then alpha, and the same two values appear again below under their
    // own names.
    EXPECT_EQ(camera["distortionCoefficients"], nlohmann::json({-0.2, 0.6}));
    EXPECT_EQ(camera["xi"].get<double>(), -0.2);
    EXPECT_EQ(camera["alpha"].get<double>(), 0.6);
}

TEST(CalibrationWriter, WithoutOutputOrCacheTheResultIsPrinted) {
    const Calibration<double> calibration = stereoRig();
    testing::internal::CaptureStdout();
    const nlohmann::json json = writeCalibration(Args(), calibration, &calibration, nullptr);
    // The printed text must be the returned JSON with an indent of four, so callers and readers of
    // the console see the same result.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCalibration result:\n" + json.dump(4) + "\n");
}

TEST(CalibrationWriter, OutputFileIsPrettySortedAndEndsWithANewline) {
    ScratchFolder folder;
    const Calibration<double> calibration = stereoRig();
    Args args;
    args.output = folder.file("calibration.json");
    testing::internal::CaptureStdout();
    const nlohmann::json json = writeCalibration(args, calibration, &calibration, nullptr);
    // With an output path the console gets only this message and not the JSON itself.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCalibration written to: " + args.output + "\n");
    const std::string text = readFile(args.output);
    EXPECT_EQ(text, json.dump(4) + "\n");
    // The 20 characters are the brace and line break (2), four spaces, the quoted key (9), then
    // colon, space, bracket, line break and the first space of the next indent (5).
    EXPECT_EQ(text.substr(0, 20), "{\n    \"cameras\": [\n ");
}

TEST(CalibrationWriter, CacheFolderGetsAnOutputFolder) {
    ScratchFolder folder;
    const Calibration<double> calibration = stereoRig();
    Args args;
    // The trailing slash is deliberate: the path is appended with a slash of its own, so the
    // message shows two in a row. The file system treats them as one.
    args.cache_folder = folder.str() + "/";
    testing::internal::CaptureStdout();
    const nlohmann::json json = writeCalibration(args, calibration, &calibration, nullptr);
    const std::string path = folder.str() + "//output/calibration.json";
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nCalibration written to: " + path + "\n");
    // The scratch folder had no output folder before the call, so reading the text back also shows
    // that writeCalibration created it.
    EXPECT_EQ(readFile(path), json.dump(4) + "\n");
}

TEST(CalibrationWriter, AFileThatCannotBeWrittenIsAnError) {
    ScratchFolder folder;
    const Calibration<double> calibration = stereoRig();
    // Unlike the output folder under the cache, the parent of an explicit output path is not
    // created, so opening this file fails.
    const std::string missingFolder = folder.file("missing/calibration.json");
    Args args;
    args.output = missingFolder;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([&] { writeCalibration(args, calibration, &calibration, nullptr); }),
              "Orvanta Could not write calibration file: " + missingFolder);
    // The message about a written calibration must not appear when the write failed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta ERROR: Could not write calibration file: " + missingFolder + "\n");
    // A full device fails on writing or closing, not on opening.
    if (std::ofstream("/dev/full").is_open()) {
        // Linux offers /dev/full as a device that opens normally but refuses data for lack of
        // space. A short text can stay in the stream's buffer until it is flushed, so checking the
        // stream right after opening is not enough.
        args.output = "/dev/full";
        testing::internal::CaptureStderr();
        EXPECT_EQ(errorOf([&] { writeCalibration(args, calibration, &calibration, nullptr); }),
                  "Orvanta Could not write calibration file: /dev/full");
        testing::internal::GetCapturedStderr();
    }
}

// Writes three camera models to one file and loads it with the tool's base calibration reader and
// with the engine's reader. Both must recover the same parameters and poses.
TEST(CalibrationWriter, WrittenFileReadsBackThroughBothReaders) {
    ScratchFolder folder;
    Calibration<double> calibration;
    addCamera(calibration, pinholeRadtan8(400.0, 320.0, 240.0), cameraToImu({0.1, -0.2, 0.05}, {0.02, 0.01, -0.03}));
    // The width of 752 differs from the first camera's 640, so resolutions assigned to the wrong
    // camera would be noticed.
    addCamera(calibration, kannalaBrandt4(), cameraToImu({-0.3, 0.2, 1.5}, {-0.08, 0.012, -0.028}), 752, 480);
    // A plain pinhole has just the four focal and centre parameters, which covers the case of no
    // distortion coefficients.
    addCamera(calibration, pinhole(500.0, 501.0, 320.0, 240.0), cameraToImu({2.0, 0.1, 0.0}, {0.1, 0.2, 0.3}));
    calibration.accel_calibration_bias.head<3>() << 0.1, -0.2, 0.3;
    calibration.gyro_calibration_bias.head<3>() << 0.01, 0.02, -0.03;
    Args args;
    args.output = folder.file("calibration.json");
    testing::internal::CaptureStdout();
    // No geometry source is passed, so each pose is written as the inverse of its own T_i_c and
    // can be compared directly after reading.
    writeCalibration(args, calibration, nullptr, &calibration);
    testing::internal::GetCapturedStdout();

    Calibration<double> base;
    testing::internal::CaptureStderr();
    orvanta::calibration::loadBaseCalibration(args.output, base);
    testing::internal::GetCapturedStderr();
    // A wrong count has to end the test here, since the loop below indexes all three cameras.
    ASSERT_EQ(base.intrinsics.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(calibcore::cameraModelName(base.intrinsics[i]),
                  calibcore::cameraModelName(calibration.intrinsics[i]));
        EXPECT_TRUE(calibcore::cameraParams(base.intrinsics[i])
                        .isApprox(calibcore::cameraParams(calibration.intrinsics[i]), 1e-12));
        // The base reader turns the stored IMU-to-camera matrix back into camera to IMU. The two
        // inversions cost some rounding, hence a tolerance and not equality.
        EXPECT_TRUE(base.T_i_c[i].matrix().isApprox(calibration.T_i_c[i].matrix(), 1e-12)) << i;
    }

    calibration::CalibrationFile engine;
    std::ifstream file(args.output);
    testing::internal::CaptureStderr();
    calibration::readCalibrationFile(file, engine);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(engine.cameras.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        const api::CameraCalibration &camera = engine.cameras[i];
        const Eigen::VectorXd p = calibcore::cameraParams(calibration.intrinsics[i]);
        EXPECT_NEAR(camera.intrinsics.focalLengthX, p[0], 1e-12);
        EXPECT_NEAR(camera.intrinsics.focalLengthY, p[1], 1e-12);
        EXPECT_NEAR(camera.intrinsics.principalPointX, p[2], 1e-12);
        EXPECT_NEAR(camera.intrinsics.principalPointY, p[3], 1e-12);
        // The parameter vector starts with the two focal lengths and the two centre coordinates,
        // so the coefficients begin at index 4 and their count is the size minus 4, which is 0 for
        // the pinhole.
        ASSERT_EQ(camera.intrinsics.distortionCoefficients.size(), static_cast<std::size_t>(p.size() - 4)) << i;
        for (int k = 4; k < p.size(); ++k) EXPECT_NEAR(camera.intrinsics.distortionCoefficients[k - 4], p[k], 1e-12);
        EXPECT_EQ(camera.imageWidth, calibration.resolution[i].x());
        // The engine keeps the matrix in the file's direction, so it is compared with the inverse
        // of T_i_c.
        EXPECT_TRUE(camera.imuToCamera.isApprox(calibration.T_i_c[i].inverse().matrix(), 1e-12)) << i;
    }
    EXPECT_EQ(engine.cameras[0].intrinsics.model, calibration::CameraModel::BROWN_CONRADY);
    EXPECT_EQ(engine.cameras[1].intrinsics.model, calibration::CameraModel::KANNALA_BRANDT);
    EXPECT_EQ(engine.cameras[2].intrinsics.model, calibration::CameraModel::PINHOLE);
    // The bias is optional in the engine's record and must be present before it is dereferenced
    // below.
    ASSERT_TRUE(engine.accelerometerAdditiveBias.has_value());
    EXPECT_TRUE(engine.accelerometerAdditiveBias->isApprox(calibration.accel_calibration_bias.head<3>(), 1e-12));
}

TEST(CalibrationWriter, DoubleSphereFileReadsBackAsABaseCalibration) {
    ScratchFolder folder;
    Calibration<double> calibration;
    addCamera(calibration, doubleSphere(-0.2, 0.6), cameraToImu({0.4, 0.0, 0.1}, {0.01, 0.0, 0.0}));
    Args args;
    args.output = folder.file("calibration.json");
    testing::internal::CaptureStdout();
    writeCalibration(args, calibration, &calibration, nullptr);
    testing::internal::GetCapturedStdout();
    Calibration<double> base;
    testing::internal::CaptureStderr();
    orvanta::calibration::loadBaseCalibration(args.output, base);
    testing::internal::GetCapturedStderr();
    ASSERT_EQ(base.intrinsics.size(), 1u);
    // The file says doublesphere while calibcore calls the model ds, so the reader has to map the
    // name back.
    EXPECT_EQ(calibcore::cameraModelName(base.intrinsics[0]), "ds");
    EXPECT_TRUE(calibcore::cameraParams(base.intrinsics[0])
                    .isApprox(calibcore::cameraParams(calibration.intrinsics[0]), 1e-12));
    EXPECT_TRUE(base.T_i_c[0].matrix().isApprox(calibration.T_i_c[0].matrix(), 1e-12));
}

} // namespace
