// Session outputs, their images and the camera frames of the extended output
// callback. None of them can be made from Python.

#include "bindings.h"
#include "bitmap_array.h"
#include "matrix_conversions.h"
#include "native_errors.h"

#include "orvanta/bitmap.h"
#include "orvanta/replay.h"
#include "orvanta/vio_output.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace orvanta_python {

// No class here has a py::init, so Python gets these objects only from native code. The shared_ptr
// holders match what ownedOutput and ownedFrame return, so a delivered object is shared with
// Python without another copy.
void registerOutputs(py::module_ &module) {
    using orvanta::Bitmap;
    using orvanta::Frame;
    using orvanta::VioOutput;

    // The lambdas for pose, velocity, angularVelocity and acceleration return by value, so Python
    // gets a fresh copy on each read and editing it leaves the output unchanged. A null globalPose
    // arrives as None. getCameraPose goes through indexed: for an output made by ownedOutput with
    // two camera poses, 0 and 1 answer, while 2 and -1 raise IndexError.
    py::class_<VioOutput, std::shared_ptr<VioOutput>>(module, "VioOutput", "Main output structure")
        .def_readonly("status", &VioOutput::status, "current :class:`.TrackingStatus`")
        .def_property_readonly(
            "pose", [](const VioOutput &o) { return o.pose; }, "latest :class:`.Pose`")
        .def_property_readonly(
            "positionCovariance", [](const VioOutput &o) { return matrixToArray(o.positionCovariance); },
            "position uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocityCovariance", [](const VioOutput &o) { return matrixToArray(o.velocityCovariance); },
            "velocity uncertainty, 3x3 covariance matrix")
        .def_property_readonly(
            "velocity", [](const VioOutput &o) { return o.velocity; }, "current velocity (:class:`.Vector3d`)")
        .def_property_readonly(
            "angularVelocity", [](const VioOutput &o) { return o.angularVelocity; },
            "angular velocity vector in SI units (:class:`.Vector3d`)")
        .def_property_readonly(
            "acceleration", [](const VioOutput &o) { return o.acceleration; },
            "acceleration in world coordinates without gravity, m/s^2 (:class:`.Vector3d`)")
        // Each pose refers into this output's trail and keeps the output alive.
        .def_property_readonly(
            "poseTrail",
            [](py::object self) {
                // The getter takes the Python object, not a C++ reference, because each pose below
                // needs it as its parent; this cast borrows the output and copies nothing.
                const VioOutput &output = self.cast<const VioOutput &>();
                // The list is created at full length with empty slots, so the loop must fill each
                // one before Python sees it. An empty trail gives an empty list.
                py::list trail(output.poseTrail.size());
                for (std::size_t i = 0; i < output.poseTrail.size(); ++i) {
                    // Python gets a pointer to the element itself, so poseTrail must not be
                    // resized while a pose is in use. Keeping a single pose keeps the whole output
                    // in memory.
                    trail[i] = py::cast(&output.poseTrail[i], py::return_value_policy::reference_internal, self);
                }
                return trail;
            },
            "trail of smoothed historical poses (list of :class:`.Pose` objects)")
        .def_readonly("tag", &VioOutput::tag, "input tag from ``addTrigger``. Set to 0 for other outputs.")
        .def_property_readonly(
            "globalPose", [](const VioOutput &o) { return o.globalPose; },
            ":class:`.GnssVioOutput` Global pose, only returned if GNSS information is provided, via "
            ":class:`orvanta.depthai.Session`.addGnss(...) or the GNSS lines of a replayed recording")
        .def(
            "getCameraPose",
            [](const VioOutput &o, int index) { return indexed([&] { return o.getCameraPose(index); }); },
            ":class:`.CameraPose` corresponding to a camera whose index is given as the parameter. Index 0 "
            "corresponds to the *primary* camera and index 1 the *secondary* camera. ")
        .def(
            "asJson", [](const VioOutput &o) { return o.asJson(); }, "a JSON representation of this object");

    // With a shared_ptr holder, an image taken from a frame stays valid after the frame is gone.
    py::class_<Bitmap, std::shared_ptr<Bitmap>>(module, "Bitmap", "Represents a grayscale or RGB bitmap")
        .def("toArray", &bitmapToArray, "Returns array representation of the bitmap")
        .def(
            "getWidth", [](const Bitmap &b) { return b.getWidth(); }, "``int`` bitmap width")
        .def(
            "getHeight", [](const Bitmap &b) { return b.getHeight(); }, "``int`` bitmap height")
        .def(
            "getColorFormat", [](const Bitmap &b) { return b.getColorFormat(); }, ":class:`.ColorFormat`");

    // cameraPose is a reference into the frame, which it keeps alive, whereas image shares
    // ownership of the bitmap. The const is cast away because the Bitmap holder is a pointer to
    // non-const; a null image becomes None.
    py::class_<Frame, std::shared_ptr<Frame>>(module, "Frame", "A camera frame with a pose")
        .def_readonly("index", &Frame::index, "Camera index")
        // The frame's own record: assignments through it change the frame.
        .def_property_readonly(
            "cameraPose", [](Frame &frame) -> orvanta::CameraPose & { return frame.cameraPose; },
            py::return_value_policy::reference_internal, ":class:`.CameraPose` corresponding this camera")
        .def_property_readonly(
            "image", [](const Frame &frame) { return std::const_pointer_cast<Bitmap>(frame.image); },
            ":class:`.Bitmap` that will contain bitmap image if it's available");
}

} // namespace orvanta_python
