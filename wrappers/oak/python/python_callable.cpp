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

} // namespace orvanta_python
