#ifndef ORVANTA_PYTHON_BINDINGS_H
#define ORVANTA_PYTHON_BINDINGS_H

// The registration steps of the module body, called in this order.

#include "orvanta/vio_output.h"

#include <pybind11/pybind11.h>

#include <vector>

// A bound list type, not a conversion to and from Python lists.
PYBIND11_MAKE_OPAQUE(std::vector<orvanta::FeaturePoint>)

namespace orvanta_python {

void registerEnums(pybind11::module_ &module);
void registerValueTypes(pybind11::module_ &module);
void registerCameras(pybind11::module_ &module);
void registerOutputs(pybind11::module_ &module);
void registerReplay(pybind11::module_ &module);
// The submodule `calibration`.
void registerCalibration(pybind11::module_ &module);

// The whole body: every class of the module, in registration order.
void registerModule(pybind11::module_ &module);

} // namespace orvanta_python

#endif
