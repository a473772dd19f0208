// Enumerations and small value types. Properties of value type return copies,
// so `pose.position.x = 1` changes only the copy.

#include "bindings.h"
#include "matrix_conversions.h"
#include "named_properties.h"
#include "native_errors.h"

#include "orvanta/camera.h"
#include "orvanta/types.h"
#include "orvanta/vio_output.h"

#include <pybind11/stl.h>
#include <pybind11/stl_bind.h>

namespace py = pybind11;

namespace orvanta_python {

using Matrix4 = std::array<std::array<double, 4>, 4>;

// Each enum becomes a Python class of its own. Since export_values() is not called, a value is
// reached through that class, as in ColorFormat.RGB, and not as a name of the module. pybind11
// takes over no enumerators by itself, so a value that Python should know by name needs its own
// value() entry here.
void registerEnums(py::module_ &module) {
    py::enum_<orvanta::TrackingStatus>(module, "TrackingStatus")
        .value("INIT", orvanta::TrackingStatus::INIT)
        .value("TRACKING", orvanta::TrackingStatus::TRACKING)
        .value("LOST_TRACKING", orvanta::TrackingStatus::LOST_TRACKING);
    py::enum_<orvanta::GnssVioOutputStatus>(module, "GnssVioOutputStatus")
        .value("VIO", orvanta::GnssVioOutputStatus::VIO)
        .value("GNSS", orvanta::GnssVioOutputStatus::GNSS)
        .value("VPS", orvanta::GnssVioOutputStatus::VPS);
    py::enum_<orvanta::ColorFormat>(module, "ColorFormat")
        .value("NONE", orvanta::ColorFormat::NONE)
        .value("GRAY", orvanta::ColorFormat::GRAY)
        .value("RGB", orvanta::ColorFormat::RGB)
        .value("RGBA", orvanta::ColorFormat::RGBA)
        .value("GRAY16", orvanta::ColorFormat::GRAY16);
}

// The order of the registrations matters for the generated help: pybind11 writes a signature when
// def runs, and a class not yet registered appears there under its raw C++ name. So Vector3d and
// Quaternion come before Pose, and WgsCoordinates before GnssVioOutput, whose getEnuCameraPose
// takes one.
void registerValueTypes(py::module_ &module) {
    using orvanta::Pose;
    using orvanta::Quaternion;
    using orvanta::Vector3d;
    using orvanta::Vector3f;

    // The class object is kept in a variable, here and for the types below, because defReadWrite
    // and namedSetter take it as their first argument.
    py::class_<Vector3d> vector3d(
        module, "Vector3d",
        "Vector in R^3. Can represent, e.g., velocity, position or angular velocity. Each property is a ``float``.");
    // The overloads are told apart by argument count: Vector3d() is the zero vector, Vector3d(1,
    // 2, 3) sets all three components, and Vector3d(1) raises a TypeError. The zeros are spelled
    // out, so a new vector has defined contents whatever the C++ type does by default.
    vector3d.def(py::init([] { return Vector3d{0.0, 0.0, 0.0}; }));
    vector3d.def(py::init([](double x, double y, double z) { return Vector3d{x, y, z}; }));
    defReadWrite(vector3d, "x", &Vector3d::x);
    defReadWrite(vector3d, "y", &Vector3d::y);
    defReadWrite(vector3d, "z", &Vector3d::z);

    py::class_<Vector3f> vector3f(module, "Vector3f", "Vector in R^3. Single precision.");
    vector3f.def(py::init([] { return Vector3f{0.0f, 0.0f, 0.0f}; }));
    // The arguments arrive as 32-bit floats, so a Python float is rounded on the way in: 0.1
    // becomes about 0.100000001.
    vector3f.def(py::init([](float x, float y, float z) { return Vector3f{x, y, z}; }));
    defReadWrite(vector3f, "x", &Vector3f::x);
    defReadWrite(vector3f, "y", &Vector3f::y);
    defReadWrite(vector3f, "z", &Vector3f::z);

    using orvanta::PixelCoordinates;
    py::class_<PixelCoordinates> pixel(module, "PixelCoordinates",
                                       "Coordinates of an image pixel (x, y), subpixel accuracy (``float``).");
    pixel.def(py::init([] { return PixelCoordinates{0.0f, 0.0f}; }));
    // Fractions of a pixel are kept, so PixelCoordinates(12.5, 7.25) is a valid position.
    pixel.def(py::init([](float x, float y) { return PixelCoordinates{x, y}; }));
    defReadWrite(pixel, "x", &PixelCoordinates::x);
    defReadWrite(pixel, "y", &PixelCoordinates::y);

    // There is no constructor, so Quaternion() raises a TypeError in Python. Scripts get one from
    // another object, for example from pose.orientation, change its components and assign it back.
    py::class_<Quaternion> quaternion(
        module, "Quaternion",
        "Quaternion representation of a rotation. Hamilton convention. Each property is a ``float``.");
    defReadWrite(quaternion, "w", &Quaternion::w);
    defReadWrite(quaternion, "x", &Quaternion::x);
    defReadWrite(quaternion, "y", &Quaternion::y);
    defReadWrite(quaternion, "z", &Quaternion::z);

    // Also without a constructor: a script makes a pose with Pose.fromMatrix or receives one from
    // the engine.
    py::class_<Pose> pose(module, "Pose",
                          "Represents the pose (position & orientation) of a device at a given time. This typically "
                          "corresponds the pose of the IMU (configurable). See :class:`.CameraPose` for exact poses of "
                          "the cameras. ");
    defReadWrite(pose, "time", &Pose::time,
                 "``float`` timestamp in seconds, synchronized with device monotonic time (not host)");
    // The getters return copies, so a change to one component takes three steps: read p =
    // pose.position, set p.x, then assign pose.position = p. The assignment runs the setter, which
    // overwrites the whole member. fromMatrix has no pose parameter, so a call on an instance
    // would pass that instance as the time and raise a TypeError. Its matrix must be exactly four
    // rows of four numbers, because the conversion to std::array refuses other lengths.
    pose.def_property(
            "position", [](const Pose &p) { return p.position; },
            namedSetter(pose, "position", [](Pose &p, const Vector3d &position) { p.position = position; }),
            ":class:`.Vector3d` position of the IMU / camera")
        .def_property(
            "orientation", [](const Pose &p) { return p.orientation; },
            namedSetter(pose, "orientation",
                        [](Pose &p, const Quaternion &orientation) { p.orientation = orientation; }),
            ":class:`.Quaternion` orientation of the IMU / camera, local-to-world")
        .def(
            "asMatrix", [](const Pose &pose) { return matrixToArray(pose.asMatrix()); },
            "4x4 matrix that converts homogeneous local coordinates to homogeneous world coordinates")
        // Called on the class: Pose.fromMatrix(t, m).
        .def(
            "fromMatrix", [](double time, const Matrix4 &matrix) { return Pose::fromMatrix(time, matrix); },
            "Create a pose from a timestamp and 4x4 local-to-world matrix");

    using orvanta::WgsCoordinates;
    py::class_<WgsCoordinates> wgs(module, "WgsCoordinates");
    // The default is latitude 0, longitude 0, altitude 0, which is a real place on the equator and
    // not a marker for an unset position.
    wgs.def(py::init([] { return WgsCoordinates{0.0, 0.0, 0.0}; }));
    defReadWrite(wgs, "latitude", &WgsCoordinates::latitude);
    defReadWrite(wgs, "longitude", &WgsCoordinates::longitude);
    defReadWrite(wgs, "altitude", &WgsCoordinates::altitude);

    using orvanta::GnssVioOutput;
    // The holder is std::shared_ptr, so an output that C++ code passes on as a shared_ptr is
    // co-owned by Python and lives until the last owner drops it. Every property is read-only and
    // returns a fresh value, so changing output.coordinates.latitude leaves the output as it was.
    py::class_<GnssVioOutput, std::shared_ptr<GnssVioOutput>>(module, "GnssVioOutput", "GNSS-VIO output")
        .def_property_readonly(
            "coordinates", [](const GnssVioOutput &o) { return o.coordinates; }, "current :class:`.WgsCoordinates`")
        .def_property_readonly(
            "orientation", [](const GnssVioOutput &o) { return o.orientation; }, "current :class:`.Quaternion`")
        .def_property_readonly(
            "velocity", [](const GnssVioOutput &o) { return o.velocity; },
            "current :class:`.Vector3d` instantaneous velocity in ENU coordinates")
        .def_property_readonly(
            "angularVelocity", [](const GnssVioOutput &o) { return o.angularVelocity; },
            "current :class:`.Vector3d` instantaneous angular velocity in ENU coordinates")
        .def_property_readonly(
            "enuPositionCovariance", [](const GnssVioOutput &o) { return matrixToList(o.enuPositionCovariance); },
            "enu position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", [](const GnssVioOutput &o) { return matrixToList(o.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "status", [](const GnssVioOutput &o) { return o.status; }, "current :class:`.GnssVioOutputStatus`")
        .def(
            "getEnuCameraPose",
            [](const GnssVioOutput &o, int cameraIndex, const orvanta::WgsCoordinates &origin) {
                return indexed([&] { return o.getEnuCameraPose(cameraIndex, origin); });
            },
            "Get the global pose of a particular camera. The \"world\" coordinate system of the camera pose is an "
            "East-North-Up system, whose origin is at the given WGS84 coordinates.");

    // The list type comes before its element type, which makes it local to
    // this module.
    py::bind_vector<std::vector<orvanta::FeaturePoint>>(module, "FeaturePointVector");
    using orvanta::FeaturePoint;
    // FeaturePoint{} value-initialises the members that have no default of their own. The two
    // struct properties return copies, so they stay valid after the point, or the vector that
    // holds it, is gone.
    py::class_<FeaturePoint>(module, "FeaturePoint", "Sparse 3D feature point observed from a certain camera frame.")
        .def(py::init([] { return FeaturePoint{}; }))
        .def_readonly("id", &FeaturePoint::id, "An ``int`` ID to identify same points in different frames.")
        .def_property_readonly(
            "pixelCoordinates", [](const FeaturePoint &p) { return p.pixelCoordinates; },
            ":class:`.PixelCoordinates` of the observation in the camera frame.")
        .def_property_readonly(
            "position", [](const FeaturePoint &p) { return p.position; },
            ":class:`.Vector3d` global position of the feature point.");
}

} // namespace orvanta_python
