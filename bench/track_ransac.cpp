// Track outlier rejection per frame set, mono and stereo, at several track
// counts and outlier shares, beside the OpenCV call that does the core of the
// same work (essential matrix RANSAC for mono, PnP RANSAC for stereo); and
// the two pose drivers alone, stopping losing candidates early against
// scoring each in full.

#include "tracker/ransac/track_ransac.h"
#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/consensus/absolute_pose.h"
#include "tracker/consensus/relative_pose.h"

#include <benchmark/benchmark.h>

#include <Eigen/Geometry>
#include <opencv2/calib3d.hpp>

#include <memory>
#include <random>

namespace bench_track_ransac {

namespace {

using tracker::Feature;

// Measures outlier rejection on an invented scene whose true motion and wrong tracks are known.
// Scene projects random points into one or two cameras before and after a small rig movement and
// displaces the first tracks. From it, rejectOutliers() feeds the whole pipeline, the OpenCV
// benchmarks feed the library calls, and the two driver functions feed a single estimator. The
// latter two groups first turn pixels back into normalised coordinates, and for absolute pose into
// 3D points from the stereo disparity. The benchmark arguments are the track count and the outlier
// percentage.
constexpr double FOCAL = 500;

// The centre (320, 240) and the focal length are written out again in Scene's projection, in
// normalized() and in the triangulation code. All of them have to agree, or the points no longer
// fit this camera.
std::unique_ptr<tracker::Camera> pinhole() {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = FOCAL;
    p.principalPointX = 320;
    p.principalPointY = 240;
    return tracker::Camera::create(p, 640, 480);
}

// Cameras looking along z, 10 cm apart along x; the rig turns a little and
// moves sideways between the frame sets. Outliers are moved 15 px across the
// epipolar lines.
struct Scene {
    // Owns the camera that the entries of `frames` point to with a raw pointer, so a Scene must
    // outlive any use of its frames. In stereo both views share this one camera model.
    std::unique_ptr<tracker::Camera> camera = pinhole();
    std::vector<tracker::RansacFrame> frames;
    std::vector<Feature> previous, current;
    std::vector<std::uint64_t> indices;
    std::vector<tracker::RansacCameraPair> overlaps;

    Scene(int count, double outlierShare, bool stereo) {
        const int cameras = stereo ? 2 : 1;
        for (int c = 0; c < cameras; ++c) {
            Eigen::Matrix4d imuToCamera = Eigen::Matrix4d::Identity();
            // Puts camera 1 at x = +0.1 in the rig: a point moves by -0.1 in its coordinates. The
            // disparity is then 500 * 0.1 / depth, for example 10 px at depth 5.
            imuToCamera(0, 3) = -0.1 * c;
            frames.push_back({camera.get(), imuToCamera});
        }
        if (stereo) overlaps.push_back({0, 1});
        const Eigen::Matrix3d turn =
            Eigen::AngleAxisd(0.03, Eigen::Vector3d(0.2, 1, 0.1).normalized()).toRotationMatrix();
        const Eigen::Vector3d move(0.2, 0.02, 0.03);
        std::mt19937 engine(7);
        // The engine has a fixed seed, so a given count, share and mode always builds the same
        // scene.
        const auto uniform = [&](double low, double high) { return low + (high - low) * (engine() / 4294967296.0); };
        const auto project = [&](const Eigen::Vector3d &p, int c) {
            // Applies only the translation, which is enough because the matrices above have an
            // identity rotation. A rig with turned cameras would need the full transform here.
            const Eigen::Vector3d inCamera = p + frames[c].imuToCamera.topRightCorner<3, 1>();
            return Feature::Point{static_cast<float>(FOCAL * inCamera.x() / inCamera.z() + 320),
                                  static_cast<float>(FOCAL * inCamera.y() / inCamera.z() + 240)};
        };
        // The share is a fraction: 150 tracks at 0.2 give 30 outliers, and they take the lowest
        // indices.
        const int outliers = static_cast<int>(count * outlierShare);
        for (int i = 0; i < count; ++i) {
            const double depth = uniform(2, 8);
            // Scaling x and y by depth spreads the points evenly over the image instead of over
            // space. A ratio within 0.4 and 0.3 lands between 120 and 520 px across and 90 and 390
            // px down in camera 0, well inside 640 x 480.
            const Eigen::Vector3d x(uniform(-0.4, 0.4) * depth, uniform(-0.3, 0.3) * depth, depth);
            // `turn` and `move` are the rig's own rotation and position, so a fixed point
            // undergoes the inverse: subtract the position, then rotate back.
            const Eigen::Vector3d moved = turn.transpose() * (x - move);
            Feature before, after;
            // In mono the second view gets index -1 and NO_VIEW, and its point is never projected.
            // Code that reads point[1] therefore needs a stereo scene.
            before.frameIndex = after.frameIndex = {0, stereo ? 1 : -1};
            before.status = after.status = {Feature::TRACKED, stereo ? Feature::TRACKED : Feature::NO_VIEW};
            for (int c = 0; c < cameras; ++c) {
                before.point[c] = project(x, c);
                after.point[c] = project(moved, c);
            }
            // Even tracks go up and odd ones down, so the outliers do not share one shift that
            // could pass for motion. Only view 0 of the later frame set changes; the earlier
            // points, and anything triangulated from them, stay correct.
            if (i < outliers) after.point[0].y += i % 2 ? 15.0f : -15.0f;
            previous.push_back(before);
            current.push_back(after);
            indices.push_back(static_cast<std::uint64_t>(i));
        }
    }
};

// Registers nine cases per benchmark. The order inside Args matters: range(0) is read as the count
// and range(1) as the percentage.
void setArguments(benchmark::internal::Benchmark *b) {
    for (const int count : {50, 150, 300}) {
        for (const int outlierPercent : {0, 20, 50}) b->Args({count, outlierPercent});
    }
    b->Unit(benchmark::kMillisecond);
}

void rejectOutliers(benchmark::State &state, bool stereo) {
    const Scene scene(static_cast<int>(state.range(0)), state.range(1) / 100.0, stereo);
    const odometry::Parameters parameters;
    const auto pipeline = tracker::RansacPipeline::build(parameters);
    std::vector<Feature> tracks;
    for (auto _ : state) {
        // Each pass starts from a fresh copy, so changes made to the tracks in one pass cannot
        // reach the next. The copy is timed, but after the first pass the assignment reuses the
        // vector's buffer.
        tracks = scene.current;
        // The same frames serve both frame sets because the cameras keep their place on the rig.
        // In mono the overlap list is empty.
        pipeline->rejectOutliers(scene.previous, tracks, scene.indices, scene.frames, scene.frames, scene.overlaps,
                                 nullptr);
        benchmark::DoNotOptimize(tracks.data());
    }
}

void BM_RejectOutliersMono(benchmark::State &state) { rejectOutliers(state, false); }
void BM_RejectOutliersStereo(benchmark::State &state) { rejectOutliers(state, true); }

// Undoes the projection in Scene: x = 420 px becomes (420 - 320) / 500 = 0.2. The output keeps the
// order of the features, which callers use to match points by index.
std::vector<cv::Point2d> normalized(const std::vector<Feature> &features, int view) {
    std::vector<cv::Point2d> points;
    for (const Feature &f : features)
        points.emplace_back((f.point[view].x - 320) / FOCAL, (f.point[view].y - 240) / FOCAL);
    return points;
}

void BM_OpenCvEssentialMatrix(benchmark::State &state) {
    const Scene scene(static_cast<int>(state.range(0)), state.range(1) / 100.0, false);
    const odometry::ParametersTracker p;
    const std::vector<cv::Point2d> previous = normalized(scene.previous, 0), current = normalized(scene.current, 0);
    cv::Mat mask;
    for (auto _ : state) {
        // Focal length 1 and centre (0, 0) leave the normalised points as they are, so the
        // threshold applies in normalised units.
        benchmark::DoNotOptimize(cv::findEssentialMat(previous, current, 1.0, cv::Point2d(0, 0), cv::RANSAC,
                                                      p.essentialMatrixConfidence, p.essentialMatrixThreshold,
                                                      p.essentialMatrixMaxIterations, mask));
    }
}

void BM_OpenCvPnpRansac(benchmark::State &state) {
    const Scene scene(static_cast<int>(state.range(0)), state.range(1) / 100.0, true);
    const odometry::ParametersTracker p;
    // The previous points triangulated from the stereo disparity.
    std::vector<cv::Point3d> points;
    for (const Feature &f : scene.previous) {
        // Depth is focal length times baseline over disparity: 10 px gives 50 / 10 = 5. The
        // disparity cannot reach zero, since the largest depth of 8 still leaves 6.25 px.
        const double depth = FOCAL * 0.1 / (f.point[0].x - f.point[1].x);
        points.emplace_back((f.point[0].x - 320) / FOCAL * depth, (f.point[0].y - 240) / FOCAL * depth, depth);
    }
    const std::vector<cv::Point2d> current = normalized(scene.current, 0);
    const cv::Mat identity = cv::Mat::eye(3, 3, CV_64F);
    cv::Mat rvec, tvec, inliers;
    for (auto _ : state) {
        // The tracker's threshold is a squared error while OpenCV expects a distance, hence the
        // square root.
        benchmark::DoNotOptimize(cv::solvePnPRansac(
            points, current, identity, cv::noArray(), rvec, tvec, false, p.absolutePoseRansacMaxIterations,
            static_cast<float>(std::sqrt(p.absolutePoseRansacThreshold)), 0.9999, inliers, cv::SOLVEPNP_P3P));
    }
}

// The consensus drivers alone on the scene's normalised points (relative
// pose: mono; absolute pose: stereo-triangulated points), scoring every
// candidate on every datum (reference) or stopping a candidate once it loses.
std::vector<consensus::FeatureCorrespondence> relativeData(const Scene &scene) {
    std::vector<consensus::FeatureCorrespondence> data;
    const std::vector<cv::Point2d> before = normalized(scene.previous, 0), after = normalized(scene.current, 0);
    // Both lists follow the track order, so index i joins the earlier and later sighting of one
    // track.
    for (std::size_t i = 0; i < before.size(); ++i)
        data.push_back({Eigen::Vector2d(before[i].x, before[i].y), Eigen::Vector2d(after[i].x, after[i].y)});
    return data;
}

// Pairs each later image point with the earlier 3D point in camera 0's coordinates, the same
// geometry as in BM_OpenCvPnpRansac. A disparity of 10 px gives an inverse depth of 10 / 50 = 0.2,
// and dividing (x, y, 1) by it yields a point at depth 5.
std::vector<consensus::FeatureCorrespondence2D3D> absoluteData(const Scene &scene) {
    std::vector<consensus::FeatureCorrespondence2D3D> data;
    const std::vector<cv::Point2d> after = normalized(scene.current, 0);
    for (std::size_t i = 0; i < scene.previous.size(); ++i) {
        const Feature &f = scene.previous[i];
        const double inverseDepth = (f.point[0].x - f.point[1].x) / (FOCAL * 0.1);
        data.push_back({Eigen::Vector2d(after[i].x, after[i].y),
                        Eigen::Vector3d((f.point[0].x - 320) / FOCAL, (f.point[0].y - 240) / FOCAL, 1) / inverseDepth});
    }
    return data;
}

// Copies the relative or the absolute family of tracker parameters into the common options. Each
// call makes its own generator from the same seed, so a driver and its reference start from the
// same random sequence and differ only in `stop`.
consensus::SampleConsensusOptions driverOptions(const odometry::ParametersTracker &p, bool relative, bool stop) {
    consensus::SampleConsensusOptions options;
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(static_cast<std::uint32_t>(p.ransacSeed));
    options.errorThreshold = relative ? p.relativePoseRansacThreshold : p.absolutePoseRansacThreshold;
    options.failureProbability = relative ? p.relativePoseRansacFailureProbability
                                          : p.absolutePoseRansacFailureProbability;
    options.minInlierRatio = p.ransacMinInlierRatio;
    options.minIterations = relative ? p.relativePoseRansacMinIterations : p.absolutePoseRansacMinIterations;
    options.maxIterations = relative ? p.relativePoseRansacMaxIterations : p.absolutePoseRansacMaxIterations;
    options.useMle = relative ? p.relativePoseRansacMle : p.absolutePoseRansacMle;
    options.stopLosingCandidates = stop;
    return options;
}

void relativeDriver(benchmark::State &state, bool stop) {
    const Scene scene(static_cast<int>(state.range(0)), state.range(1) / 100.0, false);
    const auto data = relativeData(scene);
    const consensus::SampleConsensusOptions options = driverOptions(odometry::ParametersTracker(), true, stop);
    // Building before the loop keeps the construction cost out of the measurement.
    const auto estimator = consensus::ReusableRelativePoseEstimator::build(options, consensus::RANSAC);
    consensus::SampleConsensusSummary summary;
    for (auto _ : state) {
        consensus::RelativePose pose;
        estimator->estimate(data, &pose, &summary);
        benchmark::DoNotOptimize(pose.essentialMatrix.data());
    }
    // Taken from the last pass. Comparing it with the reference run shows whether stopping early
    // changed how many tracks were accepted.
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}

void absoluteDriver(benchmark::State &state, bool stop) {
    // The scene has to be stereo even though one view is matched, because absoluteData() divides
    // by the disparity between the two earlier views.
    const Scene scene(static_cast<int>(state.range(0)), state.range(1) / 100.0, true);
    const auto data = absoluteData(scene);
    const consensus::SampleConsensusOptions options = driverOptions(odometry::ParametersTracker(), false, stop);
    const auto estimator = consensus::ReusableCalibratedAbsolutePoseEstimator::build(options, consensus::RANSAC);
    consensus::SampleConsensusSummary summary;
    for (auto _ : state) {
        consensus::CalibratedAbsolutePose pose;
        estimator->estimate(data, &pose, &summary);
        benchmark::DoNotOptimize(pose.rotation.data());
    }
    state.counters["inliers"] = static_cast<double>(summary.inliers.size());
}

void BM_RelativePoseDriver(benchmark::State &state) { relativeDriver(state, true); }
// The reference variants pass false, so losing candidates are still scored on all the data.
void BM_RelativePoseDriverReference(benchmark::State &state) { relativeDriver(state, false); }
void BM_AbsolutePoseDriver(benchmark::State &state) { absoluteDriver(state, true); }
void BM_AbsolutePoseDriverReference(benchmark::State &state) { absoluteDriver(state, false); }

// Registration order is report order here, so each benchmark is listed beside the one it is to be
// compared with.
BENCHMARK(BM_RelativePoseDriver)->Apply(setArguments);
BENCHMARK(BM_RelativePoseDriverReference)->Apply(setArguments);
BENCHMARK(BM_AbsolutePoseDriver)->Apply(setArguments);
BENCHMARK(BM_AbsolutePoseDriverReference)->Apply(setArguments);
BENCHMARK(BM_RejectOutliersMono)->Apply(setArguments);
BENCHMARK(BM_OpenCvEssentialMatrix)->Apply(setArguments);
BENCHMARK(BM_RejectOutliersStereo)->Apply(setArguments);
BENCHMARK(BM_OpenCvPnpRansac)->Apply(setArguments);

} // namespace

} // namespace bench_track_ransac
