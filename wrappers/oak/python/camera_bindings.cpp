// Camera models and camera poses. Conversions that find no answer return None.

#include "bindings.h"
#include "matrix_conversions.h"
#include "named_properties.h"

#include "orvanta/camera.h"

#include <pybind11/stl.h>

namespace py = pybind11;

namespace orvanta_python {

using Matrix3 = std::array<std::array<double, 3>, 3>;

// Binds the camera model and the pose that refers to it. Matrices leave as arrays through
// matrixToArray. The native pixel and ray conversions return a bool and fill output arguments; the
// lambdas turn that into a value or None, so Python callers must test the result before using it.
// The vector, pixel and pose types must be known to pybind11 by the time these members are called.
void registerCameras(py::module_ &module) {
    using orvanta::Camera;
    using orvanta::CameraPose;
    using orvanta::PixelCoordinates;
    using orvanta::Vector3d;

    // Cameras are held by shared_ptr because a CameraPose hands out the camera it shares; the
    // object then stays alive for as long as either side refers to it.
    py::class_<Camera, std::shared_ptr<Camera>>(
        module, "Camera",
        "Represents the intrinsic parameters of a particular camera. If the input image is distorted, the camera and "
        "projection matrices correspond to the undistorted / rectified image. ")
        .def(py::init([](const Matrix3 &intrinsicMatrix, int width, int height) {
                 // pybind11 converts the nested Python sequences before this runs and rejects the
                 // call with a TypeError unless there are exactly three rows of three numbers.
                 return std::shared_ptr<Camera>(Camera::buildPinhole(intrinsicMatrix, width, height));
             }),
             "Build a pinhole camera")
        .def(
            "getIntrinsicMatrix", [](const Camera &camera) { return matrixToArray(camera.getIntrinsicMatrix()); },
            "3x3 intrinsic camera matrix (OpenCV convention, undistorted).")
        // The clip distances go through single precision, as the binding's
        // float parameters do.
        .def(
            "getProjectionMatrixOpenGL",
            [](const Camera &camera, float nearClip, float farClip) {
                return matrixToArray(camera.getProjectionMatrixOpenGL(nearClip, farClip));
            },
            "4x4 projection matrix for OpenGL (undistorted)")
        .def(
            "pixelToRay",
            [](const Camera &camera, const PixelCoordinates &pixel) -> py::object {
                Vector3d ray{};
                // The declared py::object return type is what lets one lambda return either None
                // or a ray; the two have no common type to deduce. On failure the contents of ray
                // are dropped.
                if (!camera.pixelToRay(pixel, ray)) return py::none();
                // The cast copies the local, so the Python object does not refer to this call's
                // stack.
                return py::cast(ray);
            },
            "Convert pixel coordinates to camera coordinates\n\nParameters:\n    arg0 :class:`.PixelCoordinates`: "
            "pixel coordinates.\nReturns:\n   :class:`.Vector3d` ray in camera coordinates on succesful conversion. "
            "None otherwise. ")
        .def(
            "rayToPixel",
            [](const Camera &camera, const Vector3d &ray) -> py::object {
                PixelCoordinates pixel{};
                // None reports that the projection failed, not that the pixel lies beyond the
                // image's edge; a caller who needs a visible point has to compare it with the
                // image size.
                if (!camera.rayToPixel(ray, pixel)) return py::none();
                return py::cast(pixel);
            },
            "Convert camera coordinates to pixel coordinates\n\nParameters:\n    arg0 :class:`.Vector3d`: ray in "
            "camera coordinates.\nReturns:\n   :class:`.PixelCoordinates` pixel coordinates on succesful conversion "
            "(note that the pixel can be outside image boundaries). None otherwise. ");

    // The class gets a variable, unlike Camera above, because namedSetter needs the class object
    // while its properties are still being added.
    py::class_<CameraPose> cameraPose(
        module, "CameraPose",
        "Represents the pose (position & orientation) and other parameters of a particular camera.");
    // The getters of pose and velocity return copies. Editing the object read from the property
    // leaves the CameraPose unchanged; Python code has to change the copy and assign it back,
    // which goes through the setter. The camera property drops const because Camera is registered
    // with a holder of non-const objects; the Camera methods bound above take it as const, so they
    // do not open a way to modify it.
    cameraPose
        .def_property(
            "pose", [](const CameraPose &c) { return c.pose; },
            namedSetter(cameraPose, "pose", [](CameraPose &c, const orvanta::Pose &pose) { c.pose = pose; }),
            "latest :class:`.Pose`")
        .def_property(
            "velocity", [](const CameraPose &c) { return c.velocity; },
            namedSetter(cameraPose, "velocity", [](CameraPose &c, const Vector3d &velocity) { c.velocity = velocity; }),
            ":class:`.Vector3d` instantaneous velocity vector (xyz) of the camera center in m/s")
        // Shares the native camera; Python sees the same object again while
        // one exists.
        .def_property_readonly(
            "camera", [](const CameraPose &c) { return std::const_pointer_cast<Camera>(c.camera); },
            ":class:`.Camera`: camera parameteres")
        .def(
            "getWorldToCameraMatrix", [](const CameraPose &c) { return matrixToArray(c.getWorldToCameraMatrix()); },
            "4x4 homogeneous world-to-camera matrix")
        .def(
            "getCameraToWorldMatrix", [](const CameraPose &c) { return matrixToArray(c.getCameraToWorldMatrix()); },
            "4x4 homogeneous camera-to-world matrix")
        .def(
            "getPosition", [](const CameraPose &c) { return c.getPosition(); },
            ":class:`.Vector3d` position of the camera")
        .def(
            "pixelToWorld",
            [](const CameraPose &c, const PixelCoordinates &pixel) -> py::object {
                Vector3d origin{}, direction{};
                // Origin and direction come as a pair or not at all. Unpacking the result directly
                // raises a TypeError in Python when the conversion failed, so test for None first.
                if (!c.pixelToWorld(pixel, origin, direction)) return py::none();
                // make_tuple copies both locals, so the tuple outlives this call.
                return py::make_tuple(origin, direction);
            },
            "Convert pixel coordinates to rays in world coordinates\n\nParameters:\n    arg0 "
            ":class:`.PixelCoordinates`: pixel coordinates to convert.\nReturns:\n   A tuple with :class:`.Vector3d` "
            "origin of the ray in world coordinates, :class:`.Vector3d` direction of ray from the origin on succesful "
            "conversion. None otherwise.")
        .def(
            "worldToPixel",
            [](const CameraPose &c, const Vector3d &point) -> py::object {
                PixelCoordinates pixel{};
                // Unlike pixelToWorld, which yields a ray because a pixel alone fixes no depth,
                // this direction has a single pixel as its answer.
                if (!c.worldToPixel(point, pixel)) return py::none();
                return py::cast(pixel);
            },
            "Convert world coordinates to pixel coordinates\n\nParameters:\n    arg0 :class:`.Vector3d`: point in "
            "world coordinates coordinates.\nReturns:\n   :class:`.PixelCoordinates` pixel coordinates on succesful "
            "conversion (note that the pixel can be outside image boundaries). None otherwise. ");
}

} // namespace orvanta_python
