// Loop-closure RANSAC (slam::LoopClosureRansac) on 300 map-point matches of
// which 30 % pair the key frame's point with an unrelated candidate, against
// cv::solvePnPRansac on the same 2-D-3-D correspondences (pixels of a 400 px
// pinhole camera, 500 iterations at most, confidence 0.9999, 2 px), in the
// same run. Both report their rotation and translation error against the
// true pose and their inlier count; the RANSAC call includes the copy of the
// match list that it cuts down.

#include "parameters/parameters.h"
#include "slam/relocalization/loop_closure_ransac.h"

#include "slam/relocalization/relocalization_scene.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

#include <random>
#include <vector>

namespace bench_slam_relocalization {

namespace {

constexpr int MATCHES = 300;
constexpr int QUERY = 100;
// Key-frame points take ids 1 to 300 and candidates 1001 to 1300, so the offset must stay at least
// MATCHES or the two ranges would overlap in the one map.
constexpr int CANDIDATE_OFFSET = 1000;

struct RansacBenchScene : test::RelocalizationScene {
    util::SE3d truePose = test::sceneKeyFramePose({1.0, 2.0, 0.5}, 20.0);
    util::SE3d drift = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(0.4, -0.3, 0.1), Eigen::Quaterniond(Eigen::AngleAxisd(0.08, Eigen::Vector3d::UnitZ())));
    std::vector<cv::DMatch> matches;
    std::vector<cv::Point3d> objectPoints;
    std::vector<cv::Point2d> imagePoints;

    // The key frame's pose and its own points are both moved by `drift`, while the candidates stay
    // in the undrifted world. The fixed seed gives both benchmarks the same matches.
    RansacBenchScene() {
        addKeyFrame(QUERY, 10.0, drift * truePose);
        std::mt19937 random(3);
        std::uniform_real_distribution<float> distance(0.0f, 50.0f);
        for (int i = 1; i <= MATCHES; ++i) {
            const Eigen::Vector3d world = test::scenePointInView(truePose, random);
            observe(QUERY, i, drift * world, truePose, world);
            // The last digit of i decides: 1, 2 and 10 are wrong, 3 to 9 are right, which makes 90
            // wrong and 210 right pairs out of 300.
            const bool wrong = i % 10 < 3;
            const Eigen::Vector3d candidate = wrong ? test::scenePointInView(truePose, random) : world;
            map->addMapPoint(CANDIDATE_OFFSET + i).position = candidate;
            // The match carries map-point ids, not positions in an array. Its distance is drawn
            // without regard to `wrong`, so sorting by it would not favour the right pairs.
            matches.emplace_back(i, CANDIDATE_OFFSET + i, distance(random));
            const auto &m = map->observation(QUERY, i).measurements.front();
            // Image and object points are appended in step, because OpenCV pairs them by index.
            imagePoints.emplace_back(m.x, m.y);
            objectPoints.emplace_back(candidate.x(), candidate.y(), candidate.z());
        }
    }

    // World-to-camera transform of the true pose. It leaves out `drift`, since the candidates that
    // the pose is fitted to are undrifted.
    Eigen::Matrix4d expected() const { return (camera(0).pose * truePose.inverse()).matrix(); }
};

void reportError(benchmark::State &state, const Eigen::Matrix4d &found, const Eigen::Matrix4d &expected,
                 std::size_t inliers) {
    // The rotation left over between the two; it is the identity, with angle 0, when they agree.
    const Eigen::Matrix3d rotation = found.topLeftCorner<3, 3>() * expected.topLeftCorner<3, 3>().transpose();
    state.counters["rotationErrorDeg"] = Eigen::AngleAxisd(rotation).angle() * 180.0 / M_PI;
    state.counters["translationError"] = (found.topRightCorner<3, 1>() - expected.topRightCorner<3, 1>()).norm();
    state.counters["inliers"] = double(inliers);
}

void BM_LoopClosureRansac(benchmark::State &state) {
    RansacBenchScene scene;
    auto ransac = slam::LoopClosureRansac::build(odometry::Parameters(), nullptr);
    const slam::KeyFrame &keyFrame = scene.map->keyFrame(QUERY, false);
    slam::LoopClosureRansac::Result result;
    std::vector<cv::DMatch> matches;
    for (auto _ : state) {
        // The call shrinks the list, so each iteration needs the full one again. After the loop it
        // holds the last run's survivors, whose number is reported as inliers.
        matches = scene.matches;
        ransac->ransac(*scene.map, keyFrame, scene.camera(0), matches, result);
        benchmark::DoNotOptimize(matches.data());
    }
    reportError(state, result.pose.matrix(), scene.expected(), matches.size());
}
BENCHMARK(BM_LoopClosureRansac)->Unit(benchmark::kMicrosecond);

void BM_OpenCvSolvePnPRansac(benchmark::State &state) {
    RansacBenchScene scene;
    const cv::Matx33d intrinsics(test::SCENE_FOCAL, 0, test::SCENE_CX, 0, test::SCENE_FOCAL, test::SCENE_CY, 0, 0, 1);
    cv::Mat rvec, tvec;
    std::vector<int> inliers;
    for (auto _ : state) {
        // `false` means no initial guess, so an iteration does not start from the previous rvec
        // and tvec.
        cv::solvePnPRansac(scene.objectPoints, scene.imagePoints, intrinsics, cv::noArray(), rvec, tvec, false, 500,
                           2.0f, 0.9999, inliers);
        benchmark::DoNotOptimize(inliers.data());
    }
    cv::Mat rotation;
    // OpenCV returns the rotation as an axis-angle vector, which has to become a matrix before it
    // can be compared with `expected()`.
    cv::Rodrigues(rvec, rotation);
    Eigen::Matrix4d found = Eigen::Matrix4d::Identity();
    Eigen::Matrix3d r;
    cv::cv2eigen(rotation, r);
    found.topLeftCorner<3, 3>() = r;
    found.topRightCorner<3, 1>() = Eigen::Vector3d(tvec.at<double>(0), tvec.at<double>(1), tvec.at<double>(2));
    reportError(state, found, scene.expected(), inliers.size());
}
BENCHMARK(BM_OpenCvSolvePnPRansac)->Unit(benchmark::kMicrosecond);

} // namespace

} // namespace bench_slam_relocalization
