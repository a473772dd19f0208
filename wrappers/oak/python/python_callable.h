#ifndef ORVANTA_PYTHON_PYTHON_CALLABLE_H
#define ORVANTA_PYTHON_PYTHON_CALLABLE_H

// Python objects kept by native code that engine threads copy, call and drop
// without holding the interpreter lock.

#include <pybind11/pybind11.h>

#include <exception>
#include <functional>
#include <memory>
#include <utility>

namespace orvanta {
namespace mapping {
struct MapperOutput;
}
} // namespace orvanta

namespace orvanta_python {

// False once the interpreter is shutting down: taking the lock then would
// stop the calling thread for good.
bool interpreterRunning();

// Deletes an object that holds Python references, taking the interpreter lock
// if the calling thread does not hold it.
template <class T>
void deleteUnderLock(T *held) {
    if (!interpreterRunning()) {
        // The interpreter frees its objects itself at exit; touching them
        // now could stop this thread.
        return;
    }
    pybind11::gil_scoped_acquire lock;
    delete held;
}

// A reference to a Python object that any thread may copy or drop: copies
// share one reference, and the last one releases it under the interpreter
// lock.
class SharedPythonObject {
public:
    SharedPythonObject() = default;
    // Call with the lock held.
    explicit SharedPythonObject(pybind11::object object);
    // Call with the lock held.
    const pybind11::object &get() const { return *object; }
    explicit operator bool() const { return static_cast<bool>(object); }

private:
    std::shared_ptr<pybind11::object> object;
};

// Prints a failure met while delivering to `callable` (its Python error with
// the traceback, or a native error as RuntimeError) through
// sys.unraisablehook; it goes no further. Call with the lock held.
void reportUnraisable(const pybind11::object &callable, std::exception_ptr failure);

// Calls a Python callable with the lock held. An exception it raises is
// reported as above: the engine thread that delivers goes on with the next
// output.
template <class... Arguments>
void callReporting(const pybind11::object &callable, Arguments &&...arguments) {
    try {
        callable(std::forward<Arguments>(arguments)...);
    } catch (...) {
        // The callable's own error, or a failed conversion of the arguments.
        reportUnraisable(callable, std::current_exception());
    }
}

using MapperCallback = std::function<void(std::shared_ptr<const orvanta::mapping::MapperOutput>)>;

// A mapper callback that calls the Python callable with the output as a
// `mapping.MapperOutput`, on the engine's delivery thread, as callReporting
// does.
MapperCallback mapperForwarder(const pybind11::function &callable);

} // namespace orvanta_python

#endif
