/*
 * Turns a camera name from a configuration into a CameraEntry and answers questions about that
 * entry. Several names share one model and differ only in active_params, so the table is the place
 * to add a name.
 */
#include "calibcore/calibration/calibration.h"

#include "util/base/error.h"

namespace calibcore {

namespace {

struct CameraAlias {
    const char *name;
    const char *model;
    std::int32_t active_params;
};

// Every accepted name: the model it stands for and how many leading
// parameters stay active.
constexpr CameraAlias CAMERA_ALIASES[] = {
    {"kb2", "kb4", 6},
    {"kannala-brandt2", "kb4", 6},
    {"kb3", "kb4", 7},
    {"kannala-brandt3", "kb4", 7},
    {"kannala-brandt4", "kb4", -1},
    {"opencv-fisheye", "kb4", -1},
    {"fisheye", "kb4", -1},
    {"kannala-brandt18", "kb18", -1},
    {"brown-conrady", "pinhole-radtan8", -1},
    {"opencv", "pinhole-radtan8", -1},
    {"pinhole-radtan6", "pinhole-radtan8", 10},
    {"pinhole-radtan4", "pinhole-radtan8", 8},
    {"pinhole-radtan8", "pinhole-radtan8", -1},
    {"pinhole", "pinhole", -1},
    {"ucm", "ucm", -1},
    {"kb18", "kb18", -1},
    {"kb4", "kb4", -1},
    {"ds", "ds", -1},
    {"eucm", "eucm", -1},
};

} // namespace

// The match is exact and case-sensitive. For example, "kb3" yields the kb4 model with
// active_params 7. An unknown name must leave through the throw at the end, as there is nothing to
// return.
CameraEntry cameraTypeFromName(const std::string &name) {
    for (const CameraAlias &alias : CAMERA_ALIASES) {
        if (name != alias.name) continue;
        CameraEntry entry;
        entry.active_params = alias.active_params;
        const std::string model = alias.model;
        if (model == "pinhole-radtan8") {
            entry.camera = PinholeRadtan8Camera<double>();
        } else {
            cameraFromName(entry.camera, model);
        }
        return entry;
    }
    util::throwReportedError("invalid camera type %s", name.c_str());
}

std::string cameraModelName(const CameraEntry &entry) { return cameraModelName(entry.camera); }

Eigen::VectorXd cameraParams(const CameraEntry &entry) { return cameraParams(entry.camera); }

// Counts the parameters of the underlying model; active_params is not consulted, so "kb2" and
// "kb4" give the same count.
int cameraParamCount(const CameraEntry &entry) { return cameraParamCount(entry.camera); }

} // namespace calibcore
