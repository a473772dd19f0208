/*
 * Builds the calibration JSON for a connected device and fills a DeviceCalibration with the sizes
 * and colour camera data that go with it. Pipeline::buildCalibrationJson picks the camera sockets
 * and writes the outer JSON, while CalibrationWriter reads the device's calibration through Python
 * and appends the camera entries to the same stream. The writer fills the shared result as it
 * goes, and the auxiliary entry is written from that result, so writeCameraList must run before
 * auxiliaryCameraToJson. Transforms are 4x4 matrices applied to column vectors, so in a product
 * the rightmost one acts first.
 */
#include <Eigen/Dense>

#include <cmath>
#include <sstream>
#include <string>

#include "depthai_values.h"
#include "orvanta/messages.h"
#include "orvanta/oak_plugin.h"
#include "python_value.h"

namespace py = pybind11;

namespace orvanta {
namespace daiPlugin {
namespace {

constexpr std::size_t DISTORTION_COUNT = 14;

// IMU-to-left-camera transforms of the known boards, rows 1 to 3.
struct BoardRule {
    // PREFIX requires the board name to begin with the text; SUBSTRING accepts it anywhere in the
    // name.
    enum Match { PREFIX, SUBSTRING } match;
    const char *text;
    double rows[3][4];
};

// The first matching row wins, so order matters. A name starting with "DM9095" also starts with
// "DM" and would get the other matrix if the "DM" row came first. The first row doubles as the
// fallback for unknown boards, so a new row must not be put in front of it.
constexpr BoardRule BOARD_RULES[] = {
    {BoardRule::PREFIX, "BW", {{0, -1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, 1, 0.0025}}},
    {BoardRule::SUBSTRING, "OAK_D_SR", {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}}},
    {BoardRule::SUBSTRING, "OAK-D-SR", {{-1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, 1, 0}}},
    {BoardRule::SUBSTRING, "DM9095", {{1, 0, 0, 0}, {0, -1, 0, 0}, {0, 0, -1, 0}}},
    {BoardRule::PREFIX, "DM", {{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}}},
    {BoardRule::PREFIX, "OAK-D-S2", {{0, 1, 0, 0.052}, {1, 0, 0, 0.013662}, {0, 0, -1, 0.0025}}},
    {BoardRule::PREFIX,
     "BC",
     {{0.9999125272304522, 0.010438409104181293, -0.008122653691001415, 0.11777870333665189},
      {-0.010417878562420177, 0.999942440616761, 0.002565786361769694, 0.014407768632791938},
      {0.008148968883782777, -0.0024809411055731153, 0.999963718960524, -0.021965572651229604}}},
    {BoardRule::PREFIX,
     "RAE",
     {{-0.026782301252137763, 0.9996169846558838, -0.006970819687709129, 0.021948639715667087},
      {0.49301449762079336, 0.01927471696901628, 0.8698075594184504, -0.024889825829214833},
      {0.8696087703532873, 0.019858732921390454, -0.4933418867797468, -0.049834371192552886}}},
};

// The table leaves out the last row, which stays 0 0 0 1 from the identity.
Eigen::Matrix4d boardMatrix(const BoardRule &rule) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 4; ++c) m(r, c) = rule.rows[r][c];
    }
    return m;
}

// Takes the transform from the configuration if one is set, else from the first table row that
// matches the name, else from row 0 with a warning. An empty name matches no row and so ends in
// the fallback.
Eigen::Matrix4d boardImuToCameraLeft(const std::string &boardName, const Matrix4 &configured) {
    // A configured matrix (last element not 0; NaN counts as set) wins.
    if (!(configured[3][3] == 0)) {
        Eigen::Matrix4d m;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) m(r, c) = configured[r][c];
        }
        return m;
    }
    for (const BoardRule &rule : BOARD_RULES) {
        const bool matches = rule.match == BoardRule::PREFIX ? boardName.rfind(rule.text, 0) == 0
                                                             : boardName.find(rule.text) != std::string::npos;
        if (matches) return boardMatrix(rule);
    }
    warn("unrecoginzed OAK board name '%s'\nyou may need to manually set IMU-to-camera extrinsics "
         "(configuration.imuToCameraLeft)",
         boardName.c_str());
    return boardMatrix(BOARD_RULES[0]);
}

// Rows and columns below n from the nested list (as 32-bit floats); column
// n-1 above row n-1 scaled; identity elsewhere.
Eigen::Matrix4d matrixFromList(const py::handle &list, double scale, int n) {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    for (int r = 0; r < n; ++r) {
        const py::object row = list[py::int_(r)];
        for (int c = 0; c < n; ++c) {
            // Read as a 32-bit float first, then widened, so the matrices carry single precision
            // values.
            double value = static_cast<double>(
                valueAs<float>(row[py::int_(c)], "a device calibration matrix element", "a float", "Orvanta "));
            // With n = 4 this scales the translation: depthai gives extrinsics in centimetres, and
            // 0.01 turns 7.5 into 0.075 metres. With n = 3 the same test hits the last column of a
            // plain 3x3 matrix, for example the principal point of the intrinsics, so those
            // callers must pass a scale of 1.
            if (c == n - 1 && r < n - 1) value *= scale;
            m(r, c) = value;
        }
    }
    return m;
}

// Uses the transpose of the rotation in place of a general inverse, which holds only for a
// rotation plus a translation, with no scaling or shear. With no rotation and a translation of
// (0.05, 0, 0) the result moves by (-0.05, 0, 0).
Eigen::Matrix4d rigidInverse(const Eigen::Matrix4d &m) {
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = m.topLeftCorner<3, 3>().transpose();
    inverse.topRightCorner<3, 1>() = -m.topLeftCorner<3, 3>().transpose() * m.topRightCorner<3, 1>();
    return inverse;
}

// Writes the matrix as a JSON array of four rows, so the translation is the last number of each of
// the first three.
void writeMatrix(std::ostream &out, const Eigen::Matrix4d &m) {
    out << "[";
    for (int r = 0; r < 4; ++r) {
        out << (r ? ",[" : "[");
        for (int c = 0; c < 4; ++c) out << (c ? "," : "") << m(r, c);
        out << "]";
    }
    out << "]";
}

// Writes two members of a JSON object without braces or a leading comma; the caller supplies both.
// The array has DISTORTION_COUNT entries whatever the input: 8 coefficients are followed by 6
// zeros, an empty list gives 14 zeros, and entries from the 15th on are dropped. A count other
// than 14 also logs a warning.
template <class Numbers>
void writeDistortion(std::ostream &out, const Numbers &coefficients) {
    const std::size_t count = coefficients.size();
    if (count < DISTORTION_COUNT) {
        warn("Expected %ld distortion coefficients, but got %ld. Appending 0s...", long(DISTORTION_COUNT), long(count));
    } else if (count > DISTORTION_COUNT) {
        warn("Expected %ld distortion coefficients, but got %ld. Tracking quality is impaired!", long(DISTORTION_COUNT),
             long(count));
    }
    out << "\"model\":\"brown-conrady\",\"distortionCoefficients\":[";
    for (std::size_t i = 0; i < DISTORTION_COUNT; ++i) {
        out << (i ? "," : "") << (i < count ? static_cast<double>(coefficients[i]) : 0.0);
    }
    out << "]";
}

std::vector<float> floatList(const py::handle &list) {
    std::vector<float> values;
    for (const py::handle item : list) {
        values.push_back(valueAs<float>(item, "a device calibration coefficient", "a float", "Orvanta "));
    }
    return values;
}

// Holds references to the configuration, the matrix, the device, the stream and the result, so all
// of them must outlive the writer.
class CalibrationWriter {
public:
    CalibrationWriter(const Configuration &configuration, const Matrix4 &imuToCameraLeft, const py::object &device,
                      std::ostream &out, DeviceCalibration &result)
        : configuration(configuration), imuToCameraLeft(imuToCameraLeft), device(device), out(out), result(result) {}

    // Writes two camera entries separated by a comma, without the enclosing brackets. With
    // useColor they are the colour camera and the primary one, otherwise the primary and the
    // secondary.
    void writeCameraList(const py::object &left, const py::object &right, bool stereo, const char *colorText) {
        const Configuration &c = configuration;
        const bool rectified = (c.useStereo || c.forceRectified) && !c.forceUnrectified;
        // Must come first, since the helpers below read from calib.
        calib = device.attr("readCalibration")();
        const ImuExtrinsics imu = readImuExtrinsics(left, right, rectified);
        // The left camera of a stereo pair is the primary one, else the right.
        const py::object &primarySocket = stereo ? left : right;
        const py::object &secondarySocket = stereo ? right : left;
        // The rectified images share the right camera's matrix.
        const CameraSide primary{rectified ? right : primarySocket, stereo ? imu.toLeft : imu.toRight};
        const CameraSide secondary{rectified ? right : secondarySocket, stereo ? imu.toRight : imu.toLeft};
        // Rectified images have their lens distortion already removed, so their entries name the
        // pinhole model and carry no coefficients.
        const char *model = rectified ? "pinhole" : "brown-conrady";

        const py::object colorSocket = depthaiValue("CameraBoardSocket.CAM_A");
        const bool colorConnected = hasConnectedCamera(colorSocket);
        Eigen::Matrix4d rgbToPrimary = readColorToPrimary(colorSocket, primarySocket, colorConnected);
        // The device's extrinsics lead to the unrectified primary camera; the rotation carries
        // them on into the rectified image's coordinates. It has to be the rotation of the same
        // side as the primary camera.
        if (rectified) rgbToPrimary = (stereo ? imu.leftRotation : imu.rightRotation) * rgbToPrimary;

        // The sizes must be set before the calls below, which ask the device for intrinsics at
        // exactly these image sizes.
        setImageSizes(colorText);
        readColorCamera(colorSocket, colorConnected);
        if (c.useColor) {
            // The colour camera leads; it is its own reference.
            const CameraSide color{colorSocket, rigidInverse(rgbToPrimary) * primary.imuToCamera};
            rgbToPrimary = Eigen::Matrix4d::Identity();
            cameraToJson(color, result.rgbImageSize, "brown-conrady");
            out << ",";
            cameraToJson(primary, result.inputSize, model);
        } else {
            cameraToJson(primary, result.inputSize, model);
            out << ",";
            cameraToJson(secondary, result.inputSize, model);
        }
        for (int r = 0; r < 4; ++r) {
            for (int col = 0; col < 4; ++col) result.rgbToPrimary[r][col] = rgbToPrimary(r, col);
        }
    }

    // Describes the colour camera from the result that writeCameraList filled. If no colour camera
    // was found, the intrinsics are the identity and the distortion list is empty, which
    // writeDistortion pads with zeros.
    void auxiliaryCameraToJson() {
        const Matrix3 &k = result.rgbIntrinsics;
        out << "{\"focalLengthX\":" << k[0][0] << ",\"focalLengthY\":" << k[1][1] << ",\"principalPointX\":" << k[0][2]
            << ",\"principalPointY\":" << k[1][2] << ",\"imageWidth\":" << result.rgbImageSize.width
            << ",\"imageHeight\":" << result.rgbImageSize.height << ",\"rgbToPrimary\":";
        Eigen::Matrix4d m;
        for (int r = 0; r < 4; ++r) {
            for (int c = 0; c < 4; ++c) m(r, c) = result.rgbToPrimary[r][c];
        }
        writeMatrix(out, m);
        out << ",";
        writeDistortion(out, result.rgbDistortion);
        out << "}";
    }

private:
    // The IMU as the left and right cameras see it; with rectification, as
    // the rectified images see it, with the rotations that rectify them.
    struct ImuExtrinsics {
        Eigen::Matrix4d toLeft;
        Eigen::Matrix4d toRight;
        Eigen::Matrix4d leftRotation = Eigen::Matrix4d::Identity();
        Eigen::Matrix4d rightRotation = Eigen::Matrix4d::Identity();
    };

    // A camera entry of the JSON: the socket whose intrinsics it takes and
    // the IMU in its coordinates.
    struct CameraSide {
        py::object intrinsicsSocket;
        Eigen::Matrix4d imuToCamera;
    };

    ImuExtrinsics readImuExtrinsics(const py::object &left, const py::object &right, bool rectified) const {
        const Eigen::Matrix4d leftToRight = matrixFromList(calib.attr("getCameraExtrinsics")(left, right), 0.01, 4);
        const py::dict eeprom(calib.attr("eepromToJson")());
        // A device without a stored board name yields an empty string here.
        const std::string boardName = eeprom.contains("boardName") ? eeprom["boardName"].cast<std::string>()
                                                                   : std::string();
        ImuExtrinsics imu;
        imu.toLeft = boardImuToCameraLeft(boardName, imuToCameraLeft);
        // The right side is derived from the left one while both are still unrectified. Once
        // toLeft has been rotated below, leftToRight no longer fits it, so this line can't move
        // down.
        imu.toRight = leftToRight * imu.toLeft;
        if (rectified) {
            imu.leftRotation = matrixFromList(calib.attr("getStereoLeftRectificationRotation")(), 1, 3);
            imu.rightRotation = matrixFromList(calib.attr("getStereoRightRectificationRotation")(), 1, 3);
            imu.toLeft = imu.leftRotation * imu.toLeft;
            imu.toRight = imu.rightRotation * imu.toRight;
        }
        return imu;
    }

    // Without a connected colour camera the result is the identity, as if it sat exactly at the
    // primary camera, and a warning says so.
    Eigen::Matrix4d readColorToPrimary(const py::object &colorSocket, const py::object &primarySocket,
                                       bool colorConnected) const {
        if (colorConnected)
            return matrixFromList(calib.attr("getCameraExtrinsics")(colorSocket, primarySocket), 0.01, 4);
        warn("Setting color->primary calibration to identity matrix!");
        return Eigen::Matrix4d::Identity();
    }

    // The tracking and colour image sizes the session works with.
    void setImageSizes(const char *colorText) {
        result.inputSize = Pipeline::inputImageSize(configuration);
        const ColorCameraSettings settings = Pipeline::colorCameraSettings(result.inputSize.height, colorText);
        result.rgbSensorSize = {settings.sensorWidth, settings.sensorHeight};
        result.rgbSensorResolution = settings.value;
        // With useColor the image has the scaled output size; otherwise the full sensor size is
        // used.
        result.rgbImageSize = configuration.useColor ? ImageSize{settings.outputWidth, settings.outputHeight}
                                                     : ImageSize{settings.sensorWidth, settings.sensorHeight};
        result.depthScale = 0.001;
    }

    // The colour camera's own calibration; identity and none when it is not
    // connected.
    void readColorCamera(const py::object &colorSocket, bool colorConnected) {
        Eigen::Matrix4d rgbIntrinsics = Eigen::Matrix4d::Identity();
        if (colorConnected) {
            result.rgbDistortion = floatList(calib.attr("getDistortionCoefficients")(colorSocket));
            rgbIntrinsics = matrixFromList(
                calib.attr("getCameraIntrinsics")(colorSocket, result.rgbImageSize.width, result.rgbImageSize.height),
                1, 3);
        }
        for (int r = 0; r < 3; ++r) {
            for (int col = 0; col < 3; ++col) result.rgbIntrinsics[r][col] = rgbIntrinsics(r, col);
        }
    }

    // Reports false for RAE devices without asking, so these take the identity defaults for the
    // colour camera. For the others, sockets are compared by their integer values.
    bool hasConnectedCamera(const py::object &socket) const {
        if (isRae(configuration)) return false;
        const long wanted = py::int_(socket);
        for (const py::handle entry : device.attr("getConnectedCameras")()) {
            if (static_cast<long>(py::int_(py::reinterpret_borrow<py::object>(entry))) == wanted) return true;
        }
        return false;
    }

    void cameraToJson(const CameraSide &camera, const ImageSize &size, const char *model) {
        const py::object &socket = camera.intrinsicsSocket;
        const Eigen::Matrix4d &imuToCamera = camera.imuToCamera;
        // depthai scales the intrinsics to the size passed in, so focal lengths and principal
        // point are in pixels of the image that the entry describes.
        const Eigen::Matrix4d k =
            matrixFromList(calib.attr("getCameraIntrinsics")(socket, size.width, size.height), 1, 3);
        out << "{\"focalLengthX\":" << k(0, 0) << ",\"focalLengthY\":" << k(1, 1) << ",\"principalPointX\":" << k(0, 2)
            << ",\"principalPointY\":" << k(1, 2) << ",\"imageWidth\":" << size.width
            << ",\"imageHeight\":" << size.height << ",\"imuToCamera\":";
        writeMatrix(out, imuToCamera);
        out << ",";
        // The std::string makes this a comparison of text; two char pointers would be compared by
        // address.
        if (std::string(model) == "brown-conrady") {
            writeDistortion(out, floatList(calib.attr("getDistortionCoefficients")(socket)));
        } else {
            out << "\"model\":\"" << model << "\"";
        }
        out << "}";
    }

    const Configuration &configuration;
    const Matrix4 &imuToCameraLeft;
    const py::object &device;
    std::ostream &out;
    DeviceCalibration &result;
    py::object calib;
};

} // namespace

// The finished text has the form {"cameras":[...],"auxiliary":[...],"imuToGnss":[x,y,z]}, where
// the last two parts are optional.
DeviceCalibration Pipeline::buildCalibrationJson(const Configuration &configuration, const Matrix4 &imuToCameraLeft,
                                                 const py::object &device) {
    DeviceCalibration result;
    std::ostringstream out;
    CalibrationWriter writer(configuration, imuToCameraLeft, device, out, result);
    out << "{\"cameras\":[";
    const bool rae = isRae(configuration);
    const bool back = useRaeBackCameras(configuration);
    // The back cameras of a RAE are sockets D and E. In all other cases, including a non-RAE
    // device with the back flag set, B and C are used.
    const py::object left = depthaiValue(rae && back ? "CameraBoardSocket.CAM_D" : "CameraBoardSocket.CAM_B");
    const py::object right = depthaiValue(rae && back ? "CameraBoardSocket.CAM_E" : "CameraBoardSocket.CAM_C");
    // A RAE counts as stereo even if useStereo is off, so its left camera is the primary one.
    writer.writeCameraList(left, right, rae || configuration.useStereo, rae ? "720p" : "1080p");
    out << "]";
    // With useColor the colour camera already leads the camera list, so it gets no auxiliary
    // entry.
    if (!configuration.useColor) {
        out << ",\"auxiliary\":[";
        writer.auxiliaryCameraToJson();
        out << "]";
    }
    if (configuration.imuToGnss) {
        const Vector3d &v = *configuration.imuToGnss;
        out << ",\"imuToGnss\":[" << v.x << "," << v.y << "," << v.z << "]";
    }
    out << "}";
    result.calibrationJson = out.str();
    return result;
}

} // namespace daiPlugin
} // namespace orvanta
