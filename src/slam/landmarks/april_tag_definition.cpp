/*
 * Reads tag definitions from a JSON array and refuses any entry that the pose code could not use.
 * The text is checked for syntax first; then each entry passes through its required keys, id,
 * matrix, duplicate test, rigid-transform test, size and family before it is appended. Every
 * failure throws with the file, tag or key at fault, so a normal return means that all entries
 * were accepted. Agreement between the tags' families is left to the caller.
 */
#include "slam/landmarks/april_tag_definition.h"

#include "util/base/error.h"
#include "util/io/file_util.h"
#include "util/io/json_value_kind.h"

#include <nlohmann/json.hpp>

#include <Eigen/Dense>

#include <cmath>
#include <limits>
#include <set>

namespace slam {
namespace {

using nlohmann::json;

constexpr const char *REQUIRED_KEYS[] = {"id", "tagToWorld", "size", "family"};

// Numbers and booleans (read as 0 and 1) are accepted where a number is due.
double readNumber(const json &value, const char *key, const std::string &path) {
    if (value.is_boolean()) return value.get<bool>() ? 1.0 : 0.0;
    if (!value.is_number()) util::throwError("An AprilTag in %s has a '%s' that is not a number.", path.c_str(), key);
    return value.get<double>();
}

std::int32_t readId(const json &value, const std::string &path) {
    // A fraction is cut toward zero; a value beyond int32 has no tag.
    const double id = std::trunc(readNumber(value, "id", path));
    // The range is tested on the double because casting a value outside int32 is undefined. The
    // negated form also catches NaN. 2.9 becomes 2 and -0.5 becomes 0.
    if (!(id >= double(std::numeric_limits<std::int32_t>::min()) &&
          id <= double(std::numeric_limits<std::int32_t>::max()))) {
        util::throwError("An AprilTag in %s has an 'id' out of range: %g", path.c_str(), id);
    }
    return static_cast<std::int32_t>(id);
}

// Accepts a rotation plus translation, with a tolerance of 0.001 for rounded file values. The
// translation column is not checked, while the bottom row must be exactly 0 0 0 1. NaN in the
// rotation fails because the comparisons are negated.
bool isValidTransform(const Eigen::Matrix4d &m) {
    const Eigen::Matrix3d r = m.block<3, 3>(0, 0);
    // Rules out mirrored axes (determinant -1) and most scaling: a uniform factor of 1.001 already
    // gives about 1.003.
    if (!(std::abs(1.0 - r.determinant()) <= 0.001)) return false;
    // Needed beside the determinant: diag(2, 0.5, 1) has determinant 1 but is no rotation, and
    // fails here.
    if (!((r * r.transpose() - Eigen::Matrix3d::Identity()).norm() <= 0.001)) return false;
    return m(3, 0) == 0.0 && m(3, 1) == 0.0 && m(3, 2) == 0.0 && m(3, 3) == 1.0;
}

// A list of four, which the file should give as an array; four members of an
// object have no row order, so they are refused by name.
void checkFourItems(const json &value, const std::string &key, const std::string &what, const char *items) {
    if (value.is_array() && value.size() == 4) return;
    // Only an object with exactly four members gets this message; one of another size is reported
    // by its kind at the end.
    if (value.is_object() && value.size() == 4) {
        util::throwError("Json key %s: %s is an object; it must be an array of 4.", key.c_str(), what.c_str());
    }
    if (value.is_array()) {
        util::throwError("Json key %s: %s must be an array of 4 %s; it has %zu.", key.c_str(), what.c_str(), items,
                         value.size());
    }
    util::throwError("Json key %s: %s must be an array of 4 %s; it is %s.", key.c_str(), what.c_str(), items,
                     util::jsonValueKind(value));
}

// Side lengths in metres, as float; the library's pose estimation aborts the
// process on a size that is zero or not finite.
float readSize(const json &value, std::int32_t id, const std::string &path) {
    const double size = readNumber(value, "size", path);
    // The bound is tested before narrowing, as a double above the float range cannot be converted.
    // Such values become 0 and are refused below, as is a positive size so small that it rounds to
    // 0, such as 1e-50. The message still shows the number from the file.
    const float stored = size > 0.0 && size <= double(std::numeric_limits<float>::max()) ? float(size) : 0.0f;
    if (!isUsableAprilTagSize(stored)) {
        util::throwError("AprilTag with id=%d in %s has size %g; it must be a positive, finite number of metres.", id,
                         path.c_str(), size);
    }
    return stored;
}

} // namespace

bool isUsableAprilTagSize(float size) { return size > 0.0f && std::isfinite(size); }

// Corners lie in the tag's own z = 0 plane, centred on the origin. Size 0.2 gives (-0.1, 0.1),
// (0.1, 0.1), (0.1, -0.1), (-0.1, -0.1): clockwise with x to the right and y up. Landmark corners
// are stored in this order.
Eigen::Vector3d AprilTagDefinition::corner(int i) const {
    const float h = size * 0.5f;
    switch (i) {
    case 0: return {-h, h, 0.0};
    case 1: return {h, h, 0.0};
    case 2: return {h, -h, 0.0};
    case 3: return {-h, -h, 0.0};
    default: util::throwError("AprilTag: invalid corner id: %d", i);
    }
}

// The outer array holds rows, so a translation is the fourth number of each of the first three
// rows. Booleans are refused here, unlike in `readNumber`.
Eigen::Matrix4d readMatrix4FromJson(const json &object, const std::string &key) {
    if (!object.is_object() || !object.contains(key)) util::throwError("Json has no key: %s", key.c_str());
    const json &rows = object.at(key);
    checkFourItems(rows, key, "the matrix", "rows");
    Eigen::Matrix4d m;
    for (int i = 0; i < 4; ++i) {
        const json &row = rows[std::size_t(i)];
        checkFourItems(row, key, "row " + std::to_string(i), "numbers");
        for (int j = 0; j < 4; ++j) {
            const json &element = row[std::size_t(j)];
            if (!element.is_number()) {
                util::throwError("Json key %s: row %d, column %d is not a number.", key.c_str(), i, j);
            }
            m(i, j) = element.get<double>();
        }
    }
    return m;
}

// Appends to `out` without clearing it. If a later entry throws, the earlier ones are already in
// the list; an empty array adds nothing and is not an error here.
void readAprilTagDefinitions(std::vector<AprilTagDefinition> &out, const std::string &path) {
    if (!util::fileExists(path)) util::throwError("Cannot open file: %s", path.c_str());
    const std::string text = util::readFile(path);
    // Tested before parsing, so that malformed text is reported with the file's path and not as
    // the library's exception.
    if (!json::accept(text)) util::throwError("Could not parse json file: %s", path.c_str());
    const json tags = json::parse(text);
    if (!tags.is_array()) util::throwError("AprilTag definitions in %s must be a JSON array.", path.c_str());
    std::set<std::int32_t> ids;
    for (const json &tag : tags) {
        for (const char *key : REQUIRED_KEYS) {
            // An entry that is not an object is reported as missing the first key, 'id'.
            if (!tag.is_object() || !tag.contains(key)) {
                util::throwError("An AprilTag in %s is missing field '%s'", path.c_str(), key);
            }
        }
        AprilTagDefinition definition;
        definition.id = readId(tag["id"], path);
        const Eigen::Matrix4d tagToWorld = readMatrix4FromJson(tag, "tagToWorld");
        // Compares ids after truncation, so 3 and 3.5 in one file count as duplicates.
        if (!ids.insert(definition.id).second) {
            util::throwError("AprilTag with id=%d is defined multiple times in %s", definition.id, path.c_str());
        }
        if (!isValidTransform(tagToWorld)) {
            util::throwError("AprilTag with id=%d has invalid invalid tagToWorld transformation matrix!",
                             definition.id);
        }
        definition.size = readSize(tag["size"], definition.id, path);
        const json &family = tag["family"];
        if (!family.is_string()) util::throwError("An AprilTag in %s has a 'family' that is not text.", path.c_str());
        definition.family = family.get<std::string>();
        // Converted only after `isValidTransform` has accepted the matrix.
        definition.tagToWorld = util::SE3d::fromMatrix(tagToWorld);
        out.push_back(std::move(definition));
    }
}

} // namespace slam
