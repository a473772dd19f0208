/*
 * Reads on/off switches from the string map internalParameters: only the exact texts "true" and
 * "True" turn one on, and a missing key or other text counts as off.
 */
#include "orvanta/oak_plugin.h"

namespace orvanta {
namespace daiPlugin {
namespace {

bool internalFlagSet(const Configuration &configuration, const char *key) {
    const auto it = configuration.internalParameters.find(key);
    return it != configuration.internalParameters.end() && (it->second == "true" || it->second == "True");
}

} // namespace

bool isRae(const Configuration &configuration) { return internalFlagSet(configuration, "isRae"); }

bool useRaeBackCameras(const Configuration &configuration) {
    return internalFlagSet(configuration, "useRaeBackCameras");
}

} // namespace daiPlugin
} // namespace orvanta
