/*
 * Describes cameras as plain data and turns them into real ones on demand. allModels() fills a
 * list of ModelCase values, using intrinsics() for focal lengths, principal point and distortion,
 * and smallRotation() for the cases that carry a rotation. A test walks the list, calls build() on
 * a case to get a fresh camera it owns, and can stream the case to print its name. No state is
 * shared, so each call to allModels() starts from a new list.
 */
#ifndef ORVANTA_TESTS_CAMERA_TEST_MODELS_H
#define ORVANTA_TESTS_CAMERA_TEST_MODELS_H

// A realistic camera of every model family, shared by the camera tests.

#include "tracker/camera/camera.h"

#include <Eigen/Geometry>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace camera_test {

struct ModelCase {
    std::string name;
    tracker::Camera::Parameters parameters;
    int width = 640;
    int height = 480;
    std::optional<Eigen::Matrix3d> rotation;

    // An empty optional becomes a null pointer. Otherwise the pointer refers to the matrix inside
    // this case, so the case must outlive any use of that pointer.
    std::unique_ptr<tracker::Camera> build() const {
        return tracker::Camera::create(parameters, width, height, rotation ? &*rotation : nullptr);
    }
};

inline std::ostream &operator<<(std::ostream &out, const ModelCase &c) { return out << c.name; }

// The default principal point lies slightly off the centre (320, 240) of a 640 by 480 image, and
// fx differs from fy, so swapped axes or an assumed centre change the numbers.
inline tracker::Camera::Parameters intrinsics(int model, std::vector<double> coefficients, double fx = 400.0,
                                              double fy = 410.0, double cx = 321.5, double cy = 238.25) {
    tracker::Camera::Parameters p;
    p.focalLengthX = fx;
    p.focalLengthY = fy;
    p.principalPointX = cx;
    p.principalPointY = cy;
    p.model = model;
    p.distortionCoefficients = std::move(coefficients);
    return p;
}

// AngleAxisd expects a unit axis, hence normalized(); without it the result would not be a pure
// rotation. The angle 0.2 is in radians, about 11.5 degrees.
inline Eigen::Matrix3d smallRotation() {
    return Eigen::AngleAxisd(0.2, Eigen::Vector3d(0.3, -1.0, 0.5).normalized()).toRotationMatrix();
}

inline std::vector<ModelCase> allModels() {
    using C = tracker::Camera;
    std::vector<ModelCase> cases;
    cases.push_back({"pinhole", intrinsics(C::PINHOLE, {}), 640, 480, std::nullopt});
    cases.push_back({"pinholeRadial", intrinsics(C::PINHOLE, {-0.28, 0.07, -0.004}), 640, 480, std::nullopt});
    cases.push_back({"pinholeRotated", intrinsics(C::PINHOLE, {0.05, -0.01, 0.002}), 640, 480, smallRotation()});
    // The digit in a name such as this one is the length of its coefficient list, so change both
    // together.
    cases.push_back({"brownConrady8",
                     intrinsics(C::BROWN_CONRADY, {-0.25, 0.06, 0.001, -0.0015, -0.005, 0.02, 0.003, 0.001}), 640, 480,
                     std::nullopt});
    cases.push_back({"brownConrady14",
                     intrinsics(C::BROWN_CONRADY, {-0.2, 0.05, 0.001, -0.002, 0.0, 0.01, 0.002, 0.0, 0.001, -0.0005,
                                                   0.0008, 0.0002, 0.01, -0.02}),
                     640, 480, std::nullopt});
    cases.push_back({"kannalaBrandt0", intrinsics(C::KANNALA_BRANDT, {}, 280.0, 282.0), 640, 480, std::nullopt});
    cases.push_back({"kannalaBrandt4", intrinsics(C::KANNALA_BRANDT, {0.02, -0.01, 0.003, -0.0005}, 280.0, 282.0), 640,
                     480, std::nullopt});
    cases.push_back({"kannalaBrandt18",
                     intrinsics(C::KANNALA_BRANDT,
                                {0.02, -0.01, 0.003, -0.0005, 0.01, -0.002, 0.0005, 0.008, -0.001, 0.0002, 0.3, -0.2,
                                 0.1, 0.05, -0.25, 0.15, 0.1, -0.05},
                                280.0, 282.0),
                     640, 480, std::nullopt});
    cases.push_back({"cylindrical", intrinsics(C::CYLINDRICAL, {}, 300.0, 300.0), 640, 480, smallRotation()});
    cases.push_back({"omnidir", intrinsics(C::OMNIDIR, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.002}, 500.0, 505.0), 640, 480,
                     std::nullopt});
    return cases;
}

} // namespace camera_test

#endif
