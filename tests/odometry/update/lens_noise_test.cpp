// A track's rows weighed by the lens: a small pixel error, carried to the
// normalized plane by the camera's own unprojection and back through the
// weights, must come out as that pixel error over the focal length, wherever
// in the image it is and whatever the lens.

#include "odometry/update/border_weight.h"
#include "odometry/update/lens_noise.h"

#include "odometry/filter/ekf_jacobian_factors.h"

#include "support/exception_message.h"
#include "support/test_frame.h"
#include "tracker/camera/camera_test_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using odometry::PoseCameraPair;

struct LensCase {
    std::string name;
    tracker::Camera::Parameters parameters;
    // How far the flat noise (pixels over the focal length) at least
    // underrates the normalized error of a pixel error at the far pixel:
    // 1 for a lens that does not stretch the image.
    double farStretch;
};

std::vector<LensCase> lensCases() {
    using C = tracker::Camera;
    return {
        {"pinhole", camera_test::intrinsics(C::PINHOLE, {}, 400.0, 400.0), 1.0},
        {"pinholeRadial", camera_test::intrinsics(C::PINHOLE, {-0.28, 0.07, -0.004}), 1.0},
        // The walks' fisheye: 260 px of focal length over 640 px of width,
        // so the image corners lie near 80 degrees off the axis.
        {"kannalaBrandt4", camera_test::intrinsics(C::KANNALA_BRANDT, {0.02, -0.01, 0.004, -0.001}, 260.0, 260.0), 5.0},
    };
}

double meanFocalLength(const tracker::Camera::Parameters &p) { return 0.5 * (p.focalLengthX + p.focalLengthY); }

TEST(LensNoise, WeighedResidualIsThePixelErrorOverTheFocalLength) {
    // Measured pixels from the centre to a corner, each with a small error
    // off the predicted pixel; a stereo pair of the same lens.
    const std::vector<Eigen::Vector2d> pixels = {{321.0, 239.0}, {500.0, 300.0}, {630.0, 240.0}, {20.0, 15.0}};
    const std::vector<Eigen::Vector2d> errors = {{0.01, -0.02}, {-0.015, 0.005}, {0.02, 0.01}, {-0.01, -0.01}};
    for (const LensCase &c : lensCases()) {
        SCOPED_TRACE(c.name);
        test::TestFrame left(640, 480, 0), right(640, 480, 1);
        left.camera = tracker::Camera::create(c.parameters, 640, 480);
        right.camera = left.camera;
        const odometry::CameraFrameList frames = {&left, &right};
        const double f = meanFocalLength(c.parameters);

        std::vector<PoseCameraPair> observations;
        const Eigen::Index rows = 2 * Eigen::Index(pixels.size());
        Eigen::VectorXd z(rows), h(rows);
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            observations.push_back({std::int32_t(k), k % 2});
            Eigen::Vector2d measured, predicted;
            ASSERT_TRUE(left.camera->pixelToNormalized(pixels[k] + errors[k], measured));
            ASSERT_TRUE(left.camera->pixelToNormalized(pixels[k], predicted));
            z.segment<2>(2 * Eigen::Index(k)) = measured;
            h.segment<2>(2 * Eigen::Index(k)) = predicted;
        }
        // The Jacobian is weighed as the residual is: its columns here hold
        // the measurement and the prediction themselves.
        Eigen::MatrixXd H(rows, 3);
        H.col(0) = z;
        H.col(1) = h;
        H.col(2).setOnes();
        const Eigen::VectorXd flat = z - h;

        ASSERT_TRUE(odometry::weighRowsThroughLens(frames, observations, f, H, h, z));
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            const Eigen::Index r = 2 * Eigen::Index(k);
            const Eigen::Vector2d weighed = z.segment<2>(r) - h.segment<2>(r);
            EXPECT_LT((weighed - errors[k] / f).norm(), 0.02 * errors[k].norm() / f) << "pixel " << k;
            EXPECT_TRUE(H.col(0).segment<2>(r).isApprox(z.segment<2>(r), 1e-14));
            EXPECT_TRUE(H.col(1).segment<2>(r).isApprox(h.segment<2>(r), 1e-14));
        }
        // The corner pixel (the last) moves the normalized point by at least
        // `farStretch` times what the flat noise allows for it.
        EXPECT_GT(flat.tail<2>().norm(), 0.98 * c.farStretch * errors.back().norm() / f);
    }
}

// A Jacobian given in factored form too is weighed in both forms alike.
TEST(LensNoise, FactorsAreWeighedAsTheirJacobian) {
    const LensCase c = lensCases()[2];
    test::TestFrame left(640, 480, 0), right(640, 480, 1);
    left.camera = tracker::Camera::create(c.parameters, 640, 480);
    right.camera = left.camera;
    const odometry::CameraFrameList frames = {&left, &right};
    const std::vector<Eigen::Vector2d> pixels = {{500.0, 300.0}, {630.0, 240.0}, {20.0, 15.0}};
    std::vector<PoseCameraPair> observations;
    Eigen::VectorXd z(6), h(6);
    std::srand(3);
    odometry::EKFJacobianFactors factors;
    factors.reset(6, 12, 3);
    factors.U() = Eigen::MatrixXd::Random(6, 3);
    factors.V() = Eigen::MatrixXd::Random(3, 12);
    for (std::size_t k = 0; k < pixels.size(); ++k) {
        observations.push_back({std::int32_t(k + 1), k % 2});
        Eigen::Vector2d normalized;
        ASSERT_TRUE(left.camera->pixelToNormalized(pixels[k], normalized));
        z.segment<2>(2 * Eigen::Index(k)) = h.segment<2>(2 * Eigen::Index(k)) = normalized;
        factors.addBlock(2 * Eigen::Index(k), 2 * Eigen::Index(k), 2, 7) = Eigen::MatrixXd::Random(2, 7);
        factors.addBlock(2 * Eigen::Index(k), 11, 2, 1) = Eigen::Vector2d::Random();
    }
    Eigen::MatrixXd H = factors.dense();
    const Eigen::MatrixXd before = H;
    ASSERT_TRUE(odometry::weighRowsThroughLens(frames, observations, meanFocalLength(c.parameters), H, h, z, &factors));
    EXPECT_GT((H - before).norm(), 0.1 * before.norm());
    EXPECT_LT((factors.dense() - H).cwiseAbs().maxCoeff(), 1e-14 * H.cwiseAbs().maxCoeff());

    // A block across two observations' rows cannot be weighed by either.
    odometry::EKFJacobianFactors across;
    across.reset(6, 12, 3);
    across.addBlock(1, 0, 2, 3);
    EXPECT_EQ(messageOf<std::runtime_error>([&] { across.mixRowPair(0, Eigen::Matrix2d::Identity()); }),
              "Orvanta error: Mixing rows 0 and 1 across a block of rows 1 to 2.");
}

TEST(LensNoise, AnUndistortedPinholeKeepsItsRows) {
    test::TestFrame frame(640, 480, 0);
    frame.camera =
        tracker::Camera::create(camera_test::intrinsics(tracker::Camera::PINHOLE, {}, 400.0, 400.0), 640, 480);
    const odometry::CameraFrameList frames = {&frame};
    const std::vector<PoseCameraPair> observations = {{0, 0}, {1, 0}};
    Eigen::MatrixXd H = Eigen::MatrixXd::Random(4, 9);
    Eigen::VectorXd h = Eigen::VectorXd::Random(4), z = Eigen::VectorXd::Random(4);
    const Eigen::MatrixXd H0 = H;
    const Eigen::VectorXd h0 = h, z0 = z;
    ASSERT_TRUE(odometry::weighRowsThroughLens(frames, observations, 400.0, H, h, z));
    EXPECT_TRUE(H.isApprox(H0, 1e-14));
    EXPECT_TRUE(h.isApprox(h0, 1e-14));
    EXPECT_TRUE(z.isApprox(z0, 1e-14));
}

TEST(LensNoise, RefusesWhatItCannotWeigh) {
    test::TestFrame withCamera(640, 480, 0), withoutCamera(640, 480, 1);
    withCamera.camera =
        tracker::Camera::create(camera_test::intrinsics(tracker::Camera::PINHOLE, {}, 400.0, 400.0), 640, 480);
    const odometry::CameraFrameList frames = {&withCamera, &withoutCamera};
    Eigen::MatrixXd H = Eigen::MatrixXd::Zero(2, 7);
    Eigen::VectorXd h = Eigen::VectorXd::Zero(2), z = Eigen::VectorXd::Zero(2);
    struct Case {
        std::string name;
        std::vector<PoseCameraPair> observations;
        double focalLength;
    };
    const std::vector<Case> cases = {
        {"frame without a camera", {{0, 1}}, 400.0},
        {"rows for another number of observations", {{0, 0}, {1, 0}}, 400.0},
        {"no focal length", {{0, 0}}, 0.0},
    };
    for (const Case &c : cases) {
        EXPECT_FALSE(odometry::weighRowsThroughLens(frames, c.observations, c.focalLength, H, h, z)) << c.name;
    }
}

// Towards the border an observation counts less and less, with no step
// anywhere: a view that flow keeps just inside the image is worth next to
// nothing, as one it lost there.
TEST(BorderWeight, FallsSmoothlyToNothingAtTheBorder) {
    struct Case {
        std::string name;
        Eigen::Vector2d pixel;
        double margin;
        double weight;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<Case> cases = {
        {"centre", {320.0, 240.0}, 20.0, 1.0},
        {"at the margin", {20.0, 240.0}, 20.0, 1.0},
        {"half the margin from the left", {10.0, 240.0}, 20.0, 0.5},
        {"a quarter from the bottom", {320.0, 475.0}, 20.0, 0.15625},
        {"a quarter from the right", {635.0, 100.0}, 20.0, 0.15625},
        {"on the top border", {320.0, 0.0}, 20.0, 0.0},
        {"right border (x = width)", {640.0, 240.0}, 20.0, 0.0},
        {"outside", {-3.0, 240.0}, 20.0, 0.0},
        {"not a number", {nan, 240.0}, 20.0, 0.0},
        {"no margin", {0.5, 0.5}, 0.0, 1.0},
    };
    for (const Case &c : cases)
        EXPECT_NEAR(odometry::borderWeight(c.pixel, 640, 480, c.margin), c.weight, 1e-12) << c.name;
    // Continuous, with a bounded slope (3 / 2 over the margin at its steepest).
    double previous = 0.0;
    for (double x = 0.0; x <= 30.0; x += 0.01) {
        const double w = odometry::borderWeight({x, 240.0}, 640, 480, 20.0);
        EXPECT_LE(std::abs(w - previous), 1.5 / 20.0 * 0.01 + 1e-12) << "x = " << x;
        previous = w;
    }
}

// One observation's rows per pixel, on a frame through a lens that stretches
// the image: measured where the pixel is, predicted a little off it.
struct BorderRows {
    explicit BorderRows(const std::vector<Eigen::Vector2d> &pixels)
        : z(2 * Eigen::Index(pixels.size())), h(2 * Eigen::Index(pixels.size())) {
        frame.camera = tracker::Camera::create(lensCases()[2].parameters, 640, 480);
        for (std::size_t k = 0; k < pixels.size(); ++k) {
            observations.push_back({std::int32_t(k), 0});
            Eigen::Vector2d normalized;
            made = made && frame.camera->pixelToNormalized(pixels[k], normalized);
            z.segment<2>(2 * Eigen::Index(k)) = normalized;
            h.segment<2>(2 * Eigen::Index(k)) = normalized + Eigen::Vector2d(1e-3, -2e-3);
        }
    }

    test::TestFrame frame{640, 480, 0};
    const odometry::CameraFrameList frames{&frame};
    std::vector<PoseCameraPair> observations;
    Eigen::VectorXd z, h;
    bool made = true;
};

// Each observation's two rows, of residual and of Jacobian, are `weights[k]`
// times what they were before the weighing.
void expectRowsWeighed(const Eigen::VectorXd &r, const Eigen::VectorXd &r0, const Eigen::MatrixXd &H,
                       const Eigen::MatrixXd &H0, const std::vector<double> &weights) {
    for (std::size_t k = 0; k < weights.size(); ++k) {
        const Eigen::Index i = 2 * Eigen::Index(k);
        EXPECT_NEAR(r.segment<2>(i).norm(), weights[k] * r0.segment<2>(i).norm(), 1e-5 * r0.norm()) << k;
        EXPECT_NEAR(H.middleRows<2>(i).norm(), weights[k] * H0.middleRows<2>(i).norm(), 1e-5 * H0.norm()) << k;
    }
}

// With the border margin alone the rows are weighed by the border only,
// on a lens that stretches the image too; a point just inside the border
// keeps next to none of its residual.
TEST(BorderWeight, WeighsTheRowsOfObservationsByTheBorder) {
    const std::vector<Eigen::Vector2d> pixels = {{320.0, 240.0}, {10.0, 200.0}, {639.99, 300.0}};
    const std::vector<double> weights = {1.0, 0.5, 0.0};
    BorderRows rows(pixels);
    ASSERT_TRUE(rows.made);
    const auto &frames = rows.frames;
    auto &observations = rows.observations;
    Eigen::VectorXd &z = rows.z, &h = rows.h;
    Eigen::MatrixXd H = Eigen::MatrixXd::Random(6, 5);
    const Eigen::MatrixXd H0 = H;
    const Eigen::VectorXd r0 = z - h;
    ASSERT_TRUE(odometry::weighObservationRows(frames, observations, {0.0, 20.0}, H, h, z));
    expectRowsWeighed(z - h, r0, H, H0, weights);
}

} // namespace

// Each observation's own weight (a reused one's, say) multiplies whatever
// else weighs its rows; a list of another length is refused.
TEST(BorderWeight, OwnWeightsMultiplyTheBorderWeight) {
    const std::vector<Eigen::Vector2d> pixels = {{320.0, 240.0}, {10.0, 200.0}, {300.0, 100.0}};
    const std::vector<double> own = {0.5, 0.8, 1.0};
    const std::vector<double> expected = {0.5, 0.8 * 0.5, 1.0};
    BorderRows rows(pixels);
    ASSERT_TRUE(rows.made);
    const auto &frames = rows.frames;
    auto &observations = rows.observations;
    Eigen::VectorXd &z = rows.z, &h = rows.h;
    Eigen::MatrixXd H = Eigen::MatrixXd::Random(6, 5);
    const Eigen::MatrixXd H0 = H;
    const Eigen::VectorXd h0 = h, z0 = z, r0 = z - h;
    odometry::ObservationRowWeighing weighing{0.0, 20.0, &own};
    ASSERT_TRUE(odometry::weighObservationRows(frames, observations, weighing, H, h, z));
    expectRowsWeighed(z - h, r0, H, H0, expected);
    const std::vector<double> tooFew = {0.5, 0.8};
    weighing.observationWeights = &tooFew;
    H = H0;
    h = h0;
    z = z0;
    EXPECT_FALSE(odometry::weighObservationRows(frames, observations, weighing, H, h, z));
}
