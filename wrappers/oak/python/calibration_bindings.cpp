// The submodule `calibration`: the calibration tool's arguments, their
// argparse options, and the run.

#include "bindings.h"
#include "named_properties.h"
#include "python_value.h"

#include "orvanta/calibration/args.h"
#include "orvanta/calibration/run.h"

#include <cstdio>
#include <memory>
#include <stdexcept>

namespace py = pybind11;

namespace orvanta_python {
namespace {

using orvanta::calibration::Args;

// The options' help texts, also the docstrings of the properties.
constexpr const char *HELP_DATASET_PATH = "Path to dataset";
constexpr const char *HELP_CAM_MODEL =
    "Camera model, one of: kb2, kb3, kb4, kb18, pinhole, pinhole-radtan4, pinhole-radtan6, pinhole-radtan8 (default), "
    "eucm, ds.Can be a comma-separated list for multi-cam calibration with different models.";
constexpr const char *HELP_PATTERN_TYPE =
    "Calibration pattern type in the format: aprilgrid-NxM, checkerboard-NxM, circlegrid-NxM (default aprilgrid-6x6)";
constexpr const char *HELP_TAG_SIZE = "Calibration pattern 'tag' size (meters)";
constexpr const char *HELP_OUTPUT = "Path to output calibration.json (parent folder must exist)";
constexpr const char *HELP_OPT_CAM_TIME_OFFSET = "Optimize time camera-IMU offset";
constexpr const char *HELP_VISUAL_ONLY = "Do not calibrate IMU-to-camera extrinsics";
constexpr const char *HELP_USE_BASE_CALIBRATION =
    "If set and calibration.json file exists in the dataset path, then that calibration will be used as base";
constexpr const char *HELP_SHIFT_FRAME_TIMESTAMPS =
    "Before calibration, add this value (seconds) to every camera frame timestamp (in order to match camera and IMU "
    "clocks)";
constexpr const char *HELP_REPORT_PATH = "Save report data to this JSON file (parent folder must exist)";

// The rule shared by the four option-adding members: the option string, the
// Python type for the native type, then a typed option or a flag.
void addArgumentOfNativeType(const py::object &parser, const std::string &nativeType, const std::string &name,
                             std::string help, const py::object &defaultValue, bool positional) {
    // argparse tells the two kinds apart by the dashes: dataset_path is positional, --cam_model is
    // an option.
    const std::string option = positional ? name : "--" + name;
    // Native names that are also Python names, such as float and bool, pass through unchanged. A
    // name that matches none of the Python types handled below ends in the exception.
    std::string pythonType = nativeType;
    if (nativeType == "std::string" || nativeType == "std::vector<std::string>") {
        pythonType = "str";
    } else if (nativeType == "double") {
        pythonType = "float";
    } else if (nativeType == "size_t" || nativeType == "unsigned") {
        pythonType = "int";
    }
    if (nativeType == "std::vector<std::string>") help += " (comma-separated list)";
    const py::object addArgument = parser.attr("add_argument");
    if (pythonType == "int" || pythonType == "float" || pythonType == "str") {
        // argparse calls the type object on the command-line text to convert it, so it needs the
        // builtin itself and not its name.
        const py::object type = py::module_::import("builtins").attr(pythonType.c_str());
        addArgument(option, py::arg("type") = type, py::arg("default") = defaultValue, py::arg("help") = help);
    } else if (pythonType == "bool") {
        // A store_true action accepts no type argument; argparse would raise a TypeError if one
        // were passed.
        addArgument(option, py::arg("action") = "store_true", py::arg("default") = defaultValue,
                    py::arg("help") = help);
    } else {
        throw std::runtime_error("Unsupported Python type " + nativeType);
    }
}

// argparse requires a positional argument to be present, so the default given for one has no
// effect on the parsed result.
void addOption(const py::object &parser, const std::string &name, const char *help, const std::string &defaultValue,
               bool positional = false) {
    addArgumentOfNativeType(parser, "std::string", name, help, py::str(defaultValue), positional);
}

// The overload follows the type of the Args field. A float default is widened to Python's double,
// so a native 0.1f appears as about 0.100000001 in Python.
void addOption(const py::object &parser, const std::string &name, const char *help, float defaultValue) {
    addArgumentOfNativeType(parser, "float", name, help, py::float_(defaultValue), false);
}

void addOption(const py::object &parser, const std::string &name, const char *help, double defaultValue) {
    addArgumentOfNativeType(parser, "double", name, help, py::float_(defaultValue), false);
}

// A flag starts as False and becomes True when named on the command line, whatever default the
// Args field has.
void addFlag(const py::object &parser, const std::string &name, const char *help) {
    addArgumentOfNativeType(parser, "bool", name, help, py::bool_(false), false);
}

// Option defaults come from a fresh Args, which keeps the command line in step with the native
// defaults. argparse stores --cam_model under the attribute cam_model, and convertArgs looks it up
// by that name, so the spelling must agree in both functions.
void defineArgs(const py::object &parser) {
    const Args defaults;
    addOption(parser, "dataset_path", HELP_DATASET_PATH, defaults.dataset_path, true);
    addOption(parser, "cam_model", HELP_CAM_MODEL, defaults.cam_model);
    addOption(parser, "pattern_type", HELP_PATTERN_TYPE, defaults.pattern_type);
    addOption(parser, "tag_size", HELP_TAG_SIZE, defaults.tag_size);
    addOption(parser, "output", HELP_OUTPUT, defaults.output);
    addFlag(parser, "opt_cam_time_offset", HELP_OPT_CAM_TIME_OFFSET);
    addFlag(parser, "visual_only", HELP_VISUAL_ONLY);
    addFlag(parser, "use_base_calibration", HELP_USE_BASE_CALIBRATION);
    addOption(parser, "shift_frame_timestamps_seconds", HELP_SHIFT_FRAME_TIMESTAMPS,
              defaults.shift_frame_timestamps_seconds);
    addOption(parser, "report_path", HELP_REPORT_PATH, defaults.report_path);
}

// One attribute of the parsed arguments; a value of another type is named.
template <class T>
T argumentOf(const py::object &namespaceObject, const char *name, const char *expected) {
    // The label handed on names the option, for example argument `tag_size`, so that a type error
    // can be traced to it.
    return orvanta::daiPlugin::valueAs<T>(namespaceObject.attr(name), std::string("argument `") + name + "`", expected);
}

// Turns the result of parse_args into native arguments. Fields of Args that are not assigned here
// keep their native defaults. The unique_ptr matches the holder declared for the class, so
// ownership passes to Python.
std::unique_ptr<Args> convertArgs(const py::object &namespaceObject) {
    auto args = std::make_unique<Args>();
    const char *text = "a str";
    const char *number = "a float";
    const char *flag = "a bool";
    args->dataset_path = argumentOf<std::string>(namespaceObject, "dataset_path", text);
    args->cam_model = argumentOf<std::string>(namespaceObject, "cam_model", text);
    args->pattern_type = argumentOf<std::string>(namespaceObject, "pattern_type", text);
    // Python's double is narrowed to single precision here; the timestamp shift below stays a
    // double.
    args->tag_size = argumentOf<float>(namespaceObject, "tag_size", number);
    args->output = argumentOf<std::string>(namespaceObject, "output", text);
    args->opt_cam_time_offset = argumentOf<bool>(namespaceObject, "opt_cam_time_offset", flag);
    args->visual_only = argumentOf<bool>(namespaceObject, "visual_only", flag);
    args->use_base_calibration = argumentOf<bool>(namespaceObject, "use_base_calibration", flag);
    args->shift_frame_timestamps_seconds =
        argumentOf<double>(namespaceObject, "shift_frame_timestamps_seconds", number);
    args->report_path = argumentOf<std::string>(namespaceObject, "report_path", text);
    return args;
}

// The tool prints on the process's standard output; what it printed is
// flushed before Python writes again, also when the run fails.
struct StandardOutputFlush {
    ~StandardOutputFlush() { std::fflush(stdout); }
};

// Works on the object Python holds, not on a copy, so changes the run makes to the fields are
// visible in Python afterwards.
std::string runCalibration(Args &args) {
    // This must be a named local: an unnamed temporary would be destroyed at the semicolon, before
    // the run starts. As a local it flushes after the result is made, or while an exception
    // unwinds. The flush matters because C's stdout and Python's sys.stdout buffer separately, and
    // their output could otherwise appear out of order.
    StandardOutputFlush flush;
    return orvanta::calibration::run(args);
}

} // namespace

// The functions are meant to be chained from Python: define_args fills an argparse parser,
// convert_args takes the namespace that parser returns, and run takes the resulting Args.
void registerCalibration(py::module_ &module) {
    py::module_ calibration = module.def_submodule("calibration");
    // pybind11 looks up argument types when a function is called, so this may precede the Args
    // class. Only the generated signature text is made now, and it shows the native type name.
    calibration.def("run", &runCalibration, "Run calibration");
    // No constructor is bound, so Python obtains an Args from convert_args and can then adjust it
    // through the properties.
    py::class_<Args, std::unique_ptr<Args>> args(calibration, "Args", "Calibration arguments");
    // A new command-line setting needs a line in three places under the same name: an option in
    // defineArgs, a read in convertArgs and a property here.
    defReadWrite(args, "dataset_path", &Args::dataset_path, HELP_DATASET_PATH);
    defReadWrite(args, "cam_model", &Args::cam_model, HELP_CAM_MODEL);
    defReadWrite(args, "pattern_type", &Args::pattern_type, HELP_PATTERN_TYPE);
    defReadWrite(args, "tag_size", &Args::tag_size, HELP_TAG_SIZE);
    defReadWrite(args, "output", &Args::output, HELP_OUTPUT);
    defReadWrite(args, "opt_cam_time_offset", &Args::opt_cam_time_offset, HELP_OPT_CAM_TIME_OFFSET);
    defReadWrite(args, "visual_only", &Args::visual_only, HELP_VISUAL_ONLY);
    defReadWrite(args, "use_base_calibration", &Args::use_base_calibration, HELP_USE_BASE_CALIBRATION);
    defReadWrite(args, "shift_frame_timestamps_seconds", &Args::shift_frame_timestamps_seconds,
                 HELP_SHIFT_FRAME_TIMESTAMPS);
    defReadWrite(args, "report_path", &Args::report_path, HELP_REPORT_PATH);
    calibration.def("define_args", &defineArgs);
    calibration.def("convert_args", &convertArgs);
}

} // namespace orvanta_python
