#ifndef ORVANTA_SLAM_LANDMARKS_APRIL_TAG_DEFINITION_H
#define ORVANTA_SLAM_LANDMARKS_APRIL_TAG_DEFINITION_H

// AprilTags placed at known world poses, as the user describes them in a
// JSON file: an array of objects with "id", "tagToWorld" (4 rows of 4
// numbers), "size" (metres) and "family".

#include "util/math/se3.h"

#include <nlohmann/json_fwd.hpp>

#include <Eigen/Core>

#include <cstdint>
#include <string>
#include <vector>

namespace slam {

struct AprilTagDefinition {
    std::int32_t id = 0;
    // Side length in metres.
    float size = 0.0f;
    // Empty for the definition made from the first detection.
    std::string family;
    // Tag coordinates into world coordinates.
    util::SE3d tagToWorld;

    // Corner i in tag coordinates, paired with the detector's corner i:
    // (-h, h), (h, h), (h, -h), (-h, -h) with h half the size. Throws for
    // i outside 0..3.
    Eigen::Vector3d corner(int i) const;
};

// Positive and finite: the sizes the tag pose estimation can take.
bool isUsableAprilTagSize(float size);

// Appends the file's definitions, in file order, to `out`; throws
// "Orvanta error: ..." for a missing, malformed or invalid file (`out` may
// then hold the definitions read before the fault).
void readAprilTagDefinitions(std::vector<AprilTagDefinition> &out, const std::string &path);

// The 4x4 matrix stored row by row under `key` of a JSON object.
Eigen::Matrix4d readMatrix4FromJson(const nlohmann::json &object, const std::string &key);

} // namespace slam

#endif
