#ifndef ORVANTA_SLAM_PIPELINE_CALIBRATION_RESULT_FILE_H
#define ORVANTA_SLAM_PIPELINE_CALIBRATION_RESULT_FILE_H

// The calibration-result file of online calibration: the session's
// calibration with the new camera transforms and a "calibrationResult"
// record, or a failure record alone. Written compactly with sorted keys;
// a file that cannot be written is reported on standard error.

#include <Eigen/Core>

#include <string>
#include <vector>

namespace slam {

struct CalibrationResultFigures {
    double mae = 0.0; // degrees
    double rmse = 0.0; // degrees
    int stereoMatches = 0;
};

// False (with an "Orvanta ERROR: ..." line and no file) when the calibration
// text does not parse or its "cameras" is not an array.
bool writeCalibrationResult(const std::string &path, const std::string &calibrationJson,
                            const std::vector<Eigen::Matrix4d> &imuToCamera, const CalibrationResultFigures &figures);

void writeCalibrationFailure(const std::string &path, const std::string &error);

} // namespace slam

#endif
