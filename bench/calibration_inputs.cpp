// The calibration tool's inputs: target detection on rendered views beside
// the library calls it builds on (bare AprilTag detection of the same image;
// OpenCV's findChessboardCornersSB), with each checkerboard method's corner
// error against the true projections; data.jsonl reading beside a bare JSON
// parse loop over the same lines.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibcore/calibration_pattern/target_rendering.h"
#include "orvanta/calibration/jsonl_reader.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>
#include <opencv2/calib3d.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace bench_calibration_inputs {

namespace {

// The drawing is built on the first call and shared afterwards, so both AprilTag benchmarks see
// the same board. Its four numbers repeat tagCols, tagRows, tagSize and tagSpacing of the JSON in
// BM_AprilGridDetection; change them together.
const calibtest::TargetDrawing &aprilGrid() {
    static const calibtest::TargetDrawing drawing = calibtest::aprilGridDrawing(6, 6, 0.05, 0.3);
    return drawing;
}

// An oblique view filling most of an image of the given height (16:9).
cv::Mat renderedView(const calibtest::TargetDrawing &drawing, int height, Eigen::Vector2d centre, double width,
                     bool fromBehind, Eigen::Matrix3d &H) {
    // Multiplying before the integer division keeps the width exact for the heights used: 720
    // gives 1280 and 1080 gives 1920.
    const cv::Size size(height * 16 / 9, height);
    const double focal = height * 0.9;
    // Since focal is 0.9 times the height, the fourth argument comes to width * 0.9 / 0.7 at each
    // resolution (0.4 gives about 0.514), so it does not change with the height. H goes back to
    // the caller, which needs it to project the true corners.
    H = calibtest::viewHomography(focal, size, centre, width * focal / (0.7 * height), 0.35 + (fromBehind ? M_PI : 0),
                                  -0.25, 0.1);
    return calibtest::render(drawing, H, size);
}

void BM_AprilGridDetection(benchmark::State &state) {
    Eigen::Matrix3d H;
    // The centre 0.1875 is half the board: six tags of 0.05 and five gaps of 0.3 * 0.05 make
    // 0.375. Rendering and widening happen before the loop and are not timed.
    const auto image =
        calibtest::widened(renderedView(aprilGrid(), int(state.range(0)), {0.1875, 0.1875}, 0.4, false, H));
    calibcore::CalibrationPattern pattern(R"({"tagCols": 6, "tagRows": 6, "tagSize": 0.05, "tagSpacing": 0.3})");
    auto target = pattern.makePattern();
    calibcore::DetectedCorners accepted, rejected;
    for (auto _ : state) {
        target->detectCorners(image, accepted, rejected, 0, 0);
        benchmark::DoNotOptimize(accepted.corners.data());
    }
    state.counters["corners"] = double(accepted.corner_ids.size());
}

void BM_BareAprilTagDetection(benchmark::State &state) {
    Eigen::Matrix3d H;
    const cv::Mat image = renderedView(aprilGrid(), int(state.range(0)), {0.1875, 0.1875}, 0.4, false, H);
    // The detector is created before the loop and gets the rendered image without widening, which
    // leaves just the detect() call in the timing. A full detection counts 36 tags.
    auto library = calibcore::AprilTagLibrary::create(2);
    std::size_t tags = 0;
    for (auto _ : state) tags = library->detect(image).size();
    state.counters["tags"] = double(tags);
}

// Root mean square distance of the detected corners from the true
// projections, allowing the board's half-turn ambiguity.
double cornerRms(const std::vector<cv::Point2f> &corners, const calibcore::Vector4dList &truth,
                 const Eigen::Matrix3d &H) {
    // With no corners the mean is 0/0; std::min drops the NaN and infinity is returned. Both
    // callers test for an empty list first.
    double best = std::numeric_limits<double>::infinity();
    for (bool turned : {false, true}) {
        double sum = 0.0;
        for (std::size_t i = 0; i < corners.size(); ++i) {
            // Position i stands for corner id i, so the list must follow the pattern's order and
            // be no longer than truth. Turned by half, 54 corners pair 0 with 53 and 53 with 0.
            const std::size_t id = turned ? truth.size() - 1 - i : i;
            sum += (Eigen::Vector2d(corners[i].x, corners[i].y) - calibtest::project(H, truth[id])).squaredNorm();
        }
        best = std::min(best, std::sqrt(sum / double(corners.size())));
    }
    return best;
}

// The 9, 6 and 0.03 appear again in checkerboardDrawing() and cv::Size(9, 6) below; a mismatch
// would compare detections with the wrong truth.
const char *CHECKERBOARD =
    R"({"type": "checkerboard", "targetCols": 9, "targetRows": 6, "rowSpacingMeters": 0.03, "colSpacingMeters": 0.03})";

void BM_CheckerboardDetection(benchmark::State &state) {
    Eigen::Matrix3d H;
    // The centre is the middle of the inner corners: 8 * 0.03 / 2 = 0.12 across and 5 * 0.03 / 2 =
    // 0.075 down.
    const cv::Mat gray =
        renderedView(calibtest::checkerboardDrawing(9, 6, 0.03), int(state.range(0)), {0.12, 0.075}, 0.3, true, H);
    const auto image = calibtest::widened(gray);
    calibcore::CalibrationPattern pattern(CHECKERBOARD);
    auto target = pattern.makePattern();
    calibcore::DetectedCorners accepted, rejected;
    for (auto _ : state) target->detectCorners(image, accepted, rejected, 0, 0);
    std::vector<cv::Point2f> corners;
    for (const Eigen::Vector2d &c : accepted.corners) corners.emplace_back(float(c.x()), float(c.y()));
    state.counters["corners"] = double(corners.size());
    if (!corners.empty()) state.counters["rms_px"] = cornerRms(corners, pattern.corners3d, H);
}

void BM_CheckerboardSectorBased(benchmark::State &state) {
    Eigen::Matrix3d H;
    const cv::Mat gray =
        renderedView(calibtest::checkerboardDrawing(9, 6, 0.03), int(state.range(0)), {0.12, 0.075}, 0.3, true, H);
    calibcore::CalibrationPattern pattern(CHECKERBOARD);
    std::vector<cv::Point2f> corners;
    for (auto _ : state) cv::findChessboardCornersSB(gray, cv::Size(9, 6), corners);
    state.counters["corners"] = double(corners.size());
    if (!corners.empty()) state.counters["rms_px"] = cornerRms(corners, pattern.corners3d, H);
}

// 100k lines: gyroscope and accelerometer samples with a frames line every
// tenth line.
const std::string &jsonlFile() {
    static const std::string path = [] {
        const std::string file = (std::filesystem::temp_directory_path() / "orvanta-bench-data.jsonl").string();
        std::ofstream out(file);
        for (int i = 0; i < 100000; ++i) {
            const double t = i * 0.0025;
            // Indices 9, 19, 29 and so on become frames lines numbered 0, 1, 2: 10000 in all. Of
            // the rest, even indices are accelerometer lines (50000) and odd ones gyroscope lines
            // (40000).
            if (i % 10 == 9) {
                out << R"({"time": )" << t << R"(, "number": )" << i / 10
                    << R"(, "frames": [{"cameraInd": 0, "cameraParameters": {"focalLengthX": 500, "focalLengthY": 500}}]})"
                    << "\n";
            } else {
                out << R"({"time": )" << t << R"(, "sensor": {"type": ")" << (i % 2 ? "gyroscope" : "accelerometer")
                    << R"(", "values": [0.1, -0.2, 9.81]}})"
                    << "\n";
            }
        }
        return file;
    }();
    return path;
}

void BM_JsonlReader(benchmark::State &state) {
    orvanta::calibration::JsonlReader reader;
    double sum = 0.0;
    reader.onGyroscope = [&](double, double x, double, double) { sum += x; };
    reader.onAccelerometer = [&](double, double x, double, double) { sum += x; };
    // Taking f[0] relies on each frames line carrying one entry, as jsonlFile() writes it.
    reader.onFrames = [&](std::vector<orvanta::calibration::JsonlReader::FrameParameters> f) { sum += f[0].time; };
    for (auto _ : state) reader.read(jsonlFile(), "");
    benchmark::DoNotOptimize(sum);
    // Must equal the line count of jsonlFile(), so that items per second means lines per second
    // here and in BM_BareJsonParseLoop.
    state.SetItemsProcessed(state.iterations() * 100000);
}

void BM_BareJsonParseLoop(benchmark::State &state) {
    double sum = 0.0;
    for (auto _ : state) {
        std::ifstream in(jsonlFile());
        std::string line;
        while (std::getline(in, line)) sum += nlohmann::json::parse(line).at("time").get<double>();
    }
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations() * 100000);
}

BENCHMARK(BM_AprilGridDetection)->Arg(720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareAprilTagDetection)->Arg(720)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckerboardDetection)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CheckerboardSectorBased)->Arg(720)->Arg(1080)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JsonlReader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareJsonParseLoop)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_calibration_inputs
