#ifndef ORVANTA_RECORDER_DATA_LINES_H
#define ORVANTA_RECORDER_DATA_LINES_H

// The non-frame lines of a recording's data file, each rendered as one line
// of compact JSON text (keys sorted, no line end). The objects are parsed once
// from fixed templates and then only re-filled, so one instance belongs to
// one thread.

#include "orvanta/types.h"
#include "orvanta/vio.h"

#include <nlohmann/json.hpp>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace recorder {

using Matrix3 = std::array<std::array<double, 3>, 3>;

// A visual-positioning sample flattened on the calling thread.
struct VpsLists {
    std::vector<std::array<double, 3>> rays;
    // 3-D points or latitude, longitude, altitude.
    std::vector<std::array<double, 3>> points;
    std::vector<double> variances;
    // Some variance differs from -1 (NaN included).
    bool hasVariances = false;
};

class DataLines {
public:
    DataLines();

    static std::string header();
    std::string gyroscope(double time, const orvanta::Vector3d &value);
    std::string accelerometer(double time, const orvanta::Vector3d &value);
    std::string magnetometer(double time, const orvanta::Vector3d &value);
    std::string altitude(double time, float value);
    std::string heading(double time, float value);
    std::string speed(double time, double speed, double variance);
    std::string barometer(double time, double pressure, std::optional<double> temperature);
    std::string worldMagneticField(double time, const orvanta::Vector3d &field);
    std::string vps3d(double time, int cameraIndex, const VpsLists &lists);
    std::string vpsWgs(double time, int cameraIndex, const VpsLists &lists);
    std::string externalVelocity(double time, const orvanta::Vector3d &velocity, const Matrix3 &covariance);
    std::string namedPose(const std::string &name, const orvanta::Pose &pose);
    std::string namedWgsPose(const std::string &name, double time, const orvanta::WgsCoordinates &coordinates,
                             const orvanta::Quaternion &orientation);
    // Throws "Unknown pose type %d in recording" for a kind other than 0-2.
    static std::string globalPose(const orvanta::InputGlobalPose &pose);
    std::string externalPose(const orvanta::Pose &pose, const Matrix3 &covariance, double orientationVariance);
    std::string droppedFrame(double time);

private:
    std::string sensor(nlohmann::json &line, double time, nlohmann::json values);
    std::string vps(nlohmann::json &line, const char *pointsKey, double time, int cameraIndex, const VpsLists &lists);

    nlohmann::json gyroscopeLine, accelerometerLine, magnetometerLine, altitudeLine, headingLine, speedLine;
    nlohmann::json barometerLine, barometerTemperatureLine, worldMagneticFieldLine, vps3dLine, vpsWgsLine;
    nlohmann::json externalVelocityLine, namedPoseLine, namedWgsPoseLine, externalPoseInner, droppedFrameLine;
};

// Compact form: sorted keys, UTF-8 unescaped; invalid UTF-8 throws.
std::string dumpLine(const nlohmann::json &value);

} // namespace recorder

#endif
