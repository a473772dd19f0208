/*
 * Renders sensor samples, poses and other events as text by filling JSON objects kept in the
 * instance. A typical method overwrites the time and values of its template and passes it to
 * dumpLine, while fixed parts, such as a sensor's type, stay from the constructor. Because these
 * objects outlive a call, a field that is only sometimes present must be erased, kept in a
 * separate template or built in a fresh object; otherwise it would leak into the next line.
 */
#include "recorder/data_lines.h"

#include "util/base/error.h"

namespace recorder {
namespace {

using Json = nlohmann::json;

Json vector3(const orvanta::Vector3d &v) { return Json::array({v.x, v.y, v.z}); }

// A brace list whose elements are all pairs led by a string becomes a JSON object, whereas vector3
// yields a bare array.
Json xyz(const orvanta::Vector3d &v) { return {{"x", v.x}, {"y", v.y}, {"z", v.z}}; }

Json wxyz(const orvanta::Quaternion &q) { return {{"w", q.w}, {"x", q.x}, {"y", q.y}, {"z", q.z}}; }

// Assigns cell by cell, row index first, over the 3x3 numbers already in the template.
void writeMatrix3(Json &target, const Matrix3 &matrix) {
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) target[i][j] = matrix[i][j];
    }
}

Json rows(const std::vector<std::array<double, 3>> &values) {
    // Starting from an explicit array makes an empty input print as [] and not null.
    Json list = Json::array();
    for (const auto &v : values) list.push_back(Json::array({v[0], v[1], v[2]}));
    return list;
}

} // namespace

// The indent of -1 keeps the text on one line. Non-finite numbers come out as null, since JSON has
// no NaN or infinity.
std::string dumpLine(const Json &value) { return value.dump(-1, ' ', false, Json::error_handler_t::strict); }

// The templates fix each line's key names and constant parts; the zeros only hold places until a
// call fills them. A key that a method adds later, such as the speed's "variance", stays in the
// object from then on.
DataLines::DataLines()
    : gyroscopeLine(Json::parse(R"({"time": 0.0, "sensor": {"type": "gyroscope", "values": [0.0, 0.0, 0.0]}})")),
      accelerometerLine(
          Json::parse(R"({"time": 0.0, "sensor": {"type": "accelerometer", "values": [0.0, 0.0, 0.0]}})")),
      magnetometerLine(Json::parse(R"({"time": 0.0, "sensor": {"type": "magnetometer", "values": [0.0, 0.0, 0.0]}})")),
      altitudeLine(Json::parse(R"({"time": 0.0, "sensor": {"type": "altitude", "values": [0.0]}})")),
      headingLine(Json::parse(R"({"time": 0.0, "sensor": {"type": "heading", "values": [0.0]}})")),
      speedLine(Json::parse(R"({"time": 0.0, "sensor": {"type": "speed", "values": [0.0]}})")),
      barometerLine(Json::parse(R"({"time": 0.0, "barometer": {"pressureHectopascals": 0.0}})")),
      barometerTemperatureLine(
          Json::parse(R"({"time": 0.0, "barometer": {"pressureHectopascals": 0.0, "temperatureKelvins": 0.0}})")),
      worldMagneticFieldLine(Json::parse(R"({"time": 0.0, "worldMagneticField": {"vector": [0.0, 0.0, 0.0]}})")),
      vps3dLine(Json::parse(R"({"time": 0.0, "vps": {"cameraInd": 0, "rays": [], "points": []}})")),
      vpsWgsLine(Json::parse(R"({"time": 0.0, "vps": {"cameraInd": 0, "rays": [], "latLonAlt": []}})")),
      externalVelocityLine(Json::parse(R"({"time": 0.0, "externalVelocity": {"velocity": {"x": 0.0, "y": 0.0,
          "z": 0.0}, "velocityCovariance": [[0,0,0], [0,0,0], [0,0,0]]}})")),
      namedPoseLine(Json::parse(R"({"time": 0.0, "pose": {"position": {"x": 0.0, "y": 0.0, "z": 0.0},
          "orientation": {"w": 0.0, "x": 0.0, "y": 0.0, "z": 0.0}, "name": ""}})")),
      namedWgsPoseLine(
          Json::parse(R"({"time": 0.0, "pose": {"latitude": 0, "longitude": 0, "altitude": 0, "name": ""}})")),
      externalPoseInner(Json::parse(R"({"position": {"x": 0.0, "y": 0.0, "z": 0.0}, "orientation": {"w": 0.0,
          "x": 0.0, "y": 0.0, "z": 0.0}, "positionCovariance": [[0,0,0], [0,0,0], [0,0,0]],
          "orientationVariance": -1.0})")),
      droppedFrameLine(Json::parse(R"({"time": 0.0, "droppedFrame": true})")) {}

std::string DataLines::header() { return dumpLine(Json{{"sdkVersion", "1.53.1"}, {"version", "1.0.0"}}); }

// Shared by the lines with a "sensor" object; the type is left as parsed. A gyroscope sample (0.1,
// 0.2, 0.3) at time 1.5 gives {"sensor":{"type":"gyroscope","values":[0.1,0.2,0.3]},"time":1.5}.
std::string DataLines::sensor(Json &line, double time, Json values) {
    line["time"] = time;
    line["sensor"]["values"] = std::move(values);
    return dumpLine(line);
}

std::string DataLines::gyroscope(double time, const orvanta::Vector3d &value) {
    return sensor(gyroscopeLine, time, vector3(value));
}

std::string DataLines::accelerometer(double time, const orvanta::Vector3d &value) {
    return sensor(accelerometerLine, time, vector3(value));
}

std::string DataLines::magnetometer(double time, const orvanta::Vector3d &value) {
    return sensor(magnetometerLine, time, vector3(value));
}

std::string DataLines::altitude(double time, float value) {
    // The float is printed with a double's digits: 0.1f appears as 0.10000000149011612.
    return sensor(altitudeLine, time, Json::array({double(value)}));
}

std::string DataLines::heading(double time, float value) {
    return sensor(headingLine, time, Json::array({double(value)}));
}

std::string DataLines::speed(double time, double speed, double variance) {
    // Not in the template, so it is set on every call before sensor renders the line.
    speedLine["sensor"]["variance"] = variance;
    return sensor(speedLine, time, Json::array({speed}));
}

std::string DataLines::barometer(double time, double pressure, std::optional<double> temperature) {
    // Two templates, so that a temperature from an earlier sample cannot show up in a line without
    // one.
    Json &line = temperature ? barometerTemperatureLine : barometerLine;
    line["time"] = time;
    line["barometer"]["pressureHectopascals"] = pressure;
    if (temperature) line["barometer"]["temperatureKelvins"] = *temperature;
    return dumpLine(line);
}

std::string DataLines::worldMagneticField(double time, const orvanta::Vector3d &field) {
    worldMagneticFieldLine["time"] = time;
    worldMagneticFieldLine["worldMagneticField"]["vector"] = vector3(field);
    return dumpLine(worldMagneticFieldLine);
}

// `pointsKey` must be the key in the template of `line`, or the template's empty list would be
// printed beside the new one.
std::string DataLines::vps(Json &line, const char *pointsKey, double time, int cameraIndex, const VpsLists &lists) {
    line["time"] = time;
    Json &vps = line["vps"];
    vps["cameraInd"] = cameraIndex;
    vps["rays"] = rows(lists.rays);
    vps[pointsKey] = rows(lists.points);
    if (lists.hasVariances) {
        vps["variances"] = lists.variances;
    } else {
        // Removes what an earlier sample with variances left in the reused object; erasing an
        // absent key does nothing.
        vps.erase("variances");
    }
    return dumpLine(line);
}

std::string DataLines::vps3d(double time, int cameraIndex, const VpsLists &lists) {
    return vps(vps3dLine, "points", time, cameraIndex, lists);
}

std::string DataLines::vpsWgs(double time, int cameraIndex, const VpsLists &lists) {
    return vps(vpsWgsLine, "latLonAlt", time, cameraIndex, lists);
}

std::string DataLines::externalVelocity(double time, const orvanta::Vector3d &velocity, const Matrix3 &covariance) {
    externalVelocityLine["time"] = time;
    Json &inner = externalVelocityLine["externalVelocity"];
    inner["velocity"] = xyz(velocity);
    writeMatrix3(inner["velocityCovariance"], covariance);
    return dumpLine(externalVelocityLine);
}

std::string DataLines::namedPose(const std::string &name, const orvanta::Pose &pose) {
    namedPoseLine["time"] = pose.time;
    Json &inner = namedPoseLine["pose"];
    inner["name"] = name;
    inner["position"] = xyz(pose.position);
    inner["orientation"] = wxyz(pose.orientation);
    return dumpLine(namedPoseLine);
}

std::string DataLines::namedWgsPose(const std::string &name, double time, const orvanta::WgsCoordinates &coordinates,
                                    const orvanta::Quaternion &orientation) {
    namedWgsPoseLine["time"] = time;
    Json &inner = namedWgsPoseLine["pose"];
    inner["name"] = name;
    inner["latitude"] = coordinates.latitude;
    inner["longitude"] = coordinates.longitude;
    inner["altitude"] = coordinates.altitude;
    // Written even when all zero, unlike in globalPose.
    inner["enuOrientation"] = wxyz(orientation);
    return dumpLine(namedWgsPoseLine);
}

// Builds a new object for each call, so the optional orientation fields need no erasing.
std::string DataLines::globalPose(const orvanta::InputGlobalPose &pose) {
    static const char *const KIND_NAMES[] = {"gps", "external", "groundTruth"};
    // Must come before the lookup, since the kind indexes a table of three: 0 gives "gps", 3
    // throws.
    if (pose.kind < 0 || pose.kind > 2) util::throwError("Unknown pose type %d in recording", pose.kind);
    Json inner = {{"name", KIND_NAMES[pose.kind]},
                  {"latitude", pose.coordinates.latitude},
                  {"longitude", pose.coordinates.longitude},
                  {"altitude", pose.coordinates.altitude},
                  {"enuPositionCovariance", Json::array({Json::array(), Json::array(), Json::array()})}};
    // The rows start empty and grow by one as each index is assigned.
    for (std::size_t i = 0; i < 3; ++i) {
        for (std::size_t j = 0; j < 3; ++j) inner["enuPositionCovariance"][i][j] = pose.positionCovariance[i][j];
    }
    // An all-zero quaternion stands for no orientation, and its key is left out.
    const orvanta::Quaternion &q = pose.orientation;
    // A NaN component counts as given.
    if (!(q.x == 0 && q.y == 0 && q.z == 0 && q.w == 0)) inner["enuOrientation"] = wxyz(q);
    // Zero, negative and NaN variances are left out.
    if (pose.orientationVariance > 0) inner["enuOrientationVariance"] = pose.orientationVariance;
    return dumpLine(Json{{"time", pose.time}, {"pose", std::move(inner)}});
}

std::string DataLines::externalPose(const orvanta::Pose &pose, const Matrix3 &covariance, double orientationVariance) {
    externalPoseInner["position"] = xyz(pose.position);
    externalPoseInner["orientation"] = wxyz(pose.orientation);
    writeMatrix3(externalPoseInner["positionCovariance"], covariance);
    externalPoseInner["orientationVariance"] = orientationVariance;
    // The inner object is copied, not moved, because the next call fills it again.
    return dumpLine(Json{{"time", pose.time}, {"externalPose", externalPoseInner}});
}

std::string DataLines::droppedFrame(double time) {
    droppedFrameLine["time"] = time;
    return dumpLine(droppedFrameLine);
}

} // namespace recorder
