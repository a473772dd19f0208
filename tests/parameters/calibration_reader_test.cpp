/*
 * Passes calibration JSON as text through `readCalibrationFile` and checks the parsed values, the
 * exact error text and the exact warnings on stderr. Most tests assemble their input from
 * `cameraJson` and `IDENTITY4` and go through `read`, which returns all three results together, so
 * a test can look at what was parsed before a failure. One test calls the rotation check directly,
 * and the last one runs `readCalibration` to see how the file is merged into settings that already
 * hold values. Messages are compared in full, so a change of wording in the reader has to be
 * repeated here.
 */
#include "calibration/camera_calibration.h"
#include "parameters/command_line_parameters.h"
#include "support/exception_message.h"
#include "util/math/transform_check.h"

#include <gtest/gtest.h>

#include <Eigen/LU>

#include <cmath>
#include <sstream>

namespace {

using calibration::CalibrationFile;
using calibration::CameraModel;

// JSON text, not a matrix: it is spliced into larger strings, with the rows as the inner arrays.
const char *IDENTITY4 = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// Builds one camera object that reads without errors when `model` is known and `extra` is empty.
// `extra` goes in just before the closing brace, so it must start with a comma, as in `,
// "imageWidth": 65536`. A key repeated there replaces the value written here, which lets a test
// spoil a single field.
std::string cameraJson(const std::string &model, const std::string &extra = "") {
    return std::string("{\"imuToCamera\": ") + IDENTITY4 + ", \"model\": \"" + model +
           "\", \"focalLengthX\": 400, \"focalLengthY\": 401.5, \"principalPointX\": 320, \"principalPointY\": 240,"
           " \"imageWidth\": 640, \"imageHeight\": 480" +
           extra + "}";
}

// Outcome of one read. `file` keeps whatever was stored before an error, and `error` is "<no
// exception>" when nothing was thrown.
struct Read {
    CalibrationFile file;
    std::string error;
    std::string warnings;
};

// Reads `json` into a fresh record, so nothing carries over between calls. `errorOf` turns the
// exception into text, which lets control reach the end of the stderr capture after a failed read
// too. GoogleTest allows one stderr capture at a time, so do not call this while another is open.
Read read(const std::string &json) {
    Read result;
    std::istringstream stream(json);
    testing::internal::CaptureStderr();
    result.error = errorOf([&] { calibration::readCalibrationFile(stream, result.file); });
    result.warnings = testing::internal::GetCapturedStderr();
    return result;
}

// The numbers differ between neighbouring fields (280 and 281, 319.5 and 239.5), so two swapped
// fields would show up.
TEST(CalibrationReader, ReadsEveryCameraField) {
    const Read r = read(std::string("{\"cameras\": [") +
                        "{\"imuToCamera\": [[0,0,1,0.1],[1,0,0,0.2],[0,1,0,0.3],[0,0,0,1]],"
                        " \"model\": \"kannala-brandt4\", \"focalLengthX\": 280, \"focalLengthY\": 281,"
                        " \"principalPointX\": 319.5, \"principalPointY\": 239.5,"
                        " \"distortionCoefficients\": [0.1, -0.2, 0.03, 0.004],"
                        " \"imageWidth\": 640.9, \"imageHeight\": 480,"
                        " \"shutterRollTimeSeconds\": 0.02, \"rollingShutterLeftToRight\": true,"
                        " \"imuToCameraShiftSeconds\": -0.005}]}");
    ASSERT_EQ(r.error, "<no exception>");
    EXPECT_EQ(r.warnings, "");
    ASSERT_EQ(r.file.cameras.size(), 1u);
    const api::CameraCalibration &c = r.file.cameras[0];
    // The inner JSON arrays are rows: the 1 stands in row 0, column 2. A transposed read would
    // give 0 here. The rotation part is a cyclic permutation with determinant 1, hence no warning.
    EXPECT_EQ(c.imuToCamera(0, 2), 1.0);
    EXPECT_EQ(c.imuToCamera(2, 3), 0.3);
    EXPECT_EQ(c.intrinsics.model, CameraModel::KANNALA_BRANDT);
    EXPECT_EQ(c.intrinsics.focalLengthX, 280.0);
    EXPECT_EQ(c.intrinsics.focalLengthY, 281.0);
    EXPECT_EQ(c.intrinsics.principalPointX, 319.5);
    EXPECT_EQ(c.intrinsics.principalPointY, 239.5);
    EXPECT_EQ(c.intrinsics.distortionCoefficients, (std::vector<double>{0.1, -0.2, 0.03, 0.004}));
    // The JSON has no key for the field of view, yet 180 is expected for this model.
    EXPECT_EQ(c.intrinsics.fieldOfViewDegrees, 180.0f);
    EXPECT_EQ(c.imageWidth, 640); // truncated toward zero
    EXPECT_EQ(c.imageHeight, 480);
    EXPECT_EQ(c.shutterRollTimeSeconds, 0.02);
    EXPECT_TRUE(c.rollingShutterLeftToRight);
    EXPECT_EQ(c.imuToCameraShiftSeconds, -0.005);
    // Follows from the camera model, as the JSON does not mention it.
    EXPECT_TRUE(r.file.rejectUnprojectableFeatures);
}

// The stored model depends on the name and, for `pinhole`, on the number of coefficients as well:
// eight give BROWN_CONRADY, while three or none give PINHOLE. `RS2_DISTORTION_BROWN` also becomes
// PINHOLE, but its five coefficients are dropped.
TEST(CalibrationReader, ModelNamesAndCoefficientLists) {
    struct Case {
        std::string model;
        std::string coefficients;
        int id;
        std::vector<double> kept;
    };
    const std::vector<Case> cases = {
        {"pinhole", "[1,2,3,4,5,6,7,8]", CameraModel::BROWN_CONRADY, {1, 2, 3, 4, 5, 6, 7, 8}},
        {"pinhole", "[1,2,3]", CameraModel::PINHOLE, {1, 2, 3}},
        {"pinhole", "", CameraModel::PINHOLE, {}},
        {"RS2_DISTORTION_BROWN", "[1,2,3,4,5]", CameraModel::PINHOLE, {}},
        {"kannala-brandt4", "[1,2,3,4]", CameraModel::KANNALA_BRANDT, {1, 2, 3, 4}},
        {"kannala-brandt18",
         "[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,1]",
         CameraModel::KANNALA_BRANDT,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"omnidir", "[1,2,3,4,5,6]", CameraModel::OMNIDIR, {1, 2, 3, 4, 5, 6}},
        {"brown-conrady",
         "[1,2,3,4,5,6,7,8,9,10,11,12,13,14]",
         CameraModel::BROWN_CONRADY,
         {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}},
    };
    for (const Case &c : cases) {
        // A case without coefficients leaves the key out altogether instead of passing an empty
        // array.
        const std::string extra = c.coefficients.empty() ? "" : ", \"distortionCoefficients\": " + c.coefficients;
        const Read r = read("{\"cameras\": [" + cameraJson(c.model, extra) + "]}");
        ASSERT_EQ(r.error, "<no exception>") << c.model;
        EXPECT_EQ(r.file.cameras.at(0).intrinsics.model, c.id) << c.model;
        EXPECT_EQ(r.file.cameras.at(0).intrinsics.distortionCoefficients, c.kept) << c.model;
    }
    // Names are matched with their letter case, so "Pinhole" is refused although "pinhole" is
    // known.
    for (const std::string name : {"RS2", "Pinhole", "fisheye", ""}) {
        EXPECT_EQ(read("{\"cameras\": [" + cameraJson(name) + "]}").error,
                  "Orvanta error: Unknown camera model `" + name +
                      "` in calibration.json. To disable distortion set the model to \"pinhole\" and remove "
                      "\"distortionCoefficients\" field.");
    }
}

// The two keys differ by one letter, so the JSON parser keeps both and the reader has to choose.
// The lists are not joined: the result is {4}, not {1, 2, 3, 4}.
TEST(CalibrationReader, TheSingularCoefficientFieldWins) {
    const Read r =
        read("{\"cameras\": [" +
             cameraJson("pinhole", ", \"distortionCoefficients\": [1, 2, 3], \"distortionCoefficient\": [4]") + "]}");
    ASSERT_EQ(r.error, "<no exception>");
    // With braces this is a vector holding the single value 4. Parentheses would make four zeros.
    EXPECT_EQ(r.file.cameras[0].intrinsics.distortionCoefficients, std::vector<double>{4});
}

// A fisheye camera in third place leaves the flag false, while the same camera in second place
// sets it. An omnidir camera sets it too, even as the sole camera.
TEST(CalibrationReader, OnlyTheFirstTwoCamerasDecideOnUnprojectableFeatures) {
    const std::string pinhole = cameraJson("pinhole");
    const std::string fisheye = cameraJson("kannala-brandt4", ", \"distortionCoefficients\": [0,0,0,0]");
    const std::string omnidir = cameraJson("omnidir", ", \"distortionCoefficients\": [0,0,0,1,0,0]");
    EXPECT_FALSE(
        read("{\"cameras\": [" + pinhole + "," + pinhole + "," + fisheye + "]}").file.rejectUnprojectableFeatures);
    EXPECT_TRUE(read("{\"cameras\": [" + pinhole + "," + fisheye + "]}").file.rejectUnprojectableFeatures);
    EXPECT_TRUE(read("{\"cameras\": [" + omnidir + "]}").file.rejectUnprojectableFeatures);
    EXPECT_FALSE(read("{\"cameras\": [" + pinhole + "]}").file.rejectUnprojectableFeatures);
}

// A missing `model` or `imuToCamera` stops the read with an error that gives the camera's index
// from 0. Missing focal lengths or image sizes merely warn and leave -1 in the record.
TEST(CalibrationReader, MissingCameraFields) {
    const std::string noModel = std::string("{\"imuToCamera\": ") + IDENTITY4 + "}";
    const std::string noTransform = "{\"model\": \"pinhole\"}";
    // The good camera comes first so that the error has to name camera 1 and the record has
    // something to keep.
    Read r = read("{\"cameras\": [" + cameraJson("pinhole") + "," + noModel + "]}");
    EXPECT_EQ(r.error,
              "Orvanta error: calibration.json: Field `model` missing for camera 1. For no distortion use `pinhole`.");
    EXPECT_EQ(r.file.cameras.size(), 1u); // cameras before the failure stay
    EXPECT_EQ(read("{\"cameras\": [" + noTransform + "]}").error,
              "Orvanta error: calibration.json: Field `imuToCamera` is missing for camera 0.");

    // Gives a width but no height, and no focal lengths, to reach both warnings in one read.
    r = read(std::string("{\"cameras\": [{\"imuToCamera\": ") + IDENTITY4 +
             ", \"model\": \"pinhole\", \"imageWidth\": 640}]}");
    ASSERT_EQ(r.error, "<no exception>");
    EXPECT_EQ(r.warnings,
              "Orvanta WARN: calibration.json: Field `focalLengthX` or `focalLengthY` is missing for camera 0.\n"
              "  Focal lengths must be provided either in the calibration or per each frame.\n"
              "Orvanta WARN: Camera #0 in calibration.json is missing `imageWidth` and `imageHeight` fields.\n");
    const api::CameraCalibration &c = r.file.cameras[0];
    // The file does give a width of 640, but without a height the pair counts as missing and both
    // become -1.
    EXPECT_EQ(c.imageWidth, -1);
    EXPECT_EQ(c.imageHeight, -1);
    EXPECT_EQ(c.intrinsics.focalLengthX, -1.0);
    EXPECT_EQ(c.shutterRollTimeSeconds, 0.0);
    EXPECT_FALSE(c.rollingShutterLeftToRight);
}

// An absent, empty or null `cameras` means the same here, so a caller that needs a camera has to
// check for that itself. The transforms come out as identity, and the optional vectors stay unset
// so that callers can tell "not given" from zero.
TEST(CalibrationReader, NoCamerasIsNotAnErrorHere) {
    for (const std::string json : {"{}", "{\"cameras\": []}", "{\"cameras\": null}"}) {
        const Read r = read(json);
        EXPECT_EQ(r.error, "<no exception>") << json;
        EXPECT_TRUE(r.file.cameras.empty());
        EXPECT_EQ(r.file.imuToOutput, Eigen::Matrix4d::Identity());
        EXPECT_EQ(r.file.imuToMagnetometer, Eigen::Matrix3d::Identity());
        EXPECT_FALSE(r.file.imuToGnss);
        EXPECT_FALSE(r.file.accelerometerAdditiveBias);
    }
}

// Each input has one defect, and the error names the field or the lidar model wherever the JSON
// could be parsed.
TEST(CalibrationReader, BrokenFilesAndWrongKindsStopReading) {
    struct Case {
        std::string json;
        std::string error;
    };
    // The first three share one message: cut-off text, text after the root object, and valid JSON
    // whose root is an array. `cameras` as an object is refused although null is accepted. Values
    // are not converted between kinds, so 1 is no boolean and "2" is no number, and a vector must
    // be an array, not an object with x, y and z. Two lidars of one model are refused even if the
    // rest of their data is valid.
    const std::vector<Case> cases = {
        {"{\"cameras\": [", "Orvanta error: Malformed calibration.json file."},
        {"{} // comment", "Orvanta error: Malformed calibration.json file."},
        {"[1, 2]", "Orvanta error: Malformed calibration.json file."},
        {"{\"cameras\": {}}", "Orvanta error: calibration.json: Field `cameras` must be an array."},
        {"{\"cameras\": [" + cameraJson("pinhole", ", \"distortionCoefficients\": 3") + "]}",
         "Orvanta error: calibration.json: Field `distortionCoefficients` must be an array of numbers."},
        {std::string("{\"cameras\": [{\"imuToCamera\": ") + IDENTITY4 + ", \"model\": 3}]}",
         "Orvanta error: calibration.json: Field `model` must be text."},
        {"{\"cameras\": [" + cameraJson("pinhole", ", \"rollingShutterLeftToRight\": 1") + "]}",
         "Orvanta error: calibration.json: Field `rollingShutterLeftToRight` must be true or false."},
        {"{\"cameras\": [{\"imuToCamera\": [[1,0,0],[0,1,0],[0,0,1],[0,0,0]], \"model\": \"pinhole\"}]}",
         "Orvanta error: Expected 4 cols in row #0 of matrix `imuToCamera`, got 3."},
        {"{\"imuToGnss\": [1, 2]}",
         "Orvanta error: Failed to parse calibration.json field `imuToGnss`, expected vector with 3 values."},
        {"{\"imuForward\": {\"x\": 1, \"y\": 2, \"z\": 3}}",
         "Orvanta error: Failed to parse calibration.json field `imuForward`, expected vector with 3 values."},
        {"{\"gyroscope\": {\"additiveBias\": [1, \"2\", 3]}}",
         "Orvanta error: Failed to parse calibration.json field `additiveBias`, expected vector with 3 values."},
        {"{\"lidars\": [{\"model\": \"Livox MID-70\"}]}", "Orvanta error: Json has no key: imuToLidar"},
        {std::string("{\"lidars\": [{\"imuToLidar\": ") + IDENTITY4 + "}]}",
         "Orvanta error: calibration.json: Field `model` must be the text of a lidar model."},
        {std::string("{\"lidars\": [{\"imuToLidar\": ") + IDENTITY4 + ", \"model\": \"Unknown\"}]}",
         "Orvanta error: Unknown lidar model `Unknown`."},
        {std::string("{\"lidars\": [{\"imuToLidar\": ") + IDENTITY4 +
             ", \"model\": \"Ouster OS0-64\"}, {\"imuToLidar\": " + IDENTITY4 + ", \"model\": \"Ouster OS0-64\"}]}",
         "Orvanta error: Multiple lidars with the same model are not supported."},
    };
    for (const Case &c : cases) EXPECT_EQ(read(c.json).error, c.error) << c.json;
}

// Sizes are checked as floating-point numbers against a range, since converting a value such as
// 1e300 to an integer is undefined in C++. Wrong kinds, such as the text "480", get the same
// message as wrong sizes.
TEST(CalibrationReader, OutOfRangeCameraValuesAreRefusedByField) {
    struct Case {
        std::string extra; // replaces the camera's fields of the same name
        std::string error;
    };
    const std::string sizeError = " must be a number of pixels from 1 to 65535.";
    // 0.9 is refused because it would be cut to 0. 1e-320 is a subnormal double, refused like a
    // negative focal length. It prints as 9.99989e-321 because doubles that small are spaced about
    // 4.94e-324 apart and the nearest one is 2024 of those steps.
    const std::vector<Case> cases = {
        {", \"imageWidth\": 1e300", "Orvanta error: calibration.json: Field `imageWidth`" + sizeError},
        {", \"imageWidth\": 3.5e9", "Orvanta error: calibration.json: Field `imageWidth`" + sizeError},
        {", \"imageHeight\": -1e300", "Orvanta error: calibration.json: Field `imageHeight`" + sizeError},
        {", \"imageWidth\": 3000000000", "Orvanta error: calibration.json: Field `imageWidth`" + sizeError},
        {", \"imageWidth\": 65536", "Orvanta error: calibration.json: Field `imageWidth`" + sizeError},
        {", \"imageWidth\": 0", "Orvanta error: calibration.json: Field `imageWidth`" + sizeError},
        {", \"imageWidth\": 0.9", "Orvanta error: calibration.json: Field `imageWidth`" + sizeError},
        {", \"imageHeight\": \"480\"", "Orvanta error: calibration.json: Field `imageHeight`" + sizeError},
        {", \"focalLengthX\": 1e-320",
         "Orvanta error: calibration.json: Field `focalLengthX` must be a positive number, got 9.99989e-321."},
        {", \"focalLengthY\": -400",
         "Orvanta error: calibration.json: Field `focalLengthY` must be a positive number, got -400."},
        {", \"shutterRollTimeSeconds\": \"0.1\"",
         "Orvanta error: calibration.json: Field `shutterRollTimeSeconds` must be a number."},
        {", \"principalPointX\": [320]", "Orvanta error: calibration.json: Field `principalPointX` must be a number."},
        {", \"distortionCoefficients\": [0.1, \"a\"]",
         "Orvanta error: calibration.json: Field `distortionCoefficients` must be an array of numbers."},
    };
    for (const Case &c : cases) {
        // JSON keeps the last of repeated keys, so the extra fields win.
        EXPECT_EQ(read("{\"cameras\": [" + cameraJson("pinhole", c.extra) + "]}").error, c.error) << c.extra;
    }
    // The fraction is cut off after the range check, so 65535.9 passes and becomes 65535, while
    // 65536 in the list above fails.
    const Read largest = read("{\"cameras\": [" + cameraJson("pinhole", ", \"imageWidth\": 65535.9") + "]}");
    EXPECT_EQ(largest.error, "<no exception>");
    EXPECT_EQ(largest.file.cameras.at(0).imageWidth, 65535);

    // The bottom row is valid, so the zero 3x3 part is what fails. For a camera this is an error,
    // whereas a zero `imuToMagnetometer` is replaced with a warning.
    const std::string zeros = "[[0,0,0,0],[0,0,0,0],[0,0,0,0],[0,0,0,1]]";
    EXPECT_EQ(read("{\"cameras\": [{\"imuToCamera\": " + zeros + ", \"model\": \"pinhole\"}]}").error,
              "Orvanta error: calibration.json: Field `imuToCamera` of camera 0 has no rotation (determinant 0).");
}

// Covers the fields beside `cameras`, which is left out here. Both rotations have determinant 1,
// so neither is repaired and the values can be compared exactly.
TEST(CalibrationReader, RootTransformsVectorsBiasesAndLidars) {
    const Read r = read(std::string("{\"imuToOutput\": [[0,1,0,0.5],[1,0,0,0],[0,0,-1,0],[0,0,0,1]],"
                                    " \"imuToMagnetometer\": [[0,-1,0],[1,0,0],[0,0,1]],"
                                    " \"imuToGnss\": [0.1, 0.2, 0.3], \"imuForward\": [0, 1, 0],"
                                    " \"accelerometer\": {\"additiveBias\": [1, 2, 3]},"
                                    " \"gyroscope\": {\"additiveBias\": [4, 5, 6]},"
                                    " \"magnetometer\": {\"other\": 1},"
                                    " \"lidars\": [{\"imuToLidar\": ") +
                        IDENTITY4 + ", \"model\": \"RoboSense M1\"}, {\"imuToLidar\": " + IDENTITY4 +
                        ", \"model\": \"Livox MID-70\"}]}");
    ASSERT_EQ(r.error, "<no exception>");
    EXPECT_EQ(r.warnings, ""); // the first row of imuToOutput is imuForward
    EXPECT_EQ(r.file.imuToOutput(0, 3), 0.5);
    EXPECT_EQ(r.file.imuToOutput(2, 2), -1.0);
    // The sign shows the orientation: a transposed read would give 1 here instead of -1.
    EXPECT_EQ(r.file.imuToMagnetometer(0, 1), -1.0);
    EXPECT_EQ(*r.file.imuToGnss, Eigen::Vector3d(0.1, 0.2, 0.3));
    EXPECT_EQ(*r.file.imuForward, Eigen::Vector3d(0, 1, 0));
    EXPECT_EQ(*r.file.accelerometerAdditiveBias, Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(*r.file.gyroscopeAdditiveBias, Eigen::Vector3d(4, 5, 6));
    // The section is present but has no `additiveBias`. The unknown key is ignored and the bias
    // stays unset instead of becoming zero.
    EXPECT_FALSE(r.file.magnetometerAdditiveBias);
    ASSERT_EQ(r.file.lidars.size(), 2u);
    // Model names are stored as numbers, and the lidars keep the order of the file: 3 comes before
    // 0.
    EXPECT_EQ(r.file.lidars[0].model, 3);
    EXPECT_EQ(r.file.lidars[1].model, 0);
}

// The advice needs both `imuToOutput` and `imuForward`. Here the first row is (0, 1, 0), so a
// forward vector of (1, 0, 0) triggers it and (0, 1, 0) does not. It is a warning, and the read
// still succeeds.
TEST(CalibrationReader, ForwardRightDownAdvice) {
    const std::string advice = "Orvanta WARN: It is recommended to use IMU to FRD (Front-Right-Down) convention for "
                               "imuToOutput. In such case the first row of imuToOutput should be equal to imuForward "
                               "vector.\n";
    const std::string output = "\"imuToOutput\": [[0,1,0,0],[1,0,0,0],[0,0,-1,0],[0,0,0,1]]";
    EXPECT_EQ(read("{" + output + ", \"imuForward\": [1, 0, 0]}").warnings, advice);
    EXPECT_EQ(read("{" + output + ", \"imuForward\": [0, 1, 0]}").warnings, "");
    EXPECT_EQ(read("{" + output + "}").warnings, "");
    EXPECT_EQ(read("{\"imuForward\": [1, 2, 0]}").warnings, ""); // no imuToOutput: nothing to compare
}

TEST(CalibrationReader, RotationsAreRepairedOrReported) {
    struct Case {
        std::string json;
        std::string warnings;
    };
    // Scaling all three axes by 1.001 is already outside the tolerance. Normalizing removes the
    // scale and leaves the identity, up to rounding.
    Read r = read("{\"imuToMagnetometer\": [[1.001,0,0],[0,1.001,0],[0,0,1.001]]}");
    EXPECT_EQ(r.warnings,
              "Orvanta WARN: Calibration: imuToMagnetometer has invalid rotation matrix (automatically normalized)\n");
    EXPECT_LT((r.file.imuToMagnetometer - Eigen::Matrix3d::Identity()).norm(), 1e-15);

    r = read("{\"imuToMagnetometer\": [[0,0,0],[0,0,0],[0,0,0]]}");
    EXPECT_EQ(r.warnings,
              "Orvanta WARN: Calibration: imuToMagnetometer has invalid rotation matrix (automatically normalized)\n");
    // This is what Eigen's quaternion conversion makes of zeros. With a trace of 0 it takes the
    // branch for the largest diagonal element, gets x = 0.5 and w = y = z = 0, and normalizes that
    // to a half turn about x, which is diag(1, -1, -1).
    EXPECT_EQ(r.file.imuToMagnetometer, Eigen::Vector3d(1, -1, -1).asDiagonal().toDenseMatrix());

    // A skewed rotation is snapped onto a rotation.
    r = read("{\"imuToOutput\": [[1,0.05,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]}");
    EXPECT_EQ(r.warnings,
              "Orvanta WARN: Calibration: imuToOutput has invalid rotation matrix (automatically normalized)\n");
    const Eigen::Matrix3d repaired = r.file.imuToOutput.topLeftCorner<3, 3>();
    // A rotation times its transpose is the identity. The determinant below rules out a
    // reflection, which would pass this line as well.
    EXPECT_LT((repaired * repaired.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-14);
    EXPECT_NEAR(repaired.determinant(), 1.0, 1e-14);
    // The skew is split between the two off-diagonal elements. The conversion gives w = 1 and z =
    // (0 - 0.05) / 4 = -0.0125, and element (0, 1) is then -2wz, about 0.025.
    EXPECT_NEAR(repaired(0, 1), 0.025, 1e-3);

    // Within the tolerances a matrix is kept exactly as given.
    r = read("{\"imuToMagnetometer\": [[1.0004,0,0],[0,1,0],[0,0,1]]}");
    // One axis off by 0.0004 passes, while 0.001 on all axes, as above, does not.
    EXPECT_EQ(r.warnings, "");
    EXPECT_EQ(r.file.imuToMagnetometer(0, 0), 1.0004);

    // The repair always yields a rotation, so even a reflection comes out as one.
    r = read("{\"imuToMagnetometer\": [[-1,0,0],[0,1,0],[0,0,1]]}");
    EXPECT_EQ(r.warnings,
              "Orvanta WARN: Calibration: imuToMagnetometer has invalid rotation matrix (automatically normalized)\n");
    // The trace is 1 and the off-diagonal elements are 0, so the quaternion has no x, y or z part
    // and is the identity after normalizing.
    EXPECT_EQ(r.file.imuToMagnetometer, Eigen::Matrix3d::Identity());

    // Only a matrix without a quaternion (not a number) is left as it is.
    Eigen::Matrix3d broken = Eigen::Matrix3d::Constant(std::nan(""));
    // Calls the check directly because JSON has no way to write NaN. The text differs from the
    // earlier warnings: it ends in "!" and does not claim a repair.
    testing::internal::CaptureStderr();
    util::checkRotationMatrix(broken, "m");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta WARN: Calibration: m has invalid rotation matrix!\n");
    // NaN is unequal to itself, so an equality check could not confirm that the matrix was left
    // alone.
    EXPECT_TRUE(std::isnan(broken(0, 0)));

    // The bottom row is only reported.
    r = read("{\"cameras\": [{\"imuToCamera\": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,2]], \"model\": \"pinhole\","
             " \"focalLengthX\": 1, \"focalLengthY\": 1, \"imageWidth\": 2, \"imageHeight\": 2}]}");
    // Focal lengths and both sizes are given so that this is the sole warning. The 2 in the corner
    // is kept, so code using the matrix cannot rely on a bottom row of 0, 0, 0, 1.
    EXPECT_EQ(r.warnings, "Orvanta WARN: Calibration: camera0 imuToCamera is not valid rigid transformation!\n");
    EXPECT_EQ(r.file.cameras.at(0).imuToCamera(3, 3), 2.0);
}

// Shows how a file is merged into settings already in use. Transforms are replaced even when the
// file lacks them, whereas optional vectors are replaced when the file has them. Values are set
// beforehand for two fields the JSON omits, one of each kind.
TEST(CalibrationReader, CommandLineParametersTakeTheFileIntoTheirRecord) {
    CommandLineParameters settings;
    settings.parameters.imuToGnss = {9, 9, 9};
    // The flat 4x4 arrays run down the columns, so the index is column * 4 + row: 3 * 4 + 0 = 12.
    settings.parameters.imuToOutput[12] = 5.0; // column-major (0, 3)
    std::istringstream json(
        std::string("{\"cameras\": [") + cameraJson("omnidir", ", \"distortionCoefficients\": [0,0,0,1,0,0]") +
        "], \"imuToMagnetometer\": [[0,-1,0],[1,0,0],[0,0,1]],"
        " \"imuForward\": [0, 0, 1], \"magnetometer\": {\"additiveBias\": [7, 8, 9]},"
        " \"lidars\": [{\"imuToLidar\": [[1,0,0,0.25],[0,1,0,0],[0,0,1,0],[0,0,0,1]], \"model\": \"Hesai PandarXT-32\"}]}");
    settings.readCalibration(json);
    ASSERT_EQ(settings.cameras.size(), 1u);
    EXPECT_EQ(settings.cameras[0].intrinsics.model, CameraModel::OMNIDIR);
    const odometry::Parameters &p = settings.parameters;
    EXPECT_EQ(p.imuToOutput, odometry::Parameters::IDENTITY4); // overwritten when absent
    // For 3x3 arrays the index is column * 3 + row. The JSON lists rows, so the second row's
    // leading 1 lands at index 1 and the first row's -1 at index 3.
    EXPECT_EQ(p.imuToMagnetometer[1], 1.0); // column-major (1, 0)
    EXPECT_EQ(p.imuToMagnetometer[3], -1.0); // column-major (0, 1)
    EXPECT_EQ(p.imuToGnss, (odometry::Parameters::Vector3{9, 9, 9})); // kept when absent
    EXPECT_EQ(p.imuForward, (odometry::Parameters::Vector3{0, 0, 1}));
    EXPECT_EQ(p.magnetometerAdditiveBias, (odometry::Parameters::Vector3{7, 8, 9}));
    ASSERT_EQ(p.lidars.size(), 1u);
    EXPECT_EQ(p.lidars[0].model, 2);
    // The x translation, at the same index 12 as in `imuToOutput`.
    EXPECT_EQ(p.lidars[0].imuToLidar[12], 0.25);
    // Set by the omnidir camera: the reader's decision reaches the tracker's parameters.
    EXPECT_TRUE(p.tracker.rejectUnprojectableFeatures);
}

} // namespace
