/*
 * Tests the camera models held by slam::Camera in two forms: plain ones made from a parameter
 * list, and wrapped ones that put a small parametric step in front of a tracker camera. Small
 * helpers build both forms, and the tests send points through projection, unprojection and the
 * parametric step, comparing the results with the tracker camera, hand-worked values or central
 * differences. Kind 0 is normalised, kind 1 pinhole and kind 2 BAL, and a wrapped model starts at
 * identity parameters. Copying a slam::Camera record turns a wrapped model into a plain one, so
 * later tests also check what a copy keeps and loses.
 */
#include "slam/map/map_camera.h"

#include "parameters/parameters.h"
#include "support/exception_message.h"
#include "support/finite_difference.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/camera_test_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using Model = slam::Camera::Model;

// The default principal point (321.5, 238.25) is off the centre of the 640 by 480 image and the
// two focal lengths differ, so swapped axes or an assumed centre would change the results.
std::shared_ptr<const tracker::Camera> trackerPinhole(double fx = 400.0, double fy = 410.0, double cx = 321.5,
                                                      double cy = 238.25) {
    return tracker::Camera::create(camera_test::intrinsics(tracker::Camera::PINHOLE, {}, fx, fy, cx, cy), 640, 480);
}

// The vertical focal length is f + 2, which keeps the axes distinguishable here too. A small f
// gives a very wide view: with f = 100 and cy = 240, the top rows look behind the camera.
std::shared_ptr<const tracker::Camera> trackerKannalaBrandt4(double f = 280.0, double cy = 238.25) {
    return tracker::Camera::create(
        camera_test::intrinsics(tracker::Camera::KANNALA_BRANDT, {0.02, -0.01, 0.003, -0.0005}, f, f + 2, 321.5, cy),
        640, 480);
}

std::unique_ptr<Model> wrapped(int kind, std::shared_ptr<const tracker::Camera> camera) {
    odometry::ParametersSlam parameters;
    parameters.slamCameraModel = kind;
    return Model::build(parameters, std::move(camera));
}

// The vector may die on return because create copies the values in. For kind 0 the list is empty
// and the count passed is 0.
std::unique_ptr<Model> plain(int kind, std::vector<double> parameters) {
    return Model::create(kind, parameters.data(), int(parameters.size()));
}

// Kind 0 hands out a null pointer with a count of 0. Null plus zero is valid, so the range is
// empty and the result is an empty vector.
std::vector<double> parametersOf(const Model &model) {
    return std::vector<double>(model.parameters(), model.parameters() + model.parameterCount());
}

TEST(SlamCameraModelFactory, BuildGivesTheKindAtIdentityParameters) {
    struct Case {
        int kind;
        std::vector<double> parameters;
    };
    // Identity means the step returns its input: pinhole {1, 1, 0, 0} gives 1 * x + 0, and BAL {1,
    // 0, 0} has unit focal length and no radial terms.
    for (const Case &c : {Case{0, {}}, Case{1, {1, 1, 0, 0}}, Case{2, {1, 0, 0}}}) {
        const auto model = wrapped(c.kind, trackerPinhole());
        EXPECT_EQ(model->modelType(), c.kind);
        EXPECT_EQ(model->parameterCount(), int(c.parameters.size())) << c.kind;
        EXPECT_EQ(parametersOf(*model), c.parameters) << c.kind;
        // The pointer must be null for kind 0 and non-null for the others, which have storage that
        // callers write refined values into.
        EXPECT_EQ(model->parameters() == nullptr, c.kind == 0) << c.kind;
    }
}

TEST(SlamCameraModelFactory, RefusesWhatItCannotBuild) {
    const double p[4] = {500, 500, 320, 240};
    struct Case {
        const char *name;
        std::function<void()> call;
        std::string message;
    };
    // The parameter count must match the kind exactly: 4 for pinhole, 3 for BAL, 0 for normalised.
    // The unknown types are given a count of 0, and they fail with a different message from a
    // wrong count.
    const std::vector<Case> cases = {
        {"build kind 3", [] { wrapped(3, trackerPinhole()); }, "Orvanta error: not supported"},
        {"build kind -1", [] { wrapped(-1, trackerPinhole()); }, "Orvanta error: not supported"},
        {"build without camera", [] { wrapped(1, nullptr); }, "Orvanta error: x:30"},
        {"create pinhole with 3", [&] { Model::create(1, p, 3); }, "Orvanta error: x:28"},
        {"create BAL with 4", [&] { Model::create(2, p, 4); }, "Orvanta error: x:28"},
        {"create normalised with 1", [&] { Model::create(0, p, 1); }, "Orvanta error: x:28"},
        {"create pinhole from null", [] { Model::create(1, nullptr, 4); }, "Orvanta error: x:28"},
        {"create BAL with -3", [&] { Model::create(2, p, -3); }, "Orvanta error: x:28"},
        {"create type 5", [&] { Model::create(5, p, 0); }, "Orvanta error: not implemented"},
        {"create type -1", [&] { Model::create(-1, p, 0); }, "Orvanta error: not implemented"},
    };
    // The whole message is compared, so changing the wording or the code in an error breaks this
    // test even if the same exception type is thrown.
    for (const Case &c : cases) EXPECT_EQ(messageOf<std::runtime_error>(c.call), c.message) << c.name;
}

TEST(SlamCameraModelFactory, CreateCopiesTheParametersIn) {
    std::vector<double> source = {500, 505, 320, 240};
    const auto model = Model::create(1, source.data(), 4);
    // If the model kept the pointer instead of a copy, its first parameter would now read 1 rather
    // than 500.
    source[0] = 1;
    EXPECT_EQ(model->modelType(), 1);
    EXPECT_EQ(parametersOf(*model), (std::vector<double>{500, 505, 320, 240}));
    EXPECT_NE(model->parameters(), source.data());
}

// Normalised coordinates that single precision holds exactly, so the
// wrapped model's narrowing to float changes nothing on the way in.
const std::vector<Eigen::Vector3d> &exactlyNarrowablePoints() {
    // Each point is a normalised coordinate times a depth, so projection has to divide by z to
    // recover it: 4 * (-0.5, 0.375, 1) is (-2, 1.5, 4), and dividing by 4 gives back -0.5 and
    // 0.375 without rounding.
    static const std::vector<Eigen::Vector3d> points = {{0, 0, 1},
                                                        2.0 * Eigen::Vector3d(0.25, -0.125, 1),
                                                        4.0 * Eigen::Vector3d(-0.5, 0.375, 1),
                                                        0.5 * Eigen::Vector3d(0.6875, 0.5, 1),
                                                        3.0 * Eigen::Vector3d(-0.0625, -0.4375, 1)};
    return points;
}

TEST(WrappedSlamCameraModel, PinholeKindAtIdentityProjectsExactlyAsItsTrackerCamera) {
    struct Case {
        const char *name;
        std::shared_ptr<const tracker::Camera> camera;
    };
    for (const Case &c : {Case{"pinhole", trackerPinhole()}, Case{"kannalaBrandt4", trackerKannalaBrandt4()}}) {
        const auto model = wrapped(1, c.camera);
        for (const Eigen::Vector3d &point : exactlyNarrowablePoints()) {
            Eigen::Vector2d expected;
            ASSERT_TRUE(c.camera->rayToPixel(point, expected)) << c.name;
            Eigen::Vector2f pixel;
            ASSERT_TRUE(model->projectToPixel(point, pixel)) << c.name << " " << point.transpose();
            // Exact equality is fair here: the identity step changes nothing and the inputs
            // survive the narrowing to float, so both paths ask the tracker camera for the same
            // pixel. Points without an exact float form would need a tolerance.
            EXPECT_EQ(pixel, expected.cast<float>()) << c.name << " " << point.transpose();

            // And back: the tracker camera's ray, up to the float pixel.
            Eigen::Vector3d ray, trackerRay;
            ASSERT_TRUE(model->pixelToRay(pixel, ray)) << c.name;
            ASSERT_TRUE(c.camera->pixelToRay(pixel.cast<double>(), trackerRay)) << c.name;
            EXPECT_LT((ray - trackerRay).norm(), 1e-6) << c.name << " " << point.transpose();
            // This bound is looser than the one above because the pixel was rounded to float. Near
            // 321 neighbouring floats are about 3e-5 pixels apart, and that rounding moves the ray
            // away from the original direction.
            EXPECT_LT((ray - point.normalized()).norm(), 1e-5) << c.name << " " << point.transpose();
        }
    }
}

// Every model, plain and wrapped, at parameters away from the identity:
// projecting a point and unprojecting its pixel gives the point's direction.
TEST(SlamCameraModel, ProjectionAndUnprojectionAreInverse) {
    // The parameters are written over those the new model starts with. An empty list leaves the
    // model as built, which suits plain models that already carry their values and kind 0, which
    // has none.
    struct Case {
        const char *name;
        std::function<std::unique_ptr<Model>()> make;
        std::vector<double> parameters;
    };
    const std::vector<Case> cases = {
        {"plain pinhole",
         [] {
             return plain(1, {500, 510, 320, 240});
         },
         {}},
        {"plain BAL",
         [] {
             return plain(2, {450, -0.2, 0.04});
         },
         {}},
        {"wrapped normalised on pinhole", [] { return wrapped(0, trackerPinhole()); }, {}},
        {"wrapped pinhole on pinhole", [] { return wrapped(1, trackerPinhole()); }, {1.02, 0.97, 0.01, -0.02}},
        {"wrapped BAL on pinhole", [] { return wrapped(2, trackerPinhole()); }, {1.03, -0.05, 0.01}},
        {"wrapped normalised on KB4", [] { return wrapped(0, trackerKannalaBrandt4()); }, {}},
        {"wrapped pinhole on KB4", [] { return wrapped(1, trackerKannalaBrandt4()); }, {0.98, 1.01, -0.01, 0.02}},
        {"wrapped BAL on KB4", [] { return wrapped(2, trackerKannalaBrandt4()); }, {0.99, 0.04, -0.01}},
    };
    const std::vector<Eigen::Vector3d> points = {
        {0.1, -0.2, 1.5}, {-0.7, 0.4, 2.0}, {0.0, 0.0, 0.3}, {1.2, 0.9, 3.0}, {-0.05, -0.5, 1.0}};
    for (const Case &c : cases) {
        const auto model = c.make();
        // Writes straight into the model's own storage, so projection uses the new values from
        // here on. std::copy checks no bounds, so a list must not be longer than the model's
        // parameterCount.
        std::copy(c.parameters.begin(), c.parameters.end(), model->parameters());
        for (const Eigen::Vector3d &point : points) {
            Eigen::Vector2f pixel, undistorted, viaUndistorted;
            ASSERT_TRUE(model->projectToPixel(point, pixel)) << c.name << " " << point.transpose();
            ASSERT_TRUE(model->projectToUndistortedPixel(point, undistorted)) << c.name;
            Eigen::Vector3d ray, undistortedRay;
            ASSERT_TRUE(model->pixelToRay(pixel, ray, &viaUndistorted)) << c.name << " " << point.transpose();
            EXPECT_LT((ray - point.normalized()).norm(), 2e-5) << c.name << " " << point.transpose();
            // The undistorted pixel handed out is the one the ray came from.
            ASSERT_TRUE(model->undistortedPixelToRay(viaUndistorted, undistortedRay)) << c.name;
            EXPECT_EQ(ray, undistortedRay) << c.name;
            // The bound scales with the size of the coordinates, as undistorted pixels are near 1
            // for wrapped models but in the hundreds for plain ones. For the plain pinhole, point
            // (0.1, -0.2, 1.5) lands at about (353.3, 172), whose norm of 393 allows an error of
            // 0.39. The floor of 1 keeps the bound from vanishing near the origin.
            EXPECT_LT((viaUndistorted - undistorted).norm(), 1e-3 * std::max(1.0f, undistorted.norm())) << c.name;
        }
    }
}

TEST(SlamCameraModel, PointsAtOrBehindTheImagePlaneDoNotProject) {
    const auto model = plain(1, {500, 500, 320, 240});
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Depth must be at least 1e-6, and NaN has to be refused as well. A check written as z < 1e-6
    // is false for NaN and would let it through, so the form of the comparison matters.
    for (const Eigen::Vector3d &point : {Eigen::Vector3d(0, 0, 0.5e-6), Eigen::Vector3d(0.1, 0, 0),
                                         Eigen::Vector3d(0.1, 0.2, -1), Eigen::Vector3d(0, 0, nan)}) {
        // The value -7 is a marker: a refused projection must leave the caller's pixel as it was.
        Eigen::Vector2f pixel(-7, -7);
        EXPECT_FALSE(model->projectToPixel(point, pixel)) << point.transpose();
        EXPECT_FALSE(model->projectToUndistortedPixel(point, pixel)) << point.transpose();
        EXPECT_EQ(pixel, Eigen::Vector2f(-7, -7));
    }
    Eigen::Vector2f pixel;
    // The limit itself is accepted. A point on the axis lands on the principal point at any valid
    // depth, since 500 * 0 / 1e-6 + 320 is 320.
    EXPECT_TRUE(model->projectToPixel(Eigen::Vector3d(0, 0, 1e-6), pixel));
    EXPECT_EQ(pixel, Eigen::Vector2f(320, 240));
}

TEST(WrappedSlamCameraModel, PixelsItsTrackerCameraCannotUnprojectGiveFalse) {
    // Row 0 of this wide fisheye lies behind the camera.
    const auto camera = trackerKannalaBrandt4(100, 240);
    // Row 0 is 240 pixels above the centre, and 240 / 102 is about 2.35 focal lengths. In a
    // fisheye the radius roughly follows the angle in radians, so this lies well past the 1.57 of
    // a right angle. Row 200 is only 40 / 102, about 0.39, and unprojects normally.
    for (int kind : {0, 1, 2}) {
        const auto model = wrapped(kind, camera);
        Eigen::Vector3d ray(7, 7, 7);
        Eigen::Vector2f undistorted;
        EXPECT_FALSE(model->pixelToRay(Eigen::Vector2f(320, 0), ray, &undistorted)) << kind;
        EXPECT_FALSE(model->undistort(Eigen::Vector2f(320, 0), undistorted)) << kind;
        // On failure the ray keeps its old value. Nothing is checked about the undistorted pixel,
        // so callers should not count on its contents after a false return.
        EXPECT_EQ(ray, Eigen::Vector3d(7, 7, 7)) << kind;
        EXPECT_TRUE(model->pixelToRay(Eigen::Vector2f(320, 200), ray)) << kind;
    }
}

TEST(SlamCameraModel, DegenerateFocalLengthsDoNotUnproject) {
    struct Case {
        int kind;
        std::vector<double> parameters;
    };
    // Focal lengths are judged by magnitude, so tiny negative values fail like tiny positive ones.
    // For pinhole, one bad focal length is enough, whichever axis it belongs to.
    const std::vector<Case> cases = {{2, {0, 0.1, 0}},
                                     {2, {-0.5e-6, 0, 0}},
                                     {1, {0, 500, 320, 240}},
                                     {1, {500, 1e-7, 320, 240}},
                                     {1, {500, -0.5e-6, 0, 0}}};
    for (const Case &c : cases) {
        const auto model = plain(c.kind, c.parameters);
        Eigen::Vector2d normalized;
        Eigen::Vector3d ray;
        EXPECT_FALSE(model->undistortedToNormalized(Eigen::Vector2f(100, 50), normalized)) << c.kind;
        EXPECT_FALSE(model->pixelToRay(Eigen::Vector2f(100, 50), ray)) << c.kind;
    }
    // A negative focal length of usable size is a mirrored camera, not a fault.
    Eigen::Vector2d normalized;
    EXPECT_TRUE(plain(2, {-400, 0, 0})->undistortedToNormalized(Eigen::Vector2f(100, 50), normalized));
    // BAL has no principal point and the radial terms are zero here, so the result is plain
    // division: 100 / -400 is -0.25 and 50 / -400 is -0.125.
    EXPECT_EQ(normalized, Eigen::Vector2d(-0.25, -0.125));
}

TEST(SlamCameraRecord, CopiesBecomePlainModelsWithTheCurrentParameters) {
    slam::Camera source;
    source.id = 12;
    source.pose = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(1, 2, 3), Eigen::Quaterniond(Eigen::AngleAxisd(0.3, Eigen::Vector3d::UnitY())));
    source.model = wrapped(1, trackerKannalaBrandt4());
    const std::vector<double> refined = {1.01, 0.99, 0.02, -0.03};
    std::copy(refined.begin(), refined.end(), source.model->parameters());

    slam::Camera assigned;
    // The target already owns a model of another kind, so the assignment has to replace both the
    // type and the parameters, not just fill an empty slot.
    assigned.model = plain(2, {300, 0, 0});
    assigned = source;
    const slam::Camera constructed(source);
    for (const slam::Camera *copy : {static_cast<const slam::Camera *>(&assigned), &constructed}) {
        EXPECT_EQ(copy->id, 12);
        EXPECT_EQ(copy->pose.translation(), source.pose.translation());
        EXPECT_EQ(copy->pose.rotation().coeffs(), source.pose.rotation().coeffs());
        ASSERT_NE(copy->model, nullptr);
        // The copy must own a separate model, otherwise refining one record's parameters would
        // change the other.
        EXPECT_NE(copy->model.get(), source.model.get());
        EXPECT_EQ(copy->model->modelType(), 1);
        EXPECT_EQ(parametersOf(*copy->model), refined);
        // Plain: its pixel is the parametric step's output.
        Eigen::Vector2f pixel;
        ASSERT_TRUE(copy->model->projectToPixel(Eigen::Vector3d(0.5, -0.25, 1), pixel));
        // The expected pixel is (0.525, -0.2775), in normalised units. Had the copy kept the
        // tracker camera, the values would be in the hundreds.
        EXPECT_EQ(pixel, Eigen::Vector2f(float(1.01 * 0.5 + 0.02), float(0.99 * -0.25 - 0.03)));
    }
}

TEST(SlamCameraRecord, CopiedNormalisedModelKnowsNoPixels) {
    slam::Camera source;
    source.model = wrapped(0, trackerPinhole());
    slam::Camera copy;
    copy = source;
    ASSERT_EQ(copy.model->modelType(), 0);
    Eigen::Vector2f pixel;
    EXPECT_TRUE(source.model->projectToPixel(Eigen::Vector3d(0.1, 0.2, 1), pixel));
    // The copy has lost the tracker camera, and a plain normalised model has nothing else to turn
    // a direction into a pixel, so it throws instead of returning false. Code that copies records
    // must not ask such a copy for pixels.
    EXPECT_EQ(messageOf<std::runtime_error>([&] { copy.model->projectToPixel(Eigen::Vector3d(0.1, 0.2, 1), pixel); }),
              "Orvanta error: not implemented");
    // The normalised side still works.
    Eigen::Vector3d ray;
    ASSERT_TRUE(copy.model->undistortedPixelToRay(Eigen::Vector2f(0.5, 0), ray));
    EXPECT_LT((ray - Eigen::Vector3d(0.5, 0, 1).normalized()).norm(), 1e-15);
}

TEST(SlamCameraRecord, CopyOfARecordWithoutModelHasNone) {
    slam::Camera empty;
    empty.id = 4;
    slam::Camera target;
    // Starting with a model shows that assigning from an empty record clears the old one rather
    // than leaving it in place.
    target.model = plain(0, {});
    target = empty;
    EXPECT_EQ(target.id, 4);
    EXPECT_EQ(target.model, nullptr);
    EXPECT_EQ(slam::Camera(empty).model, nullptr);
}

TEST(SlamCameraRecord, SelfAssignmentKeepsTheModel) {
    slam::Camera camera;
    camera.model = plain(2, {300, 0.1, 0.01});
    slam::Camera &alias = camera;
    // An assignment that released the old model before cloning the source would destroy the only
    // copy here, as both sides are the same record.
    camera = alias;
    ASSERT_NE(camera.model, nullptr);
    EXPECT_EQ(parametersOf(*camera.model), (std::vector<double>{300, 0.1, 0.01}));
}

TEST(SlamCameraModel, PixelScaleKeepsTheFirstFocalLength) {
    struct Case {
        int kind;
        std::vector<double> parameters;
    };
    for (const Case &c : {Case{1, {500, 480, 320, 240}}, Case{2, {500, 0.1, 0.01}}}) {
        slam::Camera camera;
        camera.model = plain(c.kind, c.parameters);
        // Both diagonal entries take the first focal length, even for the pinhole whose second is
        // 480. The type is spelled out because asDiagonal only refers to the temporary vector;
        // with auto it would dangle after this statement.
        const Eigen::Matrix2f first = Eigen::Vector2f(500, 500).asDiagonal();
        EXPECT_EQ(camera.model->pixelScale(Eigen::Vector2f(10, 20)), first) << c.kind;
        camera.model->parameters()[0] = 510;
        // Neither the new parameter value nor the different pixel position changes the scale,
        // which stays at 500. The copy below starts from the current parameters and so reports
        // 510.
        EXPECT_EQ(camera.model->pixelScale(Eigen::Vector2f(300, 200)), first) << c.kind;
        // A copy captures its own first value.
        const slam::Camera copy(camera);
        EXPECT_EQ(copy.model->pixelScale(Eigen::Vector2f(10, 20)),
                  Eigen::Matrix2f(Eigen::Vector2f(510, 510).asDiagonal()))
            << c.kind;
    }
    // Wrapped models report unit scale whatever their kind; the tracker camera's focal lengths of
    // 400 and 410 do not enter.
    for (int kind : {0, 1, 2}) {
        const auto model = wrapped(kind, trackerPinhole());
        EXPECT_EQ(model->pixelScale(Eigen::Vector2f(10, 20)), Eigen::Matrix2f::Identity()) << kind;
    }
    EXPECT_EQ(plain(0, {})->pixelScale(Eigen::Vector2f(1, 1)), Eigen::Matrix2f::Identity());
}

TEST(SlamCameraModel, VerticalFocalLength) {
    struct Case {
        const char *name;
        std::function<std::unique_ptr<Model>()> make;
        // Holds the principal row in x and the focal length in y. The focal length is half the
        // image height divided by the distance from the principal row to row 0, measured in
        // undistorted units. Plain pinhole: 240 / 200 = 1.2. Wrapped with cy 200: row 0 is 200 /
        // 410 away, giving 492. With cy 240 the same sum gives the calibrated 410. When there is
        // no usable distance, both values are zero.
        Eigen::Vector2f expected;
        float tolerance;
    };
    const std::vector<Case> cases = {
        {"plain pinhole",
         [] {
             return plain(1, {500, 480, 320, 200});
         },
         {200, 0.5f * 480 / 200},
         0},
        // Centred principal point: the calibrated focal length, in the
        // wrapped model's normalised units.
        {"wrapped on centred pinhole",
         [] { return wrapped(0, trackerPinhole(400, 410, 321.5, 240)); },
         {0, 410},
         1e-3f},
        {"wrapped pinhole kind on centred pinhole",
         [] { return wrapped(1, trackerPinhole(400, 410, 321.5, 240)); },
         {0, 410},
         1e-3f},
        // Off-centre: the principal row is still the origin, F is cy-based.
        {"wrapped on pinhole with cy 200",
         [] { return wrapped(0, trackerPinhole(400, 410, 321.5, 200)); },
         {0, 0.5f * 480 * 410 / 200},
         1e-3f},
        // Row 0 lies behind this fisheye's horizon: no estimate.
        {"wrapped on wide fisheye", [] { return wrapped(0, trackerKannalaBrandt4(100, 240)); }, {0, 0}, 0},
        // Principal point on row 0: division by zero.
        {"plain pinhole with cy 0",
         [] {
             return plain(1, {500, 480, 320, 0});
         },
         {0, 0},
         0},
    };
    for (const Case &c : cases) {
        const Eigen::Vector2f result = c.make()->verticalFocalLength(640, 480);
        EXPECT_NEAR(result.x(), c.expected.x(), c.tolerance) << c.name;
        EXPECT_NEAR(result.y(), c.expected.y(), c.tolerance) << c.name;
    }
}

// Jacobians of the parametric step against central differences, with a
// parameter block passed in that differs from the model's own.
TEST(SlamCameraModel, ParametricStepJacobiansMatchCentralDifferences) {
    struct Case {
        const char *name;
        int kind;
        std::vector<double> own;
        std::vector<double> passed;
    };
    const std::vector<Case> cases = {
        {"pinhole", 1, {500, 480, 320, 240}, {410, 405, 300.5, 250.25}},
        {"BAL", 2, {450, -0.2, 0.04}, {380, 0.15, -0.03}},
    };
    const std::vector<Eigen::Vector2d> points = {{0.3, -0.2}, {-0.7, 0.5}, {0.0, 0.0}, {1.1, 0.05}};
    for (const Case &c : cases) {
        const auto model = plain(c.kind, c.own);
        const auto reference = plain(c.kind, c.passed);
        const int count = int(c.passed.size());
        for (const Eigen::Vector2d &point : points) {
            // Recomputes the step from block 0, the point, and block 1, the parameters, so either
            // can be varied numerically. The Jacobian pointers are null because only the value is
            // needed.
            const finite_difference::ResidualFunction step = [&](const finite_difference::Blocks &blocks) {
                Eigen::Vector2d out;
                model->normalizedToUndistorted(Eigen::Vector2d(blocks[0][0], blocks[0][1]), out, blocks[1].data(),
                                               nullptr, nullptr);
                return Eigen::VectorXd(out);
            };
            const finite_difference::Blocks blocks = {{point.x(), point.y()}, c.passed};
            Eigen::Vector2d out, own, expectedValue;
            Eigen::Matrix2d jacobianPoint;
            // Eigen matrices are column-major by default, so the model must write two rows per
            // parameter, column after column, into this buffer.
            Eigen::MatrixXd jacobianParameters(2, count);
            ASSERT_TRUE(model->normalizedToUndistorted(point, out, c.passed.data(), jacobianPoint.data(),
                                                       jacobianParameters.data()));
            // The block passed in, not the model's own, gives the value.
            ASSERT_TRUE(reference->normalizedToUndistorted(point, expectedValue, nullptr, nullptr, nullptr));
            // For pinhole at (0.3, -0.2) the passed block gives 410 * 0.3 + 300.5 = 423.5 in x,
            // while the model's own would give 470. A null block, as in the other calls, selects
            // the model's own parameters.
            EXPECT_EQ(out, expectedValue) << c.name;
            ASSERT_TRUE(model->normalizedToUndistorted(point, own, nullptr, nullptr, nullptr));
            // The origin is skipped because BAL maps it to (0, 0) for any parameters, so the two
            // results would be equal there.
            if (!point.isZero()) EXPECT_NE(own, out) << c.name;

            const Eigen::MatrixXd numericPoint = finite_difference::numericJacobian(step, blocks, 0, false);
            const Eigen::MatrixXd numericParameters = finite_difference::numericJacobian(step, blocks, 1, false);
            EXPECT_LT(finite_difference::relativeError(jacobianPoint, numericPoint), 1e-7)
                << c.name << " " << point.transpose() << "\n"
                << jacobianPoint << "\n"
                << numericPoint;
            EXPECT_LT(finite_difference::relativeError(jacobianParameters, numericParameters), 1e-7)
                << c.name << " " << point.transpose() << "\n"
                << jacobianParameters << "\n"
                << numericParameters;
        }
    }
    // The normalised kind is the identity with no parameters.
    Eigen::Matrix2d jacobianPoint = Eigen::Matrix2d::Constant(7);
    Eigen::Vector2d out;
    ASSERT_TRUE(
        plain(0, {})->normalizedToUndistorted(Eigen::Vector2d(0.3, -0.4), out, nullptr, jacobianPoint.data(), nullptr));
    EXPECT_EQ(out, Eigen::Vector2d(0.3, -0.4));
    // The matrix was filled with 7 beforehand, so this shows that the identity is really written,
    // off-diagonal zeros included.
    EXPECT_EQ(jacobianPoint, Eigen::Matrix2d::Identity());
}

} // namespace
