// The SLAM camera models wrapped around a calibrated camera, against that
// camera's own call in the same run: projectToPixel against rayToPixel and
// pixelToRay against pixelToRay, for a pinhole and a Kannala-Brandt camera,
// with the pinhole (affine) and BAL (radial, inverted by Newton steps)
// correction steps at non-trivial parameters. The wrapped model's overhead
// is the ratio of each pair.

#include "parameters/parameters.h"
#include "slam/map/map_camera.h"
#include "tracker/camera/camera.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

namespace bench_slam_camera_models {

namespace {

using tracker::Camera;

// Only the name "kannalaBrandt4" selects a model and sets its four coefficients. Any other name
// keeps the default model of Camera::Parameters, which is what the "pinhole" runs use, with the
// same focal lengths and principal point.
std::shared_ptr<const Camera> trackerCamera(const std::string &name) {
    Camera::Parameters p;
    p.focalLengthX = 400.0;
    p.focalLengthY = 402.0;
    p.principalPointX = 321.5;
    p.principalPointY = 238.5;
    if (name == "kannalaBrandt4") {
        p.model = Camera::KANNALA_BRANDT;
        p.distortionCoefficients = {0.02, -0.01, 0.003, -0.0005};
    }
    return Camera::create(p, 640, 480);
}

std::unique_ptr<slam::Camera::Model> wrappedModel(int kind, std::shared_ptr<const Camera> camera) {
    odometry::ParametersSlam parameters;
    parameters.slamCameraModel = kind;
    auto model = slam::Camera::Model::build(parameters, std::move(camera));
    // Refined intrinsics, as after a few optimisations.
    const std::vector<double> refined = kind == 1 ? std::vector<double>{1.01, 0.99, 0.002, -0.003}
                                                  : std::vector<double>{1.01, -0.02, 0.004};
    // Writes through a bare pointer with no length check, so the list must fit the model: four
    // values for kind 1, three for the other kind used here. A new kind needs its own list above.
    std::copy(refined.begin(), refined.end(), model->parameters());
    return model;
}

// Lies in front of the camera. A plain pinhole projection with the values above puts it near pixel
// (178, 340), well inside the 640 x 480 image.
const Eigen::Vector3d POINT(-0.61, 0.43, 1.7);

void slamProject(benchmark::State &state, int kind, const std::string &cameraName) {
    const auto model = wrappedModel(kind, trackerCamera(cameraName));
    Eigen::Vector3d point = POINT;
    Eigen::Vector2f pixel;
    for (auto _ : state) {
        // Makes the compiler assume the point may have changed. Without it, a call with constant
        // input could be moved out of the loop and the timing would mean nothing.
        benchmark::DoNotOptimize(point);
        benchmark::DoNotOptimize(model->projectToPixel(point, pixel));
        benchmark::DoNotOptimize(pixel);
    }
}

void trackerProject(benchmark::State &state, const std::string &cameraName) {
    const auto camera = trackerCamera(cameraName);
    Eigen::Vector3d point = POINT;
    Eigen::Vector2d pixel;
    for (auto _ : state) {
        benchmark::DoNotOptimize(point);
        benchmark::DoNotOptimize(camera->rayToPixel(point, pixel));
        benchmark::DoNotOptimize(pixel);
    }
}

// Gives the unprojection benchmarks a pixel that is known to come from a real ray. The result of
// rayToPixel is not looked at, so POINT has to stay within what both cameras can project.
Eigen::Vector2d pixelOfPoint(const std::string &cameraName) {
    Eigen::Vector2d pixel;
    trackerCamera(cameraName)->rayToPixel(POINT, pixel);
    return pixel;
}

void slamUnproject(benchmark::State &state, int kind, const std::string &cameraName) {
    const auto model = wrappedModel(kind, trackerCamera(cameraName));
    // The pixel comes from the bare camera, without the refined correction, so the ray found below
    // need not point exactly at POINT. It is rounded to float, the type the wrapped model takes.
    Eigen::Vector2f pixel = pixelOfPoint(cameraName).cast<float>();
    Eigen::Vector3d ray;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pixel);
        benchmark::DoNotOptimize(model->pixelToRay(pixel, ray));
        benchmark::DoNotOptimize(ray);
    }
}

void trackerUnproject(benchmark::State &state, const std::string &cameraName) {
    const auto camera = trackerCamera(cameraName);
    Eigen::Vector2d pixel = pixelOfPoint(cameraName);
    Eigen::Vector3d ray;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pixel);
        benchmark::DoNotOptimize(camera->pixelToRay(pixel, ray));
        benchmark::DoNotOptimize(ray);
    }
}

// Registers 12 benchmarks: for each of two cameras, two calls of the bare camera and two calls for
// each of two model kinds. The return value exists only so that a variable can be initialised with
// it.
int registerAll() {
    for (const std::string cameraName : {"pinhole", "kannalaBrandt4"}) {
        benchmark::RegisterBenchmark(("trackerRayToPixel/" + cameraName).c_str(),
                                     [cameraName](benchmark::State &s) { trackerProject(s, cameraName); });
        benchmark::RegisterBenchmark(("trackerPixelToRay/" + cameraName).c_str(),
                                     [cameraName](benchmark::State &s) { trackerUnproject(s, cameraName); });
        for (int kind : {1, 2}) {
            const std::string suffix = std::string(kind == 1 ? "/pinholeKind/" : "/balKind/") + cameraName;
            benchmark::RegisterBenchmark(("slamProjectToPixel" + suffix).c_str(),
                                         [kind, cameraName](benchmark::State &s) { slamProject(s, kind, cameraName); });
            benchmark::RegisterBenchmark(("slamPixelToRay" + suffix).c_str(), [kind, cameraName](benchmark::State &s) {
                slamUnproject(s, kind, cameraName);
            });
        }
    }
    return 0;
}

// Initialising this constant runs registerAll at start-up, before the benchmark main looks for
// benchmarks to run.
const int registered = registerAll();

} // namespace

} // namespace bench_slam_camera_models
