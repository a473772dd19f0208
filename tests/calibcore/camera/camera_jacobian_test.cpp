/*
 * Compares the analytic Jacobians of the camera models with central differences, and checks that
 * missing outputs and wrongly sized increments are refused by exceptions. The typed tests run once
 * per model in AllModels, taking parameters and construction from CameraFixture and the 3D points
 * from one shared table. The two tests at the end look at the distortion step of the
 * radial-tangential and the 22-parameter fisheye model on its own, where an error is easier to
 * locate than in a full projection.
 */
#include "camera_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using namespace calibcore;
using calibcore_test::CameraFixture;

// A homogeneous point with its label for failure messages. The flag only excludes points for
// pinhole models; a point is still skipped when the model itself reports it invalid.
struct JacobianPoint {
    const char *name;
    Eigen::Vector4d p;
    bool fisheyeOnly; // outside a pinhole's field of view
};

// Image centre, edges and corners, near the axis, wide angles and behind the
// camera; each point is checked for the models that report it valid.
const std::vector<JacobianPoint> &jacobianPoints() {
    static const std::vector<JacobianPoint> points = {
        {"centre", Eigen::Vector4d(0, 0, 1, 1), false},
        {"off centre", Eigen::Vector4d(0.3, -0.2, 1.5, 1), false},
        {"right edge", Eigen::Vector4d(0.65, 0.01, 1, 1), false},
        {"top edge", Eigen::Vector4d(-0.02, -0.5, 1, 1), false},
        {"corner", Eigen::Vector4d(0.6, 0.45, 1, 1), false},
        {"near the axis", Eigen::Vector4d(1e-3, -2e-3, 2, 1), false},
        {"wide angle", Eigen::Vector4d(1.5, 1.0, 0.8, 1), true},
        {"behind the camera", Eigen::Vector4d(1.0, 0.5, -0.2, 1), true},
    };
    return points;
}

// Holds no state; it exists so that gtest can instantiate the typed tests, which see the model as
// TypeParam.
template <class Model>
class CameraJacobian : public ::testing::Test {};

using AllModels = ::testing::Types<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                                   KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>, UnifiedCamera<double>,
                                   PinholeCamera<double>, PinholeRadtan8Camera<double>>;
TYPED_TEST_SUITE(CameraJacobian, AllModels);

// Projects for the difference quotients and ignores the validity result. The pixel starts as NaN,
// so if a perturbed point is rejected without being written, the NaN reaches the quotient and the
// comparison fails instead of passing on leftover values.
template <class Model>
Eigen::Vector2d projected(const Model &model, const Eigen::Vector4d &p) {
    Eigen::Vector2d pixel(NAN, NAN);
    model.project(p, pixel);
    return pixel;
}

TYPED_TEST(CameraJacobian, PointAndParameterJacobiansMatchCentralDifferences) {
    using Fixture = CameraFixture<TypeParam>;
    constexpr int N = TypeParam::N;
    const auto params = Fixture::params();
    const TypeParam model = Fixture::make(params);
    int checked = 0;
    for (const JacobianPoint &point : jacobianPoints()) {
        if (point.fisheyeOnly && !Fixture::FISHEYE) continue;
        Eigen::Vector2d valuePixel, pixel;
        // This first call without Jacobians decides validity and also gives the reference pixel:
        // asking for derivatives must not change the projection.
        if (!model.project(point.p, valuePixel)) continue;
        // The generic fisheye model has an angular term that is not smooth
        // on the optical axis itself.
        if (N == 22 && point.p.head<2>().norm() == 0) continue;
        ++checked;
        SCOPED_TRACE(point.name);
        Eigen::Matrix<double, 2, 4> dPoint;
        Eigen::Matrix<double, 2, N> dParam;
        ASSERT_TRUE(model.project(point.p, pixel, &dPoint, &dParam));
        EXPECT_LT((pixel - valuePixel).norm(), 1e-12);

        for (int i = 0; i < 4; ++i) {
            // The step grows with the value: 1e-6 for coordinates up to 1, but 3.8e-4 for a focal
            // length of 380 in the loop below. A fixed tiny step would drown in rounding there.
            // The tolerance is likewise relative, with a floor of 1e-5 for derivatives near zero.
            const double h = 1e-6 * std::max(1.0, std::abs(point.p[i]));
            Eigen::Vector4d plus = point.p, minus = point.p;
            plus[i] += h;
            minus[i] -= h;
            const Eigen::Vector2d numeric = (projected(model, plus) - projected(model, minus)) / (2 * h);
            EXPECT_NEAR(dPoint(0, i), numeric(0), 1e-5 * (1 + std::abs(numeric(0)))) << "point column " << i;
            EXPECT_NEAR(dPoint(1, i), numeric(1), 1e-5 * (1 + std::abs(numeric(1)))) << "point column " << i;
        }
        for (int j = 0; j < N; ++j) {
            const double h = 1e-6 * std::max(1.0, std::abs(params[j]));
            auto plus = params, minus = params;
            plus[j] += h;
            minus[j] -= h;
            // Each perturbed camera is built anew through the fixture, not with applyInc, whose
            // clamping could distort the difference.
            const Eigen::Vector2d numeric =
                (projected(Fixture::make(plus), point.p) - projected(Fixture::make(minus), point.p)) / (2 * h);
            EXPECT_NEAR(dParam(0, j), numeric(0), 1e-5 * (1 + std::abs(numeric(0)))) << "parameter " << j;
            EXPECT_NEAR(dParam(1, j), numeric(1), 1e-5 * (1 + std::abs(numeric(1)))) << "parameter " << j;
        }
    }
    // Guards against a test that passes because nearly all points were skipped. Pinhole models are
    // offered six points, the others eight, and the 22-parameter model loses the centre.
    EXPECT_GE(checked, 5);
}

TYPED_TEST(CameraJacobian, MissingJacobianOutputIsReportedNotIgnored) {
    const TypeParam model = CameraFixture<TypeParam>::make(CameraFixture<TypeParam>::params());
    Eigen::Vector2d pixel;
    Eigen::Matrix<double, 2, 4> dPoint;
    Eigen::Matrix<double, 2, TypeParam::N> dParam;
    const Eigen::Vector4d p(0.1, 0.1, 1, 1);
    try {
        // The two Jacobian pointers go together: passing just one of them throws, whichever is
        // missing.
        model.project(p, pixel, &dPoint, nullptr);
        FAIL() << "no exception";
    } catch (const std::runtime_error &error) {
        // Searching backwards from position 0 can only match at the start, so this is a prefix
        // test; the file name and line that may follow stay free.
        EXPECT_EQ(std::string(error.what()).rfind("***** Assertion (d_proj_d_param) failed in ", 0), 0u)
            << error.what();
    }
    EXPECT_THROW(model.project(p, pixel, nullptr, &dParam), std::runtime_error);
}

TYPED_TEST(CameraJacobian, IncrementOfTheWrongLengthIsRefused) {
    TypeParam model = CameraFixture<TypeParam>::make(CameraFixture<TypeParam>::params());
    const auto before = model.getParam();
    EXPECT_THROW(model.applyInc(Eigen::VectorXd::Ones(TypeParam::N - 1)), std::runtime_error);
    EXPECT_THROW(model.applyInc(Eigen::VectorXd::Ones(TypeParam::N + 1)), std::runtime_error);
    // The length has to be checked before anything is added, or a refused increment would leave
    // the camera half updated.
    EXPECT_EQ(model.getParam(), before);
    CameraVariant camera = model;
    // 30 exceeds the largest parameter count, 22, and even an all-zero increment is refused, since
    // the length decides.
    EXPECT_THROW(cameraApplyInc(camera, Eigen::VectorXd::Zero(30)), std::runtime_error);
}

TEST(RadialTangentialDistortion, JacobianMatchesCentralDifferences) {
    const auto camera =
        CameraFixture<PinholeRadtan8Camera<double>>::make(CameraFixture<PinholeRadtan8Camera<double>>::params());
    for (const Eigen::Vector2d &m : {Eigen::Vector2d(0, 0), Eigen::Vector2d(0.3, -0.2), Eigen::Vector2d(-0.6, 0.45)}) {
        Eigen::Vector2d d;
        Eigen::Matrix2d j;
        camera.distort(m, d, &j);
        for (int i = 0; i < 2; ++i) {
            const double h = 1e-6;
            Eigen::Vector2d plus = m, minus = m, dPlus, dMinus;
            plus[i] += h;
            minus[i] -= h;
            // Passed only because distort throws on a null Jacobian pointer, as the last check of
            // this test shows.
            Eigen::Matrix2d unused;
            camera.distort(plus, dPlus, &unused);
            camera.distort(minus, dMinus, &unused);
            EXPECT_LT((j.col(i) - (dPlus - dMinus) / (2 * h)).norm(), 1e-8);
        }
    }
    Eigen::Vector2d d;
    EXPECT_THROW(camera.distort(Eigen::Vector2d(0.1, 0.1), d, nullptr), std::runtime_error);
}

TEST(GenericFisheyeDistortion, DualNumberJacobianMatchesCentralDifferences) {
    const auto camera =
        CameraFixture<KannalaBrandtCamera18<double>>::make(CameraFixture<KannalaBrandtCamera18<double>>::params());
    // All three have a radius below 1 (the largest about 0.95), so they and their perturbed
    // neighbours stay inside the unit disc of bearings.
    for (const Eigen::Vector2d &s :
         {Eigen::Vector2d(0.2, -0.1), Eigen::Vector2d(-0.6, 0.5), Eigen::Vector2d(0.9, 0.3)}) {
        double mx, my;
        Eigen::Matrix2d j;
        ASSERT_TRUE(camera.distort(s[0], s[1], mx, my, &j));
        for (int i = 0; i < 2; ++i) {
            const double h = 1e-7;
            Eigen::Vector2d plus = s, minus = s, dPlus, dMinus;
            plus[i] += h;
            minus[i] -= h;
            camera.distort(plus[0], plus[1], dPlus[0], dPlus[1]);
            camera.distort(minus[0], minus[1], dMinus[0], dMinus[1]);
            EXPECT_LT((j.col(i) - (dPlus - dMinus) / (2 * h)).norm(), 1e-6);
        }
    }
    // Below the smallest bearing radius the mapping is the identity.
    double mx, my;
    Eigen::Matrix2d j;
    // The radius is about 2.2e-7. The fixture's coefficients are not zero, so exact equality shows
    // that they are bypassed here.
    ASSERT_TRUE(camera.distort(1e-7, -2e-7, mx, my, &j));
    EXPECT_EQ(mx, 1e-7);
    EXPECT_EQ(my, -2e-7);
    EXPECT_EQ(j, Eigen::Matrix2d::Identity());
}

} // namespace
