/*
 * Tests the camera models through the common Camera interface: rays to pixels, pixels to rays, the
 * projection Jacobian, pixel validity and the rules for creating a camera. The parameterized tests
 * run the same round trips and derivative checks on every case of allModels(). The others pin
 * single models to closed-form values, to OpenCV's projection or to exact error texts. Tests build
 * their own cameras and share no state, so they can run in any order.
 */
#include "camera_test_models.h"
#include "support/exception_message.h"
#include "tracker/camera/camera.h"

#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <cmath>

namespace {

using camera_test::allModels;
using camera_test::intrinsics;
using camera_test::ModelCase;
using tracker::Camera;

// Holds no camera: each test builds one from GetParam(), which lets a test change the parameters
// before building.
class EveryModel : public testing::TestWithParam<ModelCase> {};

// The case name becomes the test's suffix. GoogleTest needs these suffixes to be distinct and made
// of letters, digits and underscores, so a new case in allModels() must keep to that.
INSTANTIATE_TEST_SUITE_P(Models, EveryModel, testing::ValuesIn(allModels()),
                         [](const testing::TestParamInfo<ModelCase> &info) { return info.param.name; });

TEST_P(EveryModel, UnprojectThenProjectReturnsThePixel) {
    auto camera = GetParam().build();
    // Counts the pixels that have a ray. The grid has 21 rows and 21 columns, 441 pixels, so the
    // bound of 300 at the end asks for about two thirds of them. Without it, a model that rejects
    // every pixel would pass, because the loop skips rejected ones.
    int valid = 0;
    for (double y = 0.0; y < 480.0; y += 23.5) {
        for (double x = 0.0; x < 640.0; x += 31.25) {
            const Eigen::Vector2d pixel(x, y);
            Eigen::Vector3d ray;
            if (!camera->pixelToRay(pixel, ray)) continue;
            ++valid;
            EXPECT_NEAR(ray.norm(), 1.0, 1e-12) << pixel.transpose();
            Eigen::Vector2d back;
            // A pixel that has a ray must also be reachable from that ray. The assertion stops the
            // test here because `back` has no defined value after a failed projection.
            ASSERT_TRUE(camera->rayToPixel(ray, back)) << pixel.transpose();
            EXPECT_LT((back - pixel).norm(), 0.01) << pixel.transpose();
        }
    }
    // Most of the image must unproject for every realistic model.
    EXPECT_GT(valid, 300);
}

TEST_P(EveryModel, ProjectThenUnprojectReturnsTheRayDirection) {
    auto camera = GetParam().build();
    // The columns of the rotation are the virtual camera's axes in the ray frame, so multiplying
    // by it aims the test rays at the part of space a rotated camera looks at. Without it, rotated
    // cases would be tried off their own axis.
    const Eigen::Matrix3d r = camera->rotation();
    for (double ax = -0.6; ax <= 0.6; ax += 0.15) {
        for (double ay = -0.45; ay <= 0.45; ay += 0.15) {
            // The length of 3 checks that projection ignores the distance. The comparison below is
            // with the normalized ray, since pixelToRay returns unit vectors. At the corner (-0.6,
            // -0.45) the tangent is 0.75, about 36.9 degrees off the axis.
            const Eigen::Vector3d ray = 3.0 * (r * Eigen::Vector3d(ax, ay, 1.0)).normalized();
            Eigen::Vector2d pixel;
            ASSERT_TRUE(camera->rayToPixel(ray, pixel)) << ray.transpose();
            Eigen::Vector3d back;
            ASSERT_TRUE(camera->pixelToRay(pixel, back)) << ray.transpose();
            EXPECT_LT((back - ray.normalized()).norm(), 2e-5) << ray.transpose();
        }
    }
}

TEST_P(EveryModel, ProjectionJacobianMatchesFiniteDifferences) {
    auto camera = GetParam().build();
    const Eigen::Matrix3d r = camera->rotation();
    const std::vector<Eigen::Vector3d> rays = {
        r * Eigen::Vector3d(0.0, 0.0, 1.0), // optical axis
        r * Eigen::Vector3d(0.003, -0.002, 2.0), // next to the centre
        r * Eigen::Vector3d(-0.7, -0.5, 1.0), // towards the top-left corner
        r * Eigen::Vector3d(0.75, 0.55, 1.2), // towards the bottom-right corner
    };
    for (const Eigen::Vector3d &ray : rays) {
        Eigen::Vector2d pixel;
        Camera::Jacobian jacobian;
        ASSERT_TRUE(camera->rayToPixel(ray, pixel, &jacobian)) << ray.transpose();
        // Projects again without the Jacobian. The pixels must be exactly equal, so asking for
        // derivatives may not change the result even in the last bit.
        Eigen::Vector2d plain;
        ASSERT_TRUE(camera->rayToPixel(ray, plain));
        EXPECT_EQ(plain, pixel);
        for (int i = 0; i < 3; ++i) {
            // The step grows with the ray's length to keep the relative change the same for all
            // rays. Stepping both ways cancels the second-order error, which a one-sided
            // difference would leave in.
            const double h = 1e-6 * ray.norm();
            Eigen::Vector3d up = ray, down = ray;
            up(i) += h;
            down(i) -= h;
            Eigen::Vector2d pixelUp, pixelDown;
            ASSERT_TRUE(camera->rayToPixel(up, pixelUp));
            ASSERT_TRUE(camera->rayToPixel(down, pixelDown));
            const Eigen::Vector2d numeric = (pixelUp - pixelDown) / (2.0 * h);
            // The tolerance has an absolute and a relative part: a column of norm 499 may be off
            // by 0.05, while a column near zero still gets 1e-4 rather than an impossible bound of
            // zero.
            EXPECT_LT((numeric - jacobian.col(i)).norm(), 1e-4 * (1.0 + numeric.norm()))
                << "column " << i << " ray " << ray.transpose() << "\nnumeric " << numeric.transpose() << "\nanalytic "
                << jacobian.col(i).transpose();
        }
    }
}

TEST_P(EveryModel, SharedRulesOfTheInterface) {
    // A copy, because the field of view is changed below and the parameter itself is const and
    // shared by the other tests of the suite.
    ModelCase c = GetParam();
    c.parameters.fieldOfViewDegrees = 170.0f;
    auto camera = c.build();
    EXPECT_DOUBLE_EQ(camera->focalLength(), 0.5 * (c.parameters.focalLengthX + c.parameters.focalLengthY));
    int width = 0, height = 0;
    camera->imageSize(width, height);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(height, 480);
    const Camera::Parameters p = camera->parameters();
    // parameters() gives 180 although 170 was passed in, so the field of view given at creation
    // can't be recovered from it. The model, focal length and principal point do come back
    // unchanged.
    EXPECT_EQ(p.fieldOfViewDegrees, 180.0f);
    EXPECT_EQ(p.model, c.parameters.model);
    EXPECT_EQ(p.focalLengthX, c.parameters.focalLengthX);
    EXPECT_EQ(p.principalPointY, c.parameters.principalPointY);
    if (!c.rotation) {
        // Starts far from the expected zero, so a call that returns true without writing its
        // output fails the norm check.
        Eigen::Vector2d normalized(9.0, 9.0);
        const Eigen::Vector2d centre(c.parameters.principalPointX, c.parameters.principalPointY);
        if (c.parameters.model != Camera::OMNIDIR) { // the skew moves the omnidirectional centre
            ASSERT_TRUE(camera->pixelToNormalized(centre, normalized));
            EXPECT_LT(normalized.norm(), 1e-9);
        }
    }
}

// Validity is decided on the rounded pixel: with 640 columns, 639.4 rounds to column 639 and is
// inside, 639.5 rounds to 640 and is outside. On the low side -0.4 rounds to 0, but -0.5 goes to
// -1.
TEST(CameraBase, PixelValidityRoundsHalvesAwayFromZero) {
    auto camera = Camera::create(intrinsics(Camera::PINHOLE, {}), 640, 480);
    struct Case {
        double x, y;
        bool valid;
    };
    for (const Case &c : {Case{639.4, 10, true}, Case{639.5, 10, false}, Case{-0.5, 10, false}, Case{-0.4, 10, true},
                          Case{10, 479.49, true}, Case{10, 479.5, false}}) {
        EXPECT_EQ(camera->isValidPixel(Eigen::Vector2d(c.x, c.y)), c.valid) << c.x << ", " << c.y;
    }
}

TEST(CameraBase, UnknownImageSizeHasNoValidPixels) {
    // A size of -1 is accepted and reported back as it is. What doesn't depend on the size still
    // works, such as the mean focal length (500 + 510) / 2 = 505.
    auto camera = Camera::create(intrinsics(Camera::PINHOLE, {}, 500.0, 510.0), -1, -1);
    int width = 0, height = 0;
    camera->imageSize(width, height);
    EXPECT_EQ(width, -1);
    EXPECT_EQ(height, -1);
    EXPECT_DOUBLE_EQ(camera->focalLength(), 505.0);
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(0.0, 0.0)));
    // A pixel equal to the unknown size must not pass as valid either.
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(-1.0, -1.0)));
}

TEST(CameraFactory, ModelIdsAndCoefficientCounts) {
    struct Case {
        int model;
        std::vector<double> coefficients;
        std::string error; // empty: builds
        // Length of the list that parameters() returns, which can differ from the length passed in
        // because models drop or pad coefficients.
        std::size_t reportedCount;
    };
    // NaN compares unequal to zero, so a list that contains it doesn't count as all zeros. That is
    // why {nan, 0.0} fails on its length, while {nan, 0.0, 0.0} builds and keeps its three
    // entries.
    const double nan = std::nan("");
    // The models treat lengths differently. A pinhole drops a list of zeros whatever its length,
    // before the length check. Kannala-Brandt fills an empty list up to 4 and keeps 18 zeros as
    // 18. Brown-Conrady pads 8 to 14 but refuses 10 even when all are zero. The cylindrical model
    // ignores its list. Omnidir needs exactly 6, with a fourth value that isn't negative.
    const std::vector<Case> cases = {
        {Camera::PINHOLE, {0, 0, 0, 0, 0}, "", 0},
        {Camera::PINHOLE, {0.0}, "", 0},
        {Camera::PINHOLE,
         {0, 0, 0, 0, 0.1},
         "Orvanta error: Number of distortion coefficients in the pinhole camera model must be 0 or 3.",
         0},
        {Camera::PINHOLE,
         {0.1, 0.01},
         "Orvanta error: Number of distortion coefficients in the pinhole camera model must be 0 or 3.",
         0},
        {Camera::PINHOLE,
         {nan, 0.0},
         "Orvanta error: Number of distortion coefficients in the pinhole camera model must be 0 or 3.",
         0},
        {Camera::PINHOLE, {nan, 0.0, 0.0}, "", 3},
        {Camera::KANNALA_BRANDT, {}, "", 4},
        {Camera::KANNALA_BRANDT, {0.1, 0, 0, 0}, "", 4},
        {Camera::KANNALA_BRANDT, std::vector<double>(18, 0.0), "", 18},
        {Camera::KANNALA_BRANDT,
         {1, 2, 3, 4, 5},
         "Orvanta error: Number of distortion coefficients in the Kannala-Brandt camera model must be 0, 4, or 18",
         0},
        {Camera::BROWN_CONRADY, {1, 2, 3, 4, 5, 6, 7, 8}, "", 14},
        {Camera::BROWN_CONRADY, std::vector<double>(10, 0.0),
         "Orvanta error: Number of distortion coefficients (10) in the Brown-Conrady camera model must be 8 or 14.", 0},
        {Camera::CYLINDRICAL, {1, 2, 3}, "", 0},
        {Camera::OMNIDIR,
         {1, 2, 3, 4, 5},
         "Orvanta error: Number of distortion coefficients in the omnidir camera model must be 6.",
         0},
        {Camera::OMNIDIR,
         {0, 0, 0, -0.1, 0, 0},
         "Orvanta error: The xi coeffient of omnidir camera model must be greater than or equal to 0.",
         0},
        {7, {}, "Orvanta error: unrecognized camera model 7", 0},
        {-1, {}, "Orvanta error: unrecognized camera model -1", 0},
    };
    for (const Case &c : cases) {
        std::unique_ptr<Camera> camera;
        const std::string error =
            errorOf([&] { camera = Camera::create(intrinsics(c.model, c.coefficients), 640, 480); });
        // A case that should fail has no camera to look at, so it ends after comparing the
        // message. The remaining checks dereference the pointer.
        if (!c.error.empty()) {
            EXPECT_EQ(error, c.error) << "model " << c.model << " count " << c.coefficients.size();
            continue;
        }
        ASSERT_EQ(error, "<no exception>") << "model " << c.model;
        EXPECT_EQ(camera->parameters().distortionCoefficients.size(), c.reportedCount) << "model " << c.model;
    }
}

TEST(CameraFactory, OnlyPinholeAndCylindricalTakeARotation) {
    const Eigen::Matrix3d r = camera_test::smallRotation();
    struct Case {
        int model;
        std::vector<double> coefficients;
        std::string error;
    };
    // Models that can't be rotated must throw instead of quietly ignoring the matrix.
    // Kannala-Brandt appears with 0 and with 18 coefficients, since both forms have to refuse with
    // the same text.
    for (const Case &c : {Case{Camera::PINHOLE, {}, "<no exception>"}, Case{Camera::CYLINDRICAL, {}, "<no exception>"},
                          Case{Camera::KANNALA_BRANDT, {}, "Orvanta error: x:530"},
                          Case{Camera::KANNALA_BRANDT, std::vector<double>(18, 0.0), "Orvanta error: x:530"},
                          Case{Camera::BROWN_CONRADY, std::vector<double>(8, 0.0), "Orvanta error: x:214"},
                          Case{Camera::OMNIDIR, {0, 0, 0, 1, 0, 0}, "Orvanta error: x:166"}}) {
        EXPECT_EQ(errorOf([&] { Camera::create(intrinsics(c.model, c.coefficients), 640, 480, &r); }), c.error)
            << "model " << c.model;
    }
}

TEST(PinholeCamera, UndistortedProjectionAndJacobian) {
    auto camera = Camera::create(intrinsics(Camera::PINHOLE, {}, 500.0, 510.0, 320.0, 240.0), 640, 480);
    Eigen::Vector3d ray;
    // Column 820 lies 500 pixels right of the principal point, one focal length, so the ray leans
    // 45 degrees: (1, 0, 1) before normalization.
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(820.0, 240.0), ray));
    EXPECT_LT((ray - Eigen::Vector3d(1.0, 0.0, 1.0) / std::sqrt(2.0)).norm(), 1e-15);
    Eigen::Vector2d pixel;
    Camera::Jacobian jacobian;
    ASSERT_TRUE(camera->rayToPixel(ray, pixel, &jacobian));
    EXPECT_LT((pixel - Eigen::Vector2d(820.0, 240.0)).norm(), 1e-12);
    const double z = ray.z();
    Camera::Jacobian expected;
    // Derivatives of 500 x / z and 510 y / z. Here x = z = 1 / sqrt(2), so the first row is about
    // (707.1, 0, -707.1). The last entry of the second row is zero because y is zero.
    expected << 500.0 / z, 0.0, -500.0 * ray.x() / (z * z), 0.0, 510.0 / z, 0.0;
    EXPECT_LT((jacobian - expected).norm(), 1e-9);

    // Points behind the camera and points in its plane (z = 0) have no pixel; the second would
    // divide by zero.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0.0, 0.0, -1.0), pixel));
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1.0, 0.0, 0.0), pixel));
}

TEST(PinholeCamera, RotationTurnsTheVirtualCamera) {
    Eigen::Matrix3d r;
    r << 0, 0, 1, 0, 1, 0, -1, 0, 0; // third column (1, 0, 0)
    auto camera = Camera::create(intrinsics(Camera::PINHOLE, {}, 500.0, 500.0, 320.0, 240.0), 640, 480, &r);
    Eigen::Vector2d pixel;
    // The optical axis of the virtual camera is the third column of the rotation, so this ray must
    // hit the principal point. For an unrotated pinhole it would lie in the image plane and be
    // rejected.
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(1.0, 0.0, 0.0), pixel));
    EXPECT_LT((pixel - Eigen::Vector2d(320.0, 240.0)).norm(), 1e-12);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320.0, 240.0), ray));
    EXPECT_LT((ray - Eigen::Vector3d(1.0, 0.0, 0.0)).norm(), 1e-15);
    EXPECT_EQ(camera->rotation(), r);

    // A rotation within 1e-8 of the identity is no rotation.
    const Eigen::Matrix3d nearIdentity = Eigen::Matrix3d::Identity() + Eigen::Matrix3d::Constant(1e-10);
    // The exact comparison shows that the small matrix is replaced by the identity, not stored:
    // its entries differ by 1e-10, which a tolerance would hide.
    EXPECT_EQ(Camera::create(intrinsics(Camera::PINHOLE, {}), 640, 480, &nearIdentity)->rotation(),
              Eigen::Matrix3d::Identity());
}

// The camera projects every point to the pixel a reference gives.
void expectProjections(const Camera &camera, const std::vector<cv::Point3d> &points,
                       const std::vector<cv::Point2d> &expected, const std::string &name) {
    // `expected` must hold a pixel for each point. A failed assertion leaves only this function,
    // so the calling test goes on with its next model.
    for (std::size_t i = 0; i < points.size(); ++i) {
        Eigen::Vector2d pixel;
        ASSERT_TRUE(camera.rayToPixel(Eigen::Vector3d(points[i].x, points[i].y, points[i].z), pixel))
            << name << " point " << i;
        EXPECT_NEAR(pixel.x(), expected[i].x, 1e-9) << name << " point " << i;
        EXPECT_NEAR(pixel.y(), expected[i].y, 1e-9) << name << " point " << i;
    }
}

TEST(BrownConradyCamera, ProjectionAgreesWithOpenCv) {
    for (const ModelCase &c : allModels()) {
        // Unrotated pinhole cases take part too, as their radial distortion is the Brown-Conrady
        // formula with the tangential and denominator terms at zero.
        if (c.parameters.model != Camera::BROWN_CONRADY && !(c.parameters.model == Camera::PINHOLE && !c.rotation))
            continue;
        auto camera = c.build();
        const auto &p = c.parameters;
        const cv::Matx33d k(p.focalLengthX, 0, p.principalPointX, 0, p.focalLengthY, p.principalPointY, 0, 0, 1);
        std::vector<double> d = p.distortionCoefficients;
        // OpenCV orders coefficients k1, k2, p1, p2, k3, so the pinhole's third radial term has to
        // move to fifth place. Passed as it stands, it would be read as tangential. An empty list
        // stays empty, which OpenCV takes as no distortion.
        if (p.model == Camera::PINHOLE && d.size() == 3) d = {d[0], d[1], 0.0, 0.0, d[2]};
        std::vector<cv::Point3d> objects;
        for (double x = -0.8; x <= 0.8; x += 0.2)
            for (double y = -0.6; y <= 0.6; y += 0.2) objects.emplace_back(x, y, 1.3);
        std::vector<cv::Point2d> expected;
        // Zero rotation and translation leave the points in the camera's frame, the one rayToPixel
        // expects.
        cv::projectPoints(objects, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, d, expected);
        expectProjections(*camera, objects, expected, c.name);
    }
}

TEST(BrownConradyCamera, FieldOfViewLimitsBothDirections) {
    const std::vector<double> coefficients = {-0.1, 0.01, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0};
    auto wide = Camera::create(intrinsics(Camera::BROWN_CONRADY, coefficients), 640, 480);
    auto p = intrinsics(Camera::BROWN_CONRADY, coefficients);
    // A field of view of 90 degrees allows 45 on each side of the axis, so the 50-degree ray below
    // is outside for this camera and inside for the one with the unchanged field of view.
    p.fieldOfViewDegrees = 90.0f;
    auto narrow = Camera::create(p, 640, 480);
    const double angle = 50.0 * M_PI / 180.0;
    const Eigen::Vector3d ray(std::sin(angle), 0.0, std::cos(angle));
    Eigen::Vector2d pixel;
    EXPECT_FALSE(narrow->rayToPixel(ray, pixel));
    ASSERT_TRUE(wide->rayToPixel(ray, pixel));
    // Zero is a full unit away from the expected ray, so the check that the ray is written despite
    // the false result can't pass by accident.
    Eigen::Vector3d back = Eigen::Vector3d::Zero();
    EXPECT_FALSE(narrow->pixelToRay(pixel, back));
    EXPECT_LT((back - ray).norm(), 1e-5); // still written
    EXPECT_TRUE(wide->pixelToRay(pixel, back));
}

TEST(BrownConradyCamera, ShortListReportsFourteenCoefficients) {
    auto camera = Camera::create(intrinsics(Camera::BROWN_CONRADY, {1, 2, 3, 4, 5, 6, 7, 8}), 640, 480);
    // Distinct values show that the order is kept and that the six added zeros go at the end.
    EXPECT_EQ(camera->parameters().distortionCoefficients,
              (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8, 0, 0, 0, 0, 0, 0}));
}

TEST(KannalaBrandtCamera, FourCoefficientProjectionAgreesWithOpenCvFisheye) {
    for (const ModelCase &c : allModels()) {
        // OpenCV's fisheye model has four coefficients, so the 18-coefficient cases have no
        // counterpart there.
        if (c.parameters.model != Camera::KANNALA_BRANDT || c.parameters.distortionCoefficients.size() == 18) continue;
        auto camera = c.build();
        const auto &p = c.parameters;
        const cv::Matx33d k(p.focalLengthX, 0, p.principalPointX, 0, p.focalLengthY, p.principalPointY, 0, 0, 1);
        cv::Vec4d d(0, 0, 0, 0);
        // A case without coefficients leaves the zeros in place, which gives the plain equidistant
        // lens.
        for (std::size_t i = 0; i < p.distortionCoefficients.size(); ++i) d[int(i)] = p.distortionCoefficients[i];
        std::vector<cv::Point3d> objects;
        // Much wider than the pinhole grid: the corner (2, 1.5, 0.9) is about 70 degrees off the
        // axis, where the higher powers of the angle weigh in.
        for (double x = -2.0; x <= 2.0; x += 0.4)
            for (double y = -1.5; y <= 1.5; y += 0.5) objects.emplace_back(x, y, 0.9);
        std::vector<cv::Point2d> expected;
        cv::fisheye::projectPoints(objects, expected, cv::Vec3d(0, 0, 0), cv::Vec3d(0, 0, 0), k, d);
        expectProjections(*camera, objects, expected, c.name);
    }
}

TEST(KannalaBrandtCamera, EquidistantAngles) {
    auto camera = Camera::create(intrinsics(Camera::KANNALA_BRANDT, {}, 300.0, 300.0, 320.0, 240.0), 640, 480);
    // An equidistant lens puts a ray at focal length times angle: 45 degrees lands 300 · pi / 4,
    // about 235.6 pixels, from the centre. A pinhole would need 300.
    const Eigen::Vector2d pixel(320.0 + 300.0 * M_PI / 4.0, 240.0);
    Eigen::Vector3d ray;
    ASSERT_TRUE(camera->pixelToRay(pixel, ray));
    EXPECT_LT((ray - Eigen::Vector3d(std::sin(M_PI / 4), 0.0, std::cos(M_PI / 4))).norm(), 1e-12);
    Eigen::Vector2d back;
    ASSERT_TRUE(camera->rayToPixel(ray, back));
    EXPECT_LT((back - pixel).norm(), 1e-9);
    EXPECT_EQ(camera->parameters().distortionCoefficients, std::vector<double>(4, 0.0));
}

TEST(KannalaBrandtCamera, BeyondTheLargestRadiusIsInvalidButWritesTheRay) {
    auto camera = Camera::create(
        intrinsics(Camera::KANNALA_BRANDT, {0.02, -0.01, 0.0, 0.0}, 100.0, 100.0, 320.0, 240.0), 640, 480);
    // rho(pi / 2) is about 1.54 in normalized units: 154 pixels here.
    const Eigen::Vector2d pixel(320.0, 240.0 - 200.0);
    // Starts at zero to show that the failing call writes a ray. That ray is held at 90 degrees
    // from the axis, in the direction of the pixel.
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    EXPECT_FALSE(camera->pixelToRay(pixel, ray));
    EXPECT_LT((ray - Eigen::Vector3d(0.0, -1.0, 0.0)).norm(), 1e-12);
    // Row 40 is inside the 480-row image, so this rejection comes from the lens and not from the
    // image bounds. Row 90, at 150 pixels from the centre, is within the lens radius.
    EXPECT_FALSE(camera->isValidPixel(pixel));
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(320.0, 240.0 - 150.0)));
}

TEST(KannalaBrandtCamera, DegenerateFieldOfViewDoesNotReadOutsideTheInversionTable) {
    // A zero field of view makes the table range 0, so the principal point
    // asks for 0 / 0; a NaN one makes every ratio NaN. Either used to index
    // the table with the int of NaN.
    for (float fieldOfView : {0.0f, std::nanf("")}) {
        tracker::Camera::Parameters p = intrinsics(Camera::KANNALA_BRANDT, {0.02, -0.01, 0.0, 0.0}, 300, 300, 320, 240);
        p.fieldOfViewDegrees = fieldOfView;
        auto camera = Camera::create(p, 640, 480);
        Eigen::Vector3d ray;
        // The result is left unchecked here, because the point is that the call returns at all.
        camera->pixelToRay(Eigen::Vector2d(320.0, 240.0), ray);
        const bool offAxis = camera->pixelToRay(Eigen::Vector2d(400.0, 300.0), ray);
        // With a zero field of view no ray off the axis can be valid. For NaN the test makes no
        // claim about the result.
        if (fieldOfView == 0.0f) {
            EXPECT_FALSE(offAxis);
        }
    }
}

TEST(KannalaBrandtCamera, AxisAndSideRaysForBothClasses) {
    for (std::size_t count : {std::size_t(0), std::size_t(4), std::size_t(18)}) {
        auto camera = Camera::create(
            intrinsics(Camera::KANNALA_BRANDT, std::vector<double>(count, 0.01), 300, 300, 320, 240), 640, 480);
        Eigen::Vector3d ray;
        ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320.0, 240.0), ray)) << count;
        // Exact equality: on the axis the radius is zero, so the direction can't be found by
        // dividing by it, and the ray must still come out without rounding error or NaN.
        EXPECT_EQ(ray, Eigen::Vector3d(0.0, 0.0, 1.0)) << count;
        Eigen::Vector2d pixel;
        // Exactly 90 degrees off the axis is already outside, so the limit itself is excluded.
        EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1.0, 0.0, 0.0), pixel)) << count;
        ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.0, 0.0, 2.0), pixel)) << count;
        EXPECT_EQ(pixel, Eigen::Vector2d(320.0, 240.0)) << count;
    }
}

TEST(KannalaBrandtCamera, FullModelWithZeroCoefficientsIsEquidistant) {
    auto full = Camera::create(intrinsics(Camera::KANNALA_BRANDT, std::vector<double>(18, 0.0)), 640, 480);
    auto plain = Camera::create(intrinsics(Camera::KANNALA_BRANDT, {}), 640, 480);
    for (const Eigen::Vector3d &ray :
         {Eigen::Vector3d(0.1, 0.2, 1.0), Eigen::Vector3d(-2.0, 1.0, 0.3), Eigen::Vector3d(1e-8, 0.0, 1.0)}) {
        // The rays cover an ordinary direction, one about 82 degrees off the axis and one so near
        // the axis that its azimuth comes from a tiny radius.
        Eigen::Vector2d a, b;
        ASSERT_TRUE(full->rayToPixel(ray, a));
        ASSERT_TRUE(plain->rayToPixel(ray, b));
        EXPECT_LT((a - b).norm(), 1e-9) << ray.transpose();
    }
}

// Wide lenses: every ray out to the edge of the lens's field of view must
// survive projection and unprojection, whatever its azimuth. Pixels far off
// the axis are where a poor starting point of an iterative inverse shows.
TEST(CameraModels, WideFieldOfViewRoundTripsToTheEdge) {
    using C = tracker::Camera;
    struct Case {
        std::string name;
        tracker::Camera::Parameters parameters;
        double edgeDegrees; // largest angle off the optical axis tried
    };
    // A 160-degree fisheye: its radial polynomial, and the same with small
    // asymmetric radial and tangential terms.
    const std::vector<double> radial = {-0.0044, 0.0412, -0.0389, 0.0066};
    // The four radial terms come first and 14 more follow, which makes the 18 of the full model.
    std::vector<double> full = radial;
    for (double v : {0.004, -0.001, 0.0002, 0.003, -0.0008, 0.0001, 0.5, -0.4, 0.3, 0.2, -0.45, 0.35, 0.25, -0.15})
        full.push_back(v);
    // The edge angle is set per lens. The fisheye, cylindrical and mirror models go to 89 degrees;
    // those that divide by z stop earlier, since their pixels run off to infinity towards 90.
    const std::vector<Case> cases = {
        {"equidistant", intrinsics(C::KANNALA_BRANDT, {}, 285.0, 286.0, 424.0, 400.0), 89.0},
        {"kannalaBrandt4", intrinsics(C::KANNALA_BRANDT, radial, 285.0, 286.0, 424.0, 400.0), 89.0},
        {"kannalaBrandt18", intrinsics(C::KANNALA_BRANDT, full, 285.0, 286.0, 424.0, 400.0), 89.0},
        {"kannalaBrandt18Strong",
         intrinsics(C::KANNALA_BRANDT,
                    {0.15, -0.02, 0.004, -0.0003, 0.02, -0.005, 0.001, 0.01, -0.002, 0.0004, 0.3, -0.2, 0.1, 0.05,
                     -0.25, 0.15, 0.1, -0.05},
                    285.0, 286.0, 424.0, 400.0),
         89.0},
        {"omnidir", intrinsics(C::OMNIDIR, {-0.1, 0.02, 0.5, 0.8, 0.001, -0.002}, 500.0, 505.0, 424.0, 400.0), 89.0},
        {"omnidirNoMirror", intrinsics(C::OMNIDIR, {-0.2, 0.04, 0.0, 0.0, 0.001, -0.002}, 300.0, 300.0, 424.0, 400.0),
         65.0},
        {"pinholeRadial", intrinsics(C::PINHOLE, {-0.28, 0.07, -0.004}, 300.0, 300.0, 424.0, 400.0), 65.0},
        {"brownConrady8",
         intrinsics(C::BROWN_CONRADY, {-0.25, 0.06, 0.001, -0.0015, -0.005, 0.02, 0.003, 0.001}, 300.0, 300.0, 424.0,
                    400.0),
         55.0}, // its distortion turns back at about 65 degrees
        {"cylindrical", intrinsics(C::CYLINDRICAL, {}, 300.0, 300.0, 424.0, 400.0), 89.0},
    };
    for (const Case &c : cases) {
        auto camera = Camera::create(c.parameters, 848, 800);
        // Twenty steps from the axis to the edge, 4.45 degrees each for an edge of 89. The small
        // margin keeps rounding in the sum from dropping the last step, which is the one that
        // matters most.
        for (double degrees = 0.0; degrees <= c.edgeDegrees + 1e-9; degrees += c.edgeDegrees / 20.0) {
            const double angle = degrees * M_PI / 180.0;
            // Fourteen azimuths. The start of 0.1 keeps them off the image axes, where one
            // coordinate is zero and asymmetric terms would partly vanish.
            for (double azimuth = 0.1; azimuth < 2.0 * M_PI; azimuth += M_PI / 7.0) {
                const Eigen::Vector3d ray(std::sin(angle) * std::cos(azimuth), std::sin(angle) * std::sin(azimuth),
                                          std::cos(angle));
                Eigen::Vector2d pixel;
                // Some of these pixels fall outside the image: the equidistant lens puts 89
                // degrees about 443 pixels from column 424, past the width of 848. Projection and
                // unprojection must work there too, as only isValidPixel looks at the image size.
                ASSERT_TRUE(camera->rayToPixel(ray, pixel)) << c.name << " at " << degrees << " degrees";
                Eigen::Vector3d back;
                if (!camera->pixelToRay(pixel, back)) {
                    // Records the failure and goes on, so one run lists all the directions that
                    // fail rather than just the first.
                    ADD_FAILURE() << c.name << " unprojects nothing at " << degrees << " degrees, azimuth " << azimuth;
                    continue;
                }
                EXPECT_LT((back - ray).norm(), 1e-5) << c.name << " at " << degrees << " degrees, azimuth " << azimuth;
            }
        }
        if (c.parameters.model != C::KANNALA_BRANDT) continue;
        // Farther out than the image of the 90-degree circle there is no ray.
        for (double azimuth = 0.1; azimuth < 2.0 * M_PI; azimuth += M_PI / 7.0) {
            Eigen::Vector2d edge;
            // A z of 1e-4 is about 0.006 degrees short of 90, because the 90-degree ray itself is
            // rejected and would give no pixel to start from.
            ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::cos(azimuth), std::sin(azimuth), 1e-4), edge));
            const Eigen::Vector2d centre(c.parameters.principalPointX, c.parameters.principalPointY);
            for (double beyond : {1.05, 1.5, 3.0}) {
                Eigen::Vector3d back;
                // Scales the offset from the principal point and not the pixel itself, so the
                // point moves outward along the same azimuth.
                EXPECT_FALSE(camera->pixelToRay(centre + beyond * (edge - centre), back))
                    << c.name << " at " << beyond << " times the edge, azimuth " << azimuth;
            }
        }
    }
}

TEST(CylindricalCamera, AzimuthColumnsAndLimits) {
    auto camera = Camera::create(intrinsics(Camera::CYLINDRICAL, {}, 300.0, 300.0, 320.0, 240.0), 640, 480);
    Eigen::Vector3d ray;
    // The column grows with the azimuth, not its tangent: 45 degrees is 300 · pi / 4 pixels right
    // of the centre.
    ASSERT_TRUE(camera->pixelToRay(Eigen::Vector2d(320.0 + 300.0 * M_PI / 4.0, 240.0), ray));
    EXPECT_LT((ray - Eigen::Vector3d(std::sin(M_PI / 4), 0.0, std::cos(M_PI / 4))).norm(), 1e-12);
    Eigen::Vector2d pixel;
    // Straight backwards still projects, at azimuth pi and column 1262.5, although pixelToRay
    // stops at pi / 2. A successful projection therefore doesn't promise that the pixel has a ray.
    ASSERT_TRUE(camera->rayToPixel(Eigen::Vector3d(0.0, 0.0, -1.0), pixel));
    EXPECT_NEAR(pixel.x(), 320.0 + 300.0 * M_PI, 1e-9);
    // This ray runs along the cylinder's own axis, so it has no azimuth and never meets the
    // surface.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0.0, 1.0, 0.0), pixel));

    // Azimuth limit pi / 2 at 180 degrees.
    const double limitColumn = 320.0 + 300.0 * M_PI / 2.0;
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(limitColumn + 1e-6, 240.0), ray));
    EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(limitColumn - 1e-6, 240.0), ray));
    // Beyond the image width but inside the azimuth limit is still valid.
    EXPECT_TRUE(camera->isValidPixel(Eigen::Vector2d(700.0, 240.0)));
    // Rows, unlike columns, stay bound to the image: 480 is the first row below it.
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(700.0, 480.0)));
    EXPECT_FALSE(camera->isValidPixel(Eigen::Vector2d(limitColumn + 1.0, 240.0)));
}

TEST(OmnidirCamera, NoMirrorAndNoDistortionIsAPinhole) {
    // The model projects the unit ray as x / (z + xi). With xi = 0 this is x / z, so both cameras
    // must agree.
    auto omnidir = Camera::create(intrinsics(Camera::OMNIDIR, {0, 0, 0, 0, 0, 0}), 640, 480);
    auto pinhole = Camera::create(intrinsics(Camera::PINHOLE, {}), 640, 480);
    for (const Eigen::Vector3d &ray : {Eigen::Vector3d(0.1, 0.2, 1.0), Eigen::Vector3d(-0.5, 0.4, 0.7)}) {
        Eigen::Vector2d a, b;
        ASSERT_TRUE(omnidir->rayToPixel(ray, a));
        ASSERT_TRUE(pinhole->rayToPixel(ray, b));
        EXPECT_LT((a - b).norm(), 1e-9);
    }
}

TEST(OmnidirCamera, UnitMirrorFieldOfViewAndCoefficientOrder) {
    auto camera = Camera::create(intrinsics(Camera::OMNIDIR, {0.1, 0.2, 0.3, 1.0, 0.4, 0.5}), 640, 480);
    Eigen::Vector2d pixel;
    // With xi = 1 the denominator is still 1 at 90 degrees, so the formula would give a pixel. The
    // rejection is the field-of-view limit, and 80 degrees passes.
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(1.0, 0.0, 0.0), pixel));
    const double angle = 80.0 * M_PI / 180.0;
    EXPECT_TRUE(camera->rayToPixel(Eigen::Vector3d(std::sin(angle), 0.0, std::cos(angle)), pixel));
    // Distinct values, so two swapped coefficients would show.
    EXPECT_EQ(camera->parameters().distortionCoefficients, (std::vector<double>{0.1, 0.2, 0.3, 1.0, 0.4, 0.5}));
}

TEST(OmnidirCamera, RaysAndPixelsOutsideTheMirror) {
    auto camera = Camera::create(intrinsics(Camera::OMNIDIR, {0, 0, 0, 2.0, 0, 0}, 100, 100, 320, 240), 640, 480);
    Eigen::Vector2d pixel;
    EXPECT_FALSE(camera->rayToPixel(Eigen::Vector3d(0.0, 0.0, 1e-6), pixel)); // too short to have a direction
    // An unlikely value that shows whether a failed call touches its output.
    Eigen::Vector3d ray(7, 7, 7);
    // With xi = 2 a normalized radius above 1/sqrt(3) has no ray.
    EXPECT_FALSE(camera->pixelToRay(Eigen::Vector2d(320.0 + 60.0, 240.0), ray));
    // On failure this model leaves the ray as it was, while Kannala-Brandt and Brown-Conrady
    // cameras write one. Callers must not read the ray after a false result.
    EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7));
    // With a focal length of 100, 30 pixels is a radius of 0.3, below the limit of about 0.577
    // that the 60-pixel case (0.6) exceeds.
    EXPECT_TRUE(camera->pixelToRay(Eigen::Vector2d(320.0 + 30.0, 240.0), ray));
}

} // namespace
