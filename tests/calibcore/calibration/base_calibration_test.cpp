/*
 * Checks that calibration JSON ends up as a Calibration<double> record with the expected cameras,
 * transforms, noise values and vignette, and that bad input raises the expected message. Tests
 * assemble JSON text from the shared fragments, load() writes it to a scratch file and reads it
 * back through loadBaseCalibration, and the record is compared field by field. For bad input,
 * failure() returns the message instead of the record. The loader's own messages are compared in
 * full or by their beginning, while errors of the JSON library are searched for a fragment. The
 * last test calls the number and array helpers directly, without a file.
 */
#include "orvanta/calibration/base_calibration.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using calibcore::Calibration;
using orvanta::calibration::loadBaseCalibration;

// A quarter turn about z plus a translation. The rotation is not symmetric, so a transposed read
// or a missing inversion changes the result. The numbers must stay equal to those in imuToCamera()
// below.
const std::string IMU_TO_CAMERA =
    R"("imuToCamera": [[0, -1, 0, 0.05], [1, 0, 0, 0.01], [0, 0, 1, 0.002], [0, 0, 0, 1]])";
// All four values differ, so two swapped parameters would show in the comparisons.
const std::string INTRINSICS =
    R"("focalLengthX": 450, "focalLengthY": 455, "principalPointX": 320, "principalPointY": 240)";

// The extra fields come after a comma, so they must not be empty: JSON allows no trailing comma.
std::string camera(const std::string &fields) { return "{" + INTRINSICS + ", " + IMU_TO_CAMERA + ", " + fields + "}"; }

Calibration<double> load(const std::string &text) {
    // A folder of the test's own, removed afterwards: the files are not left
    // behind in the temporary folder by every run.
    const ScratchFolder folder;
    Calibration<double> calibration;
    // The file only has to exist during this call. The record is returned by value and outlives
    // the folder.
    loadBaseCalibration(folder.write("base_calibration.json", text), calibration);
    return calibration;
}

// The loaded record is dropped; only the message of the exception that load() raises matters here.
std::string failure(const std::string &text) {
    return errorOf([&] { load(text); });
}

Eigen::Matrix4d imuToCamera() {
    Eigen::Matrix4d m;
    // Eigen's comma initializer fills row by row, which matches the nested rows of the JSON text.
    m << 0, -1, 0, 0.05, 1, 0, 0, 0.01, 0, 0, 1, 0.002, 0, 0, 0, 1;
    return m;
}

TEST(BaseCalibration, ReadsEveryModelWithItsParametersInOrder) {
    const Calibration<double> calibration = load(
        R"({"cameras": [)" + camera(R"("model": "kannala-brandt4", "distortionCoefficients": [0.1, 0.2, 0.3, 0.4])") +
        ", " + camera(R"("model": "doublesphere", "xi": -0.2, "alpha": 0.6)") + ", " +
        camera(
            R"("model": "kannala-brandt18", "distortionCoefficients": [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18])") +
        "]}");
    ASSERT_EQ(calibration.intrinsics.size(), 3u);
    ASSERT_EQ(calibration.T_i_c.size(), 3u);
    EXPECT_EQ(calibcore::cameraModelName(calibration.intrinsics[0]), "kb4");
    // Parameters are laid out as focal lengths, principal point, then the model's own values in
    // file order. For doublesphere below, these are xi and then alpha.
    EXPECT_EQ(calibcore::cameraParams(calibration.intrinsics[0]),
              (Eigen::VectorXd(8) << 450, 455, 320, 240, 0.1, 0.2, 0.3, 0.4).finished());
    EXPECT_EQ(calibcore::cameraParams(calibration.intrinsics[1]),
              (Eigen::VectorXd(6) << 450, 455, 320, 240, -0.2, 0.6).finished());
    const Eigen::VectorXd kb18 = calibcore::cameraParams(calibration.intrinsics[2]);
    // 4 intrinsics + 18 coefficients = 22, so index 4 is the first coefficient and index 21 the
    // last.
    EXPECT_EQ(kb18.size(), 22);
    EXPECT_EQ(kb18[4], 1);
    EXPECT_EQ(kb18[21], 18);
    // The record holds camera-to-IMU: the inverse of the file's matrix.
    EXPECT_LT((calibration.T_i_c[0].matrix() - imuToCamera().inverse()).norm(), 1e-15);
    // The file has no "imuToOutput". The output transform then equals the camera-to-IMU transform,
    // which is the same for all three cameras here.
    EXPECT_LT((calibration.imu_to_output.matrix() - imuToCamera().inverse()).norm(), 1e-15);
    EXPECT_TRUE(calibration.vignette.empty());
}

TEST(BaseCalibration, PinholeIgnoresCoefficientsWithOneWarning) {
    // The warning is written during the load, so the capture has to start first. Comparing the
    // whole text also shows that nothing else is printed.
    testing::internal::CaptureStderr();
    const Calibration<double> calibration =
        load(R"({"cameras": [)" + camera(R"("model": "pinhole", "distortionCoefficients": [1, 2, 3])") + "]}");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Pinhole model distortion coefficients will be ignored.\n");
    // The three coefficients leave no trace: the parameter vector has only the four intrinsics.
    EXPECT_EQ(calibcore::cameraParams(calibration.intrinsics[0]), Eigen::Vector4d(450, 455, 320, 240));
}

TEST(BaseCalibration, BrownConradyIsTheRadialTangentialModelWithItsBound) {
    const std::string coefficients = R"("distortionCoefficients": [-0.3, 0, 0.001, -0.002, 0, 0, 0, 0])";
    const Calibration<double> named =
        load(R"({"cameras": [)" + camera(R"("model": "pinhole-radtan8", )" + coefficients) + "]}");
    const Calibration<double> brown =
        load(R"({"cameras": [)" + camera(R"("model": "brown-conrady", )" + coefficients) + "]}");
    // std::get throws if the variant holds another model, so these two lines also check that both
    // names select the same type.
    const auto &a = std::get<calibcore::PinholeRadtan8Camera<double>>(named.intrinsics[0].camera);
    const auto &b = std::get<calibcore::PinholeRadtan8Camera<double>>(brown.intrinsics[0].camera);
    EXPECT_EQ(a.getParam(), b.getParam());
    EXPECT_EQ(a.getParam()[4], -0.3);
    EXPECT_GT(a.getRpmax(), 0.0);
    // The stored bound must match one computed afresh from the loaded parameters, so it cannot be
    // left over from a camera with other coefficients.
    EXPECT_EQ(a.getRpmax(), a.computeRpmax());
    EXPECT_EQ(a.getRpmax(), b.getRpmax());

    const Calibration<double> undistorted =
        load(R"({"cameras": [)" +
             camera(R"("model": "brown-conrady", "distortionCoefficients": [0, 0, 0, 0, 0, 0, 0, 0])") + "]}");
    // With all coefficients zero the bound is 0, unlike the positive value for -0.3 above.
    EXPECT_EQ(std::get<calibcore::PinholeRadtan8Camera<double>>(undistorted.intrinsics[0].camera).getRpmax(), 0.0);
}

TEST(BaseCalibration, ReadsTheFileTheDevicePluginWrites) {
    // Compact, 14 coefficients with the last six zero, no "imuToOutput".
    const std::string text =
        R"({"cameras":[{"focalLengthX":451.2,"focalLengthY":451.3,"principalPointX":322.1,"principalPointY":201.5,)"
        R"("imageWidth":640,"imageHeight":400,"imuToCamera":[[0,1,0,0.052],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]],)"
        R"("model":"brown-conrady","distortionCoefficients":[-3.1,12.5,0.0002,-0.0001,-9.2,-3.2,12.7,-9.1,0,0,0,0,0,0]},)"
        R"({"focalLengthX":451.2,"focalLengthY":451.3,"principalPointX":322.1,"principalPointY":201.5,)"
        R"("imageWidth":640,"imageHeight":400,"imuToCamera":[[0,1,0,-0.023],[1,0,0,0.013662],[0,0,-1,0.0025],[0,0,0,1]],)"
        R"("model":"pinhole"}]})";
    const Calibration<double> calibration = load(text);
    ASSERT_EQ(calibration.intrinsics.size(), 2u);
    // Of the 14 values the first eight are kept: 4 intrinsics + 8 coefficients = 12 parameters.
    // The image size fields do not disturb the load.
    EXPECT_EQ(calibcore::cameraParams(calibration.intrinsics[0]),
              (Eigen::VectorXd(12) << 451.2, 451.3, 322.1, 201.5, -3.1, 12.5, 0.0002, -0.0001, -9.2, -3.2, 12.7, -9.1)
                  .finished());
    // This camera has no "distortionCoefficients" at all, which the pinhole model accepts.
    EXPECT_EQ(calibcore::cameraModelName(calibration.intrinsics[1]), "pinhole");

    // Any other length, or a non-zero tail, is still refused.
    const std::string tail = R"("model": "brown-conrady", "distortionCoefficients": [1,2,3,4,5,6,7,8,0,0,0,0,0,0.5])";
    // One non-zero value at the very end is enough for refusal, and the message gives the full
    // length of 14.
    EXPECT_EQ(failure(R"({"cameras": [)" + camera(tail) + "]}"),
              "Orvanta Array `distortionCoefficients` length is 14, expected 8.");
    const std::string twelve = R"("model": "brown-conrady", "distortionCoefficients": [1,2,3,4,5,6,7,8,0,0,0,0])";
    // Four trailing zeros do not help here: a zero tail is accepted at length 14, not at 12.
    EXPECT_EQ(failure(R"({"cameras": [)" + camera(twelve) + "]}"),
              "Orvanta Array `distortionCoefficients` length is 12, expected 8.");
}

TEST(BaseCalibration, ReaderFailures) {
    // The capture covers the first failure only. That error is both logged, with an "ERROR: "
    // prefix, and thrown; the capital P shows that model names are case-sensitive.
    testing::internal::CaptureStderr();
    EXPECT_EQ(failure(R"({"cameras": [)" + camera(R"("model": "Pinhole")") + "]}"),
              "Orvanta Unknown camera model: Pinhole");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta ERROR: Unknown camera model: Pinhole\n");
    // A surplus coefficient is refused, not cut off.
    EXPECT_EQ(failure(R"({"cameras": [)" +
                      camera(R"("model": "kannala-brandt4", "distortionCoefficients": [1, 2, 3, 4, 5])") + "]}"),
              "Orvanta Array `distortionCoefficients` length is 5, expected 4.");
    EXPECT_EQ(failure(R"({"cameras": [)" + camera(R"("model": "doublesphere", "xi": 0.1)") + "]}"),
              "Orvanta Calibration is missing field `alpha`");
    EXPECT_EQ(failure(R"({"cameras": [)" + camera(R"("model": "kannala-brandt18")") + "]}"),
              "Orvanta Calibration is missing field `distortionCoefficients`");
    // The JSON library's own errors pass through.
    EXPECT_NE(failure(R"({"cameras": [)" + camera(R"("model": 5)") + "]}").find("type must be string, but is number"),
              std::string::npos);
    EXPECT_NE(
        failure(R"({"cameras": [)" + camera(R"("model": "kannala-brandt4", "distortionCoefficients": {"a": 1})") + "]}")
            .find("type must be array, but is object"),
        std::string::npos);
    // The text stops inside the array, so parsing fails before any field is looked up.
    EXPECT_NE(failure("{\"cameras\": [").find("parse_error"), std::string::npos);
    // The first row has three numbers. Its missing fourth one is read as null, so the result is a
    // type error and not a length message.
    EXPECT_NE(failure(R"({"cameras": [{"model": "pinhole", "imuToCamera": [[1, 0, 0], [0, 1, 0, 0]]}]})")
                  .find("type must be number, but is null"),
              std::string::npos);
    // rfind with position 0 tests whether the message starts with this text; the rest is not
    // compared, since the temporary folder differs between machines.
    EXPECT_EQ(errorOf([] {
                  Calibration<double> calibration;
                  loadBaseCalibration(testing::TempDir() + "no_such_calibration.json", calibration);
              }).rfind("Orvanta Cannot open calibration file ", 0),
              0u);
}

TEST(BaseCalibration, CameraWithoutItsTransformIsRefused) {
    // A camera without "imuToCamera" would shift every later camera's
    // extrinsics by one.
    const std::string withoutTransform = "{" + INTRINSICS + R"(, "model": "pinhole"})";
    // The first camera is complete, so the refusal must come from the second one.
    EXPECT_EQ(failure(R"({"cameras": [)" + camera(R"("model": "pinhole")") + ", " + withoutTransform + "]}"),
              "Orvanta Calibration is missing field `imuToCamera`");
}

TEST(BaseCalibration, OutputTransform) {
    const Calibration<double> explicitOutput = load(R"({"cameras": [)" + camera(R"("model": "pinhole")") +
                                                    R"(], "imuToOutput": [[1,0,0,1],[0,1,0,2],[0,0,1,3],[0,0,0,1]]})");
    // The stored transform is the inverse of the file's matrix. For a pure translation (1, 2, 3)
    // that is (-1, -2, -3).
    EXPECT_EQ(explicitOutput.imu_to_output.translation(), Eigen::Vector3d(-1, -2, -3));
    // Without "imuToOutput" a camera is needed for the output transform. A missing camera list and
    // an empty one fail in the same way.
    EXPECT_EQ(messageOf<std::out_of_range>([] { load("{}"); }), "invalid vector subscript");
    EXPECT_EQ(messageOf<std::out_of_range>([] { load(R"({"cameras": []})"); }), "invalid vector subscript");
}

TEST(BaseCalibration, ScaledRotationComesBackOrthonormal) {
    const std::string scaled =
        R"({"model": "pinhole", )" + INTRINSICS +
        R"(, "imuToCamera": [[0, -1.01, 0, 0.05], [1.01, 0, 0, 0.01], [0, 0, 1.01, 0.002], [0, 0, 0, 1]]})";
    const std::string identity =
        R"({"model": "pinhole", )" + INTRINSICS + R"(, "imuToCamera": [[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]})";
    const Calibration<double> calibration = load(R"({"cameras": [)" + scaled + ", " + identity + "]}");
    const Eigen::Matrix3d r = calibration.T_i_c[0].rotationMatrix();
    // Scaling by 1.01 alone would leave r * r^T at 1.0201 on the diagonal, so this shows that the
    // scale is gone.
    EXPECT_LT((r * r.transpose() - Eigen::Matrix3d::Identity()).norm(), 1e-15);
    // The quaternion of a scaled block is not the unscaled one, only near it.
    EXPECT_LT((r - imuToCamera().topLeftCorner<3, 3>().transpose()).norm(), 0.01);
    // A reflection would also pass the orthonormality check; a determinant of +1 rules it out.
    EXPECT_NEAR(r.determinant(), 1.0, 1e-15);
    EXPECT_EQ(calibration.T_i_c[1].matrix(), Eigen::Matrix4d::Identity());
}

TEST(BaseCalibration, ImuValuesAndVignette) {
    const Calibration<double> onlyNoise =
        load(R"({"cameras": [)" + camera(R"("model": "pinhole")") + R"(], "gyroscope": {"noiseStd": [1, 2, 3, 4]}})");
    // Four numbers are given and the first three are used; the fourth is ignored without an error.
    EXPECT_EQ(onlyNoise.gyro_noise_std, Eigen::Vector3d(1, 2, 3));
    // Values that the file leaves out keep the defaults of a new record.
    EXPECT_EQ(onlyNoise.update_rate, 200.0);
    EXPECT_EQ(onlyNoise.gyro_bias_std, Eigen::Vector3d::Constant(1e-4));
    EXPECT_EQ(onlyNoise.accel_noise_std, Eigen::Vector3d::Constant(0.016));

    const Calibration<double> full = load(
        R"({"cameras": [)" + camera(R"("model": "pinhole", "vignette": [1.0, 0.9, 0.7, 0.4])") +
        R"(], "gyroscope": {"updateRate": 400, "calibrationBias": [1,2,3,4,5,6,7,8,9,10,11,12], "biasStd": [7,8,9]},)"
        R"( "accelerometer": {"updateRate": 99, "calibrationBias": [9,8,7,6,5,4,3,2,1], "noiseStd": [4,5,6], "biasStd": [1,1,2]}})");
    // Both sensors give a rate. The gyroscope's 400 is stored, not the accelerometer's 99.
    EXPECT_EQ(full.update_rate, 400.0);
    EXPECT_EQ(full.gyro_calibration_bias[11], 12.0);
    EXPECT_EQ(full.gyro_bias_std, Eigen::Vector3d(7, 8, 9));
    EXPECT_EQ(full.accel_calibration_bias[0], 9.0);
    EXPECT_EQ(full.accel_noise_std, Eigen::Vector3d(4, 5, 6));
    EXPECT_EQ(full.accel_bias_std, Eigen::Vector3d(1, 1, 2));
    ASSERT_EQ(full.vignette.size(), 1u);
    // The JSON holds only the knot values, so spacing and start come from the loader: 50 s between
    // knots, starting at 0.
    EXPECT_EQ(full.vignette[0].getTimeIntervalNs(), 50000000000);
    EXPECT_EQ(full.vignette[0].minTimeNs(), 0);
    ASSERT_EQ(full.vignette[0].getKnots().size(), 4u);
    EXPECT_EQ(full.vignette[0].getKnots()[3](0), 0.4);

    // Too few numbers do fail, unlike too many: the third of two is read as null.
    EXPECT_NE(failure(R"({"cameras": [)" + camera(R"("model": "pinhole")") + R"(], "gyroscope": {"biasStd": [1, 2]}})")
                  .find("type must be number, but is null"),
              std::string::npos);
}

TEST(BaseCalibration, NumberAndArrayHelpers) {
    const nlohmann::json camera = nlohmann::json::parse(R"({"a": 2.5, "b": [1, 2, 3], "c": "text"})");
    using orvanta::calibration::readJsonArray;
    using orvanta::calibration::readJsonNumber;
    EXPECT_EQ(readJsonNumber(camera, "a"), 2.5);
    // With an index, the number is taken from the array in that field: b[2] is 3.
    EXPECT_EQ(readJsonNumber(camera, "b", 2), 3.0);
    EXPECT_NE(errorOf([&] {
                  readJsonNumber(camera, "a", 0);
              }).find("cannot use operator[] with a numeric argument with number"),
              std::string::npos);
    EXPECT_NE(errorOf([&] { readJsonNumber(camera, "c"); }).find("type must be number, but is string"),
              std::string::npos);
    // Valid indices of "b" are 0 to 2, so 3 is one past the end and is reported as null.
    EXPECT_NE(errorOf([&] { readJsonNumber(camera, "b", 3); }).find("type must be number, but is null"),
              std::string::npos);
    // A missing field gets the loader's own message, while a wrong type gets the JSON library's.
    EXPECT_EQ(errorOf([&] { readJsonNumber(camera, "d"); }), "Orvanta Calibration is missing field `d`");
    EXPECT_NO_THROW(readJsonArray(camera, "b", 3));
    // The length must match exactly; an array that is longer than expected is refused too.
    EXPECT_EQ(errorOf([&] { readJsonArray(camera, "b", 2); }), "Orvanta Array `b` length is 3, expected 2.");
}

} // namespace
