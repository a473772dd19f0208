// The plug-in's settings as depthai.Configuration, and the string containers
// of two of its members, which live in the top-level module.

#include "bindings.h"
#include "named_properties.h"
#include "python_value.h"

#include "orvanta/oak_plugin.h"

#include <pybind11/stl_bind.h>

namespace py = pybind11;

namespace orvanta_python {
namespace {

using orvanta::daiPlugin::Configuration;
using StringVector = std::vector<std::string>;
using StringStringMap = std::map<std::string, std::string>;

const char APRIL_TAG_DOC[] = "Path to .json file with AprilTag information. AprilTag detection is enabled when not "
                             "empty. For the file format see: "
                             "docs/parameters.md (aprilTagPath). Note: sets useSlam=true";

// Registers read-write properties and remembers their names for asDict.
class ConfigurationProperties {
public:
    explicit ConfigurationProperties(py::class_<Configuration> &configuration) : configuration(configuration) {}

    // T is deduced from the member pointer, so one template serves members of different types.
    // Returning *this lets registerDepthaiConfiguration chain the calls. A name is recorded in the
    // same step as its property, which keeps asDict in line with the properties registered here.
    template <class T>
    ConfigurationProperties &add(const char *name, T Configuration::*field, const char *doc = nullptr) {
        // Without a doc the argument is left out altogether, not passed on as a null pointer.
        if (doc) {
            defReadWrite(configuration, name, field, doc);
        } else {
            defReadWrite(configuration, name, field);
        }
        names.emplace_back(name);
        return *this;
    }

    // In the order of the add calls, which is also the order of the keys in asDict.
    std::vector<std::string> names;

private:
    // A reference, so the class_ object has to outlive this helper. In
    // registerDepthaiConfiguration both are locals and the class_ is declared first, so it is
    // destroyed last.
    py::class_<Configuration> &configuration;
};

void registerStringVector(py::module_ &module) {
    // module_local keeps this registration private to the extension, so another pybind11 module
    // that binds the same standard type does not collide with it.
    py::bind_vector<StringVector>(module, "StringVector", py::module_local(true));
    // Lets a setter that takes a StringVector accept a list or tuple of strings: pybind11 builds a
    // temporary StringVector from it for the call.
    py::implicitly_convertible<py::iterable, StringVector>();
}

void registerStringStringMap(py::module_ &module) {
    // The added constructor is looser than the one for keys suggests: values of any type are
    // turned into text with str(), so {"a": 1, "b": True} is stored as "a" -> "1" and "b" ->
    // "True". Keys go through valueAs and are not stringified.
    py::bind_map<StringStringMap>(module, "StringStringMap", py::module_local(true))
        .def(py::init([](const py::dict &values) {
            StringStringMap map;
            for (const auto item : values) {
                const auto key =
                    orvanta::daiPlugin::valueAs<std::string>(item.first, "a StringStringMap key", "a str or bytes");
                // Assignment through the index means that, if two keys yield the same text, the
                // later entry wins.
                map[key] = py::str(item.second).cast<std::string>();
            }
            return map;
        }));
    // With this a plain dict can be assigned to internalParameters, passing through the
    // constructor above.
    py::implicitly_convertible<py::dict, StringStringMap>();
}

} // namespace

void registerDepthaiConfiguration(py::module_ &module, py::module_ &depthai) {
    py::class_<Configuration> configuration(depthai, "Configuration",
                                            "Plugin and Orvanta VIO SDK configuration variables.");
    // Overloads are tried in the order they are registered: a call without arguments ends here,
    // and one with keywords falls through to the kwargs constructor below.
    configuration.def(py::init<>());
    ConfigurationProperties p(configuration);
    // A member added to this chain becomes a property, a keyword for the constructor and `update`,
    // and an asDict key at once. A member bound with def_property further down gets the first two
    // but stays out of asDict.
    p.add("useStereo", &Configuration::useStereo,
          "Use stereo vision. Set to false for monocular mode (i.e., using one camera only).")
        .add("useSlam", &Configuration::useSlam, "Enable the SLAM module")
        .add("lowLatency", &Configuration::lowLatency,
             "When enabled, outputs pose at very low latency on every IMU sample instead of camera frame")
        .add("useGrayDepth", &Configuration::useGrayDepth, "Use one gray frame and depth for tracking")
        .add("mapSavePath", &Configuration::mapSavePath,
             "SLAM map is serialized to this path. Supported outputs types: .ply, .csv and .pcd (point cloud), and "
             ".bin (Orvanta SLAM map). NOTE: requires useSlam=true.")
        .add("mapLoadPath", &Configuration::mapLoadPath,
             "Load existing SLAM map (.bin format required), enables relocalizatin mode. NOTE: requires "
             "useSlam=true.")
        .add("useVioAutoExposure", &Configuration::useVioAutoExposure,
             "Enable Orvanta auto exposure which optimizes exposure parameters for VIO performance (BETA)")
        .add("aprilTagPath", &Configuration::aprilTagPath, APRIL_TAG_DOC)
        .add("useFeatureTracker", &Configuration::useFeatureTracker, "Use Movidius VPU-accelelerated feature tracking")
        .add("fastVio", &Configuration::fastVio, "Use more light-weight VIO settings")
        .add("forceRectified", &Configuration::forceRectified)
        .add("forceUnrectified", &Configuration::forceUnrectified)
        .add("useColor", &Configuration::useColor,
             "Use DepthAI color camera for tracking. Only supported for OAK-D series 2.")
        .add("useColorStereoCameras", &Configuration::useColorStereoCameras, "When device has stereo color cameras")
        .add("useEncodedVideo", &Configuration::useEncodedVideo,
             "Encode stereo camera video on the OAK-D device, cannot be used for live tracking")
        .add("meshRectification", &Configuration::meshRectification, "DEPRECATED")
        .add("depthScaleCorrection", &Configuration::depthScaleCorrection, "DEPRECATED")
        .add("extendedDisparity", &Configuration::extendedDisparity, "Use DepthAI extended disparity mode")
        .add("fastImu", &Configuration::fastImu)
        .add("useReaderThread", &Configuration::useReaderThread, "DEPRECATED")
        .add("imuFrequencyHz", &Configuration::imuFrequencyHz,
             "DEPRECATED, use accFrequencyHz and gyroFrequencyHz instead")
        .add("accFrequencyHz", &Configuration::accFrequencyHz)
        .add("gyroFrequencyHz", &Configuration::gyroFrequencyHz)
        .add("keyframeCandidateEveryNthFrame", &Configuration::keyframeCandidateEveryNthFrame,
             "When ``useSlam = True``, ``useFeatureTracker = True`` and ``keyframeCandidateEveryNthFrame > 0``, a "
             "mono gray image is captured every N frames for SLAM.")
        .add("ensureSufficientUsbSpeed", &Configuration::ensureSufficientUsbSpeed)
        .add("silenceUsbWarnings", &Configuration::silenceUsbWarnings)
        .add("monoQueueSize", &Configuration::monoQueueSize)
        .add("depthQueueSize", &Configuration::depthQueueSize)
        .add("imuQueueSize", &Configuration::imuQueueSize)
        .add("inputResolution", &Configuration::inputResolution)
        .add("recordingFolder", &Configuration::recordingFolder)
        .add("recordingOnly", &Configuration::recordingOnly,
             "Disables VIO and only records session when recordingFolder is set.")
        .add("disableCameras", &Configuration::disableCameras, "Disables cameras + VIO, only useful for recording.");
    // Copied because `p` ends with this function, while the asDict lambda that captures the names
    // lives as long as the Python class.
    const std::vector<std::string> dictNames = p.names;

    configuration.def_property(
        "imuToGnss",
        [](const Configuration &c) -> py::object {
            // An unset offset reads as None. Otherwise the caller gets a copy, so changing the
            // offset takes an assignment of a whole vector, which goes through setImuToGnss.
            if (!c.imuToGnss) return py::none();
            return py::cast(orvanta::Vector3d(*c.imuToGnss));
        },
        namedSetter(configuration, "imuToGnss",
                    [](Configuration &c, const orvanta::Vector3d &offset) { c.setImuToGnss(offset); }),
        ":class:`.Vector3d`: (Optional) When using GNSS, translation offset from IMU to GNSS position/antenna");
    // reference_internal hands out the member itself and keeps the configuration alive as long as
    // that object is in use, so an append reaches the configuration. Assignment overwrites the
    // same C++ vector, so a reference obtained earlier shows the new contents too.
    configuration.def_property("parameterSets",
                               py::cpp_function([](Configuration &c) -> StringVector & { return c.parameterSets; },
                                                py::return_value_policy::reference_internal),
                               namedSetter(configuration, "parameterSets",
                                           [](Configuration &c, const StringVector &sets) { c.parameterSets = sets; }),
                               "Parameter sets used, use append unless you really know what you are doing");
    registerStringVector(module);
    // Works as parameterSets does: changing an entry of the returned map changes the
    // configuration, and assigning replaces the whole contents instead of merging.
    configuration.def_property(
        "internalParameters",
        py::cpp_function([](Configuration &c) -> StringStringMap & { return c.internalParameters; },
                         py::return_value_policy::reference_internal),
        namedSetter(configuration, "internalParameters",
                    [](Configuration &c, const StringStringMap &values) { c.internalParameters = values; }),
        "Internal SDK parameters (key-value pairs converted to string-string). Not safe for unsanitized user input");
    // The two container types may be registered after the properties that use them, because
    // pybind11 looks a type up when a value is converted. They have to be in place before Python
    // first uses those properties.
    registerStringStringMap(module);

    configuration.def(
        "update",
        [](const py::object &self, const py::kwargs &values) {
            // Goes through the Python properties, so each value is converted and checked by its
            // own setter. Entries are applied one at a time: if the second of three fails, the
            // first stays set and the third is not tried.
            for (const auto item : values) py::setattr(self, py::str(item.first), item.second);
        },
        "Update the contents of this object with kwargs corresponding to a subset of the member names");
    configuration.def(py::init([](const py::kwargs &values) {
        // The wrapper made below refers to this local without owning it. It is a temporary that is
        // gone by the end of its statement, before `made` is returned and moved into the new
        // Python object.
        Configuration made;
        // Through `update`, so unknown names fail as they do there.
        py::cast(&made, py::return_value_policy::reference).attr("update")(**values);
        return made;
    }));
    configuration.def(
        "asDict",
        [dictNames](const py::object &self) {
            py::dict values;
            // Reads through the attributes, so the values are what the properties return. The keys
            // are valid keywords for the constructor, but imuToGnss, parameterSets and
            // internalParameters are not among them and must be carried over separately.
            for (const std::string &name : dictNames) values[py::str(name)] = self.attr(name.c_str());
            return values;
        },
        "Dictionary representation of this configuration.");
}

} // namespace orvanta_python
