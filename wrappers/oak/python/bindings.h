#ifndef ORVANTA_PYTHON_BINDINGS_H
#define ORVANTA_PYTHON_BINDINGS_H

// The registration steps of the module body, called in this order.

#include "orvanta/vio_output.h"

#include <pybind11/pybind11.h>

#include <map>
#include <string>
#include <vector>

// Bound list and map types, not conversions to and from Python lists and
// dicts: the camera plug-in's settings hand out live views of its members.
PYBIND11_MAKE_OPAQUE(std::vector<orvanta::FeaturePoint>)
PYBIND11_MAKE_OPAQUE(std::vector<std::string>)
PYBIND11_MAKE_OPAQUE(std::map<std::string, std::string>)

namespace orvanta_python {

void registerEnums(pybind11::module_ &module);
void registerValueTypes(pybind11::module_ &module);
void registerCameras(pybind11::module_ &module);
void registerOutputs(pybind11::module_ &module);
void registerReplay(pybind11::module_ &module);
// The submodule `mapping`: the outputs of the mapper callback.
void registerMapping(pybind11::module_ &module);
// The submodule `depthai`: the camera plug-in. Its string containers go into
// the top-level module.
void registerDepthai(pybind11::module_ &module);
// Parts of registerDepthai, in its order.
void registerDepthaiConfiguration(pybind11::module_ &module, pybind11::module_ &depthai);
void registerDepthaiPipeline(pybind11::module_ &depthai);
// The submodule `calibration`.
void registerCalibration(pybind11::module_ &module);

// The whole body: every class of the module, in registration order.
void registerModule(pybind11::module_ &module);

} // namespace orvanta_python

#endif
