#include "bindings.h"
#include "native_errors.h"

namespace py = pybind11;

namespace orvanta_python {

void registerModule(py::module_ &module) {
    // Classes take their __module__ from the module's __name__ while they are
    // registered: they belong to the package `orvanta` that re-exports them.
    const py::object formerName = module.attr("__name__");
    module.attr("__name__") = "orvanta";
    registerNativeErrorTranslation();
    registerEnums(module);
    registerValueTypes(module);
    registerCameras(module);
    registerOutputs(module);
    registerReplay(module);
    registerMapping(module);
    registerCalibration(module);
    registerDepthai(module);
    module.attr("__name__") = formerName;
}

} // namespace orvanta_python
