// AprilGrid corners on rendered 640 x 480 views (the test renderer: exact
// plane-to-image homography, edge pixels finely supersampled), with and
// without the black squares of a printed grid at the gap crossings, frontal,
// oblique and upside-down, sharp and blurred (Gaussian, sigma 1.2 px).
//
// BM_CornerError reports, as counters, the worst and mean distance of the
// accepted corners from their true image positions and the number of tags
// found, for the detector (method 0) and for the tag library's corners refined
// by cv::cornerSubPix alone on the library's tags (method 1, the refinement
// the detector replaced). BM_DetectPerImage times the detector against the tag
// library's own detection call on the same image, with the tag outlines found
// at full size (the detector has the library find them on the image halved).

#include "calibcore/calibration/calibration_pattern.h"
#include "calibcore/calibration_pattern/squeezed_grid.h"
#include "calibcore/calibration_pattern/target_rendering.h"
#include "calibration/calibration_pattern/apriltag_library.h"
#include "calibration/calibration_pattern/tag_corner_detector.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <map>
#include <set>
#include <tuple>

namespace bench_calibration_tag_corners {

namespace {

struct View {
    double tiltX, tiltY, roll;
};
const View VIEWS[] = {{0, 0, 0}, {0.5, -0.35, 0.2}, {-0.3, 0.2, 3.0}};
const cv::Size SIZE(640, 480);
const char *GRID = R"({"type": "aprilgrid", "tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})";

Eigen::Matrix3d viewOf(int view) {
    const View &v = VIEWS[view];
    return calibtest::viewHomography(500, SIZE, {0.1875, 0.1875}, 0.65, v.tiltX, v.tiltY, v.roll);
}

// printed: with crossing squares; view: into VIEWS; blurred: sigma 1.2 px.
const cv::Mat &image(bool printed, int view, bool blurred) {
    static std::map<std::tuple<bool, int, bool>, cv::Mat> images;
    cv::Mat &result = images[{printed, view, blurred}];
    if (result.empty()) {
        result = calibtest::render(calibtest::aprilGridDrawing(6, 6, 0.05, 0.3, printed), viewOf(view), SIZE);
        if (blurred) cv::GaussianBlur(result, result, cv::Size(), 1.2);
    }
    return result;
}

// The refinement the detector replaced: the library's corners through
// cv::cornerSubPix with a window half-size of ceil(r + 1).
calibcore::DetectedCorners subPixOnly(const cv::Mat &gray) {
    calibcore::DetectedCorners accepted;
    std::set<int> seen;
    for (const calibcore::TagDetection &tag : calibcore::AprilTagLibrary::create(2)->detect(gray)) {
        if (!tag.valid || tag.id >= 36 || !seen.insert(tag.id).second) continue;
        const double radius = calibcore::tagSearchRadius(tag.perimeter);
        std::vector<cv::Point2f> points;
        for (const Eigen::Vector2f &c : tag.corners) points.emplace_back(c.x(), c.y());
        const std::vector<cv::Point2f> start = points;
        const int window = int(std::ceil(radius + 1.0));
        cv::cornerSubPix(gray, points, cv::Size(window, window), cv::Size(-1, -1),
                         cv::TermCriteria(cv::TermCriteria::MAX_ITER | cv::TermCriteria::EPS, 100, 0.01));
        for (int j = 0; j < 4; ++j) {
            if (cv::norm(points[std::size_t(j)] - start[std::size_t(j)]) > radius) continue;
            accepted.corners.emplace_back(points[std::size_t(j)].x, points[std::size_t(j)].y);
            accepted.corner_ids.push_back(4 * tag.id + j);
            accepted.radii.push_back(radius);
        }
    }
    return accepted;
}

// Arguments: printed (0/1), view (0..2), blurred (0/1), method (0: detector,
// 1: cornerSubPix only).
void BM_CornerError(benchmark::State &state) {
    const bool printed = state.range(0) != 0, blurred = state.range(2) != 0;
    const int view = int(state.range(1));
    const cv::Mat &gray = image(printed, view, blurred);
    calibcore::CalibrationPattern pattern(GRID);
    calibcore::DetectedCorners accepted, rejected;
    for (auto _ : state) {
        if (state.range(3) == 0) {
            pattern.makePattern()->detectCorners(calibtest::widened(gray), accepted, rejected, 0, 0);
        } else {
            accepted = subPixOnly(gray);
        }
    }
    double worst = 0.0, mean = 0.0;
    std::set<int> tags;
    for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
        const Eigen::Vector2d truth =
            calibtest::project(viewOf(view), pattern.corners3d[std::size_t(accepted.corner_ids[i])]);
        const double error = (accepted.corners[i] - truth).norm();
        worst = std::max(worst, error);
        mean += error / double(accepted.corner_ids.size());
        tags.insert(accepted.corner_ids[i] / 4);
    }
    state.counters["worst_px"] = worst;
    state.counters["mean_px"] = mean;
    state.counters["tags"] = double(tags.size());
}

void cornerErrorCases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"printed", "view", "blurred", "method"});
    for (int printed : {0, 1})
        for (int view : {0, 1, 2})
            for (int blurred : {0, 1})
                for (int method : {0, 1}) b->Args({printed, view, blurred, method});
}
BENCHMARK(BM_CornerError)->Apply(cornerErrorCases)->Iterations(1)->Unit(benchmark::kMillisecond);

// Arguments: printed (0/1), what (0: the detector, 1: the tag library's call).
void BM_DetectPerImage(benchmark::State &state) {
    const cv::Mat &gray = image(state.range(0) != 0, 1, false);
    calibcore::CalibrationPattern pattern(GRID);
    const auto wide = calibtest::widened(gray);
    auto library = calibcore::AprilTagLibrary::create(2);
    calibcore::DetectedCorners accepted, rejected;
    for (auto _ : state) {
        if (state.range(1) == 0) {
            pattern.makePattern()->detectCorners(wide, accepted, rejected, 0, 0);
        } else {
            benchmark::DoNotOptimize(library->detect(gray));
        }
    }
}
BENCHMARK(BM_DetectPerImage)
    ->ArgNames({"printed", "what"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond);

} // namespace

namespace {

// Corners of tags seen as rhombi with corners of a known image angle (the
// renderer's squeezed view: the strongest foreshortening, with no
// perspective), through a pinhole or a fisheye lens, refined from the true
// corners moved by up to 0.7 px as the tag library leaves them. Arguments:
// the acute angle (degrees; 90: squares), the blur (sigma in tenths of a
// pixel), printed (0/1), fisheye (0/1), noise (0: none, else the seed of a
// Gaussian noise of 1.5 grey levels). Counters: the worst and mean error of
// the acute and of the obtuse corners, and the mean error of the acute ones
// along their bisector (positive: out of the tag, beyond the tip).
void BM_AcuteCornerError(benchmark::State &state) {
    const double angle = double(state.range(0)) * M_PI / 180.0, blur = double(state.range(1)) / 10.0;
    const bool printed = state.range(2) != 0, fisheye = state.range(3) != 0;
    const int noise = int(state.range(4));
    const calibtest::SqueezedGrid grid(angle, fisheye);
    // Rendering is the slow part: each sharp view once.
    static std::map<std::tuple<std::int64_t, bool, bool>, cv::Mat> sharp;
    cv::Mat &view = sharp[{state.range(0), printed, fisheye}];
    if (view.empty()) view = grid.render(calibtest::aprilGridDrawing(4, 4, 0.05, 0.3, printed));
    cv::Mat gray = view.clone();
    if (blur > 0.0) cv::GaussianBlur(view, gray, cv::Size(), blur);
    if (noise > 0) {
        cv::Mat grain(gray.size(), CV_32F), level;
        cv::theRNG().state = std::uint64_t(noise);
        cv::randn(grain, 0.0, 1.5);
        gray.convertTo(level, CV_32F);
        level += grain;
        level.convertTo(gray, CV_8U);
    }
    calibcore::CalibrationPattern pattern(calibtest::SQUEEZED_GRID);
    const Eigen::Vector2f starts[4] = {{0.6f, -0.4f}, {-0.5f, -0.5f}, {0.4f, 0.7f}, {-0.7f, 0.3f}};
    std::vector<calibcore::TagDetection> tags(16);
    for (int id = 0; id < 16; ++id) {
        calibcore::TagDetection &tag = tags[std::size_t(id)];
        tag.id = id;
        for (int j = 0; j < 4; ++j) {
            const Eigen::Vector2d truth = grid.truth(pattern.corners3d[std::size_t(4 * id + j)]);
            tag.corners[std::size_t(j)] = truth.cast<float>() + starts[j];
        }
        for (int j = 0; j < 4; ++j)
            tag.perimeter += (tag.corners[std::size_t((j + 1) % 4)] - tag.corners[std::size_t(j)]).norm();
    }
    // The grid's layout, as the AprilGrid target gives it.
    const auto detector = calibcore::TagCornerDetector::create(16, {4, 4, 0.3});
    calibcore::DetectedCorners accepted, rejected;
    for (auto _ : state) detector->cornersFromTags(gray, tags, accepted, rejected);
    double acuteWorst = 0.0, acuteMean = 0.0, outward = 0.0, obtuseWorst = 0.0, obtuseMean = 0.0;
    int acute = 0, obtuse = 0;
    for (std::size_t i = 0; i < accepted.corner_ids.size(); ++i) {
        const int id = accepted.corner_ids[i];
        const Eigen::Vector2d truth = grid.truth(pattern.corners3d[std::size_t(id)]);
        Eigen::Vector2d centre = Eigen::Vector2d::Zero();
        for (int j = 0; j < 4; ++j) centre += grid.truth(pattern.corners3d[std::size_t(id / 4 * 4 + j)]) / 4;
        const double error = (accepted.corners[i] - truth).norm();
        // The acute corners lie on the tag's long diagonal, along the image's y.
        if (std::abs((truth - centre).normalized().y()) > 0.9) {
            ++acute;
            acuteWorst = std::max(acuteWorst, error);
            acuteMean += error;
            outward += (accepted.corners[i] - truth).dot((truth - centre).normalized());
        } else {
            ++obtuse;
            obtuseWorst = std::max(obtuseWorst, error);
            obtuseMean += error;
        }
    }
    state.counters["acute"] = acute;
    state.counters["acute_worst_px"] = acuteWorst;
    state.counters["acute_mean_px"] = acute ? acuteMean / acute : 0.0;
    state.counters["acute_outward_px"] = acute ? outward / acute : 0.0;
    state.counters["obtuse"] = obtuse;
    state.counters["obtuse_worst_px"] = obtuseWorst;
    state.counters["obtuse_mean_px"] = obtuse ? obtuseMean / obtuse : 0.0;
}

void acuteCornerCases(benchmark::internal::Benchmark *b) {
    b->ArgNames({"angle", "blur10", "printed", "fisheye", "noise"});
    for (int fisheye : {0, 1})
        for (int printed : {0, 1})
            for (int angle : {30, 35, 40, 45, 50, 60, 90})
                for (int blur : {0, 6, 10, 12})
                    for (int noise : {0, 1, 2, 3}) b->Args({angle, blur, printed, fisheye, noise});
}
BENCHMARK(BM_AcuteCornerError)->Apply(acuteCornerCases)->Iterations(1)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_calibration_tag_corners
