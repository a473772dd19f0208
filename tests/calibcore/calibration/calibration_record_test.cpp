/*
 * Exercises the in-memory calibration record and the camera functions that work on it. Cameras are
 * made from a model name and kept in a variant, and the free functions dispatch on the model it
 * holds. valuelessCamera() supplies a variant that holds none, to show that those functions throw
 * and that copying a record keeps that state. The remaining tests cover the record's defaults, the
 * storage of the spline, and corner projection with view angles, where the variant form must agree
 * with the plain projection.
 */
#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/corner_projection.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>
#include <variant>

namespace {

using namespace calibcore;

struct NameCase {
    const char *name;
    const char *model;
    // The expected active_params. Names of reduced models give a count that includes the four
    // intrinsics, such as 4 + 2 = 6 for "kb2"; the others give -1.
    int activeParams;
};

TEST(CameraTypeFromName, EveryNameAndAliasGivesItsModelAndActiveParameters) {
    const NameCase cases[] = {
        {"kb2", "kb4", 6},
        {"kannala-brandt2", "kb4", 6},
        {"kb3", "kb4", 7},
        {"kannala-brandt3", "kb4", 7},
        {"kannala-brandt4", "kb4", -1},
        {"opencv-fisheye", "kb4", -1},
        {"fisheye", "kb4", -1},
        {"kannala-brandt18", "kb18", -1},
        {"brown-conrady", "pinhole-radtan8", -1},
        {"opencv", "pinhole-radtan8", -1},
        {"pinhole-radtan6", "pinhole-radtan8", 10},
        {"pinhole-radtan4", "pinhole-radtan8", 8},
        {"pinhole-radtan8", "pinhole-radtan8", -1},
        {"pinhole", "pinhole", -1},
        {"ucm", "ucm", -1},
        {"kb18", "kb18", -1},
        {"kb4", "kb4", -1},
        {"ds", "ds", -1},
        {"eucm", "eucm", -1},
    };
    for (const NameCase &c : cases) {
        const CameraEntry entry = cameraTypeFromName(c.name);
        EXPECT_EQ(cameraModelName(entry), c.model) << c.name;
        EXPECT_EQ(entry.active_params, c.activeParams) << c.name;
        // The parameter vector has the full size of the model even for reduced names: "kb2" gives
        // eight zeros although its active count is 6.
        EXPECT_EQ(cameraParams(entry), Eigen::VectorXd::Zero(cameraParamCount(entry))) << c.name;
    }
    // A new camera has all coefficients zero, and its bound is 0 as well.
    EXPECT_EQ(std::get<PinholeRadtan8Camera<double>>(cameraTypeFromName("opencv").camera).getRpmax(), 0.0);
}

TEST(CameraTypeFromName, NamesAreExact) {
    // Case, a trailing blank, an empty name and a mere part of a name all count as unknown;
    // nothing is trimmed or matched loosely.
    for (const char *name : {"Pinhole", "pinhole ", "", "radtan"}) {
        // GetCapturedStderr ends the capture, so each name needs a new one.
        testing::internal::CaptureStderr();
        EXPECT_EQ(messageOf<std::runtime_error>([&] { cameraTypeFromName(name); }),
                  std::string("Orvanta invalid camera type ") + name);
        EXPECT_EQ(testing::internal::GetCapturedStderr(),
                  std::string("Orvanta ERROR: invalid camera type ") + name + "\n");
    }
}

TEST(CameraEntry, ParameterCountsFollowTheModelIndex) {
    // The names stand in the order of the variant's alternatives, because the loop index is
    // compared with index(). Reordering the alternatives means reordering both arrays.
    const char *names[] = {"eucm", "ds", "kb4", "kb18", "ucm", "pinhole", "pinhole-radtan8"};
    const int counts[] = {6, 6, 8, 22, 5, 4, 12};
    for (int i = 0; i < 7; ++i) {
        const CameraEntry entry = cameraTypeFromName(names[i]);
        EXPECT_EQ(entry.camera.index(), static_cast<std::size_t>(i));
        EXPECT_EQ(cameraParamCount(entry), counts[i]);
    }
}

// Returns a variant that holds no model. The exception is swallowed on purpose, since only the
// state it leaves behind is wanted.
CameraVariant valuelessCamera() {
    // Throwing while the variant changes alternative leaves it valueless.
    struct ThrowingConversion {
        // The conversion runs while emplace constructs the new camera, when the old one is already
        // destroyed. Throwing before the call to emplace would leave the old camera in place.
        operator PinholeCamera<double>() const { throw std::runtime_error("conversion"); }
    };
    CameraVariant camera = UnifiedCamera<double>();
    try {
        camera.emplace<PinholeCamera<double>>(ThrowingConversion());
    } catch (const std::runtime_error &) {
    }
    return camera;
}

TEST(CameraVariant, ValuelessCameraRaisesBadVariantAccess) {
    CameraVariant camera = valuelessCamera();
    // If the variant still held a camera, the checks below would test nothing, so the test stops
    // here.
    ASSERT_TRUE(camera.valueless_by_exception());
    const std::string expected = "bad variant access";
    EXPECT_EQ(messageOf<std::bad_variant_access>([&] { cameraModelName(camera); }), expected);
    EXPECT_EQ(messageOf<std::bad_variant_access>([&] { cameraParams(camera); }), expected);
    EXPECT_EQ(messageOf<std::bad_variant_access>([&] { cameraParamCount(camera); }), expected);
    Eigen::Vector4d ray;
    EXPECT_EQ(messageOf<std::bad_variant_access>([&] { cameraUnproject(camera, Eigen::Vector2d(1, 1), ray); }),
              expected);
    EXPECT_EQ(messageOf<std::bad_variant_access>([&] { cameraApplyInc(camera, Eigen::VectorXd::Zero(4)); }), expected);
    Vector2dList projections, angles;
    std::vector<bool> valid;
    // The point list is empty and the call still throws, so the model is looked up even when there
    // is nothing to project.
    EXPECT_EQ(messageOf<std::bad_variant_access>([&] {
                  cameraProjectPoints(camera, Eigen::Matrix4d::Identity(), Vector4dList(), projections, valid);
              }),
              expected);
    EXPECT_EQ(messageOf<std::bad_variant_access>([&] {
                  projectCornersWithAngles(Vector4dList(), Eigen::Matrix4d::Identity(), camera, projections, valid,
                                           angles);
              }),
              expected);
}

TEST(Calibration, NewRecordDefaults) {
    const Calibration<double> calibration;
    EXPECT_TRUE(calibration.T_i_c.empty());
    EXPECT_TRUE(calibration.intrinsics.empty());
    EXPECT_EQ(calibration.imu_to_output.matrix(), Eigen::Matrix4d::Identity());
    // These values also reach loaded calibrations: a file that omits a field keeps the default, so
    // changing one here changes results for such files.
    EXPECT_EQ(calibration.update_rate, 200.0);
    EXPECT_EQ(calibration.camera_time_offset_ns, 0);
    EXPECT_EQ(calibration.gyro_noise_std, Eigen::Vector3d::Constant(2.82e-4));
    EXPECT_EQ(calibration.accel_noise_std, Eigen::Vector3d::Constant(0.016));
    EXPECT_EQ(calibration.gyro_bias_std, Eigen::Vector3d::Constant(1e-4));
    EXPECT_EQ(calibration.accel_bias_std, Eigen::Vector3d::Constant(0.001));
    EXPECT_TRUE(calibration.accel_calibration_bias.isZero());
    EXPECT_TRUE(calibration.gyro_calibration_bias.isZero());
}

TEST(Calibration, CopyIsIndependentOfItsSource) {
    Calibration<double> source;
    source.intrinsics.push_back(cameraTypeFromName("pinhole-radtan4"));
    // The count 3 belongs to no named model; it shows that the copy takes active_params over even
    // when there is no camera.
    source.intrinsics.push_back(CameraEntry{valuelessCamera(), 3});
    source.T_i_c.resize(2);
    RdSpline<1, 4, double> spline(50000000000, 0);
    spline.knotsPushBack(Eigen::Matrix<double, 1, 1>(0.5));
    source.vignette.push_back(spline);

    Calibration<double> copy = source;
    Eigen::VectorXd inc = Eigen::VectorXd::Zero(12);
    inc.head<4>() << 400, 400, 320, 240;
    // The parameters start at zero, so after the increment they equal the increment itself. It
    // needs twelve entries, the size of this model.
    cameraApplyInc(copy.intrinsics[0].camera, inc);
    copy.vignette[0].getKnots()[0](0) = 0.9;
    copy.T_i_c[1] = util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond::Identity());

    // Each change above was made to the copy, so the source must still show its old values: zero
    // parameters, a knot of 0.5 and no translation.
    EXPECT_TRUE(cameraParams(source.intrinsics[0]).isZero());
    EXPECT_EQ(cameraParams(copy.intrinsics[0]).head<4>(), inc.head<4>());
    EXPECT_EQ(copy.intrinsics[0].active_params, 8);
    EXPECT_TRUE(copy.intrinsics[1].camera.valueless_by_exception());
    EXPECT_EQ(copy.intrinsics[1].active_params, 3);
    EXPECT_EQ(source.vignette[0].getKnots()[0](0), 0.5);
    EXPECT_EQ(source.T_i_c[1].translation(), Eigen::Vector3d::Zero());
}

TEST(RdSpline, StoresSpacingStartAndPowersOfTheRate) {
    RdSpline<1, 4, double> spline(50000000000, 7);
    EXPECT_EQ(spline.getTimeIntervalNs(), 50000000000);
    EXPECT_EQ(spline.minTimeNs(), 7);
    EXPECT_EQ(spline.invSpacingPowers()[0], 1.0);
    // The rate is per second, not per nanosecond: 50000000000 ns are 50 s, and 1 / 50 = 0.02.
    // Entry i holds the rate to the power i, so entry 0 is 1.
    EXPECT_DOUBLE_EQ(spline.invSpacingPowers()[1], 0.02);
    EXPECT_DOUBLE_EQ(spline.invSpacingPowers()[3], 0.02 * 0.02 * 0.02);
    spline.knotsPushBack(Eigen::Matrix<double, 1, 1>(1.5));
    spline.knotsPushBack(Eigen::Matrix<double, 1, 1>(-2));
    ASSERT_EQ(spline.getKnots().size(), 2u);
    EXPECT_EQ(spline.getKnots()[1](0), -2.0);
}

// The polar angle is measured from the z axis. The azimuth starts at the y axis and grows towards
// x, as atan2(x, y) does: (0, 1, 1) gives 0 and (1, 0, 1) gives pi / 2.
struct AngleCase {
    const char *name;
    Eigen::Vector4d p;
    double polar;
    double azimuth;
};

TEST(ProjectCornersWithAngles, ViewAnglesAndProjectionsOfEveryPoint) {
    const AngleCase cases[] = {
        {"ahead", Eigen::Vector4d(0, 0, 2, 1), 0, 0},
        {"behind", Eigen::Vector4d(0, 0, -2, 1), M_PI, 0},
        {"up the y axis", Eigen::Vector4d(0, 1, 1, 1), M_PI / 4, 0},
        {"along the x axis", Eigen::Vector4d(1, 0, 1, 1), M_PI / 4, M_PI / 2},
        {"in the image plane", Eigen::Vector4d(-1, 0, 0, 1), M_PI / 2, -M_PI / 2},
    };
    Vector4dList points;
    for (const AngleCase &c : cases) points.push_back(c.p);
    // The transform moves the target 1 m along x; the points above are
    // given in the camera frame, so they are shifted back first.
    Eigen::Matrix4d T = Eigen::Matrix4d::Identity();
    T(0, 3) = 1;
    for (Eigen::Vector4d &p : points) p.x() -= 1;

    const PinholeCamera<double> pinhole((Eigen::Matrix<double, 4, 1>() << 450, 455, 320, 240).finished());
    Vector2dList projections, angles;
    std::vector<bool> valid;
    projectCornersWithAnglesForModel(points, T, pinhole, projections, valid, angles);
    ASSERT_EQ(angles.size(), 5u);
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_NEAR(angles[i][0], cases[i].polar, 1e-15);
        EXPECT_NEAR(angles[i][1], cases[i].azimuth, 1e-15);
        Eigen::Vector2d expected;
        // Projecting the camera-frame point directly must give the same validity. The coordinates
        // are compared only where the projection is valid.
        EXPECT_EQ(valid[i], pinhole.project(cases[i].p, expected));
        if (valid[i]) {
            EXPECT_EQ(projections[i], expected);
        }
    }
    // This point has z = 0, so dividing by depth gives no finite coordinate. Its angles were still
    // checked in the loop above.
    EXPECT_FALSE(valid[4]);
    EXPECT_FALSE(std::isfinite(projections[4][0]));

    // The variant form gives the same as the plain point projection.
    const CameraVariant camera = pinhole;
    Vector2dList plain;
    std::vector<bool> plainValid;
    cameraProjectPoints(camera, T, points, plain, plainValid);
    Vector2dList viaVariant;
    projectCornersWithAngles(points, T, camera, viaVariant, valid, angles);
    EXPECT_EQ(valid, plainValid);
    // The fifth point is left out because its coordinates are not finite, and a NaN would not even
    // equal itself.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(viaVariant[i], plain[i]);

    // The output lists still hold five entries from the call before, so this shows that they are
    // emptied.
    projectCornersWithAngles(Vector4dList(), T, camera, viaVariant, valid, angles);
    EXPECT_TRUE(viaVariant.empty());
    EXPECT_TRUE(valid.empty());
    EXPECT_TRUE(angles.empty());
}

} // namespace
