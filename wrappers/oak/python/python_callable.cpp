#include "python_callable.h"

namespace py = pybind11;

namespace orvanta_python {

bool interpreterRunning() {
#if PY_VERSION_HEX >= 0x030D0000
    return Py_IsInitialized() && !Py_IsFinalizing();
#else
    return Py_IsInitialized() && !_Py_IsFinalizing();
#endif
}

SharedPythonObject::SharedPythonObject(py::object value)
    : object(new py::object(std::move(value)), &deleteUnderLock<py::object>) {}

MapperCallback mapperForwarder(const py::function &callable) {
    SharedPythonObject held(callable);
    return [held](std::shared_ptr<const orvanta::mapping::MapperOutput> output) {
        if (!interpreterRunning()) return;
        py::gil_scoped_acquire lock;
        auto *kept = new std::shared_ptr<const orvanta::mapping::MapperOutput>(std::move(output));
        py::capsule capsule(kept, "orvanta.mapping.MapperOutput", [](PyObject *object) {
            delete static_cast<std::shared_ptr<const orvanta::mapping::MapperOutput> *>(
                PyCapsule_GetPointer(object, "orvanta.mapping.MapperOutput"));
        });
        callReporting(held.get(), capsule);
    };
}

} // namespace orvanta_python
