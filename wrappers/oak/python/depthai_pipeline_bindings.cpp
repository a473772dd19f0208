// depthai.Hooks, depthai.Pipeline and depthai.Session: the camera plug-in's
// device graph and its running session.

#include "bindings.h"
#include "matrix_conversions.h"
#include "named_properties.h"
#include "owned_outputs.h"
#include "python_callable.h"

#include "orvanta/oak_plugin.h"

#include <pybind11/functional.h>
#include <pybind11/stl.h>

#include <optional>

namespace py = pybind11;

namespace orvanta_python {
namespace {

using orvanta::daiPlugin::Configuration;
using orvanta::daiPlugin::Hooks;
using orvanta::daiPlugin::Pipeline;
using orvanta::daiPlugin::Session;
using Matrix4 = std::array<std::array<double, 4>, 4>;

const char PIPELINE_DOC[] =
    "Orvanta pipeline for Depth AI API. It is recommended to build this using the constructors provided, but it is "
    "also possible to replace or configure all parts manually. The class properties correspond to Depth AI objects "
    "created by the Orvanta SDK and it is possbile to share them, e.g., by creating new output links from them, but "
    "modifying their settings (e.g., changing camera FPS), might affect VIO performance.";

// Binds one hook slot as a property. The lambda keeps `name` as a bare pointer, so it must be a
// string literal or otherwise live as long as the class.
void addHook(py::class_<Hooks, std::shared_ptr<Hooks>> &hooks, const char *name, py::object Hooks::*field,
             const char *doc) {
    hooks.def_property(
        name,
        [name, field](const Hooks &h) -> py::object {
            // A never assigned hook has nothing to return.
            if (!(h.*field)) {
                // Raised for a null slot only. Assigning None stores the None object, which is not
                // null, so the property then reads as None and this error no longer occurs.
                throw py::type_error(std::string("Unable to convert function return value to a Python type! The "
                                                 "signature was\n\t(self: orvanta.depthai.Hooks) -> object (hook `") +
                                     name + "` is not set)");
            }
            return h.*field;
        },
        [field](Hooks &h, py::object value) { h.*field = std::move(value); }, doc);
}

// Binds one device graph node. Node is deduced from the member pointer, so any struct with a
// `node` object and a `created` flag fits.
template <class Node>
void addNode(py::class_<Pipeline> &pipeline, const char *name, Node Pipeline::*field, const char *doc) {
    auto get = [field](const Pipeline &p) -> py::object {
        const Node &node = p.*field;
        // The flag decides, not the object: a node that was not created reads as None instead of
        // raising, unlike an unset hook.
        return node.created ? node.node : py::none();
    };
    auto set = [field](Pipeline &p, py::object value) {
        Node &node = p.*field;
        node.node = std::move(value);
        // Needed for the getter, which would otherwise go on returning None for a node that was
        // just assigned. Assigning None sets the flag as well.
        node.created = true;
    };
    // The xout nodes pass a null doc, and the argument is then left out.
    if (doc) {
        pipeline.def_property(name, get, set, doc);
    } else {
        pipeline.def_property(name, get, set);
    }
}

void registerHooks(py::module_ &depthai) {
    // The shared_ptr holder is part of the class_ type, so addHook's parameter has to name the
    // same holder.
    py::class_<Hooks, std::shared_ptr<Hooks>> hooks(depthai, "Hooks", "DepthAI data hooks");
    addHook(hooks, "imu", &Hooks::imu, "DepthAI IMU data");
    addHook(hooks, "monoPrimary", &Hooks::monoPrimary, "DepthAI primary monocular camera images");
    addHook(hooks, "monoSecondary", &Hooks::monoSecondary, "DepthAI secondary monocular camera images");
    addHook(hooks, "depth", &Hooks::depth, "DepthAI depth images");
    addHook(hooks, "color", &Hooks::color, "DepthAI color images");
    addHook(hooks, "trackedFeatures", &Hooks::trackedFeatures, "DepthAI tracked features");
}

void registerPipeline(py::module_ &depthai) {
    py::class_<Pipeline> pipeline(depthai, "Pipeline", PIPELINE_DOC);
    // The four constructors are tried in this order. Pipeline(p, useSlam=True) does not fit the
    // first three, which take no keywords, and reaches the kwargs one. The parameters have no
    // Python names, so a Configuration must be passed by position: `configuration=c` would be
    // taken for a setting of that name and fail in `update`. The depthai pipeline is accepted as
    // any object, without a type check here.
    pipeline.def(py::init([](py::object depthaiPipeline) { return std::make_unique<Pipeline>(depthaiPipeline); }));
    pipeline.def(py::init([](py::object depthaiPipeline, const Configuration &configuration) {
                     return std::make_unique<Pipeline>(depthaiPipeline, configuration);
                 }),
                 "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration`");
    // The optional lets Python pass None, which gives an empty callback. It is no default value,
    // though: leaving the argument out selects the two-argument constructor above.
    pipeline.def(py::init([](py::object depthaiPipeline, const Configuration &configuration,
                             const std::optional<py::function> &mapperCallback) {
                     // Called on the engine's delivery thread through the
                     // callable wrapper: lock per call, errors printed.
                     const MapperCallback callback = mapperCallback ? mapperForwarder(*mapperCallback) : nullptr;
                     return std::make_unique<Pipeline>(depthaiPipeline, configuration, callback);
                 }),
                 "Initialize with a ``depthai.Pipeline`` and custom :class:`.Configuration` with a mapper callback "
                 "function");
    pipeline.def(py::init([](py::object depthaiPipeline, const py::kwargs &values) {
                     // Starts from the defaults and applies the keywords through `update`, so
                     // names and values are checked as they are there. This happens before the
                     // Pipeline is built, so a wrong keyword raises before the constructor sees
                     // the depthai pipeline.
                     Configuration configuration;
                     py::cast(&configuration, py::return_value_policy::reference).attr("update")(**values);
                     // Returned by value, unlike in the other constructors, so pybind11 moves it
                     // into its heap object. Pipeline therefore has to stay movable or copyable.
                     return Pipeline(depthaiPipeline, configuration);
                 }),
                 "Initialize with a ``depthai.Pipeline`` and custom kwargs (see :class:`.Configuration`)");

    // The device is taken as any object: the binding itself does not test that it is a
    // depthai.Device.
    pipeline.def(
        "startSession", [](Pipeline &p, py::object device) { return p.startSession(std::move(device)); },
        "Start a VIO session. The argument must be a ``depthai.Device``");
    // Returns the pipeline's own Hooks, so `pipeline.hooks.imu = f` sets the hook in this
    // pipeline. The reference also keeps the pipeline alive while Python holds the Hooks.
    // Read-only means that the Hooks object cannot be replaced; its members can be assigned.
    pipeline.def_property_readonly(
        "hooks",
        py::cpp_function([](Pipeline &p) -> Hooks & { return p.hooks; }, py::return_value_policy::reference_internal),
        "Hooks to access raw data received from DepthAI such as IMU, tracked features and depth frames");
    // The getter builds new lists on each read, so `pipeline.imuToCameraLeft[0][3] = 1` changes a
    // temporary and leaves the pipeline as it was. To change one element, read the matrix, edit it
    // and assign all four rows back.
    pipeline.def_property(
        "imuToCameraLeft", [](const Pipeline &p) { return matrixToList(p.imuToCameraLeft); },
        namedSetter(pipeline, "imuToCameraLeft",
                    [](Pipeline &p, const Matrix4 &matrix) { p.imuToCameraLeft = matrix; }),
        "IMU to left camera extrinsic matrix");
    // The member holds raw bytes and reads back as str even if bytes were assigned. Decoding takes
    // place on reading, so bytes that are not valid UTF-8 raise UnicodeDecodeError in the getter,
    // not at the assignment.
    pipeline.def_property(
        "orvantaConfigurationYAML",
        [](const Pipeline &p) { return py::bytes(p.orvantaConfigurationYAML).attr("decode")("utf-8"); },
        [](Pipeline &p, const py::object &text) {
            if (py::isinstance<py::str>(text)) {
                p.orvantaConfigurationYAML = text.cast<std::string>();
            } else if (py::isinstance<py::bytes>(text) || py::isinstance<py::bytearray>(text)) {
                p.orvantaConfigurationYAML = py::bytes(text).cast<std::string>();
            } else {
                throw py::type_error("orvantaConfigurationYAML takes a str or bytes");
            }
        },
        "SDK internal override parameters (do not touch)");

    addNode(pipeline, "imu", &Pipeline::imu, "DepthAI IMU node");
    addNode(pipeline, "monoLeft", &Pipeline::monoLeft, "DepthAI left monocular camera node");
    addNode(pipeline, "monoRight", &Pipeline::monoRight, "DepthAI right monocular camera node");
    addNode(pipeline, "monoPrimary", &Pipeline::monoPrimary, "DepthAI primary monocular camera node");
    addNode(pipeline, "monoSecondary", &Pipeline::monoSecondary, "DepthAI secondary monocular camera node");
    addNode(pipeline, "colorLeft", &Pipeline::colorLeft, "DepthAI left color stereo camera node");
    addNode(pipeline, "colorRight", &Pipeline::colorRight, "DepthAI right color stereo camera node");
    addNode(pipeline, "colorPrimary", &Pipeline::colorPrimary, "DepthAI primary color stereo camera node");
    addNode(pipeline, "colorSecondary", &Pipeline::colorSecondary, "DepthAI secondary color stereo camera node");
    addNode(pipeline, "color", &Pipeline::color,
            "DepthAI color camera node. Requires OAK-D Series 2 and ``useColor=true`` (see :class:`.Configuration`).");
    addNode(pipeline, "stereo", &Pipeline::stereo, "DepthAI stereo depth node");
    addNode(pipeline, "featureTracker", &Pipeline::featureTracker, "DepthAI feature tracker node");
    // From here on the nodes carry no doc text, hence the null argument that addNode handles.
    addNode(pipeline, "xoutImu", &Pipeline::xoutImu, nullptr);
    addNode(pipeline, "xoutLeft", &Pipeline::xoutLeft, nullptr);
    addNode(pipeline, "xoutRight", &Pipeline::xoutRight, nullptr);
    addNode(pipeline, "xoutFeatures", &Pipeline::xoutFeatures, nullptr);
    addNode(pipeline, "xoutDepth", &Pipeline::xoutDepth, nullptr);
}

// Python's own copy: a program that keeps its outputs must not starve the
// session's output pool.
py::object outputObject(const std::shared_ptr<const orvanta::VioOutput> &output) {
    // A null pointer becomes None, so it is not dereferenced below and a Python caller can test
    // the result directly.
    if (!output) return py::none();
    // The copy is complete before the caller's shared pointer, a temporary in getOutput and
    // waitForOutput, lets go of the native output.
    return py::cast(ownedOutput(*output));
}

void registerSession(py::module_ &depthai) {
    // No constructor is bound, so Python cannot create a Session directly and gets one from
    // startSession. __enter__ returns the same object, and __exit__ closes the session whether or
    // not the block raised. It returns None, so an exception from the block goes on to the caller.
    py::class_<Session>(depthai, "Session",
                        "VIO session. Should be created via :func:`orvanta.depthai.Pipeline.startSession`")
        .def("hasOutput", &Session::hasOutput, "Check if there is new output available")
        .def("work", &Session::work, "DEPRECATED")
        .def(
            "getOutput", [](Session &s) { return outputObject(s.getOutput()); },
            "Removes the first unread output from an internal queue and returns it")
        .def(
            "waitForOutput", [](Session &s) { return outputObject(s.waitForOutput()); },
            "Waits until there is new output available and returns it")
        .def("addTrigger", &Session::addTrigger,
             "Add an external trigger input. Causes additional output corresponding to a certain timestamp to be "
             "generated. ")
        .def("addAbsolutePose", &Session::addAbsolutePose,
             "Add external pose information.VIO will correct its estimates to match the pose.")
        .def("addGnss", &Session::addGnss, "Add GNSS input (for GNSS-VIO fusion)")
        .def("getRgbCameraPose", &Session::getRgbCameraPose,
             "Get the :class:`.CameraPose` corresponding to the OAK RGB camera at a certain :class:`.VioOutput`. ")
        .def("close", &Session::close,
             "Close VIO session and free resources. Also consider using the ``with`` statement")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](Session &s, const py::object &, const py::object &, const py::object &) { s.close(); });
}

} // namespace

void registerDepthaiPipeline(py::module_ &depthai) {
    // Hooks comes before Pipeline so that the signature pybind11 writes for the `hooks` getter can
    // already use the Python class name.
    registerHooks(depthai);
    registerPipeline(depthai);
    registerSession(depthai);
}

void registerDepthai(py::module_ &module) {
    // The submodule takes its full name from the parent's __name__ at this moment. registerModule
    // has set that to `orvanta` for the time being, so the classes below belong to
    // orvanta.depthai; called outside that span, they would carry the parent's other name.
    py::module_ depthai = module.def_submodule("depthai", "DepthAI camera plug-in");
    // Goes before the pipeline, whose constructors take a Configuration, so their signatures and
    // error texts can name the Python type. It receives the top-level module as well, for the two
    // string containers.
    registerDepthaiConfiguration(module, depthai);
    registerDepthaiPipeline(depthai);
}

} // namespace orvanta_python
