/*
 * Runs each camera model through two typed tests: pixels are unprojected to rays and projected
 * back, and the same model is then held in a CameraVariant whose free functions must return what
 * direct calls return. The test bodies are instantiated for the types in AllModels and take
 * parameters and model from CameraFixture, so a model joins both tests by being listed there and
 * having a fixture.
 */
#include "camera_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace calibcore;
using calibcore_test::CameraFixture;

template <class Model>
class CameraRoundTrip : public ::testing::Test {};

// Pixel tolerance of unproject-then-project: closed forms are exact up to
// rounding; the iterative models stop at their own residual tolerance.
template <class Model>
constexpr double ROUND_TRIP_TOLERANCE = 1e-9;
template <>
constexpr double ROUND_TRIP_TOLERANCE<KannalaBrandtCamera4<double>> = 1e-6;
template <>
constexpr double ROUND_TRIP_TOLERANCE<KannalaBrandtCamera18<double>> = 1e-3;
template <>
constexpr double ROUND_TRIP_TOLERANCE<PinholeRadtan8Camera<double>> = 1e-3;

using AllModels = ::testing::Types<ExtendedUnifiedCamera<double>, DoubleSphereCamera<double>,
                                   KannalaBrandtCamera4<double>, KannalaBrandtCamera18<double>, UnifiedCamera<double>,
                                   PinholeCamera<double>, PinholeRadtan8Camera<double>>;
TYPED_TEST_SUITE(CameraRoundTrip, AllModels);

TYPED_TEST(CameraRoundTrip, UnprojectThenProjectReturnsThePixelOverTheImage) {
    const auto params = CameraFixture<TypeParam>::params();
    // The radial-tangential camera with the bound it computes for itself.
    TypeParam model = CameraFixture<TypeParam>::make(params);
    // The discarded branch is not instantiated, so models with another parameter count need
    // neither UNSET_RPMAX nor this constructor.
    if constexpr (TypeParam::N == 12) model = TypeParam(params, TypeParam::UNSET_RPMAX);
    int valid = 0;
    // Both borders are included, giving 17 columns (0 to 640) and 13 rows (0 to 480).
    for (double u = 0; u <= 640; u += 40) {
        for (double v = 0; v <= 480; v += 40) {
            const Eigen::Vector2d pixel(u, v);
            Eigen::Vector4d ray;
            // A rejected pixel is not an error at this point; the count after the loops fails if
            // one was skipped, and also stops a model that rejects everything from passing.
            if (!model.unproject(pixel, ray)) continue;
            ++valid;
            EXPECT_EQ(ray[3], 0.0);
            Eigen::Vector2d back;
            ASSERT_TRUE(model.project(ray, back)) << u << ", " << v;
            EXPECT_LT((back - pixel).norm(), ROUND_TRIP_TOLERANCE<TypeParam>) << u << ", " << v;
            // Unit rays, except the fisheye model's pinhole branch at the centre.
            EXPECT_NEAR(ray.head<3>().norm(), 1.0, 1e-9);
        }
    }
    // Every pixel of this image lies in every model's valid region.
    EXPECT_EQ(valid, 17 * 13);
}

TYPED_TEST(CameraRoundTrip, VariantDispatchMatchesTheModel) {
    const TypeParam model = CameraFixture<TypeParam>::make(CameraFixture<TypeParam>::params());
    const CameraVariant camera = model;
    EXPECT_EQ(cameraParams(camera), Eigen::VectorXd(model.getParam()));
    EXPECT_EQ(cameraParamCount(camera), TypeParam::N);

    Vector4dList points = {Eigen::Vector4d(0.1, 0.2, 1, 1), Eigen::Vector4d(-0.3, 0.1, 2, 1)};
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    // Moves the depths 1 and 2 to 1.5 and 2.5, so a dispatch that ignored the transform would give
    // other pixels.
    T(2, 3) = 0.5;
    Vector2dList projections;
    std::vector<bool> valid;
    cameraProjectPoints(camera, T, points, projections, valid);
    ASSERT_EQ(projections.size(), 2u);
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d expected;
        EXPECT_EQ(valid[i], model.project(T * points[i], expected));
        EXPECT_EQ(projections[i], expected);
    }
    // The output vectors still hold two results here, so an empty input has to clear them.
    cameraProjectPoints(camera, T, Vector4dList(), projections, valid);
    EXPECT_TRUE(projections.empty());
    EXPECT_TRUE(valid.empty());

    // One overload reports success through its last argument, the other through its return value.
    Eigen::Vector4d rayByFlag, rayByResult, expectedRay;
    bool flag = false;
    cameraUnproject(camera, Eigen::Vector2d(100, 50), rayByFlag, flag);
    EXPECT_EQ(flag, cameraUnproject(camera, Eigen::Vector2d(100, 50), rayByResult));
    EXPECT_EQ(flag, model.unproject(Eigen::Vector2d(100, 50), expectedRay));
    EXPECT_EQ(rayByFlag, expectedRay);
    EXPECT_EQ(rayByResult, expectedRay);
}

} // namespace
