// The geometric solvers: minimal solves, the least-squares absolute pose and
// RANSAC over 300 matches with 20 % outliers, each beside the OpenCV call
// that does the same job on the same data.

#include "tracker/consensus/absolute_pose.h"
#include "tracker/consensus/least_squares_absolute_pose.h"
#include "tracker/consensus/polynomial.h"
#include "tracker/consensus/relative_pose.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>

#include <Eigen/Geometry>

#include <random>
#include <vector>

namespace bench_solvers {

namespace {

// Times pose, essential matrix and polynomial solvers on synthetic data, as pairs of functions
// that differ in the library they call. absoluteData() and relativeData() place random points in
// front of a camera, project them, swap the leading image points for random ones, and return the
// same matches in the containers each library takes. The benchmarks prepare this input before
// their timed loop, so the loop holds little but the solver call. Both halves of a pair see
// identical numbers because the generator restarts from its fixed seed whenever a data set is
// built; the constants below are the only state they share.
constexpr int RANSAC_MATCHES = 300;
constexpr double OUTLIER_RATIO = 0.2;

// Reproducible uniform draws.
struct Draw {
    // mt19937 yields the same sequence for a given seed on every standard library, which the
    // standard's distribution classes do not promise; hence the scaling by hand below.
    std::mt19937 engine{2024};
    // Dividing a 32-bit draw by 2^32 gives a value from 0 up to but not including 1. A raw draw of
    // 2147483648 gives 0.5, so draw(4, 8) returns 6.
    double operator()(double low, double high) { return low + (high - low) * (engine() / 4294967296.0); }
};

// The braces fix the order of the draws as x, y, z; ordinary call arguments could be evaluated in
// another order and change the data. Depth stays at 4 or more, so the later division by z is well
// defined.
Eigen::Vector3d pointInView(Draw &draw) { return {draw(-2.5, 2.5), draw(-2, 2), draw(4, 8)}; }

// The same matches twice: once as the tracker's structs and once as OpenCV's separate image and
// object arrays. Index i means the same match in all three vectors.
struct AbsoluteData {
    std::vector<consensus::FeatureCorrespondence2D3D> matches;
    std::vector<cv::Point2d> imagePoints;
    std::vector<cv::Point3d> objectPoints;
};

// A camera at a general pose; the first `outliers` matches get random image points.
AbsoluteData absoluteData(int count, int outliers) {
    // A new generator per call makes equal arguments give equal data. Without outliers, a smaller
    // set is also a prefix of a larger one.
    Draw draw;
    const Eigen::Matrix3d rotation = Eigen::AngleAxisd(0.8, Eigen::Vector3d(1, 2, -1).normalized()).toRotationMatrix();
    const Eigen::Vector3d translation(0.4, -1, 2);
    AbsoluteData data;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d camera = pointInView(draw);
        // Inverts camera = rotation * world + translation, so the pose a solver should find is
        // exactly this rotation and translation. The transpose serves as the inverse because the
        // matrix is a pure rotation.
        const Eigen::Vector3d world = rotation.transpose() * (camera - translation);
        Eigen::Vector2d feature = camera.hnormalized();
        // Only the image point is replaced; the world point stays. The range is close to what true
        // points cover, at most 2.5 / 4 = 0.625 across and 2 / 4 = 0.5 down, so outliers do not
        // stand out by position.
        if (i < outliers) feature = {draw(-0.6, 0.6), draw(-0.5, 0.5)};
        data.matches.push_back({feature, world});
        data.imagePoints.emplace_back(feature.x(), feature.y());
        data.objectPoints.emplace_back(world.x(), world.y(), world.z());
    }
    return data;
}

// As above, one set of matches in two layouts, here with image points from two views.
struct RelativeData {
    std::vector<consensus::FeatureCorrespondence> matches;
    std::vector<cv::Point2d> first, second;
};

RelativeData relativeData(int count, int outliers) {
    Draw draw;
    const Eigen::Matrix3d rotation =
        Eigen::AngleAxisd(0.15, Eigen::Vector3d(0, 1, 0.3).normalized()).toRotationMatrix();
    // Scaled to unit length because two views fix the direction of the camera's movement but not
    // its distance.
    const Eigen::Vector3d position = Eigen::Vector3d(1, 0.2, 0.1).normalized();
    RelativeData data;
    for (int i = 0; i < count; ++i) {
        const Eigen::Vector3d x = pointInView(draw);
        const Eigen::Vector2d p1 = x.hnormalized();
        // The second camera sits at `position`, so a point is shifted first and then rotated. The
        // turn of 0.15 rad is small enough to keep the points in front of both cameras.
        Eigen::Vector2d p2 = (rotation * (x - position)).hnormalized();
        if (i < outliers) p2 = {draw(-0.6, 0.6), draw(-0.5, 0.5)};
        data.matches.push_back({p1, p2});
        data.first.emplace_back(p1.x(), p1.y());
        data.second.emplace_back(p2.x(), p2.y());
    }
    return data;
}

// The image points are already normalised, so OpenCV gets an identity camera matrix, and its pixel
// thresholds then count in normalised units too.
const cv::Mat IDENTITY_CAMERA = cv::Mat::eye(3, 3, CV_64F);

void BM_ThreePointOurs(benchmark::State &state) {
    const AbsoluteData data = absoluteData(3, 0);
    // The solver takes plain arrays of three; copying the matches out here keeps that work outside
    // the timed loop.
    const Eigen::Vector2d f[3] = {data.matches[0].feature, data.matches[1].feature, data.matches[2].feature};
    const Eigen::Vector3d p[3] = {data.matches[0].worldPoint, data.matches[1].worldPoint, data.matches[2].worldPoint};
    std::vector<Eigen::Matrix3d> rotations;
    std::vector<Eigen::Vector3d> translations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(consensus::threePointAbsolutePose(f, p, &rotations, &translations));
    }
}
BENCHMARK(BM_ThreePointOurs);

void BM_ThreePointOpenCv(benchmark::State &state) {
    const AbsoluteData data = absoluteData(3, 0);
    std::vector<cv::Mat> rotations, translations;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::solveP3P(data.objectPoints, data.imagePoints, IDENTITY_CAMERA, cv::noArray(),
                                              rotations, translations, cv::SOLVEPNP_P3P));
    }
}
BENCHMARK(BM_ThreePointOpenCv);

void BM_FivePointOurs(benchmark::State &state) {
    const RelativeData data = relativeData(5, 0);
    std::vector<Eigen::Vector2d> first, second;
    for (const auto &m : data.matches) {
        first.push_back(m.point1);
        second.push_back(m.point2);
    }
    std::vector<Eigen::Matrix3d> essentialMatrices;
    for (auto _ : state) {
        // Each pass starts with no matrices in the vector. clear() keeps the capacity, so the
        // buffer can be reused.
        essentialMatrices.clear();
        benchmark::DoNotOptimize(consensus::computeEssentialMatrices(first, second, &essentialMatrices));
    }
}
BENCHMARK(BM_FivePointOurs);

// OpenCV has no public minimal five-point call: findEssentialMat on exactly
// five matches runs its solver once plus its scoring.
void BM_FivePointOpenCv(benchmark::State &state) {
    const RelativeData data = relativeData(5, 0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            cv::findEssentialMat(data.first, data.second, IDENTITY_CAMERA, cv::RANSAC, 0.999, 1e-3));
    }
}
BENCHMARK(BM_FivePointOpenCv);

// Coefficients run from the highest power down: 2x^4 - 3x^3 - 11x^2 + 12x + 4. All four roots are
// real: the values at -3, -2, 0, 1, 2 and 3 are 112, -8, 4, 4, -8 and 22, which change sign four
// times.
const Eigen::Matrix<double, 5, 1> QUARTIC = (Eigen::Matrix<double, 5, 1>() << 2, -3, -11, 12, 4).finished();

void BM_QuarticRootsOurs(benchmark::State &state) {
    const Eigen::VectorXd polynomial = QUARTIC;
    Eigen::VectorXd real, imaginary;
    for (auto _ : state) benchmark::DoNotOptimize(consensus::FindPolynomialRoots(polynomial, &real, &imaginary));
}
BENCHMARK(BM_QuarticRootsOurs);

void BM_QuarticRootsOpenCv(benchmark::State &state) {
    // cv::solvePoly takes the coefficients lowest power first.
    const std::vector<double> coefficients(QUARTIC.data(), QUARTIC.data() + 5);
    // Reversing gives 4, 12, -11, -3, 2, so both libraries solve the same equation.
    const std::vector<double> ascending(coefficients.rbegin(), coefficients.rend());
    cv::Mat roots;
    for (auto _ : state) benchmark::DoNotOptimize(cv::solvePoly(ascending, roots));
}
BENCHMARK(BM_QuarticRootsOpenCv);

void BM_LeastSquaresPoseOurs(benchmark::State &state) {
    // The benchmark argument is the number of matches, none of them an outlier.
    const AbsoluteData data = absoluteData(static_cast<int>(state.range(0)), 0);
    std::vector<Eigen::Vector2d> features;
    std::vector<Eigen::Vector3d> points;
    for (const auto &m : data.matches) {
        features.push_back(m.feature);
        points.push_back(m.worldPoint);
    }
    consensus::QuaternionList rotations;
    std::vector<Eigen::Vector3d> translations;
    for (auto _ : state) {
        // The output lists are emptied on each pass, so the solve always begins from the same
        // state.
        rotations.clear();
        translations.clear();
        consensus::solveAbsolutePose(features, points, Eigen::Vector4d(0.3, -0.2, 0.7, 0.1), &rotations, &translations);
        benchmark::DoNotOptimize(rotations.data());
    }
}
BENCHMARK(BM_LeastSquaresPoseOurs)->Arg(4)->Arg(20)->Arg(100);

// The same job (a non-minimal pose from n matches, no initial guess) by
// OpenCV's EPnP, which also works from four matches.
void BM_LeastSquaresPoseOpenCvEpnp(benchmark::State &state) {
    const AbsoluteData data = absoluteData(static_cast<int>(state.range(0)), 0);
    cv::Mat rvec, tvec;
    for (auto _ : state) {
        // The false tells OpenCV not to use rvec and tvec as a starting guess, although they still
        // hold the previous pass's answer.
        benchmark::DoNotOptimize(cv::solvePnP(data.objectPoints, data.imagePoints, IDENTITY_CAMERA, cv::noArray(), rvec,
                                              tvec, false, cv::SOLVEPNP_EPNP));
    }
}
BENCHMARK(BM_LeastSquaresPoseOpenCvEpnp)->Arg(4)->Arg(20)->Arg(100);

void BM_AbsolutePoseRansacOurs(benchmark::State &state) {
    // 300 * 0.2 makes 60 outliers, leaving 240 exact matches.
    const AbsoluteData data = absoluteData(RANSAC_MATCHES, static_cast<int>(RANSAC_MATCHES * OUTLIER_RATIO));
    consensus::SampleConsensusOptions options;
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
    // These limits mirror the OpenCV call below: a squared error of 1e-4 against a distance of
    // 0.01, a failure probability of 0.01 against a confidence of 0.99, and 100 iterations in
    // both. Change them together.
    options.errorThreshold = 1e-4; // 0.01 normalised, squared
    options.failureProbability = 0.01;
    options.minIterations = 0;
    options.maxIterations = 100;
    // Built once before the loop, so constructing the estimator is not timed.
    auto estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::build(options, consensus::RANSAC);
    consensus::CalibratedAbsolutePose pose;
    consensus::SampleConsensusSummary summary;
    for (auto _ : state) benchmark::DoNotOptimize(estimator->estimate(data.matches, &pose, &summary));
    // Describes the last pass only. A count near 240 shows that the pose was found; a random
    // outlier may fit by chance.
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}
BENCHMARK(BM_AbsolutePoseRansacOurs);

void BM_AbsolutePoseRansacOpenCv(benchmark::State &state) {
    const AbsoluteData data = absoluteData(RANSAC_MATCHES, static_cast<int>(RANSAC_MATCHES * OUTLIER_RATIO));
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::solvePnPRansac(data.objectPoints, data.imagePoints, IDENTITY_CAMERA, cv::noArray(),
                                                    rvec, tvec, false, 100, 0.01f, 0.99, inliers, cv::SOLVEPNP_P3P));
    }
    state.counters["inliers"] = static_cast<double>(inliers.size());
}
BENCHMARK(BM_AbsolutePoseRansacOpenCv);

void BM_RelativePoseRansacOurs(benchmark::State &state) {
    const RelativeData data = relativeData(RANSAC_MATCHES, static_cast<int>(RANSAC_MATCHES * OUTLIER_RATIO));
    consensus::SampleConsensusOptions options;
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(4649);
    // Paired with the OpenCV call below in the same way: 1e-6 is 1e-3 squared, 0.001 is the
    // complement of 0.999, and both stop at 1000 iterations.
    options.errorThreshold = 1e-6; // Sampson distance 1e-3, squared
    options.failureProbability = 0.001;
    options.minIterations = 0;
    options.maxIterations = 1000;
    consensus::RelativePose pose;
    consensus::SampleConsensusSummary summary;
    for (auto _ : state) {
        // Takes the options on each call instead of a prebuilt estimator, so any setup it does per
        // call is part of the measured time.
        benchmark::DoNotOptimize(
            consensus::runRelativePoseRansac(options, consensus::RANSAC, data.matches, &pose, &summary));
    }
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}
BENCHMARK(BM_RelativePoseRansacOurs);

void BM_RelativePoseRansacOpenCv(benchmark::State &state) {
    const RelativeData data = relativeData(RANSAC_MATCHES, static_cast<int>(RANSAC_MATCHES * OUTLIER_RATIO));
    cv::Mat mask;
    for (auto _ : state) {
        benchmark::DoNotOptimize(
            cv::findEssentialMat(data.first, data.second, IDENTITY_CAMERA, cv::RANSAC, 0.999, 1e-3, 1000, mask));
    }
    // The mask has one entry per match, nonzero for an inlier, so the nonzero count is the number
    // of inliers.
    state.counters["inliers"] = cv::countNonZero(mask);
}
BENCHMARK(BM_RelativePoseRansacOpenCv);

} // namespace

} // namespace bench_solvers
