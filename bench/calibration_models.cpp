// The calibration tool's camera models on a batch of points spread over a
// 640x480 image: projection, projection with both Jacobians and
// unprojection, each per point ("per_point", seconds) with the heap
// allocations of one call ("allocs_per_call"). The radial-tangential and
// four-coefficient fisheye models are measured side by side with OpenCV's
// projectPoints / undistortPoints (rational model) and their fisheye forms on
// the same points; compare the per_point counters.

#include "calibcore/camera/camera_variant.h"
#include "support/allocation_counting.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <string>
#include <vector>

namespace bench_calibration_models {

namespace {

using namespace calibcore;

constexpr double FX = 400.0, FY = 402.0, CX = 321.5, CY = 238.5;
// batch() lays the points out as 16 rows of 16; its literal 16 and 15 have to follow a change of
// this value.
constexpr int BATCH = 256;

// openCv() copies entries 4 to 11 as OpenCV's distortion vector, so they must stay in its order
// k1, k2, p1, p2, k3, k4, k5, k6.
Eigen::Matrix<double, 12, 1> radtanParams() {
    return (Eigen::Matrix<double, 12, 1>() << FX, FY, CX, CY, -0.25, 0.06, 0.001, -0.0015, -0.005, 0.02, 0.003, 0.001)
        .finished();
}

// Entries 4 to 7 go to cv::fisheye as its four coefficients.
Eigen::Matrix<double, 8, 1> kb4Params() {
    return (Eigen::Matrix<double, 8, 1>() << FX, FY, CX, CY, 0.02, -0.01, 0.003, -0.0005).finished();
}

Eigen::Matrix<double, 22, 1> kb18Params() {
    Eigen::Matrix<double, 22, 1> p;
    p << FX, FY, CX, CY, 0.02, -0.01, 0.003, -0.0005, 0.01, -0.002, 0.0005, 0.008, -0.001, 0.0002, 0.3, -0.2, 0.1, 0.05,
        -0.25, 0.15, 0.1, -0.05;
    return p;
}

// Has no general body: a model registered without a specialisation below fails to build instead of
// running with default parameters.
template <class Model>
Model makeModel();
template <>
ExtendedUnifiedCamera<double> makeModel() {
    return ExtendedUnifiedCamera<double>((Eigen::Matrix<double, 6, 1>() << FX, FY, CX, CY, 0.62, 1.1).finished());
}
template <>
DoubleSphereCamera<double> makeModel() {
    return DoubleSphereCamera<double>((Eigen::Matrix<double, 6, 1>() << FX, FY, CX, CY, -0.2, 0.59).finished());
}
template <>
KannalaBrandtCamera4<double> makeModel() {
    return KannalaBrandtCamera4<double>(kb4Params());
}
template <>
KannalaBrandtCamera18<double> makeModel() {
    return KannalaBrandtCamera18<double>(kb18Params());
}
template <>
UnifiedCamera<double> makeModel() {
    return UnifiedCamera<double>((Eigen::Matrix<double, 5, 1>() << FX, FY, CX, CY, 0.6).finished());
}
template <>
PinholeCamera<double> makeModel() {
    return PinholeCamera<double>((Eigen::Matrix<double, 4, 1>() << FX, FY, CX, CY).finished());
}
template <>
PinholeRadtan8Camera<double> makeModel() {
    return PinholeRadtan8Camera<double>(radtanParams(), PinholeRadtan8Camera<double>::UNSET_RPMAX);
}

// Pixels on a grid inside the image and the rays the model gives them.
template <class Model>
void batch(const Model &model, Vector2dList &pixels, Vector4dList &rays) {
    pixels.clear();
    rays.clear();
    for (int i = 0; i < BATCH; ++i) {
        // Column i % 16 and row i / 16 span x from 40 to 600 and y from 40 to 440, both ends
        // included; i = 17 gives (77.33, 66.67). The margin keeps the pixels off the image border.
        const Eigen::Vector2d pixel(40 + 560.0 * (i % 16) / 15, 40 + 400.0 * (i / 16) / 15);
        Eigen::Vector4d ray;
        // The return value is not looked at, so a model's parameters have to suit the whole grid.
        // Entry i of rays then belongs to entry i of pixels.
        model.unproject(pixel, ray);
        pixels.push_back(pixel);
        rays.push_back(ray);
    }
}

void setCounters(benchmark::State &state, long allocations) {
    // The rate counts 256 points per iteration and kInvert turns it into seconds per point: a 2.56
    // us batch reads as 10 ns.
    state.counters["per_point"] =
        benchmark::Counter(double(BATCH), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    // A negative count is passed on as -1; otherwise 256 allocations in a batch read as 1 per
    // call.
    state.counters["allocs_per_call"] = allocations < 0 ? -1.0 : double(allocations) / BATCH;
}

enum class Operation { PROJECT, PROJECT_JACOBIANS, UNPROJECT };

template <class Model>
long runBatch(const Model &model, Operation operation, const Vector2dList &pixels, const Vector4dList &rays) {
    Eigen::Vector2d pixel;
    Eigen::Vector4d ray;
    // Fixed-size matrices keep their entries inside the object, so these outputs add nothing to
    // the allocation count; the second one's width follows the model's N.
    Eigen::Matrix<double, 2, 4> dPoint;
    Eigen::Matrix<double, 2, Model::N> dParam;
    allocation_counting::start();
    for (int i = 0; i < BATCH; ++i) {
        bool valid = false;
        if (operation == Operation::PROJECT) valid = model.project(rays[i], pixel);
        if (operation == Operation::PROJECT_JACOBIANS) valid = model.project(rays[i], pixel, &dPoint, &dParam);
        if (operation == Operation::UNPROJECT) valid = model.unproject(pixels[i], ray);
        benchmark::DoNotOptimize(valid);
        benchmark::DoNotOptimize(pixel);
        benchmark::DoNotOptimize(ray);
        benchmark::DoNotOptimize(dParam);
    }
    return allocation_counting::stop();
}

template <class Model>
void ours(benchmark::State &state, Operation operation) {
    const Model model = makeModel<Model>();
    Vector2dList pixels;
    Vector4dList rays;
    batch(model, pixels, rays);
    // Overwritten on each pass, so the counter shows the last one's allocations.
    long allocations = 0;
    for (auto _ : state) allocations = runBatch(model, operation, pixels, rays);
    setCounters(state, allocations);
}

// OpenCV on the same points: projection of the rays or undistortion of the
// pixels, into a reused output.
void openCv(benchmark::State &state, bool fisheye, bool projectRays) {
    const cv::Matx33d k(FX, 0, CX, 0, FY, CY, 0, 0, 1);
    std::vector<double> d;
    Vector2dList pixels;
    Vector4dList rays;
    if (fisheye) {
        // The rays come from our model with the same parameters, so both libraries work on the
        // same pixels and rays.
        const auto p = kb4Params();
        d.assign(p.data() + 4, p.data() + 8);
        batch(makeModel<KannalaBrandtCamera4<double>>(), pixels, rays);
    } else {
        const auto p = radtanParams();
        d.assign(p.data() + 4, p.data() + 12);
        batch(makeModel<PinholeRadtan8Camera<double>>(), pixels, rays);
    }
    std::vector<cv::Point2d> cvPixels, out(BATCH);
    std::vector<cv::Point3d> cvPoints;
    for (int i = 0; i < BATCH; ++i) {
        cvPixels.emplace_back(pixels[i].x(), pixels[i].y());
        // The rays' fourth component is left out; OpenCV takes 3D points, and the zero rotation
        // and translation keep them in the camera frame.
        cvPoints.emplace_back(rays[i].x(), rays[i].y(), rays[i].z());
    }
    const cv::Vec3d zero(0, 0, 0);
    long allocations = 0;
    for (auto _ : state) {
        allocation_counting::start();
        // Exactly one of the four calls runs. The fisheye projection takes its output second, the
        // pinhole one last.
        if (projectRays && fisheye) cv::fisheye::projectPoints(cvPoints, out, zero, zero, k, d);
        if (projectRays && !fisheye) cv::projectPoints(cvPoints, zero, zero, k, d, out);
        // Without a new camera matrix OpenCV returns normalised coordinates, not pixels, which is
        // the counterpart of unproject().
        if (!projectRays && fisheye) cv::fisheye::undistortPoints(cvPixels, out, k, d);
        if (!projectRays && !fisheye) cv::undistortPoints(cvPixels, out, k, d);
        allocations = allocation_counting::stop();
        benchmark::DoNotOptimize(out.data());
    }
    // OpenCV's figure is per batch call; spread it over the points like ours.
    setCounters(state, allocations);
}

template <class Model>
void registerModel(const std::string &name) {
    // The lambda captures nothing: the model is fixed by the template argument and the operation
    // by a constant. The name reads operation/model, so the results can be matched with the OpenCV
    // entries of the same model.
    benchmark::RegisterBenchmark(("project/" + name).c_str(),
                                 [](benchmark::State &s) { ours<Model>(s, Operation::PROJECT); });
    benchmark::RegisterBenchmark(("projectJacobians/" + name).c_str(),
                                 [](benchmark::State &s) { ours<Model>(s, Operation::PROJECT_JACOBIANS); });
    benchmark::RegisterBenchmark(("unproject/" + name).c_str(),
                                 [](benchmark::State &s) { ours<Model>(s, Operation::UNPROJECT); });
}

// The OpenCV entries follow the model they share points with. The return value exists so that a
// constant can be initialised with it.
int registerAll() {
    registerModel<ExtendedUnifiedCamera<double>>("eucm");
    registerModel<DoubleSphereCamera<double>>("ds");
    registerModel<KannalaBrandtCamera4<double>>("kb4");
    // The flags are fisheye, then projectRays.
    benchmark::RegisterBenchmark("openCvFisheyeProjectPoints/kb4", [](benchmark::State &s) { openCv(s, true, true); });
    benchmark::RegisterBenchmark("openCvFisheyeUndistortPoints/kb4",
                                 [](benchmark::State &s) { openCv(s, true, false); });
    registerModel<KannalaBrandtCamera18<double>>("kb18");
    registerModel<UnifiedCamera<double>>("ucm");
    registerModel<PinholeCamera<double>>("pinhole");
    registerModel<PinholeRadtan8Camera<double>>("pinhole-radtan8");
    benchmark::RegisterBenchmark("openCvProjectPoints/pinhole-radtan8",
                                 [](benchmark::State &s) { openCv(s, false, true); });
    benchmark::RegisterBenchmark("openCvUndistortPoints/pinhole-radtan8",
                                 [](benchmark::State &s) { openCv(s, false, false); });
    return 0;
}

// Initialising this constant runs registerAll() during static initialisation, so the benchmarks
// are registered before main() starts running them.
const int registered = registerAll();

} // namespace

} // namespace bench_calibration_models
