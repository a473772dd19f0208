/*
 * Checks how Pipeline::buildCalibrationJson turns the calibration held by a device into JSON text
 * and a DeviceCalibration struct. SetUp installs the fake depthai module and loads a Python
 * factory; a test gets a device from it, adjusts a Configuration and converts, with stderr
 * captured so that warnings can be compared word for word. The expected texts are put together
 * from shared fragments, whose numbers follow from the factory's matrices. Several results also go
 * through calibration::readCalibrationFile, so the text has to be readable and not just equal.
 */
#include <gtest/gtest.h>

#include <Eigen/Dense>
#include <nlohmann/json.hpp>

#include <sstream>
#include <string>

#include "calibration/camera_calibration.h"
#include "orvanta/oak_plugin.h"
#include "support/exception_message.h"
#include "support/fake_depthai.h"

namespace {

namespace py = pybind11;
using orvanta::daiPlugin::Configuration;
using orvanta::daiPlugin::DeviceCalibration;
using orvanta::daiPlugin::Matrix4;
using orvanta::daiPlugin::Pipeline;

// A device whose cameras are simple enough to check the text by hand: the
// right camera 7.5 cm along x from the left one, the colour camera 3.75 cm
// the other way; the left rectification turns 90 degrees about z, the right
// one half a turn about x.
const char DEVICE_FACTORY[] = R"(
def _device(board="BW1098", connected=(0, 1, 2), distortion=None):
    import depthai
    def shift(cm):
        return [[1, 0, 0, cm], [0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]
    coefficients = {
        0: [0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.1, 1.2, 1.3, 1.4],
        1: [0.5, -0.25, 0.001, 0.002, 0.125] + [0] * 9,
        2: [-0.5, 0.25, 0, 0, 0.0625] + [0] * 9,
        3: [0] * 14,
        4: [0] * 14,
    }
    coefficients.update(distortion or {})
    handler = depthai.CalibrationHandler(
        boardName=board,
        extrinsics={(1, 2): shift(-7.5), (0, 2): shift(3.75), (0, 1): shift(-3.75), (3, 4): shift(-10)},
        intrinsics={0: ([[1500, 0, 960], [0, 1500, 540], [0, 0, 1]], 1920, 1080),
                    1: ([[400, 0, 320], [0, 400, 200], [0, 0, 1]], 640, 400),
                    2: ([[401, 0, 321], [0, 402, 199], [0, 0, 1]], 640, 400),
                    3: ([[300, 0, 320], [0, 300, 200], [0, 0, 1]], 640, 400),
                    4: ([[410, 0, 320], [0, 410, 200], [0, 0, 1]], 640, 400)},
        distortion=coefficients,
        leftRectification=[[0, -1, 0], [1, 0, 0], [0, 0, 1]],
        rightRectification=[[1, 0, 0], [0, -1, 0], [0, 0, -1]])
    return depthai.Device(calibration=handler, connected=list(connected))
)";

// All fourteen values differ, so a swapped or dropped coefficient shows in the text. The factory's
// 1 must be written as 1, without a decimal point.
const std::string DIST_A = "[0.1,0.2,0.3,0.4,0.5,0.6,0.7,0.8,0.9,1,1.1,1.2,1.3,1.4]";
const std::string DIST_B = "[0.5,-0.25,0.001,0.002,0.125,0,0,0,0,0,0,0,0,0]";
const std::string DIST_C = "[-0.5,0.25,0,0,0.0625,0,0,0,0,0,0,0,0,0]";
// IMU to left camera for a BW board, translation in metres. The three poses below are derived from
// it.
const std::string BW = "[[0,-1,0,0.052],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]]";
// The factory moves left to right by -7.5 cm, so x becomes 0.052 - 0.075 = -0.023. The shift has
// no rotation and leaves the rest alone.
const std::string BW_RIGHT = "[[0,-1,0,-0.023],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]]";
// Right rectification times BW_RIGHT. The matrix is diag(1, -1, -1), so the first row stays and
// the other two change sign, translation included.
const std::string BW_RIGHT_RECTIFIED = "[[0,-1,0,-0.023],[-1,0,0,-0.013662],[0,0,-1,-0.0025],[0,0,0,1]]";
// Left rectification times BW. The new first row is the negated second row of BW, the new second
// row is the old first one, and the third stays, so 0.052 moves from x to y.
const std::string BW_LEFT_RECTIFIED = "[[-1,0,0,-0.013662],[0,-1,0,0.052],[0,0,1,0.0025],[0,0,0,1]]";
// Socket 2, the right camera. Its x and y values differ, so mixing them up would show. The
// fragment ends with a comma because a pose key always follows it.
const std::string K_C = R"("focalLengthX":401,"focalLengthY":402,"principalPointX":321,"principalPointY":199,)"
                        R"("imageWidth":640,"imageHeight":400,)";
const std::string K_B = R"("focalLengthX":400,"focalLengthY":400,"principalPointX":320,"principalPointY":200,)"
                        R"("imageWidth":640,"imageHeight":400,)";
// Socket 0, the colour camera, at its full size of 1920x1080.
const std::string K_A = R"("focalLengthX":1500,"focalLengthY":1500,"principalPointX":960,"principalPointY":540,)"
                        R"("imageWidth":1920,"imageHeight":1080,)";

// GoogleTest makes a new fixture object for each test, so no device or factory carries over from
// one test to the next.
class DeviceCalibrationTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The interpreter starts here: no Python object may be made before.
        test_support::fakeDepthai();
        // The dictionary serves as the factory's globals and as the place where _device is looked
        // up later. The factory imports depthai when it is called, so the fake must be installed
        // by then.
        py::dict globals;
        py::exec(DEVICE_FACTORY, globals);
        scope = globals;
    }

    // Default arguments are evaluated at each call, so these Python objects are made only after
    // SetUp has started the interpreter. The distortion dictionary maps a socket number to a
    // coefficient list and replaces just the sockets it names; None keeps the factory's lists.
    py::object device(const char *board = "BW1098", py::object connected = py::make_tuple(0, 1, 2),
                      py::object distortion = py::none()) {
        return scope["_device"](board, connected, distortion);
    }

    // The conversion, with what it printed.
    DeviceCalibration convert(const Configuration &configuration, const py::object &dev, std::string *printed = nullptr,
                              const Matrix4 &imuToCameraLeft = Matrix4{}) {
        // Fetching the text is what closes the capture, and an exception from the conversion would
        // skip that step. A test that expects an exception therefore calls buildCalibrationJson
        // itself.
        testing::internal::CaptureStderr();
        // The default imuToCameraLeft is all zeros. Its bottom right 0 means not set, so the board
        // name decides the transform.
        DeviceCalibration result = Pipeline::buildCalibrationJson(configuration, imuToCameraLeft, dev);
        const std::string text = testing::internal::GetCapturedStderr();
        if (printed) *printed = text;
        return result;
    }

    static calibration::CalibrationFile readBack(const std::string &json) {
        std::istringstream stream(json);
        calibration::CalibrationFile file;
        calibration::readCalibrationFile(stream, file);
        return file;
    }

    // Empty until SetUp assigns it, which needs no interpreter. Its destructor drops a Python
    // reference, so the interpreter must outlive the fixture.
    py::object scope;
};

// Without stereo the right camera leads and nothing is rectified: both cameras keep their raw
// board poses and their coefficients. The colour camera is not tracked and goes to the auxiliary
// list. Its rgbToPrimary points to the right camera, so the 3.75 cm between sockets 0 and 2 appear
// as 0.0375.
TEST_F(DeviceCalibrationTest, MonocularWritesTheRightCameraFirstWithItsDistortion) {
    Configuration configuration;
    configuration.useStereo = false;
    std::string printed;
    const DeviceCalibration result = convert(configuration, device(), &printed);
    EXPECT_EQ(printed, "");
    EXPECT_EQ(result.calibrationJson,
              R"({"cameras":[{)" + K_C + R"("imuToCamera":)" + BW_RIGHT +
                  R"(,"model":"brown-conrady","distortionCoefficients":)" + DIST_C + "},{" + K_B + R"("imuToCamera":)" +
                  BW + R"(,"model":"brown-conrady","distortionCoefficients":)" + DIST_B + R"(}],"auxiliary":[{)" + K_A +
                  R"("rgbToPrimary":[[1,0,0,0.0375],[0,1,0,0],[0,0,1,0],[0,0,0,1]],"model":"brown-conrady",)"
                  R"("distortionCoefficients":)" +
                  DIST_A + "}]}");
    EXPECT_EQ(result.inputSize.width, 640);
    // Colour is not used for tracking here, so its size and matrix stay unscaled.
    EXPECT_EQ(result.rgbImageSize.width, 1920);
    EXPECT_EQ(result.rgbImageSize.height, 1080);
    EXPECT_EQ(result.rgbIntrinsics[0][0], 1500.0);
    EXPECT_EQ(result.rgbDistortion.size(), 14u);
    EXPECT_DOUBLE_EQ(result.depthScale, 0.001);

    const calibration::CalibrationFile file = readBack(result.calibrationJson);
    ASSERT_EQ(file.cameras.size(), 2u);
    EXPECT_EQ(file.cameras[0].intrinsics.focalLengthX, 401.0);
    EXPECT_EQ(file.cameras[0].intrinsics.model, calibration::CameraModel::BROWN_CONRADY);
    EXPECT_NEAR(file.cameras[0].imuToCamera(0, 3), -0.023, 1e-12);
    EXPECT_EQ(file.cameras[1].intrinsics.focalLengthX, 400.0);
}

// In the default configuration the left camera leads. Both rectified images are described by one
// pinhole matrix, that of the right camera, so the left camera's focal length of 400 appears
// nowhere in the text. The poses take up the rectifying rotations instead.
TEST_F(DeviceCalibrationTest, RectifiedStereoSharesTheRightIntrinsicsWithoutDistortion) {
    const DeviceCalibration result = convert(Configuration(), device());
    // Left rectification times the shift from socket 0 to socket 1. The shift is -0.0375 along x,
    // and the 90 degree turn moves it to y.
    const std::string rgbToPrimary = "[[0,-1,0,0],[1,0,0,-0.0375],[0,0,1,0],[0,0,0,1]]";
    EXPECT_EQ(result.calibrationJson, R"({"cameras":[{)" + K_C + R"("imuToCamera":)" + BW_LEFT_RECTIFIED +
                                          R"(,"model":"pinhole"},{)" + K_C + R"("imuToCamera":)" + BW_RIGHT_RECTIFIED +
                                          R"(,"model":"pinhole"}],"auxiliary":[{)" + K_A + R"("rgbToPrimary":)" +
                                          rgbToPrimary + R"(,"model":"brown-conrady","distortionCoefficients":)" +
                                          DIST_A + "}]}");
    EXPECT_NEAR(result.rgbToPrimary[1][3], -0.0375, 1e-9);
    EXPECT_EQ(result.rgbToPrimary[0][1], -1.0);

    const calibration::CalibrationFile file = readBack(result.calibrationJson);
    ASSERT_EQ(file.cameras.size(), 2u);
    for (const auto &camera : file.cameras) {
        EXPECT_EQ(camera.intrinsics.model, calibration::CameraModel::PINHOLE);
        EXPECT_EQ(camera.intrinsics.focalLengthY, 402.0);
    }
    // The right camera sits 7.5 cm from the left one in the IMU frame.
    const Eigen::Matrix4d leftToRight = file.cameras[1].imuToCamera * file.cameras[0].imuToCamera.inverse();
    // A rotation turns this vector without changing its length, so the norm must be the raw
    // distance. Traced with the factory's numbers, diag(1, -1, -1) leaves the shift (-0.075, 0, 0)
    // as it is.
    const Eigen::Vector3d baseline = leftToRight.topRightCorner<3, 1>();
    EXPECT_NEAR(baseline.norm(), 0.075, 1e-6);
}

// The colour camera becomes the primary and keeps its coefficients; the rectified left camera
// comes second. The auxiliary list is absent because the colour camera is already among the
// tracked ones.
TEST_F(DeviceCalibrationTest, ColorTrackingCameraComesFirst) {
    Configuration configuration;
    configuration.useColor = true;
    const DeviceCalibration result = convert(configuration, device());
    // The tracked image is 640 wide and the sensor 1920, so each value is divided by three: 1500
    // gives 500, 540 gives 180, 1080 gives 360. The pose expected below starts from the left
    // camera: colour to left is -0.0375, so going back adds it, 0.052 + 0.0375 = 0.0895.
    const std::string kRgb = R"("focalLengthX":500,"focalLengthY":500,"principalPointX":320,"principalPointY":180,)"
                             R"("imageWidth":640,"imageHeight":360,)";
    EXPECT_EQ(result.calibrationJson,
              R"({"cameras":[{)" + kRgb +
                  R"("imuToCamera":[[0,-1,0,0.0895],[1,0,0,0.013662],[0,0,1,0.0025],[0,0,0,1]],)"
                  R"("model":"brown-conrady","distortionCoefficients":)" +
                  DIST_A + "},{" + K_C + R"("imuToCamera":)" + BW_LEFT_RECTIFIED + R"(,"model":"pinhole"}]})");
    // Colour is the primary itself here, so the transform between the two must be the identity.
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) EXPECT_EQ(result.rgbToPrimary[r][c], r == c ? 1.0 : 0.0);
    }
    // rgbImageSize is the scaled tracking image, while rgbSensorSize keeps the size before
    // scaling.
    EXPECT_EQ(result.rgbImageSize.width, 640);
    EXPECT_EQ(result.rgbImageSize.height, 360);
    EXPECT_EQ(result.rgbSensorSize.width, 1920);

    const calibration::CalibrationFile file = readBack(result.calibrationJson);
    ASSERT_EQ(file.cameras.size(), 2u);
    EXPECT_EQ(file.cameras[0].imageWidth, 640);
    EXPECT_EQ(file.cameras[0].intrinsics.model, calibration::CameraModel::BROWN_CONRADY);
    EXPECT_EQ(file.cameras[1].intrinsics.model, calibration::CameraModel::PINHOLE);
}

TEST_F(DeviceCalibrationTest, BoardNamesChooseTheImuTransform) {
    struct Case {
        const char *board;
        const char *row0;
        bool warns;
    };
    // An unknown name gets the same first row as the BW boards, so for "xBW1098" the warning alone
    // shows that the name was not recognised.
    const Case cases[] = {
        {"BW1098OBC", "[0,-1,0,0.052]", false},
        {"xBW1098", "[0,-1,0,0.052]", true}, // "BW" only as a prefix
        {"OAK-D-SR-POE", "[-1,0,0,0]", false},
        {"LUX-OAK_D_SR", "[-1,0,0,0]", false},
        {"NG-DM9095", "[1,0,0,0]", false},
        {"DM2097", "[0,1,0,0.052]", false},
        {"OAK-D-S2-POE", "[0,1,0,0.052]", false},
        {"BC2087", "[0.999913,0.0104384,-0.00812265,0.117779]", false},
        {"RAE-EVT", "[-0.0267823,0.999617,-0.00697082,0.0219486]", false},
    };
    Configuration unrectified;
    // Rectification would multiply the pose by a rotation and hide the table's row. The Pipeline
    // constructor refuses this setting with the default stereo and tracker, but the static
    // conversion accepts it.
    unrectified.forceUnrectified = true;
    for (const Case &c : cases) {
        std::string printed;
        const DeviceCalibration result = convert(unrectified, device(c.board), &printed);
        const auto json = nlohmann::json::parse(result.calibrationJson);
        EXPECT_EQ(json["cameras"][0]["imuToCamera"][0].dump(), c.row0) << c.board;
        EXPECT_EQ(printed, c.warns ? std::string("Orvanta WARN: unrecoginzed OAK board name '") + c.board +
                                         "'\nyou may need to manually set IMU-to-camera extrinsics "
                                         "(configuration.imuToCameraLeft)\n"
                                   : "")
            << c.board;
    }

    // The 1 in the bottom right corner marks the matrix as set. The offset 0.5 occurs in no row
    // above, so it can only come from here.
    Matrix4 configured{};
    configured[0] = {1, 0, 0, 0.5};
    configured[1] = {0, 1, 0, 0};
    configured[2] = {0, 0, 1, 0};
    configured[3] = {0, 0, 0, 1};
    // The board is unknown, so a set matrix has to win over the fallback. The warning is captured
    // by convert and dropped.
    auto firstRow = [&](const Matrix4 &matrix) {
        const auto json =
            nlohmann::json::parse(convert(unrectified, device("NoSuchBoard"), nullptr, matrix).calibrationJson);
        return json["cameras"][0]["imuToCamera"][0].dump();
    };
    EXPECT_EQ(firstRow(configured), "[1,0,0,0.5]");
    configured[3][3] = 0; // not set: the board table applies
    EXPECT_EQ(firstRow(configured), "[0,-1,0,0.052]");
}

TEST_F(DeviceCalibrationTest, DistortionIsAlwaysFourteenNumbers) {
    Configuration configuration;
    configuration.useStereo = false;
    std::string printed;
    py::dict shortList;
    py::list coefficients;
    for (int i = 1; i <= 11; ++i) coefficients.append(i);
    // Socket 2 is the right camera, which monocular output puts first, so cameras[0] shows the
    // replaced list. The other sockets keep fourteen values and must add no warning to the printed
    // text.
    shortList[py::int_(2)] = coefficients;
    const auto shortJson = nlohmann::json::parse(
        convert(configuration, device("BW1", py::make_tuple(0, 1, 2), shortList), &printed).calibrationJson);
    EXPECT_EQ(shortJson["cameras"][0]["distortionCoefficients"].dump(), "[1,2,3,4,5,6,7,8,9,10,11,0,0,0]");
    EXPECT_EQ(printed, "Orvanta WARN: Expected 14 distortion coefficients, but got 11. Appending 0s...\n");

    py::dict longList;
    // A new list object, because shortList still refers to the first one.
    coefficients = py::list();
    for (int i = 1; i <= 15; ++i) coefficients.append(i);
    longList[py::int_(2)] = coefficients;
    const auto longJson = nlohmann::json::parse(
        convert(configuration, device("BW1", py::make_tuple(0, 1, 2), longList), &printed).calibrationJson);
    // A list that is too long is cut to fourteen with a warning; it does not make the conversion
    // fail.
    EXPECT_EQ(longJson["cameras"][0]["distortionCoefficients"].size(), 14u);
    EXPECT_EQ(printed,
              "Orvanta WARN: Expected 14 distortion coefficients, but got 15. Tracking quality is impaired!\n");
}

TEST_F(DeviceCalibrationTest, NumbersOfTheWrongTypeAreNamed) {
    Configuration configuration;
    configuration.useStereo = false;
    py::dict distortion;
    py::list coefficients;
    // One str among thirteen ints. Ints are accepted, as the lists in the previous test show, so
    // only the third value can cause the error. Both branches are wrapped in py::object because
    // the conditional operator needs a common type.
    for (int i = 1; i <= 14; ++i) coefficients.append(i == 3 ? py::object(py::str("0.3")) : py::object(py::int_(i)));
    distortion[py::int_(2)] = coefficients;
    const py::object dev = device("BW1", py::make_tuple(0, 1, 2), distortion);
    EXPECT_EQ(errorOf([&] { Pipeline::buildCalibrationJson(configuration, Matrix4{}, dev); }),
              "Orvanta a device calibration coefficient must be a float, got str ('0.3')");
}

TEST_F(DeviceCalibrationTest, MissingColorCameraAndRaeLayouts) {
    Configuration configuration;
    configuration.forceUnrectified = true;
    configuration.useFeatureTracker = false;
    std::string printed;
    const DeviceCalibration noColor = convert(configuration, device("BW1", py::make_tuple(1, 2)), &printed);
    EXPECT_EQ(printed, "Orvanta WARN: Setting color->primary calibration to identity matrix!\n"
                       "Orvanta WARN: Expected 14 distortion coefficients, but got 0. Appending 0s...\n");
    // With socket 0 not connected the colour matrix is the identity, hence a focal length of 1.
    // The list in the result stays empty although the warning speaks of appended zeros.
    EXPECT_EQ(noColor.rgbIntrinsics[0][0], 1.0);
    EXPECT_TRUE(noColor.rgbDistortion.empty());
    EXPECT_EQ(readBack(noColor.calibrationJson).cameras.size(), 2u);

    Configuration rae;
    // The two flags are spelled "true" and "True", and both must count as set.
    rae.internalParameters = {{"isRae", "true"}, {"useRaeBackCameras", "True"}};
    rae.setImuToGnss({1, 2.5, -3});
    const DeviceCalibration back = convert(rae, device("RAE-1"), &printed);
    // RAE never reports a colour camera; the back pair is CAM_D / CAM_E, rectified.
    EXPECT_EQ(printed.find("Orvanta WARN: Setting color->primary calibration to identity matrix!\n"), 0u);
    const auto json = nlohmann::json::parse(back.calibrationJson);
    // 410 belongs to socket 4 and 300 to socket 3: the rectified back pair also shares the matrix
    // of its right camera.
    EXPECT_EQ(json["cameras"][0]["focalLengthX"], 410);
    EXPECT_EQ(json["cameras"][0]["model"], "pinhole");
    EXPECT_EQ(json["imuToGnss"].dump(), "[1,2.5,-3]");
    EXPECT_EQ(back.rgbSensorSize.width, 1280); // "720p" colour sensor
    EXPECT_TRUE(readBack(back.calibrationJson).imuToGnss.has_value());

    // Without the key the front pair is used again.
    rae.internalParameters.erase("useRaeBackCameras");
    const auto front = nlohmann::json::parse(convert(rae, device("RAE-1"), &printed).calibrationJson);
    EXPECT_EQ(front["cameras"][0]["focalLengthX"], 401); // CAM_C: rectified images share the right matrix
}

} // namespace
