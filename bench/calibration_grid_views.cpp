// Tags found per view: the tool's AprilGrid detector on 40 rendered views of a
// 6 x 6 grid (the test renderer: edge pixels finely supersampled), plain or
// printed (black squares at the gap crossings), through a pinhole camera (f =
// 500 px) or the synthetic recordings' Kannala-Brandt fisheye (f = 300 px),
// both 640 x 480; tilts up to 60 degrees, the camera turned off the grid by
// up to 25 degrees, blurred (Gaussian, sigma 0.6 px) and with noise of 1.5
// grey levels.
//
// Arguments: camera (0: pinhole, 1: Kannala-Brandt), printed (0/1), views
// (the seed of the view poses), noise (the seed of the noise). Counters, over
// the tags whose four corners lie inside the image: tags seen, tags lost (no
// corner accepted), the views that lost a tag, the views lost whole (four or
// more tags seen, no corner accepted), the same two for tags of 25 px or more
// (mean side; a view by the median of its tags), corners more than a pixel
// from their true position. Each view lost whole is printed with its tilt
// and tag size, each lost tag of 25 px or more with its size, each misplaced
// corner with its error. With ORVANTA_BENCH_RENDER_CACHE naming a folder, the sharp
// views are kept there as PNG files and read back by later runs.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibcore/calibration_pattern/camera_views.h"
#include "calibcore/camera/kannala_brandt_camera4.h"
#include "calibcore/camera/pinhole_camera.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>

namespace bench_calibration_grid_views {

namespace {

const cv::Size SIZE(640, 480);
const char *GRID = R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";
constexpr int VIEWS = 40;
constexpr double MARGIN = 4.0; // px: the detector drops tags closer to the image border

using Pinhole = calibcore::PinholeCamera<double>;
using Fisheye = calibcore::KannalaBrandtCamera4<double>;

Pinhole pinhole() { return Pinhole(Pinhole::VecN(500.0, 500.0, 319.5, 239.5)); }
Fisheye fisheye() {
    Fisheye::VecN p;
    p << 300.0, 300.5, 318.9, 241.7, 0.012, -0.006, 0.0025, -0.0006;
    return Fisheye(p);
}

struct ViewSetting {
    calibtest::ViewPose pose;
    double tiltDegrees = 0.0;
};

std::vector<ViewSetting> viewSettings(bool isFisheye, unsigned seed) {
    std::mt19937 random(seed);
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::vector<ViewSetting> views;
    for (int v = 0; v < VIEWS; ++v) {
        const double tilt = 1.05 * unit(random), direction = 2.0 * M_PI * unit(random);
        const double roll = 2.0 * M_PI * unit(random);
        // Tags of about 30 to 55 px near the image centre.
        const double distance = isFisheye ? 0.28 + 0.22 * unit(random) : 0.45 + 0.35 * unit(random);
        const Eigen::Vector2d centre(0.1875 + 0.05 * (unit(random) - 0.5), 0.1875 + 0.05 * (unit(random) - 0.5));
        const double panX = 0.44 * (unit(random) - 0.5), panY = 0.44 * (unit(random) - 0.5);
        const calibtest::ViewPose pose =
            calibtest::viewPose(centre, distance, tilt * std::cos(direction), tilt * std::sin(direction), roll);
        const Eigen::Matrix3d pan =
            (Eigen::AngleAxisd(panX, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(panY, Eigen::Vector3d::UnitY()))
                .toRotationMatrix();
        views.push_back({calibtest::pannedPose(pose, pan), tilt * 180.0 / M_PI});
    }
    return views;
}

struct Counts {
    int seen = 0, lost = 0, viewsLosing = 0, viewsLost = 0;
    int lostLarge = 0, viewsLosingLarge = 0, viewsLostLarge = 0;
    int misplaced = 0;
};

template <class Camera>
Counts countTags(const Camera &camera, bool isFisheye, bool printed, unsigned viewSeed, unsigned noiseSeed) {
    calibcore::CalibrationPattern pattern(GRID);
    const calibtest::TargetDrawing drawing = calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, printed);
    // Rendering is the slow part; each sharp view is rendered once.
    static std::map<std::tuple<bool, bool, unsigned, int>, cv::Mat> rendered;
    const std::vector<ViewSetting> settings = viewSettings(isFisheye, viewSeed);
    Counts counts;
    for (int v = 0; v < VIEWS; ++v) {
        const calibtest::CameraView<Camera> view{camera, settings[std::size_t(v)].pose};
        cv::Mat &sharp = rendered[{isFisheye, printed, viewSeed, v}];
        const char *cache = std::getenv("ORVANTA_BENCH_RENDER_CACHE");
        const std::string file = cache ? std::string(cache) + "/" + (isFisheye ? "fisheye" : "pinhole") +
                                             (printed ? "_printed_" : "_plain_") + std::to_string(viewSeed) + "_" +
                                             std::to_string(v) + ".png"
                                       : std::string();
        if (sharp.empty() && cache && std::filesystem::exists(file)) sharp = cv::imread(file, cv::IMREAD_GRAYSCALE);
        if (sharp.empty()) {
            sharp = view.render(drawing, SIZE);
            if (cache) cv::imwrite(file, sharp);
        }
        const cv::Mat image = calibtest::blurredAndNoisy(sharp, 0.6, 1.5, noiseSeed * 1000u + unsigned(v));

        calibcore::DetectedCorners accepted, rejected;
        pattern.makePattern()->detectCorners(calibtest::widened(image), accepted, rejected, 0, 0);
        std::set<int> found;
        for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
            const int id = accepted.corner_ids[i];
            found.insert(id / 4);
            const auto truth = view.project(pattern.corners3d[std::size_t(id)]);
            if (truth && (accepted.corners[i] - *truth).norm() <= 1.0) continue;
            ++counts.misplaced;
            std::printf("view %d: corner %d %.1f px off\n", v, id,
                        truth ? (accepted.corners[i] - *truth).norm() : -1.0);
        }
        std::vector<double> sides;
        int lost = 0, lostLarge = 0;
        for (int tag = 0; tag < 36; ++tag) {
            std::array<Eigen::Vector2d, 4> corners;
            bool inside = true;
            for (std::size_t j = 0; j < 4 && inside; ++j) {
                const auto p = view.project(pattern.corners3d[std::size_t(4 * tag) + j]);
                inside = p && p->x() >= MARGIN && p->y() >= MARGIN && p->x() <= SIZE.width - 1 - MARGIN &&
                         p->y() <= SIZE.height - 1 - MARGIN;
                if (inside) corners[j] = *p;
            }
            if (!inside) continue;
            double side = 0.0;
            for (std::size_t j = 0; j < 4; ++j) side += (corners[(j + 1) % 4] - corners[j]).norm() / 4.0;
            sides.push_back(side);
            if (found.count(tag)) continue;
            ++lost;
            if (side < 25.0) continue;
            ++lostLarge;
            std::printf("view %d: tag %d of %.1f px at (%.0f, %.0f) lost\n", v, tag, side, corners[0].x(),
                        corners[0].y());
        }
        counts.seen += int(sides.size());
        counts.lost += lost;
        counts.lostLarge += lostLarge;
        counts.viewsLosing += lost > 0 ? 1 : 0;
        counts.viewsLosingLarge += lostLarge > 0 ? 1 : 0;
        if (sides.size() >= 4 && found.empty()) {
            std::nth_element(sides.begin(), sides.begin() + long(sides.size() / 2), sides.end());
            const double median = sides[sides.size() / 2];
            ++counts.viewsLost;
            if (median >= 25.0) ++counts.viewsLostLarge;
            std::printf("%s %s views %u noise %u: view %d lost whole (tilt %.1f deg, %zu tags of median %.1f px)\n",
                        isFisheye ? "fisheye" : "pinhole", printed ? "printed" : "plain", viewSeed, noiseSeed, v,
                        settings[std::size_t(v)].tiltDegrees, sides.size(), median);
        }
    }
    return counts;
}

void BM_TagsFoundPerView(benchmark::State &state) {
    const bool isFisheye = state.range(0) != 0, printed = state.range(1) != 0;
    const unsigned views = unsigned(state.range(2)), noise = unsigned(state.range(3));
    Counts counts;
    for (auto _ : state) {
        counts = isFisheye ? countTags(fisheye(), true, printed, views, noise)
                           : countTags(pinhole(), false, printed, views, noise);
    }
    state.counters["tags_seen"] = counts.seen;
    state.counters["tags_lost"] = counts.lost;
    state.counters["views_losing"] = counts.viewsLosing;
    state.counters["views_lost"] = counts.viewsLost;
    state.counters["tags_lost_25px"] = counts.lostLarge;
    state.counters["views_losing_25px"] = counts.viewsLosingLarge;
    state.counters["views_lost_25px"] = counts.viewsLostLarge;
    state.counters["misplaced"] = counts.misplaced;
}

void viewCases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"fisheye", "printed", "views", "noise"});
    for (int camera : {1, 0})
        for (int printed : {1, 0})
            for (int views : {1, 2})
                for (int noise : {1, 2, 3}) b->Args({camera, printed, views, noise});
}
BENCHMARK(BM_TagsFoundPerView)->Apply(viewCases)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_calibration_grid_views
