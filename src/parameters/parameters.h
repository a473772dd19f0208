#ifndef ORVANTA_PARAMETERS_PARAMETERS_H
#define ORVANTA_PARAMETERS_PARAMETERS_H

// The one record of engine settings. Components copy it (or one block of it)
// when they are built; nothing shares a record while it changes.
//
// The three blocks, their defaults and the named values of enumerated fields
// are generated from codegen/parameter_definitions (parameter_blocks.h in the
// build tree). Enumerated fields are int32 numbers; compare them with the
// generated names, e.g. ParametersCore::VisualUpdateTrackScoring::BASELINE.

#include "parameters/parameter_blocks.h"

#include <array>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

class ParameterParser;

namespace odometry {

struct Parameters {
    // Matrices are stored column-major, like Eigen's default, so
    // Eigen::Map<const Eigen::Matrix4d>(imuToOutput.data()) reads one.
    using Matrix4 = std::array<double, 16>;
    using Matrix3 = std::array<double, 9>;
    using Vector3 = std::array<double, 3>;

    static constexpr Matrix4 IDENTITY4 = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    static constexpr Matrix3 IDENTITY3 = {1, 0, 0, 0, 1, 0, 0, 0, 1};

    struct Lidar {
        std::int32_t model = 0; // as util::lidarModelFromName gives it
        Matrix4 imuToLidar = IDENTITY4;
    };

    // Header, filled from the calibration only (no configuration keys).
    std::int32_t logLevel = 1;
    Matrix4 imuToOutput = IDENTITY4;
    Matrix3 imuToMagnetometer = IDENTITY3;
    Vector3 imuToGnss = {0, 0, 0};
    // All components within 1e-12 of zero means "not given".
    Vector3 imuForward = {0, 0, 0};
    Vector3 accelerometerAdditiveBias = {0, 0, 0};
    Vector3 gyroscopeAdditiveBias = {0, 0, 0};
    Vector3 magnetometerAdditiveBias = {0, 0, 0};
    std::vector<Lidar> lidars; // no two share a model
    std::string calibrationJson;

    ParametersCore core;
    ParametersTracker tracker;
    ParametersSlam slam;

    // Applies one configuration input: the sets named by "parameterSets",
    // then by "extendParameterSets", then every explicit key in declaration
    // order, then the checks of combinations that cannot run. Does not reject
    // unused keys: callers call parser.validate() afterwards. On failure the
    // record holds whatever was applied before it; discard it.
    void setFromParser(ParameterParser &parser);

    // Applies the named sets listed under listKey, in list order. Unknown
    // names throw std::invalid_argument("Unknown parameter set: " + name).
    void applyParameterSets(ParameterParser &parser, const std::string &listKey);

    // Parse, setFromParser, validate.
    void setFromJson(std::istream &json);
    void setFromYaml(std::istream &yaml);
};

bool operator==(const Parameters::Lidar &a, const Parameters::Lidar &b);
bool operator==(const Parameters &a, const Parameters &b);
inline bool operator!=(const Parameters &a, const Parameters &b) { return !(a == b); }

} // namespace odometry

#endif
