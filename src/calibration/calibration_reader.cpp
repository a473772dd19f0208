/*
 * Parses calibration JSON into a CalibrationFile and refuses content that cannot be used.
 * readCalibrationFile walks the root object in a fixed order: cameras, lidars, fixed transforms
 * and vectors, then sensor biases. The helpers rest on member, which gives null for an absent key
 * so that an optional field can keep its present value, and on requireKind, which throws when a
 * value has the wrong JSON kind. Results go straight into the caller's object without rollback, so
 * a failure leaves whatever was stored before it.
 */
#include "calibration/camera_calibration.h"
#include "util/base/error.h"
#include "util/io/json_matrix.h"
#include "util/math/transform_check.h"
#include "util/sensors/lidar_model.h"

#include <Eigen/LU>
#include <nlohmann/json.hpp>

#include <cmath>
#include <istream>
#include <string>

namespace calibration {
namespace {

using nlohmann::json;

// Larger sides than this are taken for a mistake.
constexpr double MAX_IMAGE_SIZE = 65535.0;

// A key whose value is JSON null still counts as present, so `"focalLengthX": null` fails the kind
// check and is not treated as absent. The pointer refers into the parsed document and is valid as
// long as that lives.
const json *member(const json &object, const char *key) {
    const auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

// Files with a value of another JSON kind than the reader expects are not
// supported; stop rather than guess.
void requireKind(bool ok, const std::string &field, const char *kind) {
    if (!ok) util::throwError("calibration.json: Field `%s` must be %s.", field.c_str(), kind);
}

Eigen::Vector3d readVector3(const json &value, const char *field) {
    bool ok = value.is_array() && value.size() == 3;
    // The size test has to come first: once `ok` is false the loop does not index the array, which
    // may be too short or no array.
    for (std::size_t i = 0; ok && i < 3; ++i) ok = value[i].is_number();
    if (!ok) util::throwError("Failed to parse calibration.json field `%s`, expected vector with 3 values.", field);
    return Eigen::Vector3d(value[0].get<double>(), value[1].get<double>(), value[2].get<double>());
}

// An absent field leaves `out` untouched, so a CalibrationFile that is read into again keeps its
// earlier value.
void readOptionalVector3(const json &object, const char *field, std::optional<Eigen::Vector3d> &out) {
    if (const json *value = member(object, field)) out = readVector3(*value, field);
}

// Model id of a model name; `coefficients` is emptied for device-reported
// pinhole names.
std::int32_t modelIdOf(const std::string &name, std::vector<double> &coefficients) {
    using C = calibration::CameraModel;
    if (name == "kannala-brandt4" || name == "kannala-brandt18") return C::KANNALA_BRANDT;
    if (name == "omnidir") return C::OMNIDIR;
    if (name == "brown-conrady") return C::BROWN_CONRADY;
    // Has to stand before the plain pinhole test below. Eight coefficients select Brown-Conrady,
    // while a pinhole with, say, four goes on to PINHOLE and keeps them.
    if (name == "pinhole" && coefficients.size() == 8) return C::BROWN_CONRADY;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. Clearing empties the caller's own vector.
    if (name.rfind("RS2_", 0) == 0) {
        coefficients.clear();
        return C::PINHOLE;
    }
    if (name == "pinhole") return C::PINHOLE;
    util::throwError("Unknown camera model `%s` in calibration.json. To disable distortion set the model to "
                     "\"pinhole\" and remove \"distortionCoefficients\" field.",
                     name.c_str());
}

std::vector<double> readCoefficients(const json &value, const char *field) {
    requireKind(value.is_array(), field, "an array of numbers");
    std::vector<double> coefficients;
    for (const json &c : value) {
        requireKind(c.is_number(), field, "an array of numbers");
        coefficients.push_back(c.get<double>());
    }
    return coefficients;
}

// An absent field keeps the default already in `out`; a present one must be a number.
void readNumber(const json &camera, const char *field, double &out) {
    if (const json *value = member(camera, field)) {
        requireKind(value->is_number(), field, "a number");
        out = value->get<double>();
    }
}

// Focal lengths divide pixel coordinates: a denormal one is as unusable as 0.
void requirePositive(double value, const char *field) {
    // The normal test rejects zero, infinity, NaN and denormals such as 1e-310. A value like -500
    // is normal and falls to the sign test.
    if (!(std::isnormal(value) && value > 0.0)) {
        util::throwError("calibration.json: Field `%s` must be a positive number, got %g.", field, value);
    }
}

// Image sizes are counted in int: a fraction is truncated toward zero, and
// what does not truncate into [1, MAX_IMAGE_SIZE] is refused before the
// conversion.
std::int32_t readImageSize(const json &value, const char *field) {
    const char *kind = "a number of pixels from 1 to 65535";
    requireKind(value.is_number(), field, kind);
    // Truncation comes before the range test, so 1920.7 becomes 1920 and 65535.9 still passes as
    // 65535, while 0.9 becomes 0 and is refused.
    const double size = std::trunc(value.get<double>());
    requireKind(size >= 1.0 && size <= MAX_IMAGE_SIZE, field, kind);
    return static_cast<std::int32_t>(size);
}

// The record is returned and not stored here, so a camera that fails is not added to the list.
// `file` is touched just to raise rejectUnprojectableFeatures.
api::CameraCalibration readCamera(const json &camera, std::size_t index, CalibrationFile &file) {
    requireKind(camera.is_object(), "cameras", "an array of objects");
    api::CameraCalibration record;
    if (!member(camera, "imuToCamera")) {
        util::throwError("calibration.json: Field `imuToCamera` is missing for camera %zu.", index);
    }
    record.imuToCamera = util::readJsonMatrix<4>(camera, "imuToCamera");
    // A rotation that is only rounded is repaired below with a warning; a
    // singular block (all zeros, say) is no rotation at all.
    const double determinant = record.imuToCamera.topLeftCorner<3, 3>().determinant();
    // A proper rotation has determinant 1, and rounding moves it little: a diagonal of 0.99 still
    // gives about 0.97. The negated comparison also refuses NaN, which a plain `< 0.1` would let
    // through.
    if (!(std::abs(determinant) >= 0.1)) {
        util::throwError("calibration.json: Field `imuToCamera` of camera %zu has no rotation (determinant %g).", index,
                         determinant);
    }
    util::checkRigidTransform(record.imuToCamera, "camera" + std::to_string(index) + " imuToCamera");

    const json *model = member(camera, "model");
    if (!model) {
        util::throwError("calibration.json: Field `model` missing for camera %zu. For no distortion use `pinhole`.",
                         index);
    }
    // Merely a warning, since focal lengths may come with the frames instead.
    if (!member(camera, "focalLengthX") || !member(camera, "focalLengthY")) {
        util::warn("calibration.json: Field `focalLengthX` or `focalLengthY` is missing for camera %zu.\n"
                   "  Focal lengths must be provided either in the calibration or per each frame.\n",
                   index);
    }

    calibration::CameraModel::Parameters &intrinsics = record.intrinsics;
    readNumber(camera, "focalLengthX", intrinsics.focalLengthX);
    readNumber(camera, "focalLengthY", intrinsics.focalLengthY);
    // Checked for a given field alone; an absent one keeps its default, which is not held to this
    // rule.
    if (member(camera, "focalLengthX")) requirePositive(intrinsics.focalLengthX, "focalLengthX");
    if (member(camera, "focalLengthY")) requirePositive(intrinsics.focalLengthY, "focalLengthY");
    readNumber(camera, "principalPointX", intrinsics.principalPointX);
    readNumber(camera, "principalPointY", intrinsics.principalPointY);
    readNumber(camera, "shutterRollTimeSeconds", record.shutterRollTimeSeconds);
    readNumber(camera, "imuToCameraShiftSeconds", record.imuToCameraShiftSeconds);
    if (const json *leftToRight = member(camera, "rollingShutterLeftToRight")) {
        requireKind(leftToRight->is_boolean(), "rollingShutterLeftToRight", "true or false");
        record.rollingShutterLeftToRight = leftToRight->get<bool>();
    }

    // The singular spelling wins when both are given.
    for (const char *field : {"distortionCoefficients", "distortionCoefficient"}) {
        if (const json *value = member(camera, field))
            intrinsics.distortionCoefficients = readCoefficients(*value, field);
    }

    requireKind(model->is_string(), "model", "text");
    // The coefficients must have been read by now, because modelIdOf counts them to tell the two
    // meanings of "pinhole" and may clear them.
    intrinsics.model = modelIdOf(model->get<std::string>(), intrinsics.distortionCoefficients);
    const bool cannotUnprojectEveryPixel = intrinsics.model == calibration::CameraModel::KANNALA_BRANDT ||
                                           intrinsics.model == calibration::CameraModel::OMNIDIR;
    // The flag is raised and never lowered here, so one such camera among the first two is enough.
    // An omnidirectional camera at index 2 does not raise it.
    if (cannotUnprojectEveryPixel && index < 2) file.rejectUnprojectableFeatures = true;

    const json *width = member(camera, "imageWidth");
    const json *height = member(camera, "imageHeight");
    // The size is taken as a pair. With one of the two given, both stay at -1, which users such as
    // cameraScales read as unknown.
    if (width && height) {
        record.imageWidth = readImageSize(*width, "imageWidth");
        record.imageHeight = readImageSize(*height, "imageHeight");
    } else {
        util::warn("Camera #%zu in calibration.json is missing `imageWidth` and `imageHeight` fields.\n", index);
    }
    return record;
}

void readLidars(const json &lidars, CalibrationFile &file) {
    requireKind(lidars.is_array(), "lidars", "an array");
    for (std::size_t i = 0; i < lidars.size(); ++i) {
        const json &lidar = lidars[i];
        CalibrationFile::Lidar record;
        record.imuToLidar = util::readJsonMatrix<4>(lidar, "imuToLidar");
        util::checkRigidTransform(record.imuToLidar, "lidar" + std::to_string(i) + " imuToLidar");
        const json *model = member(lidar, "model");
        requireKind(model && model->is_string(), "model", "the text of a lidar model");
        record.model = util::lidarModelFromName(model->get<std::string>());
        // The comparison is on model ids, not names, so two names that map to one id clash as
        // well. Model ids are therefore unique within file.lidars.
        for (const CalibrationFile::Lidar &earlier : file.lidars) {
            if (earlier.model == record.model)
                util::throwError("Multiple lidars with the same model are not supported.");
        }
        file.lidars.push_back(record);
    }
}

bool followsForwardRightDown(const Eigen::Matrix4d &imuToOutput, const Eigen::Vector3d &imuForward) {
    // Equal to a relative precision of 1e-12.
    const Eigen::Vector3d firstRow = imuToOutput.block<1, 3>(0, 0).transpose();
    // Squared lengths are compared, hence 1e-24 for 1e-12. Length counts as well as direction: a
    // first row of (1, 0, 0) matches neither (2, 0, 0) nor (1, 1e-6, 0), whose squared difference
    // of 1e-12 is far above the limit. If either vector is zero, both must be.
    return (firstRow - imuForward).squaredNorm() <= 1e-24 * std::min(firstRow.squaredNorm(), imuForward.squaredNorm());
}

} // namespace

void readCalibrationFile(std::istream &stream, CalibrationFile &file) {
    // Exceptions are turned off, so broken text comes back as a discarded value and gets the same
    // message as a root that is no object. Comments in the JSON count as broken text.
    const json root = json::parse(stream, nullptr, false, false);
    if (root.is_discarded() || !root.is_object()) util::throwError("Malformed calibration.json file.");

    file.cameras.clear();
    // An absent or null camera list is accepted and leaves the list empty; refusing that is up to
    // the caller.
    if (const json *cameras = member(root, "cameras"); cameras && !cameras->is_null()) {
        requireKind(cameras->is_array(), "cameras", "an array");
        for (std::size_t i = 0; i < cameras->size(); ++i) file.cameras.push_back(readCamera((*cameras)[i], i, file));
    }

    file.lidars.clear();
    // Unlike for the cameras, a null here is refused, because readLidars insists on an array.
    if (const json *lidars = member(root, "lidars")) readLidars(*lidars, file);

    // Remembered separately, because an identity matrix afterwards does not tell whether the file
    // gave it or it was filled in.
    const bool hasImuToOutput = member(root, "imuToOutput") != nullptr;
    file.imuToOutput = hasImuToOutput ? util::readJsonMatrix<4>(root, "imuToOutput") : Eigen::Matrix4d::Identity();
    util::checkRigidTransform(file.imuToOutput, "imuToOutput");

    file.imuToMagnetometer = member(root, "imuToMagnetometer") ? util::readJsonMatrixByString(root, "imuToMagnetometer")
                                                               : Eigen::Matrix3d::Identity();
    util::checkRotationMatrix(file.imuToMagnetometer, "imuToMagnetometer");

    readOptionalVector3(root, "imuToGnss", file.imuToGnss);
    // Presence is asked of the JSON and not of the optional, which may hold a value from an
    // earlier read. When this is true, the read below has either filled the optional or thrown, so
    // it can be dereferenced.
    const bool hasImuForward = member(root, "imuForward") != nullptr;
    readOptionalVector3(root, "imuForward", file.imuForward);
    if (hasImuToOutput && hasImuForward && !followsForwardRightDown(file.imuToOutput, *file.imuForward)) {
        util::warn("It is recommended to use IMU to FRD (Front-Right-Down) convention for imuToOutput. In such case "
                   "the first row of imuToOutput should be equal to imuForward vector.\n");
    }

    const std::pair<const char *, std::optional<Eigen::Vector3d> *> biases[] = {
        {"accelerometer", &file.accelerometerAdditiveBias},
        {"gyroscope", &file.gyroscopeAdditiveBias},
        {"magnetometer", &file.magnetometerAdditiveBias},
    };
    for (const auto &[sensor, bias] : biases) {
        const json *block = member(root, sensor);
        // A sensor entry that is absent or no object is passed over silently, but inside an object
        // a malformed additiveBias is an error.
        if (block && block->is_object()) readOptionalVector3(*block, "additiveBias", *bias);
    }
}

} // namespace calibration
