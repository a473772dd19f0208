/*
 * Turns a calibration JSON file into a calibcore::Calibration record. loadBaseCalibration opens
 * and parses the file; readBaseCalibration then walks the cameras, appending to the record it is
 * given, and afterwards fills in the output transform and the gyroscope and accelerometer numbers.
 * Transforms are inverted and their rotations made orthonormal on the way in. Bad input surfaces
 * as an exception, and the record keeps whatever was filled in before the throw, so a failed read
 * leaves it partly loaded.
 */
#include "orvanta/calibration/base_calibration.h"

#include "util/base/error.h"
#include "util/math/quaternion.h"

#include <fstream>
#include <iostream>
#include <stdexcept>

namespace orvanta {
namespace calibration {

namespace {

// Lives at namespace scope so that the reference baseElementOrNull returns for a missing element
// stays valid after the call.
const nlohmann::json BASE_NULL_JSON;

// Element `index` of an array, null past its end (so that reading it as a
// number fails with the library's "type must be number, but is null"); a
// non-array fails with the library's own type error.
const nlohmann::json &baseElementOrNull(const nlohmann::json &value, std::size_t index) {
    // The const operator[] of the JSON library does not check array bounds, so the size has to be
    // tested before indexing.
    if (value.is_array() && index >= value.size()) return BASE_NULL_JSON;
    return value[index];
}

double baseNumberAt(const nlohmann::json &value, std::size_t index) {
    return baseElementOrNull(value, index).get<double>();
}

// The transform stored under `key`, inverted into the record's direction.
calibcore::SE3d baseReadTransform(const nlohmann::json &object, const char *key) {
    const nlohmann::json &rows = object.at(key);
    // Rows are the outer array. The bottom row must hold numbers too, but its values are dropped,
    // because invertRigidTransform writes 0 0 0 1 itself.
    Eigen::Matrix4d m;
    for (int r = 0; r < 4; ++r) {
        const nlohmann::json &row = baseElementOrNull(rows, r);
        for (int c = 0; c < 4; ++c) m(r, c) = baseNumberAt(row, c);
    }
    // The inversion runs first, on the numbers as written in the file. orthonormalizeRotation then
    // replaces only the rotation block, so the translation it keeps is the one computed from the
    // unadjusted rotation.
    return calibcore::SE3d::fromMatrix(orthonormalizeRotation(invertRigidTransform(m)));
}

// The device plug-in writes "brown-conrady" with 14 coefficients whose last
// six are zero; those read as the 8 of the model.
bool isPaddedRadtan8(const nlohmann::json &camera) {
    // A 14-element array with a non-zero or non-number among elements 8 to 13 returns false, and
    // baseReadCamera then rejects it for not having length 8. When this returns true the six zeros
    // are simply never read.
    const auto it = camera.find("distortionCoefficients");
    if (it == camera.end() || !it->is_array() || it->size() != 14) return false;
    for (std::size_t i = 8; i < 14; ++i) {
        if (!(*it)[i].is_number() || (*it)[i].get<double>() != 0.0) return false;
    }
    return true;
}

template <int N>
Eigen::Matrix<double, N, 1> baseReadIntrinsics(const nlohmann::json &camera) {
    // N counts the four pinhole numbers plus the coefficients: N = 12 reads coefficients 0 to 7,
    // and N = 4 reads none. Extra array elements would go unnoticed here, which is why callers
    // check the length first.
    Eigen::Matrix<double, N, 1> params;
    params[0] = readJsonNumber(camera, "focalLengthX");
    params[1] = readJsonNumber(camera, "focalLengthY");
    params[2] = readJsonNumber(camera, "principalPointX");
    params[3] = readJsonNumber(camera, "principalPointY");
    for (int i = 4; i < N; ++i) params[i] = readJsonNumber(camera, "distortionCoefficients", i - 4);
    return params;
}

// Picks the camera class from the "model" string. A missing "model" throws the JSON library's own
// error, while an unknown name is reported with its text.
calibcore::CameraVariant baseReadCamera(const nlohmann::json &camera) {
    const std::string model = camera.at("model").get<std::string>();
    const bool hasCoefficients = camera.contains("distortionCoefficients");
    if (model == "doublesphere") {
        // calibrationToJson writes the coefficients as well as xi and alpha for this model, so a
        // file it produced prints this warning and still loads.
        if (hasCoefficients) std::cerr << "Orvanta WARN: Doublesphere model distortion coefficients will be ignored.\n";
        // Filled entry by entry: a missing key throws, and an unfinished
        // comma initializer asserts while the exception unwinds it.
        Eigen::Matrix<double, 6, 1> params;
        const char *keys[] = {"focalLengthX", "focalLengthY", "principalPointX", "principalPointY", "xi", "alpha"};
        for (int i = 0; i < 6; ++i) params[i] = readJsonNumber(camera, keys[i]);
        return calibcore::DoubleSphereCamera<double>(params);
    }
    if (model == "kannala-brandt4") {
        readJsonArray(camera, "distortionCoefficients", 4);
        return calibcore::KannalaBrandtCamera4<double>(baseReadIntrinsics<8>(camera));
    }
    if (model == "kannala-brandt18") {
        readJsonArray(camera, "distortionCoefficients", 18);
        return calibcore::KannalaBrandtCamera18<double>(baseReadIntrinsics<22>(camera));
    }
    if (model == "pinhole-radtan8" || model == "brown-conrady") {
        // The length check is skipped only for the padded form; reading then stops at coefficient
        // 7 in both cases.
        if (!isPaddedRadtan8(camera)) readJsonArray(camera, "distortionCoefficients", 8);
        return calibcore::PinholeRadtan8Camera<double>(baseReadIntrinsics<12>(camera),
                                                       calibcore::PinholeRadtan8Camera<double>::UNSET_RPMAX);
    }
    if (model == "pinhole") {
        if (hasCoefficients) std::cerr << "Orvanta WARN: Pinhole model distortion coefficients will be ignored.\n";
        return calibcore::PinholeCamera<double>(baseReadIntrinsics<4>(camera));
    }
    util::throwReportedError("Unknown camera model: %s", model.c_str());
}

// Elements 0 .. N-1 of the array under `key`, when the key is present.
template <class Vector>
void baseReadOptionalVector(const nlohmann::json &object, const char *key, Vector &out) {
    // An absent key leaves the vector as the caller had it.
    const auto it = object.find(key);
    if (it == object.end()) return;
    // Entries are written as they are read, so an array of two read into three entries changes the
    // first two and then throws on the third. Elements beyond the vector's size are ignored.
    for (int i = 0; i < out.size(); ++i) out[i] = baseNumberAt(*it, i);
}

// contains() is also false for a value that is not an object, so such a value is reported as
// missing the field.
void baseRequireField(const nlohmann::json &object, const char *key) {
    if (!object.contains(key)) util::throwReportedError("Calibration is missing field `%s`", key);
}

} // namespace

void readJsonArray(const nlohmann::json &camera, const std::string &key, std::size_t expected) {
    baseRequireField(camera, key.c_str());
    // Converting to a vector of doubles does more than count: it throws if the field is not an
    // array or if an element is not a number.
    const std::size_t length = camera.at(key).get<std::vector<double>>().size();
    if (length != expected)
        util::throwReportedError("Array `%s` length is %zu, expected %zu.", key.c_str(), length, expected);
}

double readJsonNumber(const nlohmann::json &camera, const std::string &key, int index) {
    baseRequireField(camera, key.c_str());
    const nlohmann::json &value = camera.at(key);
    // A negative index means the field itself is the number; from zero up, the index picks an
    // element of the array stored there.
    if (index < 0) return value.get<double>();
    return baseNumberAt(value, static_cast<std::size_t>(index));
}

Eigen::Matrix4d invertRigidTransform(const Eigen::Matrix4d &transform) {
    // The inverse of a rotation R with translation t is R transposed with translation -R
    // transposed times t. This holds only when R is orthonormal. For a 90 degree turn about z and
    // t = (1, 0, 0), the inverse translation is (0, 1, 0).
    const Eigen::Matrix3d rT = transform.topLeftCorner<3, 3>().transpose();
    Eigen::Matrix4d inverse = Eigen::Matrix4d::Identity();
    inverse.topLeftCorner<3, 3>() = rT;
    inverse.topRightCorner<3, 1>() = -rT * transform.topRightCorner<3, 1>();
    return inverse;
}

Eigen::Matrix4d orthonormalizeRotation(const Eigen::Matrix4d &transform) {
    // Going through a unit quaternion removes the small scale and skew errors that rounded matrix
    // entries carry. Translation and bottom row are copied unchanged.
    util::QuaternionWxyz q = util::rotationBlockToQuaternionWxyz<double>(transform.topLeftCorner<3, 3>());
    const double norm = q.norm();
    // A zero quaternion cannot be scaled to unit length, and dividing by its norm would fill the
    // rotation with NaN.
    if (norm > 0) q /= norm;
    Eigen::Matrix4d result = transform;
    result.topLeftCorner<3, 3>() = util::unitQuaternionToRotationMatrix(q);
    return result;
}

void loadBaseCalibration(const std::string &path, calibcore::Calibration<double> &calibration) {
    std::ifstream file(path);
    if (!file) util::throwReportedError("Cannot open calibration file %s", path.c_str());
    // Malformed JSON throws the library's parse error, which does not carry the path.
    readBaseCalibration(nlohmann::json::parse(file), calibration);
}

void readBaseCalibration(const nlohmann::json &json, calibcore::Calibration<double> &calibration) {
    const auto cameras = json.find("cameras");
    if (cameras != json.end()) {
        for (const nlohmann::json &camera : *cameras) {
            // Without its transform every later camera would take the wrong
            // extrinsics, so the key is required.
            baseRequireField(camera, "imuToCamera");
            // Transform and intrinsics are pushed once per camera, so both lists keep the file's
            // camera order and share an index.
            calibration.T_i_c.push_back(baseReadTransform(camera, "imuToCamera"));
            calibcore::CameraEntry entry;
            entry.camera = baseReadCamera(camera);
            calibration.intrinsics.push_back(entry);
            const auto vignette = camera.find("vignette");
            if (vignette != camera.end()) {
                calibcore::RdSpline<1, 4, double> spline(50000000000, 0);
                for (const nlohmann::json &knot : *vignette)
                    spline.knotsPushBack(Eigen::Matrix<double, 1, 1>(knot.get<double>()));
                calibration.vignette.push_back(spline);
            }
        }
    }

    if (json.contains("imuToOutput")) {
        calibration.imu_to_output = baseReadTransform(json, "imuToOutput");
    } else {
        // The fallback is the first camera's transform. With no camera either there is nothing to
        // fall back on, and front() on an empty vector would be undefined.
        if (calibration.T_i_c.empty()) throw std::out_of_range("invalid vector subscript");
        calibration.imu_to_output = calibration.T_i_c.front();
    }

    // Both sensor sections and the fields inside them are optional; whatever is absent keeps the
    // value already in the record.
    const auto gyroscope = json.find("gyroscope");
    if (gyroscope != json.end()) {
        const auto rate = gyroscope->find("updateRate");
        if (rate != gyroscope->end()) calibration.update_rate = rate->get<double>();
        baseReadOptionalVector(*gyroscope, "calibrationBias", calibration.gyro_calibration_bias);
        baseReadOptionalVector(*gyroscope, "biasStd", calibration.gyro_bias_std);
        baseReadOptionalVector(*gyroscope, "noiseStd", calibration.gyro_noise_std);
    }
    const auto accelerometer = json.find("accelerometer");
    if (accelerometer != json.end()) {
        baseReadOptionalVector(*accelerometer, "calibrationBias", calibration.accel_calibration_bias);
        baseReadOptionalVector(*accelerometer, "biasStd", calibration.accel_bias_std);
        baseReadOptionalVector(*accelerometer, "noiseStd", calibration.accel_noise_std);
    }
}

} // namespace calibration
} // namespace orvanta
