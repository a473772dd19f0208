#ifndef ORVANTA_OAK_DEPTHAI_VALUES_H
#define ORVANTA_OAK_DEPTHAI_VALUES_H

#include <pybind11/pybind11.h>

namespace orvanta {
namespace daiPlugin {

// The `depthai` value at a dotted path below the module, for example
// "CameraBoardSocket.CAM_B".
pybind11::object depthaiValue(const char *dottedPath);

} // namespace daiPlugin
} // namespace orvanta

#endif
