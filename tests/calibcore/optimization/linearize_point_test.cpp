/*
 * Tests what a single corner observation adds to the pose and intrinsic blocks and to the error
 * sums. PointFixture supplies the corners, the transform and a linearizer that refers to them; a
 * test places the observed pixel at a chosen distance from the exact projection, which fixes the
 * residual and hence its Huber weight. jacobiansByGradient() uses unit residuals to read the
 * Jacobians out of the gradients, so they can be compared with finite differences. The remaining
 * tests cover the robust weighting, evaluation without an accumulator, and observations that are
 * skipped or refused.
 */
#include "calibcore/optimization/linearize.h"

#include "calibcore/camera/camera_fixtures.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <limits>

namespace linearize_point_tests {

using calibcore::LinearizeBase;
using calibcore::PinholeCamera;
using Lin = LinearizeBase<double>;

// One target corner and a target-to-camera transform that puts it about
// half a metre in front of the camera, off the optical axis.
struct PointFixture {
    calibcore::Vector4dList corners{Eigen::Vector4d(0.03, -0.02, 0.0, 1.0), Eigen::Vector4d(0.0, 0.0, 0.0, 1.0)};
    Eigen::Matrix4d T_c_w = calibcore::SE3d::fromTranslationQuaternion(
                                Eigen::Vector3d(0.01, 0.02, 0.5), util::lie::so3Exp(Eigen::Vector3d(0.1, -0.15, 0.05)))
                                .matrix();
    // Keeps a pointer to corners of this same object, so a test may assign new corners in place,
    // but a copied fixture would still refer to the original's.
    Lin lin;

    // The default threshold of 100 pixels is far above the unit residuals used for reading
    // Jacobians, so their weight stays 1.
    explicit PointFixture(double huber_threshold = 100.0) {
        lin.common_data.calib_corner_pos_3d = &corners;
        lin.common_data.huber_threshold = huber_threshold;
    }

    template <class CamT>
    Eigen::Vector2d project(const CamT &cam, const Eigen::Matrix4d &T, int id = 0) const {
        Eigen::Vector2d pixel;
        EXPECT_TRUE(cam.project(T * corners[id], pixel));
        return pixel;
    }
};

// Running totals: linearize_point() adds to them, so a test can start from any values and see what
// one call changes.
struct Sums {
    double error = 0;
    int num_points = 0;
    double reprojection_error = 0;
};

template <class CamT>
using PointBlocks = Lin::PoseCalibH<CamT::N>;

// The residual's Jacobians, read back from the gradient of one observation
// whose residual is a unit vector (weight 1).
template <class CamT>
std::pair<Eigen::Matrix<double, 2, 6>, Eigen::Matrix<double, 2, CamT::N>> jacobiansByGradient(
    const PointFixture &fixture, const CamT &cam, int id = 0) {
    Eigen::Matrix<double, 2, 6> d_xi;
    Eigen::Matrix<double, 2, CamT::N> d_intr;
    for (int row = 0; row < 2; ++row) {
        // Fresh for each row, since the blocks accumulate and a second observation would mix both
        // rows.
        PointBlocks<CamT> acc;
        Sums sums;
        // The residual is projection minus corner, so this corner makes it the unit vector of the
        // row. The gradient Jᵀr is then that row of J, transposed.
        const Eigen::Vector2d corner = fixture.project(cam, fixture.T_c_w, id) - Eigen::Vector2d::Unit(row);
        fixture.lin.linearize_point(corner, id, fixture.T_c_w, cam, &acc, sums.error, sums.num_points,
                                    sums.reprojection_error);
        d_xi.row(row) = acc.pose_gradient.transpose();
        d_intr.row(row) = acc.intr_gradient.transpose();
    }
    return {d_xi, d_intr};
}

template <class Model>
class LinearizePointModels : public ::testing::Test {};
using AllModels =
    ::testing::Types<calibcore::ExtendedUnifiedCamera<double>, calibcore::DoubleSphereCamera<double>,
                     calibcore::KannalaBrandtCamera4<double>, calibcore::KannalaBrandtCamera18<double>,
                     calibcore::UnifiedCamera<double>, PinholeCamera<double>, calibcore::PinholeRadtan8Camera<double>>;
TYPED_TEST_SUITE(LinearizePointModels, AllModels);

TYPED_TEST(LinearizePointModels, JacobiansMatchFiniteDifferencesOfLeftIncrementsAndParameters) {
    using Fixture = calibcore_test::CameraFixture<TypeParam>;
    const TypeParam cam = Fixture::make(Fixture::params());
    const PointFixture fixture;
    const auto [d_xi, d_intr] = jacobiansByGradient(fixture, cam);
    const double h = 1e-6;
    for (int k = 0; k < 6; ++k) {
        util::lie::Vector6d step = util::lie::Vector6d::Zero();
        step[k] = h;
        // The step multiplies the transform from the left, so it acts in the camera frame. Entries
        // 0 to 2 of the step translate and 3 to 5 rotate.
        const Eigen::Vector2d plus = fixture.project(cam, util::lie::se3Exp(step).matrix() * fixture.T_c_w);
        const Eigen::Vector2d minus = fixture.project(cam, util::lie::se3Exp(-step).matrix() * fixture.T_c_w);
        // The bound is absolute for columns near zero and relative for large ones, since the size
        // of a column depends on the parameter.
        EXPECT_LT(((plus - minus) / (2 * h) - d_xi.col(k)).norm(), 1e-5 * (1 + d_xi.col(k).norm())) << k;
    }
    for (int k = 0; k < TypeParam::N; ++k) {
        typename TypeParam::VecN params = Fixture::params();
        params[k] += h;
        const Eigen::Vector2d plus = fixture.project(Fixture::make(params), fixture.T_c_w);
        // params already carries +h, so taking off 2h lands at -h from the start.
        params[k] -= 2 * h;
        const Eigen::Vector2d minus = fixture.project(Fixture::make(params), fixture.T_c_w);
        EXPECT_LT(((plus - minus) / (2 * h) - d_intr.col(k)).norm(), 1e-5 * (1 + d_intr.col(k).norm())) << k;
    }
}

TYPED_TEST(LinearizePointModels, EvaluationWithoutAnAccumulatorGivesTheSameSums) {
    using Fixture = calibcore_test::CameraFixture<TypeParam>;
    const TypeParam cam = Fixture::make(Fixture::params());
    const PointFixture fixture(2.0);
    PointBlocks<TypeParam> acc;
    // Nonzero starting values show that the sums are added to, not overwritten.
    Sums with{1.5, 3, 2.5}, without{1.5, 3, 2.5};
    // With threshold 2 the first offset, about 0.56 long, keeps weight 1, while the second, of
    // length 5, is down-weighted to 0.4.
    for (const Eigen::Vector2d &offset : {Eigen::Vector2d(0.5, -0.25), Eigen::Vector2d(3.0, 4.0)}) {
        for (int id = 0; id < 2; ++id) {
            const Eigen::Vector2d corner = fixture.project(cam, fixture.T_c_w, id) + offset;
            fixture.lin.linearize_point(corner, id, fixture.T_c_w, cam, &acc, with.error, with.num_points,
                                        with.reprojection_error);
            fixture.lin.linearize_point(corner, id, fixture.T_c_w, cam, static_cast<PointBlocks<TypeParam> *>(nullptr),
                                        without.error, without.num_points, without.reprojection_error);
        }
    }
    // 3 to start with, plus two offsets times two corners.
    EXPECT_EQ(with.num_points, 7);
    EXPECT_EQ(without.num_points, with.num_points);
    // Exact equality: computing the derivatives as well must not change the arithmetic of the
    // sums.
    EXPECT_EQ(without.error, with.error);
    EXPECT_EQ(without.reprojection_error, with.reprojection_error);
}

TEST(LinearizePoint, HuberWeightIsOneAtTheThresholdAndHalfAtTwiceIt) {
    const double threshold = 2.0;
    const PointFixture fixture(threshold);
    const PinholeCamera<double> cam(Eigen::Vector4d(450, 455, 320, 240));
    const Eigen::Vector2d exact = fixture.project(cam, fixture.T_c_w);
    // Unit length, (0.6, 0.8), so the factors below are the residual lengths: 2 and 4 pixels.
    const Eigen::Vector2d direction = Eigen::Vector2d(3, 4).normalized();

    PointBlocks<PinholeCamera<double>> at_threshold, at_twice;
    Sums first, second;
    fixture.lin.linearize_point(Eigen::Vector2d(exact - threshold * direction), 0, fixture.T_c_w, cam, &at_threshold,
                                first.error, first.num_points, first.reprojection_error);
    fixture.lin.linearize_point(Eigen::Vector2d(exact - 2 * threshold * direction), 0, fixture.T_c_w, cam, &at_twice,
                                second.error, second.num_points, second.reprojection_error);
    EXPECT_NEAR(first.error, threshold * threshold, 1e-9);
    // At length 4 the weight is 2 / 4 = 0.5 and the error 0.5 * (2 - 0.5) * 16 = 12, which is 3
    // times the squared threshold. The plain square would be 16.
    EXPECT_NEAR(second.error, 3 * threshold * threshold, 1e-9);
    // The reprojection error is the unweighted length, 4 pixels.
    EXPECT_NEAR(second.reprojection_error, 2 * threshold, 1e-9);
    // Weight 1 against weight 0.5 on the same Jacobians.
    EXPECT_TRUE(at_twice.pose_hessian.isApprox(0.5 * at_threshold.pose_hessian, 1e-9));
    EXPECT_TRUE(at_twice.intr_hessian.isApprox(0.5 * at_threshold.intr_hessian, 1e-9));
    // The weighted gradient keeps the length of a threshold-sized residual.
    EXPECT_TRUE(at_twice.pose_gradient.isApprox(at_threshold.pose_gradient, 1e-6));
}

TEST(LinearizePoint, AZeroResidualAddsOnlyHessianTermsAndOnePoint) {
    const PointFixture fixture(1.0);
    const PinholeCamera<double> cam(Eigen::Vector4d(450, 455, 320, 240));
    PointBlocks<PinholeCamera<double>> acc;
    Sums sums;
    fixture.lin.linearize_point(fixture.project(cam, fixture.T_c_w), 0, fixture.T_c_w, cam, &acc, sums.error,
                                sums.num_points, sums.reprojection_error);
    EXPECT_EQ(sums.num_points, 1);
    // Exact zeros are possible because the corner comes from the same projection of the same
    // point.
    EXPECT_EQ(sums.error, 0.0);
    EXPECT_EQ(acc.pose_gradient, (Eigen::Matrix<double, 6, 1>::Zero()));
    EXPECT_EQ(acc.intr_gradient, Eigen::Vector4d::Zero());
    // The Hessian terms depend on the Jacobians and the weight, not on the residual, so a perfect
    // observation still constrains the state.
    EXPECT_GT(acc.pose_hessian.norm(), 0.0);
    EXPECT_GT(acc.intr_hessian.norm(), 0.0);
    EXPECT_GT(acc.intr_pose_hessian.norm(), 0.0);
    // Both halves of the pose block are filled, not just the lower one.
    EXPECT_TRUE(acc.pose_hessian.isApprox(acc.pose_hessian.transpose(), 1e-12));
}

TEST(LinearizePoint, InvalidOrNonFiniteProjectionsChangeNothing) {
    PointFixture fixture(1.0);
    // Behind the camera, and so far off-axis that the pixel overflows.
    fixture.corners = {Eigen::Vector4d(0.0, 0.0, -1.0, 1.0), Eigen::Vector4d(1e306, 0.0, 0.0, 1.0)};
    // With no rotation and a shift of 0.5 along z, the first corner ends at depth -0.5. The second
    // has depth 0.5, and its pixel of about 450 * 1e306 / 0.5 = 9e308 exceeds the largest double,
    // near 1.8e308.
    fixture.T_c_w = Eigen::Matrix4d::Identity();
    fixture.T_c_w(2, 3) = 0.5;
    const PinholeCamera<double> cam(Eigen::Vector4d(450, 455, 320, 240));
    for (int id = 0; id < 2; ++id) {
        for (const bool with_accumulator : {true, false}) {
            PointBlocks<PinholeCamera<double>> acc;
            // Distinct nonzero values, so that a reset would be noticed as well as an addition.
            Sums sums{1.0, 2, 3.0};
            fixture.lin.linearize_point(Eigen::Vector2d(320, 240), id, fixture.T_c_w, cam,
                                        with_accumulator ? &acc
                                                         : static_cast<PointBlocks<PinholeCamera<double>> *>(nullptr),
                                        sums.error, sums.num_points, sums.reprojection_error);
            EXPECT_EQ(sums.error, 1.0) << id;
            EXPECT_EQ(sums.num_points, 2) << id;
            EXPECT_EQ(sums.reprojection_error, 3.0) << id;
            EXPECT_EQ(acc.pose_hessian, (Eigen::Matrix<double, 6, 6>::Zero())) << id;
            EXPECT_EQ(acc.intr_gradient, Eigen::Vector4d::Zero()) << id;
        }
    }
}

TEST(LinearizePoint, OnTheOpticalAxisARotationAboutTheAxisMovesNothing) {
    PointFixture fixture;
    const double z = 0.8;
    fixture.T_c_w = Eigen::Matrix4d::Identity();
    fixture.T_c_w(2, 3) = z;
    const double fx = 450, fy = 455;
    const PinholeCamera<double> cam(Eigen::Vector4d(fx, fy, 320, 240));
    // Corner 1 is the target's origin, which this transform puts on the optical axis at depth z.
    const auto d_xi = jacobiansByGradient(fixture, cam, 1).first;
    // D_p columns x and y are (fx/z, 0) and (0, fy/z); the rotation columns
    // of the point derivative are (0, −z, 0), (z, 0, 0) and 0.
    EXPECT_TRUE(d_xi.col(3).isApprox(Eigen::Vector2d(0, -fy), 1e-12));
    // The depth cancels, fx / z * z, so the column is (450, 0) whatever z is; in the same way the
    // one above is (0, -455).
    EXPECT_TRUE(d_xi.col(4).isApprox(Eigen::Vector2d(fx, 0), 1e-12));
    EXPECT_EQ(d_xi.col(5), Eigen::Vector2d::Zero());
}

TEST(LinearizePoint, ACornerIdOutsideTheTargetIsAnInternalError) {
    const PointFixture fixture;
    const PinholeCamera<double> cam(Eigen::Vector4d(450, 455, 320, 240));
    // The target has two corners, so 2 is the first index past the end; -1 covers the lower bound.
    for (const int id : {2, 100, -1}) {
        Sums sums;
        const std::string message = messageOf<std::runtime_error>([&] {
            fixture.lin.linearize_point(Eigen::Vector2d(320, 240), id, fixture.T_c_w, cam,
                                        static_cast<PointBlocks<PinholeCamera<double>> *>(nullptr), sums.error,
                                        sums.num_points, sums.reprojection_error);
        });
        // rfind() with position 0 can match at the start alone, so this tests the prefix and
        // leaves the rest of the message open.
        EXPECT_EQ(message.rfind("***** Assertion (corner_id", 0), 0u) << id << ": " << message;
        // The check comes before the observation is counted.
        EXPECT_EQ(sums.num_points, 0);
    }
}

} // namespace linearize_point_tests
