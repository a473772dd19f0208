// Image operations of the mapping outputs, on 640x480 frames:
// - the undistorted frame of a grey image from a distorted camera against
//   cv::remap (bilinear, fixed-point maps) with the same source positions
//   per pixel (goal: within 1.3x of OpenCV);
// - the depth image re-projected into a colour camera 5 cm beside it (ms per
//   frame; OpenCV has no single call that does this).

#include "api/mapping/aligner.h"
#include "api/mapping/frame_undistorter.h"
#include "api/public/camera_impl.h"
#include "tracker/camera/camera.h"
#include "util/image/bitmap.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <memory>

namespace bench_mapping_outputs {

namespace {

constexpr int WIDTH = 640, HEIGHT = 480;

std::shared_ptr<const orvanta::Camera> camera(std::vector<double> coefficients) {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = 400.0;
    p.principalPointX = 321.0;
    p.principalPointY = 238.0;
    p.distortionCoefficients = std::move(coefficients);
    return std::make_shared<api::CameraImpl>(tracker::Camera::create(p, WIDTH, HEIGHT));
}

std::shared_ptr<const orvanta::Camera> distortedCamera() { return camera({-0.28, 0.07, -0.004}); }

std::shared_ptr<util::Bitmap> greyTexture() {
    cv::Mat noise(HEIGHT / 4, WIDTH / 4, CV_8U);
    cv::RNG rng(1);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    std::shared_ptr<util::Bitmap> image = util::Bitmap::create(WIDTH, HEIGHT, orvanta::ColorFormat::GRAY);
    cv::resize(noise, image->getMat(), cv::Size(WIDTH, HEIGHT), 0, 0, cv::INTER_CUBIC);
    return image;
}

std::shared_ptr<orvanta::mapping::Frame> frameOf(std::shared_ptr<const orvanta::Camera> frameCamera,
                                                 std::shared_ptr<const orvanta::Bitmap> image, double depthScale) {
    auto frame = std::make_shared<orvanta::mapping::Frame>();
    frame->cameraPose.camera = std::move(frameCamera);
    frame->image = std::move(image);
    frame->depthScale = depthScale;
    return frame;
}

void mappingUndistortGrey(benchmark::State &state) {
    const auto source = distortedCamera();
    const auto undistorter = slam::Undistorter::build(source, WIDTH, HEIGHT, true);
    const auto frame = frameOf(source, greyTexture(), -1.0);
    for (auto _ : state) benchmark::DoNotOptimize(undistorter->undistort(frame));
}

void openCvRemapGrey(benchmark::State &state) {
    const auto source = distortedCamera();
    // The same target camera and source positions as the undistorter's table.
    const auto target = slam::Undistorter::build(source, WIDTH, HEIGHT, true)->undistortedCamera();
    cv::Mat mapX(HEIGHT, WIDTH, CV_32F), mapY(HEIGHT, WIDTH, CV_32F);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) {
            orvanta::Vector3d ray{0, 0, 0};
            orvanta::PixelCoordinates pixel{-1.0f, -1.0f};
            if (!target->pixelToRay({float(x), float(y)}, ray) || ray.z <= 0.0 || !source->rayToPixel(ray, pixel)) {
                pixel = {-1.0f, -1.0f};
            }
            mapX.at<float>(y, x) = pixel.x;
            mapY.at<float>(y, x) = pixel.y;
        }
    }
    cv::Mat fixedXY, fixedWeights;
    cv::convertMaps(mapX, mapY, fixedXY, fixedWeights, CV_16SC2);
    const cv::Mat grey = greyTexture()->getMat();
    for (auto _ : state) {
        // A new image per frame, as the undistorter makes one.
        cv::Mat undistorted;
        cv::remap(grey, undistorted, fixedXY, fixedWeights, cv::INTER_LINEAR, cv::BORDER_CONSTANT, 0);
        benchmark::DoNotOptimize(undistorted.data);
    }
}

void mappingAlignDepth(benchmark::State &state) {
    const auto depthCamera = camera({});
    const auto colourCamera = camera({});
    slam::Aligner::Matrix4 depthToColour{};
    for (int i = 0; i < 4; ++i) depthToColour[i][i] = 1.0;
    depthToColour[0][3] = -0.05;
    const auto aligner = slam::Aligner::build(depthCamera, depthToColour, WIDTH, HEIGHT, WIDTH, HEIGHT);
    // A tilted wall 1.5 m away in millimetres.
    std::shared_ptr<util::Bitmap> depth = util::Bitmap::create(WIDTH, HEIGHT, orvanta::ColorFormat::GRAY16);
    for (int y = 0; y < HEIGHT; ++y) {
        for (int x = 0; x < WIDTH; ++x) depth->getMat().at<std::uint16_t>(y, x) = std::uint16_t(1500 + x / 2);
    }
    const auto depthFrame = frameOf(depthCamera, depth, 0.001);
    const auto colourFrame =
        frameOf(colourCamera, util::Bitmap::create(WIDTH, HEIGHT, orvanta::ColorFormat::RGB), -1.0);
    for (auto _ : state) benchmark::DoNotOptimize(aligner->align(colourFrame, depthFrame));
}

} // namespace

BENCHMARK(mappingUndistortGrey)->Unit(benchmark::kMicrosecond);
BENCHMARK(openCvRemapGrey)->Unit(benchmark::kMicrosecond);
BENCHMARK(mappingAlignDepth)->Unit(benchmark::kMillisecond);

} // namespace bench_mapping_outputs
