/*
 * Converts a solved calibration to JSON and delivers it to a file or to standard output.
 * writeCalibration works out the time shift, has calibrationToJson build the value, and then
 * chooses the destination. Camera entries use the key and model names that the base-calibration
 * reader understands, and transforms are written in the inverse direction of T_i_c, which that
 * reader inverts back.
 */
#include "orvanta/calibration/calibration_writer.h"

#include "orvanta/calibration/json_file.h"

#include <cstdio>
#include <filesystem>

namespace orvanta {
namespace calibration {

namespace {

nlohmann::json writerCoefficients(const Eigen::VectorXd &params, int first, int count) {
    nlohmann::json values = nlohmann::json::array();
    // Parameters 0 to 3 are focal lengths and principal point, so distortion starts at 4: first 4
    // and count 4 writes params[4] to params[7].
    for (int i = first; i < first + count; ++i) values.push_back(params[i]);
    return values;
}

nlohmann::json writerAdditiveBias(const double *bias) {
    // Reads exactly three values, so the pointer must refer to at least that many.
    return nlohmann::json{{"additiveBias", {bias[0], bias[1], bias[2]}}};
}

// The model name and coefficients of the file; false for a model the file
// cannot name.
bool writerModelKeys(const std::string &shortName, const Eigen::VectorXd &p, nlohmann::json &camera) {
    if (shortName == "kb4") {
        camera["model"] = "kannala-brandt4";
        camera["distortionCoefficients"] = writerCoefficients(p, 4, 4);
    } else if (shortName == "kb18") {
        camera["model"] = "kannala-brandt18";
        camera["distortionCoefficients"] = writerCoefficients(p, 4, 18);
    } else if (shortName == "ds") {
        camera["model"] = "doublesphere";
        camera["distortionCoefficients"] = writerCoefficients(p, 4, 2);
        // The base-calibration reader takes the two parameters by name; the
        // coefficients stay as well for the file's other readers.
        camera["xi"] = p[4];
        camera["alpha"] = p[5];
    } else if (shortName == "pinhole") {
        camera["model"] = "pinhole";
    } else if (shortName == "pinhole-radtan8") {
        // Written with eight coefficients, a length the reader accepts under this name without the
        // zero padding.
        camera["model"] = "brown-conrady";
        camera["distortionCoefficients"] = writerCoefficients(p, 4, 8);
    } else {
        return false;
    }
    return true;
}

} // namespace

nlohmann::json poseToJsonMatrix(const calibcore::SE3d &transform) {
    const auto &q = transform.rotation();
    // The matrix formula assumes a unit quaternion. For x = y = 0 and z = w = 0.7071, a quarter
    // turn about z, the first row comes out as 0, -1, 0 followed by the x translation.
    const double x = q.x(), y = q.y(), z = q.z(), w = q.w();
    const auto &t = transform.translation();
    return nlohmann::json{
        {1 - 2 * (y * y + z * z), 2 * (x * y - z * w), 2 * (x * z + y * w), t.x()},
        {2 * (x * y + z * w), 1 - 2 * (x * x + z * z), 2 * (y * z - x * w), t.y()},
        {2 * (x * z - y * w), 2 * (y * z + x * w), 1 - 2 * (x * x + y * y), t.z()},
        {0.0, 0.0, 0.0, 1.0},
    };
}

nlohmann::json calibrationToJson(const calibcore::Calibration<double> &calibration,
                                 const calibcore::Calibration<double> *extrinsicsSource,
                                 const calibcore::Calibration<double> *imuCalibration, double imuToCameraShiftSeconds) {
    nlohmann::json result = nlohmann::json::object();
    if (imuCalibration) {
        result["gyroscope"] = writerAdditiveBias(imuCalibration->gyro_calibration_bias.data());
        result["accelerometer"] = writerAdditiveBias(imuCalibration->accel_calibration_bias.data());
    }
    // The resolution list sets the number of cameras, and at() throws if intrinsics or transforms
    // are shorter. With no resolutions the "cameras" key is absent altogether.
    for (std::size_t i = 0; i < calibration.resolution.size(); ++i) {
        const calibcore::CameraEntry &entry = calibration.intrinsics.at(i);
        const Eigen::VectorXd p = calibcore::cameraParams(entry);
        const std::string shortName = calibcore::cameraModelName(entry);
        nlohmann::json camera = nlohmann::json::object();
        camera["focalLengthX"] = p[0];
        camera["focalLengthY"] = p[1];
        camera["principalPointX"] = p[2];
        camera["principalPointY"] = p[3];
        // An unsupported model is reported but does not stop the export: the entry is still
        // written, with focal lengths and principal point but no "model" key.
        if (!writerModelKeys(shortName, p, camera)) {
            std::fprintf(stderr, "Camera model conversion not supported: %s\n", shortName.c_str());
        }
        camera["imageWidth"] = calibration.resolution[i].x();
        camera["imageHeight"] = calibration.resolution[i].y();
        // The key is left out when there is no shift.
        if (imuToCameraShiftSeconds != 0.0) camera["imuToCameraShiftSeconds"] = imuToCameraShiftSeconds;

        calibcore::SE3d imuToCamera;
        if (extrinsicsSource) {
            // Chains IMU to camera 0 from this calibration with camera 0 to camera i from the
            // source. With translations along x only, source cameras at 0 and 0.1 and this
            // calibration's camera 0 at 0.02, camera 1 gets -0.02 - 0.1 = -0.12, the inverse of a
            // position of 0.12.
            imuToCamera = extrinsicsSource->T_i_c.at(i).normalized().inverse() * extrinsicsSource->T_i_c.at(0) *
                          calibration.T_i_c.at(0).normalized().inverse();
        } else {
            imuToCamera = calibration.T_i_c.at(i).normalized().inverse();
        }
        camera["imuToCamera"] = poseToJsonMatrix(imuToCamera);
        result["cameras"].push_back(camera);
    }
    return result;
}

nlohmann::json writeCalibration(const Args &args, const calibcore::Calibration<double> &calibration,
                                const calibcore::Calibration<double> *extrinsicsSource,
                                const calibcore::Calibration<double> *imuCalibration) {
    // Adds the solved offset, converted from nanoseconds, to the shift applied at loading, and
    // flips the sign. An offset of 2000000 ns with a shift of 0.01 s gives -0.012.
    const double shift =
        -(static_cast<double>(calibration.camera_time_offset_ns) * 1e-9 + args.shift_frame_timestamps_seconds);
    const nlohmann::json value = calibrationToJson(calibration, extrinsicsSource, imuCalibration, shift);
    const char *const errorFormat = "Could not write calibration file: %s";
    std::string path;
    // An explicit output path comes first, then an "output" folder inside the cache folder; with
    // neither, the path stays empty and the result is printed.
    if (!args.output.empty()) {
        path = args.output;
    } else if (!args.cache_folder.empty()) {
        const std::string folder = args.cache_folder + "/output";
        // Does nothing if the folder is already there, but the cache folder itself must exist.
        std::filesystem::create_directory(folder);
        path = folder + "/calibration.json";
    }
    if (path.empty()) {
        std::printf("\nCalibration result:\n%s\n", value.dump(4).c_str());
    } else {
        writeJsonFile(path, value, errorFormat);
        std::printf("\nCalibration written to: %s\n", path.c_str());
    }
    // Returned whatever the destination, because run() places it in its own result.
    return value;
}

} // namespace calibration
} // namespace orvanta
