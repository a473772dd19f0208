/*
 * Reads a calibration into an intermediate CalibrationFile and copies it into the engine
 * parameters only after the whole input was read. A failed read therefore leaves the parameters as
 * they were and can change only the cameras.
 */
#include "calibration/camera_calibration.h"
#include "parameters/command_line_parameters.h"

#include <Eigen/Core>

namespace {

template <int N>
void store(const Eigen::Matrix<double, N, N> &matrix, std::array<double, N * N> &columnMajor) {
    // The Map makes Eigen write directly into the array in its default column-major order: element
    // (row, column) lands at column * N + row, so (0, 3) of a 4x4 matrix is at index 12.
    Eigen::Map<Eigen::Matrix<double, N, N>>(columnMajor.data()) = matrix;
}

void storeIfGiven(const std::optional<Eigen::Vector3d> &value, odometry::Parameters::Vector3 &target) {
    if (value) target = {value->x(), value->y(), value->z()};
}

} // namespace

// The calibration overrides the transforms and the tracker flag it sets;
// vectors and biases only when the file gives them.
void CommandLineParameters::readCalibration(std::istream &calibration) {
    calibration::CalibrationFile file;
    // Lent to the reader, which works on file.cameras. Both the normal and the failing path must
    // move them back, or the member would stay in its moved-from state.
    file.cameras = std::move(cameras);
    try {
        calibration::readCalibrationFile(calibration, file);
    } catch (...) {
        // Cameras read before the failure stay, as the reader leaves them.
        cameras = std::move(file.cameras);
        throw;
    }
    cameras = std::move(file.cameras);

    // The list is replaced, not extended, so a second calibration drops the lidars of the first.
    parameters.lidars.clear();
    for (const calibration::CalibrationFile::Lidar &lidar : file.lidars) {
        odometry::Parameters::Lidar record;
        record.model = lidar.model;
        store<4>(lidar.imuToLidar, record.imuToLidar);
        parameters.lidars.push_back(record);
    }
    store<4>(file.imuToOutput, parameters.imuToOutput);
    store<3>(file.imuToMagnetometer, parameters.imuToMagnetometer);
    storeIfGiven(file.imuToGnss, parameters.imuToGnss);
    storeIfGiven(file.imuForward, parameters.imuForward);
    storeIfGiven(file.accelerometerAdditiveBias, parameters.accelerometerAdditiveBias);
    storeIfGiven(file.gyroscopeAdditiveBias, parameters.gyroscopeAdditiveBias);
    storeIfGiven(file.magnetometerAdditiveBias, parameters.magnetometerAdditiveBias);
    // The file can only switch this on; without the flag an earlier true stays.
    if (file.rejectUnprojectableFeatures) parameters.tracker.rejectUnprojectableFeatures = true;
}
