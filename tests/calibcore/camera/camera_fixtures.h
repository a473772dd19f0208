/*
 * Maps each camera type to a fixed parameter vector, a builder and a flag for wide views, so that
 * a typed test can be written once against CameraFixture<Model>. A test takes params(), perturbs
 * the vector if it needs to, and hands it to make(), which constructs a fresh camera; no state is
 * shared between calls.
 */
#ifndef ORVANTA_TESTS_CALIBCORE_CAMERA_CAMERA_FIXTURES_H
#define ORVANTA_TESTS_CALIBCORE_CAMERA_CAMERA_FIXTURES_H

// A plausible camera of every calibration model (640x480 image), built the
// same way for each so that tests can run one table over all of them.

#include "calibcore/camera/camera_variant.h"

#include <Eigen/Core>

namespace calibcore_test {

// Declared without a body, so using a model that has no specialisation stops at compile time. A
// new model in the typed tests needs its own specialisation with the same three members.
template <class Model>
struct CameraFixture;

template <>
struct CameraFixture<calibcore::ExtendedUnifiedCamera<double>> {
    // True lets the Jacobian test also use its wide points, such as (1, 0.5, -0.2), about 100
    // degrees off the axis.
    static constexpr bool FISHEYE = true;
    static Eigen::Matrix<double, 6, 1> params() {
        return (Eigen::Matrix<double, 6, 1>() << 380, 382, 321, 239, 0.62, 1.1).finished();
    }
    static calibcore::ExtendedUnifiedCamera<double> make(const Eigen::Matrix<double, 6, 1> &p) {
        return calibcore::ExtendedUnifiedCamera<double>(p);
    }
};

template <>
struct CameraFixture<calibcore::DoubleSphereCamera<double>> {
    static constexpr bool FISHEYE = true;
    static Eigen::Matrix<double, 6, 1> params() {
        // The last two are ξ and α. With α = 0.59 unprojection is limited to r² < 1 / (2α − 1),
        // about 5.56, or some 825 pixels from the principal point, so the whole image stays within
        // the limit.
        return (Eigen::Matrix<double, 6, 1>() << 350, 352, 322, 241, -0.2, 0.59).finished();
    }
    static calibcore::DoubleSphereCamera<double> make(const Eigen::Matrix<double, 6, 1> &p) {
        return calibcore::DoubleSphereCamera<double>(p);
    }
};

template <>
struct CameraFixture<calibcore::KannalaBrandtCamera4<double>> {
    static constexpr bool FISHEYE = true;
    static Eigen::Matrix<double, 8, 1> params() {
        // The polynomial terms are small: at θ = 1 the distorted angle is 1.0058, about 382 pixels
        // from the centre.
        return (Eigen::Matrix<double, 8, 1>() << 380, 381, 320, 240, 0.01, -0.005, 0.001, -0.0002).finished();
    }
    static calibcore::KannalaBrandtCamera4<double> make(const Eigen::Matrix<double, 8, 1> &p) {
        return calibcore::KannalaBrandtCamera4<double>(p);
    }
};

template <>
struct CameraFixture<calibcore::KannalaBrandtCamera18<double>> {
    static constexpr bool FISHEYE = true;
    static Eigen::Matrix<double, 22, 1> params() {
        Eigen::Matrix<double, 22, 1> p;
        // Eigen's comma initialiser needs exactly 22 values here (4 + 4 + 3 + 3 + 4 + 4), in the
        // order in which the Jacobian columns are numbered.
        p << 380, 381, 320, 240, // fx, fy, cx, cy
            0.01, -0.005, 0.001, -0.0002, // k1..k4
            0.01, 0.002, -0.001, // l1..l3
            0.005, -0.001, 0.0005, // m1..m3
            0.1, -0.2, 0.05, 0.1, // i1..i4
            -0.1, 0.15, 0.05, -0.05; // j1..j4
        return p;
    }
    static calibcore::KannalaBrandtCamera18<double> make(const Eigen::Matrix<double, 22, 1> &p) {
        return calibcore::KannalaBrandtCamera18<double>(p);
    }
};

template <>
struct CameraFixture<calibcore::UnifiedCamera<double>> {
    static constexpr bool FISHEYE = true;
    static Eigen::Matrix<double, 5, 1> params() {
        return (Eigen::Matrix<double, 5, 1>() << 380, 383, 319, 242, 0.6).finished();
    }
    static calibcore::UnifiedCamera<double> make(const Eigen::Matrix<double, 5, 1> &p) {
        return calibcore::UnifiedCamera<double>(p);
    }
};

template <>
struct CameraFixture<calibcore::PinholeCamera<double>> {
    static constexpr bool FISHEYE = false;
    static Eigen::Matrix<double, 4, 1> params() {
        return (Eigen::Matrix<double, 4, 1>() << 450, 455, 320, 240).finished();
    }
    static calibcore::PinholeCamera<double> make(const Eigen::Matrix<double, 4, 1> &p) {
        return calibcore::PinholeCamera<double>(p);
    }
};

template <>
struct CameraFixture<calibcore::PinholeRadtan8Camera<double>> {
    static constexpr bool FISHEYE = false;
    static Eigen::Matrix<double, 12, 1> params() {
        return (Eigen::Matrix<double, 12, 1>() << 450, 455, 320, 240, 0.1, -0.05, 0.001, -0.0005, 0.01, 0.05, -0.01,
                0.002)
            .finished();
    }
    // No bound: the Jacobian tables perturb the parameters many times.
    static calibcore::PinholeRadtan8Camera<double> make(const Eigen::Matrix<double, 12, 1> &p) {
        // A bound of 0 switches the radius check off, so a changed coefficient cannot turn a test
        // point invalid through the bound.
        return calibcore::PinholeRadtan8Camera<double>(p, 0.0);
    }
};

} // namespace calibcore_test

#endif
