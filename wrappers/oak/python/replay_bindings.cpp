// The Python class Replay: builds a replay of a recording folder and hands
// its outputs to Python callables.

#include "bindings.h"
#include "configuration_yaml.h"
#include "python_callable.h"
#include "python_replay.h"
#include "python_value.h"

#include "orvanta/replay.h"
#include "orvanta/vio.h"

#include <pybind11/stl.h>

#include <optional>

namespace py = pybind11;

namespace orvanta_python {
namespace {

// Both Python constructors end here, with the interpreter lock held throughout. An exception from
// a conversion or from build() leaves no Replay object behind.
std::shared_ptr<PythonReplay> makeReplay(const std::string &folder, const std::optional<py::function> &mapperCallback,
                                         const py::dict &configuration, bool ignoreFolderConfiguration,
                                         const py::object &startTime, const py::object &stopTime) {
    // The session gets its settings before the replay builder receives it, so the result does not
    // depend on whether that builder copies it.
    orvanta::Vio::Builder session = orvanta::Vio::builder();
    // None arrives as an empty optional, and then no mapper callback is installed at all.
    if (mapperCallback) session.setMapperCallback(mapperForwarder(*mapperCallback));
    // An empty dict, which is also the default, skips this call and leaves the session's own
    // configuration untouched.
    if (!configuration.empty()) session.setConfigurationYAML(renderConfiguration(configuration));
    orvanta::Replay::Builder builder = orvanta::Replay::builder(folder, session);
    builder.setIgnoreFolderConfiguration(ignoreFolderConfiguration);
    const char *seconds = "a number of seconds or None";
    // The times come in as plain Python objects so that None can mean "not given". The test is for
    // None and not for truth, so a startTime of 0 is still passed to the builder.
    if (!startTime.is_none())
        builder.setStartTime(orvanta::daiPlugin::valueAs<double>(startTime, "startTime", seconds));
    // Start and stop are independent: either may be given alone, and their order is not compared
    // here.
    if (!stopTime.is_none()) builder.setStopTime(orvanta::daiPlugin::valueAs<double>(stopTime, "stopTime", seconds));
    // The folder is opened and the session built here: slow work, but it may
    // not run beside other Python threads that set callbacks on it.
    return PythonReplay::makeShared(builder.build());
}

} // namespace

void registerReplay(py::module_ &module) {
    // The holder must be a shared_ptr, since makeShared attaches the deleter that gives up the
    // interpreter lock while the replay closes. No method has a call guard: runReplay and close
    // release the lock themselves, while the callback setters need it because they replace Python
    // references.
    py::class_<PythonReplay, std::shared_ptr<PythonReplay>>(module, "Replay", "Replay previously recorded data")
        .def(py::init([](const std::string &folder, const std::optional<py::function> &mapperCallback,
                         const py::dict &configuration, bool ignoreFolderConfiguration, const py::object &startTime,
                         const py::object &stopTime) {
                 // This form takes only the folder by position. Replay("rec") and Replay("rec",
                 // mapperCallback=f) both match it, the first with the callback defaulting to
                 // None.
                 return makeReplay(folder, mapperCallback, configuration, ignoreFolderConfiguration, startTime,
                                   stopTime);
             }),
             "Build a replay from a given folder containing the dataset", py::arg("folder"), py::kw_only(),
             py::arg("mapperCallback") = py::none(), py::arg("configuration") = py::dict(),
             py::arg("ignoreFolderConfiguration") = false, py::arg("startTime") = py::none(),
             py::arg("stopTime") = py::none())
        .def(py::init([](const std::string &folder, const std::optional<py::function> &mapperCallback,
                         const py::dict &configuration, bool ignoreFolderConfiguration, const py::object &startTime,
                         const py::object &stopTime) {
                 // Reached by calls such as Replay("rec", f): the form above refuses a second
                 // positional argument, so pybind11 tries this one, where mapperCallback has no
                 // default and may be given by position.
                 return makeReplay(folder, mapperCallback, configuration, ignoreFolderConfiguration, startTime,
                                   stopTime);
             }),
             "Build a replay from a given folder containing the dataset with a mapping callback", py::arg("folder"),
             py::arg("mapperCallback"), py::kw_only(), py::arg("configuration") = py::dict(),
             py::arg("ignoreFolderConfiguration") = false, py::arg("startTime") = py::none(),
             py::arg("stopTime") = py::none())
        .def("setPlaybackSpeed", &PythonReplay::setPlaybackSpeed,
             "Sets playbacks speed, 1.0 == real time, 2.0 == fast forward 2x, 0.5 == at half speed, -1.0 == "
             "unlimited. Defaults to 1.0.")
        .def("startReplay", &PythonReplay::startReplay,
             "Starts replaying the data in the background until close() is called or entire session has been "
             "played.")
        .def("runReplay", &PythonReplay::runReplay,
             "Starts replaying the data and blocks until close() is called or the entire session has played out")
        .def("close", &PythonReplay::close, "Closes replay.")
        .def("setOutputCallback", &PythonReplay::setOutputCallback, "Set a callback that's called for new output")
        .def("setExtendedOutputCallback", &PythonReplay::setExtendedOutputCallback,
             "Set a callback that's called for new output");
    // Exit handlers run while the interpreter still works, so closeAllAtExit can release the lock
    // and let a callback in progress finish before its replay is closed.
    py::module_::import("atexit").attr("register")(py::cpp_function(&PythonReplay::closeAllAtExit));
}

} // namespace orvanta_python
