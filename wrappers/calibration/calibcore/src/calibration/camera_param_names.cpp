/*
 * Lists the parameter names of a camera model, the four shared ones first and the model's own
 * after them.
 */
#include "calibcore/camera/camera_param_names.h"

namespace calibcore {

namespace {

std::vector<std::string> withFocalAndCentre(std::initializer_list<const char *> own) {
    std::vector<std::string> names{"fx", "fy", "cx", "cy"};
    names.insert(names.end(), own.begin(), own.end());
    return names;
}

} // namespace

std::vector<std::string> cameraParamNames(const CameraVariant &camera) {
    // A variant without a value has the index variant_npos, which would fall into the default case
    // and get that model's names.
    requireCameraModel(camera);
    switch (camera.index()) {
    // The case numbers follow the order of the alternatives in CameraVariant, so reordering those
    // means renumbering these.
    case 0: return withFocalAndCentre({"alpha", "beta"});
    case 1: return withFocalAndCentre({"xi", "alpha"});
    case 2: return withFocalAndCentre({"k1", "k2", "k3", "k4"});
    case 3:
        return withFocalAndCentre({"k1", "k2", "k3", "k4", "l1", "l2", "l3", "m1", "m2", "m3", "i1", "i2", "i3", "i4",
                                   "j1", "j2", "j3", "j4"});
    case 4: return withFocalAndCentre({"alpha"});
    case 5: return withFocalAndCentre({});
    default: return withFocalAndCentre({"k1", "k2", "p1", "p2", "k3", "k4", "k5", "k6"});
    }
}

} // namespace calibcore
