/*
 * Picks the builder for the model code in the parameters and hands it the image size and the
 * optional rotation unchanged. A pinhole with nothing but zero coefficients is first turned into
 * one without coefficients, and an unknown code raises an error.
 */
#include "tracker/camera/camera_models.h"
#include "util/base/error.h"

#include <algorithm>

namespace tracker {

std::unique_ptr<Camera> Camera::create(const Parameters &parameters, int width, int height,
                                       const Eigen::Matrix3d *rotation) {
    Parameters copy = parameters;
    // An all-zero list means no distortion, whatever its length (NaN is not zero).
    if (copy.model == PINHOLE && std::all_of(copy.distortionCoefficients.begin(), copy.distortionCoefficients.end(),
                                             [](double c) { return c == 0.0; })) {
        // Only the pinhole list may be emptied: the omnidirectional model, for one, throws unless
        // it gets exactly six coefficients, zeros included.
        copy.distortionCoefficients.clear();
    }
    switch (copy.model) {
    case PINHOLE: return buildPinholeCamera(copy, width, height, rotation);
    case KANNALA_BRANDT: return buildKannalaBrandtCamera(copy, width, height, rotation);
    case BROWN_CONRADY: return buildBrownConradyCamera(copy, width, height, rotation);
    case CYLINDRICAL: return buildCylindricalCamera(copy, width, height, rotation);
    case OMNIDIR: return buildOmnidirCamera(copy, width, height, rotation);
    default: util::throwError("unrecognized camera model %d", copy.model);
    }
}

} // namespace tracker
