// SLAM map-point matching and triangulation against the OpenCV calls they
// replace, in the same run:
// - the reprojection search of 500 key points against 2,000 map points in
//   view (random 32-byte descriptors, the key points' own with 12 bits
//   flipped) against cv::BFMatcher with NORM_HAMMING on the same
//   descriptors, with the search's allocations per call after warm-up;
// - two-ray triangulation per pair against cv::triangulatePoints on the same
//   rays (normalised image points of two cameras 0.1 m apart);
// - monocular triangulation of a key frame with 500 key points against the
//   previous key frame 0.3 m away, with its allocations per call after
//   warm-up (the map it writes to is restored between calls, untimed);
// - stereo triangulation of 500 key points of a rendered 640 x 400 pair
//   (pyramids of both images, flow, triangulation, new map points) against
//   OpenCV's pyramidal Lucas-Kanade flow of the same points with the same
//   window and levels, its pyramids built in the call too.

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "slam/mapping/map_point_creator.h"
#include "slam/mapping/reprojection_search.h"
#include "slam/mapping/triangulate_rays.h"
#include "slam/mapping/triangulator.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"

#include "support/allocation_counting.h"
#include "support/synthetic_images.h"
#include "tracker/frame/frame_fixtures.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/video/tracking.hpp>

#include <array>
#include <random>
#include <vector>

namespace bench_slam_mapping {

namespace {

constexpr int KEY_POINTS = 500;
constexpr int CANDIDATES = 2000;
// The principal point is the centre of the 640 x 400 images used throughout these scenes.
constexpr double FOCAL = 400.0, CX = 320.0, CY = 200.0;

// Map point id i has its descriptor in row i - 1 of trainMatrix. Ids 1 to 500 also have a query at
// their exact projection; the other 1,500 are distractors. No pose is set for the key frame or the
// camera, so the scene relies on their defaults leaving world and camera coordinates equal.
struct SearchScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::KeyFrame *keyFrame = nullptr;
    slam::Camera *camera = nullptr;
    std::vector<int> candidates;
    std::vector<std::array<std::uint8_t, 32>> queryDescriptors;
    std::vector<slam::KeyPointWithDescriptorObservation> queries;
    cv::Mat queryMatrix, trainMatrix;

    SearchScene() {
        keyFrame = &map->addKeyFrame(1);
        camera = &map->addCamera(0);
        const double pinhole[] = {FOCAL, FOCAL, CX, CY};
        camera->model = slam::Camera::Model::create(1, pinhole, 4);
        std::mt19937 random(1);
        std::uniform_real_distribution<double> x(0, 640), y(0, 400), z(1, 10);
        std::uniform_int_distribution<int> byte(0, 255), bit(0, 255);
        trainMatrix.create(CANDIDATES, 32, CV_8U);
        queryMatrix.create(KEY_POINTS, 32, CV_8U);
        // Sized once before filling, because each query is given a pointer into this vector.
        // Growing it later would move the elements and leave those pointers dangling.
        queryDescriptors.resize(KEY_POINTS);
        slam::DescriptorObservationBase unknown;
        unknown.values = {0, 0, 0, 0, slam::UNKNOWN_LOG_SCALE};
        for (int id = 1; id <= CANDIDATES; ++id) {
            const double px = x(random), py = y(random), depth = z(random);
            std::array<std::uint8_t, 32> d;
            for (auto &b : d) b = std::uint8_t(byte(random));
            // Inverts the pinhole projection so that the point lands on the drawn pixel. With px =
            // 420 and depth 2, x is (420 - 320) / 400 * 2 = 0.5, which projects back to 400 * 0.5
            // / 2 + 320 = 420.
            map->addMapPoint(id).position =
                Eigen::Vector3d((px - CX) / FOCAL * depth, (py - CY) / FOCAL * depth, depth);
            map->addObservation(1, id);
            // The map and trainMatrix get the descriptor before the bits below are flipped; moving
            // either after the loop would make the match exact.
            map->addDescriptorObservation(id, unknown, d.data(), 32);
            std::copy(d.begin(), d.end(), trainMatrix.ptr<std::uint8_t>(id - 1));
            candidates.push_back(id);
            // Points beyond the first 500 stay as candidates only and have no query.
            if (id > KEY_POINTS) continue;
            for (int k = 0; k < 12; ++k) {
                const int b = bit(random);
                // Bit number b is split into a byte and a position: b = 77 is bit 5 of byte 9,
                // mask 32. A bit drawn twice flips back, so the distance to the original is at
                // most 12 and always even.
                d[std::size_t(b / 8)] ^= std::uint8_t(1 << (b % 8));
            }
            queryDescriptors[std::size_t(id - 1)] = d;
            std::copy(d.begin(), d.end(), queryMatrix.ptr<std::uint8_t>(id - 1));
            queries.emplace_back(float(px), float(py), id - 1, unknown, queryDescriptors[std::size_t(id - 1)].data());
        }
    }
};

// Built on the first call and then shared, so the search and the brute-force matcher work on the
// same descriptors. Both benchmarks call it before their timed loop, which keeps the building out
// of the measurement.
SearchScene &searchScene() {
    static SearchScene scene;
    return scene;
}

void BM_SearchByReprojection(benchmark::State &state) {
    SearchScene &scene = searchScene();
    auto search = slam::ReprojectionSearch::build(slam::ReprojectionSearchSettings());
    // Converted to std::function once here, not on every timed call.
    const std::function<bool(const slam::MapPoint &)> acceptAll = [](const slam::MapPoint &) { return true; };
    std::vector<cv::DMatch> matches;
    const auto run = [&] {
        search->searchByReprojection(*scene.map, *scene.keyFrame, *scene.camera, scene.candidates, scene.queries,
                                     acceptAll, true, matches);
    };
    // Lets the search and the reused matches vector grow their buffers before allocations are
    // counted.
    for (int i = 0; i < 3; ++i) run();
    allocation_counting::start();
    run();
    // Counts one separate call ahead of the timed loop, so counting adds nothing to the reported
    // time.
    state.counters["allocations_per_call"] = double(allocation_counting::stop());
    for (auto _ : state) run();
    state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_SearchByReprojection)->Unit(benchmark::kMicrosecond);

void BM_BruteForceHammingMatcher(benchmark::State &state) {
    SearchScene &scene = searchScene();
    cv::BFMatcher matcher(cv::NORM_HAMMING);
    std::vector<cv::DMatch> matches;
    // Compares each of the 500 queries with all 2,000 rows, a million distances per call, and
    // returns the best row for each query whatever its distance.
    for (auto _ : state) matcher.match(scene.queryMatrix, scene.trainMatrix, matches);
    state.counters["matches"] = double(matches.size());
}
BENCHMARK(BM_BruteForceHammingMatcher)->Unit(benchmark::kMicrosecond);

constexpr int RAY_PAIRS = 1000;

// Holds the same 1,000 points in the two forms the calls need: unit rays for triangulateRays and
// normalised image points, one column per point, for OpenCV.
struct RayScene {
    std::vector<Eigen::Vector3d> rays0, rays1;
    Eigen::Matrix4d frame1ToFrame0 = Eigen::Matrix4d::Identity();
    cv::Mat points0, points1, projection0, projection1;

    RayScene() {
        std::mt19937 random(2);
        std::uniform_real_distribution<double> coordinate(-2, 2), depth(1, 20);
        frame1ToFrame0(0, 3) = 0.1;
        points0.create(2, RAY_PAIRS, CV_64F);
        points1.create(2, RAY_PAIRS, CV_64F);
        for (int i = 0; i < RAY_PAIRS; ++i) {
            const Eigen::Vector3d p(coordinate(random), coordinate(random), depth(random));
            // The point as seen from camera 1, which stands at x = 0.1 with the same orientation.
            // For p = (1, 0, 2) this is (0.9, 0, 2), and the image x goes from 0.5 to 0.45.
            const Eigen::Vector3d q = p - Eigen::Vector3d(0.1, 0, 0);
            rays0.push_back(p.normalized());
            rays1.push_back(q.normalized());
            points0.at<double>(0, i) = p.x() / p.z();
            points0.at<double>(1, i) = p.y() / p.z();
            points1.at<double>(0, i) = q.x() / q.z();
            points1.at<double>(1, i) = q.y() / q.z();
        }
        // World = frame 0; camera 1 at x = 0.1.
        projection0 = (cv::Mat_<double>(3, 4) << 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0);
        // A projection takes world points into the camera, so the offset is -0.1 here, while
        // frame1ToFrame0 goes the other way and holds +0.1. The two signs must stay opposite for
        // both methods to see the same geometry.
        projection1 = (cv::Mat_<double>(3, 4) << 1, 0, 0, -0.1, 0, 1, 0, 0, 0, 0, 1, 0);
    }
};

void BM_TriangulateRays(benchmark::State &state) {
    const RayScene scene;
    Eigen::Vector3d point;
    for (auto _ : state) {
        for (int i = 0; i < RAY_PAIRS; ++i) {
            benchmark::DoNotOptimize(slam::triangulateRays(scene.rays0[std::size_t(i)], scene.rays1[std::size_t(i)],
                                                           scene.frame1ToFrame0, point, 0.25, 1e6));
            benchmark::DoNotOptimize(point);
        }
    }
    // Counts ray pairs, not calls, which makes the rate comparable with the OpenCV benchmark that
    // handles all pairs in one call.
    state.SetItemsProcessed(state.iterations() * RAY_PAIRS);
}
BENCHMARK(BM_TriangulateRays)->Unit(benchmark::kMicrosecond);

void BM_CvTriangulatePoints(benchmark::State &state) {
    const RayScene scene;
    cv::Mat homogeneous;
    for (auto _ : state) {
        // Gives one homogeneous 4-vector per column. The matrix lives outside the loop, so its
        // buffer is reused from the second iteration on.
        cv::triangulatePoints(scene.projection0, scene.projection1, scene.points0, scene.points1, homogeneous);
        benchmark::DoNotOptimize(homogeneous.data);
    }
    state.SetItemsProcessed(state.iterations() * RAY_PAIRS);
}
BENCHMARK(BM_CvTriangulatePoints)->Unit(benchmark::kMicrosecond);

// Index i of previousKeyPoints and of keyPoints is the same 3D point with the same descriptor, so
// each key point has a true partner. Points are drawn in the previous key frame's coordinates.
struct MonoScene {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::Camera *camera = nullptr;
    slam::KeyPointsWithDescriptors previousKeyPoints, keyPoints;
    util::SE3d previousToCurrent;

    MonoScene() {
        camera = &map->addCamera(0);
        const double pinhole[] = {FOCAL, FOCAL, CX, CY};
        camera->model = slam::Camera::Model::create(1, pinhole, 4);
        const util::SE3d current = util::SE3d::fromTranslationQuaternion({0.3, 0, 0}, Eigen::Quaterniond::Identity());
        // The current frame stands at x = 0.3, so its inverse subtracts 0.3 from a point's x. For
        // p = (0.5, 0, 2), q is (0.2, 0, 2) and the pixel x moves from 420 to 360.
        previousToCurrent = current.inverse();
        std::mt19937 random(3);
        std::uniform_real_distribution<double> x(0, 640), y(0, 400), z(1.5, 4);
        std::uniform_int_distribution<int> byte(0, 255);
        // Counts accepted points, not draws, since the check below throws some away.
        while (keyPoints.size() < KEY_POINTS) {
            const double depth = z(random);
            const Eigen::Vector3d p((x(random) - CX) / FOCAL * depth, (y(random) - CY) / FOCAL * depth, depth);
            const Eigen::Vector3d q = previousToCurrent * p;
            const double qx = FOCAL * q.x() / q.z() + CX, qy = FOCAL * q.y() / q.z() + CY;
            // Drops points that leave the current image. The shift is 400 * 0.3 / depth pixels to
            // the left, from 80 at 1.5 m down to 30 at 4 m, so the losses are at the left edge.
            if (qx < 0 || qx >= 640 || qy < 0 || qy >= 400) continue;
            std::array<std::uint8_t, 32> d;
            for (auto &b : d) b = std::uint8_t(byte(random));
            slam::KeyPointsWithDescriptors::KeyPoint k;
            k.x = float(FOCAL * p.x() / p.z() + CX);
            k.y = float(FOCAL * p.y() / p.z() + CY);
            previousKeyPoints.addKeyPoint(k);
            previousKeyPoints.addDescriptor(d.data(), 32);
            k.x = float(qx);
            k.y = float(qy);
            keyPoints.addKeyPoint(k);
            keyPoints.addDescriptor(d.data(), 32);
        }
    }

    // Must run before each triangulation, the first included, because the constructor adds a
    // camera but no key frames.
    void reset() {
        map->clear();
        // The map was just cleared, so the old pointer is replaced by that of the newly added
        // camera.
        camera = &map->addCamera(0);
        const double pinhole[] = {FOCAL, FOCAL, CX, CY};
        camera->model = slam::Camera::Model::create(1, pinhole, 4);
        map->addKeyFrame(1);
        // Key frame 1 keeps its default pose and acts as the world. Key frame 2 gets the transform
        // from its own frame back to that one, a shift of +0.3 along x.
        map->addKeyFrame(2).pose = previousToCurrent.inverse();
    }
};

void BM_TriangulateMono(benchmark::State &state) {
    MonoScene scene;
    odometry::Parameters parameters;
    test::SetBuilder layout;
    layout.add(test::greyBitmap(640, 400)).camera = test::pinhole(640, 400, FOCAL);
    // The set has to be built before the triangulator, which is created from it.
    layout.build();
    unsigned nextMapPointId = 1;
    auto triangulator = slam::Triangulator::build(layout.set, nextMapPointId,
                                                  slam::TriangulatorSettings::fromParameters(parameters), parameters);
    int created = 0;
    const auto run = [&] {
        // The ids 1 and 2 are the previous and the current key frame made by reset(). The key
        // point lists and the transform follow the same order, previous first.
        created = triangulator->triangulateMono(*scene.map, *scene.camera, float(FOCAL), 1, 2, scene.previousKeyPoints,
                                                scene.keyPoints, scene.previousToCurrent);
    };
    for (int i = 0; i < 3; ++i) {
        // Each run adds points to the map. Without a reset, the next run would start from a map
        // that already holds them and would not do the same work.
        scene.reset();
        run();
    }
    // Done before counting starts, so the allocations of rebuilding the map are left out.
    scene.reset();
    allocation_counting::start();
    run();
    state.counters["allocations_per_call"] = double(allocation_counting::stop());
    for (auto _ : state) {
        state.PauseTiming();
        scene.reset();
        state.ResumeTiming();
        run();
    }
    // The number from the last call; it shows that the timed work really produced points.
    state.counters["points"] = double(created);
}
BENCHMARK(BM_TriangulateMono)->Unit(benchmark::kMillisecond);

// A textured plane 2 m in front of a stereo pair 8 cm apart, 500 key points
// on a grid.
constexpr double BASELINE = 0.08;

struct StereoScene {
    test::SetBuilder layout;
    cv::Mat first, second;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    slam::Camera *camera0 = nullptr, *camera1 = nullptr;
    slam::KeyPointsWithDescriptors keyPoints, leftover;
    std::vector<cv::Point2f> points;

    StereoScene() {
        // 400 * 0.08 / 2 = 16 pixels, the same for the whole image because the plane has one
        // depth.
        const double disparity = FOCAL * BASELINE / 2.0;
        first = test::denseTexture(640, 400, 4);
        // The same texture as the first image, moved by -16 pixels in x and not at all in y, as a
        // second camera to the right would see it.
        second = test::denseTexture(640, 400, 4, -disparity, 0.0);
        layout.add(test::bitmapOf(first)).camera = test::pinhole(640, 400, FOCAL);
        layout.add(test::bitmapOf(second)).camera = test::pinhole(640, 400, FOCAL);
        layout.build();
        // Sets camera0 and camera1, which are null until the first reset.
        reset();
        // The first byte is 7 and the rest are zero. All key points share this descriptor, so only
        // their positions tell them apart.
        const std::uint8_t descriptor[32] = {7};
        for (int y = 0; y < 20; ++y) {
            for (int x = 0; x < 25; ++x) {
                slam::KeyPointsWithDescriptors::KeyPoint k;
                // The 25 by 20 grid covers x from 40 to 592 and y from 20 to 371.5. Moved 16
                // pixels to the left, the first column is at 24, still inside the second image.
                k.x = 40.0f + 23.0f * float(x);
                k.y = 20.0f + 18.5f * float(y);
                keyPoints.addKeyPoint(k);
                keyPoints.addDescriptor(descriptor, 32);
                // The same positions in the same order for OpenCV, so both flows start from equal
                // input.
                points.emplace_back(k.x, k.y);
            }
        }
    }

    // An empty map with both cameras and a pending key frame.
    void reset() {
        // Clearing comes first, and both camera pointers are then taken again from the refilled
        // map.
        map->clear();
        const double pinhole[] = {FOCAL, FOCAL, CX, CY};
        camera0 = &map->addCamera(0);
        camera0->model = slam::Camera::Model::create(1, pinhole, 4);
        camera1 = &map->addCamera(1);
        camera1->model = slam::Camera::Model::create(1, pinhole, 4);
        // Takes points from the first camera's frame into the second's: a point at x = 0 lies at x
        // = -0.08 for a camera standing at +0.08.
        camera1->pose = util::SE3d::fromTranslationQuaternion({-BASELINE, 0, 0}, Eigen::Quaterniond::Identity());
        map->beginNewKeyFrame(1);
    }
};

// One stereo key frame of a textured plane 2 m away, 640 x 400, cameras 8 cm
// apart: what the map point creator spends on it (detection, stereo flow,
// triangulation) against the bare ORB detection plus OpenCV's pyramidal
// Lucas-Kanade flow of the same points into the second image.
struct StereoKeyFrameScene {
    // Unlike StereoScene, the constructor does not fill the map, so reset() has to run before the
    // map is used. The ORB benchmark needs only the images and never calls it.
    test::SetBuilder layout;
    odometry::Parameters parameters;
    std::unique_ptr<slam::Map> map = slam::Map::build();

    StereoKeyFrameScene() {
        const double disparity = FOCAL * 0.08 / 2.0;
        layout.add(test::bitmapOf(test::denseTexture(640, 400, 5))).camera = test::pinhole(640, 400, FOCAL);
        layout.add(test::bitmapOf(test::denseTexture(640, 400, 5, -disparity, 0.0))).camera =
            test::pinhole(640, 400, FOCAL);
        // Has to be set before build(). It describes the same 8 cm offset that reset() gives the
        // map's second camera, and the two must be changed together.
        layout.transforms[1] = test::imuToCamera(Eigen::Vector3d(0.08, 0, 0));
        layout.build();
    }

    void reset() {
        map->clear();
        for (int i = 0; i < 2; ++i) {
            slam::Camera &camera = map->addCamera(i);
            // Takes the model kind from the parameters and wraps the frame's own camera, where the
            // other scenes create a fixed pinhole from a list of values.
            camera.model = slam::Camera::Model::build(parameters.slam, layout.set.frames[std::size_t(i)]->camera);
            // The offset is 0 for the first camera and -0.08 for the second.
            camera.pose = util::SE3d::fromTranslationQuaternion({-0.08 * i, 0, 0}, Eigen::Quaterniond::Identity());
        }
        map->beginNewKeyFrame(1);
    }
};

void BM_TriangulateStereo(benchmark::State &state) {
    StereoScene scene;
    odometry::Parameters parameters;
    unsigned nextMapPointId = 1;
    auto triangulator = slam::Triangulator::build(scene.layout.set, nextMapPointId,
                                                  slam::TriangulatorSettings::fromParameters(parameters), parameters);
    std::vector<int> newIds;
    int created = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The frames' pyramids are built in the call, as for a new frame set.
        for (auto &frame : scene.layout.set.frames) frame->pyramid.reset();
        scene.reset();
        state.ResumeTiming();
        // The camera pointers and the pending key frame are read anew on each call, since reset()
        // has just replaced them.
        created = triangulator->triangulateStereo(*scene.map, scene.layout.set, *scene.camera0, *scene.camera1,
                                                  float(FOCAL), scene.keyPoints, scene.leftover, newIds,
                                                  *scene.map->newKeyFrame());
    }
    state.counters["points"] = double(created);
}
BENCHMARK(BM_TriangulateStereo)->Unit(benchmark::kMillisecond);

void BM_CvOpticalFlowPyrLK(benchmark::State &state) {
    StereoScene scene;
    odometry::Parameters parameters;
    // Read from the tracker's default parameters, so that a change of those defaults carries over
    // to this reference.
    const int window = parameters.tracker.opticalFlowWindow, levels = parameters.tracker.opticalFlowLevels;
    std::vector<cv::Point2f> tracked;
    std::vector<std::uint8_t> status;
    std::vector<float> error;
    std::vector<cv::Mat> firstPyramid, secondPyramid;
    for (auto _ : state) {
        // The window given here must be at least as large as the one passed to the flow call,
        // because it decides how much border the pyramid images get.
        cv::buildOpticalFlowPyramid(scene.first, firstPyramid, cv::Size(window, window), levels);
        cv::buildOpticalFlowPyramid(scene.second, secondPyramid, cv::Size(window, window), levels);
        cv::calcOpticalFlowPyrLK(firstPyramid, secondPyramid, scene.points, tracked, status, error,
                                 cv::Size(window, window), levels);
    }
    // Counts the points whose flow was found, marked 1 in status, not all 500 that were passed in.
    state.counters["points"] = double(std::count(status.begin(), status.end(), 1));
}
BENCHMARK(BM_CvOpticalFlowPyrLK)->Unit(benchmark::kMillisecond);

void BM_CreateMapPointsStereo(benchmark::State &state) {
    StereoKeyFrameScene scene;
    unsigned nextMapPointId = 1;
    auto creator = slam::MapPointCreator::build(nextMapPointId, scene.layout.set, scene.parameters, nullptr);
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    int created = 0;
    const auto run = [&] {
        // The key frame and the camera are looked up inside the call because each reset() makes
        // new ones. A run without a reset before it would have no pending key frame prepared for
        // it.
        created = creator->createMapPoints(*scene.map, *scene.map->newKeyFrame(), nullptr, scene.layout.set, nullptr,
                                           scene.map->camera(0), float(FOCAL), 1, trackToMapPoint, mapPointToTrack,
                                           util::SE3d(), false, false);
    };
    for (auto _ : state) {
        state.PauseTiming();
        // Rebuilds cameras and the pending key frame outside the timing; the detection, flow and
        // triangulation in run() are what is measured.
        scene.reset();
        state.ResumeTiming();
        run();
    }
    state.counters["points"] = double(created);
}
BENCHMARK(BM_CreateMapPointsStereo)->Unit(benchmark::kMillisecond);

void BM_OrbDetectionAndPyramidalFlow(benchmark::State &state) {
    StereoKeyFrameScene scene;
    auto descriptors = slam::Descriptors::build(scene.parameters);
    auto detector = descriptors->buildDetector(640, 400, 500, 0.0f, scene.parameters);
    // These refer to the images held by the scene's bitmaps, so the scene has to outlive them.
    const cv::Mat &first = scene.layout.set.frames[0]->bitmap->getMat();
    const cv::Mat &second = scene.layout.set.frames[1]->bitmap->getMat();
    slam::KeyPointsWithDescriptors keyPoints;
    std::vector<cv::Point2f> points, flowed;
    std::vector<unsigned char> status;
    std::vector<float> errors;
    for (auto _ : state) {
        detector->detect(first, keyPoints, nullptr);
        // Keeps the vector's capacity, so refilling it needs no new memory once it has reached its
        // full size.
        points.clear();
        for (const auto &k : keyPoints.keyPoints) points.emplace_back(k.x, k.y);
        // Passing plain images makes OpenCV build both pyramids inside the call. No window or
        // level count is given, so its own defaults apply, unlike in BM_CvOpticalFlowPyrLK.
        cv::calcOpticalFlowPyrLK(first, second, points, flowed, status, errors);
        benchmark::DoNotOptimize(flowed.data());
    }
    // The number of key points detected in the last iteration, whether or not their flow was
    // found.
    state.counters["points"] = double(points.size());
}
BENCHMARK(BM_OrbDetectionAndPyramidalFlow)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_slam_mapping
