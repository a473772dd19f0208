/*
 * Pins down the rules of single camera models that a table over all models cannot express: where
 * projection and unprojection become invalid, what a failed call leaves in its outputs, and how
 * increments are clamped. Cameras are mostly built with round or zero parameters so that the
 * expected result can be worked out by hand, often exactly on a limit. The last test covers the
 * variant that holds any of the models, with its order, names and parameter counts.
 */
#include "camera_fixtures.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using namespace calibcore;

// A pixel value that no projection here produces; finding it unchanged afterwards proves that
// project wrote nothing.
const Eigen::Vector2d UNWRITTEN(-12345, -12345);

TEST(DoubleSphereCamera, AlphaOneHalfTakesTheSecondWeight) {
    // α = 0.5 gives w1 = α / (1 − α) = 1 and with ξ = 0 the bound z > −|p|:
    // straight behind is invalid, just off it is valid.
    const DoubleSphereCamera<double> camera((Eigen::Matrix<double, 6, 1>() << 300, 300, 320, 240, 0, 0.5).finished());
    Eigen::Vector2d pixel;
    // Here |p| = 1, so the bound asks for −1 > −1, which fails. In the next line |p| is about
    // 1.0000005 and the same depth passes.
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0, 0, -1, 1), pixel));
    EXPECT_TRUE(camera.project(Eigen::Vector4d(1e-3, 0, -1, 1), pixel));
}

TEST(DoubleSphereCamera, IncrementsClampXiAndAlpha) {
    DoubleSphereCamera<double> camera((Eigen::Matrix<double, 6, 1>() << 300, 300, 320, 240, 0.5, 0.5).finished());
    // ξ would become 0.5 − 2 = −1.5 and is held at −1; α would become 1.4 and is held at 1. The
    // first four parameters are simply added.
    camera.applyInc((Eigen::Matrix<double, 6, 1>() << 1, 2, 3, 4, -2, 0.9).finished());
    EXPECT_EQ(camera.getParam(), (Eigen::Matrix<double, 6, 1>() << 301, 302, 323, 244, -1, 1).finished());
}

TEST(ExtendedUnifiedCamera, IncrementsClampAlphaAndKeepBetaPositive) {
    ExtendedUnifiedCamera<double> camera((Eigen::Matrix<double, 6, 1>() << 300, 300, 320, 240, 0.6, 1.0).finished());
    // α reaches 1.2 and is cut to 1, β reaches −1 and is raised to 1e-5. The second increment
    // takes α to −2, which is cut to 0.
    camera.applyInc((Eigen::Matrix<double, 6, 1>() << 0, 0, 0, 0, 0.6, -2).finished());
    EXPECT_EQ(camera.getParam()[4], 1.0);
    EXPECT_EQ(camera.getParam()[5], 1e-5);
    camera.applyInc((Eigen::Matrix<double, 6, 1>() << 0, 0, 0, 0, -3, 0).finished());
    EXPECT_EQ(camera.getParam()[4], 0.0);
}

TEST(PinholeCamera, DepthThreshold) {
    const PinholeCamera<double> camera((Eigen::Matrix<double, 4, 1>() << 450, 455, 320, 240).finished());
    Eigen::Vector2d pixel;
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0.1, 0.2, 0, 1), pixel));
    // The pixel is written even though the call fails, and the division by zero depth leaves both
    // coordinates non-finite. Callers have to go by the return value.
    EXPECT_FALSE(std::isfinite(pixel[0]));
    EXPECT_FALSE(std::isfinite(pixel[1]));
    // The threshold itself counts as valid: depth 1e-5 passes, 0.99e-5 does not.
    EXPECT_TRUE(camera.project(Eigen::Vector4d(0, 0, 1e-5, 1), pixel));
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0, 0, 0.99e-5, 1), pixel));
}

TEST(KannalaBrandtCamera4, AxisAndBehindTheCamera) {
    const auto camera = calibcore_test::CameraFixture<KannalaBrandtCamera4<double>>::make(
        calibcore_test::CameraFixture<KannalaBrandtCamera4<double>>::params());
    Eigen::Vector2d pixel;
    EXPECT_TRUE(camera.project(Eigen::Vector4d(0, 0, 1, 1), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(320, 240));
    // Straight behind, the point has no direction around the axis, so no single pixel belongs to
    // it.
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0, 0, -1, 1), pixel));
    // Nearly straight behind, through the fisheye branch: θ close to π.
    ASSERT_TRUE(camera.project(Eigen::Vector4d(1e-4, 0, -1, 1), pixel));
    const double theta = M_PI - 1e-4;
    const double t2 = theta * theta;
    // The fisheye polynomial θ (1 + k1 θ² + k2 θ⁴ + k3 θ⁶ + k4 θ⁸) in nested form. So far out the
    // higher terms win: the result is about −1.02, which puts the pixel near x = −68, left of the
    // centre although the point has positive x.
    const double thetaD = theta * (1 + t2 * (0.01 + t2 * (-0.005 + t2 * (0.001 + t2 * -0.0002))));
    EXPECT_NEAR(pixel[0], 380 * thetaD + 320, 1e-6);
    Eigen::Vector4d ray;
    EXPECT_TRUE(camera.unproject(Eigen::Vector2d(320, 240), ray));
    // Rays are directions, hence the fourth component 0.
    EXPECT_EQ(ray, Eigen::Vector4d(0, 0, 1, 0));
}

TEST(KannalaBrandtCamera4, ZeroCoefficientsUnprojectRadiusOneToOneRadian) {
    const KannalaBrandtCamera4<double> camera(
        (Eigen::Matrix<double, 8, 1>() << 400, 400, 320, 240, 0, 0, 0, 0).finished());
    Eigen::Vector4d ray;
    // The normalised pixel is (0.6, 0.8), of length 1. Without coefficients the distorted angle
    // equals the angle itself, so the ray lies one radian off the axis and keeps the ratio 0.8 /
    // 0.6 between its y and x.
    EXPECT_TRUE(camera.unproject(Eigen::Vector2d(320 + 0.6 * 400, 240 + 0.8 * 400), ray));
    EXPECT_NEAR(std::acos(ray[2]), 1.0, 1e-12);
    EXPECT_NEAR(ray[1] / ray[0], 0.8 / 0.6, 1e-12);
}

TEST(KannalaBrandtCamera18, FailedProjectionWritesNothing) {
    const auto camera = calibcore_test::CameraFixture<KannalaBrandtCamera18<double>>::make(
        calibcore_test::CameraFixture<KannalaBrandtCamera18<double>>::params());
    Eigen::Vector2d pixel = UNWRITTEN;
    // Depths of zero and below are refused before any output is touched, the Jacobian included. A
    // tiny positive depth, as in the last case, also fails but does write the pixel, so an altered
    // pixel is no sign of success.
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0.5, 0.1, 0, 1), pixel));
    EXPECT_EQ(pixel, UNWRITTEN);
    Eigen::Matrix<double, 2, 4> dPoint = Eigen::Matrix<double, 2, 4>::Constant(7);
    Eigen::Matrix<double, 2, 22> dParam = Eigen::Matrix<double, 2, 22>::Constant(7);
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0.5, 0.1, -1, 1), pixel, &dPoint, &dParam));
    EXPECT_EQ(pixel, UNWRITTEN);
    EXPECT_EQ(dPoint, (Eigen::Matrix<double, 2, 4>::Constant(7)));
    // Written, but below the depth threshold.
    EXPECT_FALSE(camera.project(Eigen::Vector4d(0.5, 0.1, 1e-6, 1), pixel));
    EXPECT_NE(pixel, UNWRITTEN);
}

// Includes normalised radii between 1 and π/2, where the normalised pixel
// itself is no bearing and cannot start the iteration.
TEST(KannalaBrandtCamera18, ZeroCoefficientsUnprojectToTheAngleRho) {
    Eigen::Matrix<double, 22, 1> params = Eigen::Matrix<double, 22, 1>::Zero();
    params.head<4>() << 300, 300, 320, 240;
    const KannalaBrandtCamera18<double> camera(params);
    // The radii are 0.5, about 0.92, 1.4 and about 1.42, all below π/2. For 1.4 the bearing has
    // length sin(1.4), about 0.985, so a solution exists inside the unit disc although the pixel
    // lies outside it.
    for (const Eigen::Vector2d &m : {Eigen::Vector2d(0.3, 0.4), Eigen::Vector2d(-0.9, 0.2), Eigen::Vector2d(0, -1.4),
                                     Eigen::Vector2d(1.1, -0.9)}) {
        Eigen::Vector4d ray;
        ASSERT_TRUE(camera.unproject(Eigen::Vector2d(320 + 300 * m[0], 240 + 300 * m[1]), ray));
        const double rho = m.norm();
        EXPECT_NEAR(std::acos(ray[2]), rho, 1e-5);
        EXPECT_NEAR(std::atan2(ray[1], ray[0]), std::atan2(m[1], m[0]), 1e-9);
    }
}

TEST(KannalaBrandtCamera18, NewtonLeavingTheUnitDiscIsInvalid) {
    // A strong negative radial term folds the mapping: far pixels have no
    // forward bearing.
    Eigen::Matrix<double, 22, 1> params = Eigen::Matrix<double, 22, 1>::Zero();
    // The radius θ − 0.3 θ³ peaks at about 0.70 near θ = 1.05. A normalised pixel at 1.5 is
    // therefore out of reach, while 0.5 is met near θ = 0.55.
    params.head<5>() << 300, 300, 320, 240, -0.3;
    const KannalaBrandtCamera18<double> camera(params);
    Eigen::Vector4d ray;
    EXPECT_FALSE(camera.unproject(Eigen::Vector2d(320 + 300 * 1.5, 240), ray));
    EXPECT_TRUE(camera.unproject(Eigen::Vector2d(320 + 300 * 0.5, 240), ray));
}

TEST(PinholeRadtan8Camera, ZeroCoefficientsHaveNoBoundAndUnprojectLikeAPinhole) {
    Eigen::Matrix<double, 12, 1> params = Eigen::Matrix<double, 12, 1>::Zero();
    params.head<4>() << 450, 455, 320, 240;
    // UNSET_RPMAX asks the constructor to compute the bound from the coefficients. Without
    // distortion nothing folds, and the result 0 stands for no bound.
    const PinholeRadtan8Camera<double> camera(params, PinholeRadtan8Camera<double>::UNSET_RPMAX);
    EXPECT_EQ(camera.getRpmax(), 0.0);
    EXPECT_EQ(camera.computeRpmax(), 0.0);
    const PinholeCamera<double> pinhole(params.head<4>());
    for (const Eigen::Vector2d &pixel : {Eigen::Vector2d(320, 240), Eigen::Vector2d(0, 0), Eigen::Vector2d(600, 50)}) {
        Eigen::Vector4d ray, expected;
        EXPECT_TRUE(camera.unproject(pixel, ray));
        pinhole.unproject(pixel, expected);
        EXPECT_LT((ray - expected).norm(), 1e-15);
    }
}

TEST(PinholeRadtan8Camera, BoundInvalidatesButStillWritesThePixel) {
    Eigen::Matrix<double, 12, 1> params = Eigen::Matrix<double, 12, 1>::Zero();
    params.head<4>() << 450, 455, 320, 240;
    const PinholeRadtan8Camera<double> bounded(params, 0.5);
    Eigen::Vector2d pixel = UNWRITTEN;
    // The normalised radius 0.6 exceeds the bound 0.5, yet the pixel (590, 240) is written. (0.4,
    // 0.2) has radius about 0.447 and passes. Unprojecting that first pixel has to fail as well,
    // so that both directions agree on the valid region.
    EXPECT_FALSE(bounded.project(Eigen::Vector4d(0.6, 0, 1, 1), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2d(450 * 0.6 + 320, 240));
    EXPECT_TRUE(bounded.project(Eigen::Vector4d(0.4, 0.2, 1, 1), pixel));
    Eigen::Vector4d ray;
    EXPECT_FALSE(bounded.unproject(Eigen::Vector2d(320 + 450 * 0.6, 240), ray));
    const PinholeRadtan8Camera<double> unbounded(params, 0.0);
    EXPECT_TRUE(unbounded.project(Eigen::Vector4d(60, 0, 1, 1), pixel));
}

TEST(PinholeRadtan8Camera, FoldingDistortionGetsABoundThatIncrementsKeepCurrent) {
    // k1 < 0 folds the radial mapping back at r² = −1 / (3 k1).
    Eigen::Matrix<double, 12, 1> params = Eigen::Matrix<double, 12, 1>::Zero();
    params.head<5>() << 450, 455, 320, 240, -0.3;
    PinholeRadtan8Camera<double> camera(params, PinholeRadtan8Camera<double>::UNSET_RPMAX);
    // With k1 = −0.3 the slope 1 − 0.9 r² vanishes at r of about 1.054. The computed bound must
    // lie below that, but not below 70 % of it, or usable field of view would be lost.
    const double fold = std::sqrt(1 / 0.9);
    EXPECT_GT(camera.getRpmax(), 0.7 * fold);
    EXPECT_LT(camera.getRpmax(), fold);

    Eigen::Matrix<double, 12, 1> inc = Eigen::Matrix<double, 12, 1>::Zero();
    // k1 becomes −0.4, which moves the fold in to √(1 / 1.2), about 0.913. A bound kept from
    // before the increment could admit points past the new fold.
    inc[4] = -0.1;
    inc[7] = 0.001;
    camera.applyInc(inc);
    EXPECT_EQ(camera.getRpmax(), camera.computeRpmax());
    EXPECT_GT(camera.getRpmax(), 0.7 * std::sqrt(1 / 1.2));
    EXPECT_LT(camera.getRpmax(), std::sqrt(1 / 1.2));
    // Computing the bound leaves the stored one alone.
    const PinholeRadtan8Camera<double> fixedBound(params, 0.25);
    EXPECT_GT(fixedBound.computeRpmax(), 0.0);
    EXPECT_EQ(fixedBound.getRpmax(), 0.25);
}

TEST(UnifiedCamera, BoundaryRadiusIsInvalid) {
    // α = 0.75: r'² = ((1 − α)·m)² at m = (4, 4) is exactly 2 = 1 / (2α − 1).
    const UnifiedCamera<double> camera((Eigen::Matrix<double, 5, 1>() << 1, 1, 0, 0, 0.75).finished());
    Eigen::Vector4d ray;
    EXPECT_FALSE(camera.unproject(Eigen::Vector2d(4, 4), ray));
    EXPECT_TRUE(camera.unproject(Eigen::Vector2d(3.99, 3.99), ray));
}

TEST(DoubleSphereCamera, LargeRadiusIsInvalid) {
    // α = 0.6: valid only for r² < 1 / (2α − 1) = 5.
    const DoubleSphereCamera<double> camera((Eigen::Matrix<double, 6, 1>() << 1, 1, 0, 0, 0.1, 0.6).finished());
    Eigen::Vector4d ray;
    // r² is 6.25 here and 9 in the next line, both over 5; (2, 0.99) gives about 4.98 and is just
    // inside.
    EXPECT_FALSE(camera.unproject(Eigen::Vector2d(2.5, 0), ray));
    EXPECT_FALSE(camera.unproject(Eigen::Vector2d(3, 0), ray));
    EXPECT_TRUE(camera.unproject(Eigen::Vector2d(2, 0.99), ray));
}

TEST(PinholeCamera, PrincipalPointUnprojectsToTheAxis) {
    const PinholeCamera<double> camera((Eigen::Matrix<double, 4, 1>() << 450, 455, 320, 240).finished());
    Eigen::Vector4d ray;
    EXPECT_TRUE(camera.unproject(Eigen::Vector2d(320, 240), ray));
    EXPECT_EQ(ray, Eigen::Vector4d(0, 0, 1, 0));
}

TEST(CameraVariant, NamesCountsAndNameLookup) {
    const char *names[] = {"eucm", "ds", "kb4", "kb18", "ucm", "pinhole", "pinhole-radtan8"};
    const int counts[] = {6, 6, 8, 22, 5, 4, 12};
    // The order must match the variant's alternatives, since index() is compared with the
    // position, and the names and counts above follow it. Default-constructed cameras have all
    // parameters zero.
    const CameraVariant models[] = {ExtendedUnifiedCamera<double>(), DoubleSphereCamera<double>(),
                                    KannalaBrandtCamera4<double>(),  KannalaBrandtCamera18<double>(),
                                    UnifiedCamera<double>(),         PinholeCamera<double>(),
                                    PinholeRadtan8Camera<double>()};
    for (std::size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(models[i].index(), i);
        EXPECT_EQ(cameraModelName(models[i]), names[i]);
        EXPECT_EQ(cameraParamCount(models[i]), counts[i]);
        EXPECT_EQ(cameraParams(models[i]), Eigen::VectorXd::Zero(counts[i]));
        CameraVariant byName = PinholeRadtan8Camera<double>();
        // The lookup knows the first six names and answers false for pinhole-radtan8. Starting
        // from that model, index 6, shows that each successful lookup really switches the
        // alternative and that the failed one leaves it.
        EXPECT_EQ(cameraFromName(byName, names[i]), i != 6) << names[i];
        EXPECT_EQ(byName.index(), i != 6 ? i : 6u);
    }
    CameraVariant camera =
        KannalaBrandtCamera4<double>(calibcore_test::CameraFixture<KannalaBrandtCamera4<double>>::params());
    // Names are matched with case, and a failed lookup must keep both the held model and its
    // parameters.
    EXPECT_FALSE(cameraFromName(camera, "Pinhole"));
    EXPECT_EQ(cameraParams(camera),
              Eigen::VectorXd(calibcore_test::CameraFixture<KannalaBrandtCamera4<double>>::params()));
}

} // namespace
