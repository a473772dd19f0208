// Per-frame costs of turning caller images into tracker input, each side by
// side with the bare OpenCV calls it wraps on the same data:
// - tracker-image creation of a 640x480 colour frame from a distorted camera
//   (grey conversion into a pooled buffer, then undistortion through the
//   precomputed table) against cv::cvtColor + cv::remap with fixed-point maps
//   (argument 1; argument 0 is the remap alone, next to our undistortion);
// - stereo disparity of a 640x400 pair against cv::StereoBM::compute;
// - a depth point cloud with normals at stride 2 against the same points and
//   neighbourhood normals computed with cv::Mat arithmetic and cv::eigen.

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/camera/undistorter.h"
#include "tracker/frame/image.h"
#include "tracker/frame/image_factory.h"
#include "tracker/frame/stereo_disparity.h"
#include "util/image/bitmap.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Core>
#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <random>
#include <vector>

namespace bench_frames {

namespace {

cv::Mat texture(int width, int height, unsigned seed) {
    // Noise at a quarter of the size, enlarged smoothly, gives blobs about four pixels wide
    // instead of independent pixels: 160x120 becomes 640x480. Equal seeds and sizes give equal
    // images, so the paired benchmarks work on the same data.
    cv::Mat noise(height / 4, width / 4, CV_8U);
    cv::RNG rng(seed);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::Mat image;
    cv::resize(noise, image, cv::Size(width, height), 0, 0, cv::INTER_CUBIC);
    return image;
}

std::shared_ptr<util::Bitmap> bitmapOf(const cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createLike(image);
    // Copies the pixels, so the bitmap does not share the caller's buffer. This relies on the
    // bitmap's Mat already matching the image in size and type; otherwise copyTo would allocate a
    // new buffer rather than fill the existing one.
    image.copyTo(bitmap->getMat());
    return bitmap;
}

tracker::Camera::Parameters distortedParameters() {
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = 400.0;
    // The principal point lies 1 pixel right of and 2 pixels above the centre of the 640x480
    // frame, so undistortion also has to shift the image.
    p.principalPointX = 321.0;
    p.principalPointY = 238.0;
    p.distortionCoefficients = {-0.28, 0.07, -0.004};
    return p;
}

void trackerImageCreation(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.tracker.undistortImages = true;
    auto factory = tracker::Image::Factory::create(parameters);
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(distortedParameters(), 640, 480);
    cv::Mat colour;
    // The three channels are equal, so the later grey conversion yields the original texture
    // again.
    cv::cvtColor(texture(640, 480, 1), colour, cv::COLOR_GRAY2RGB);
    auto input = bitmapOf(colour);
    const std::vector<Eigen::Matrix4d> transforms = {Eigen::Matrix4d::Identity()};
    for (auto _ : state) benchmark::DoNotOptimize(factory->createImage(*input, camera, 0, transforms));
}

// The undistortion step alone, on a grey frame.
void undistortGrey(benchmark::State &state) {
    odometry::ParametersTracker tracker;
    tracker.undistortImages = true;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(distortedParameters(), 640, 480);
    // Takes the focal length from the camera, as the ideal camera in openCvGreyAndRemap does, so
    // both sides undistort to the same scale.
    auto undistorter = tracker::Undistorter::create(640, 480, float(camera->focalLength()), tracker, false);
    auto input = bitmapOf(texture(640, 480, 1));
    for (auto _ : state) benchmark::DoNotOptimize(undistorter->undistort(*input, camera));
}

void openCvGreyAndRemap(benchmark::State &state) {
    auto camera = tracker::Camera::create(distortedParameters(), 640, 480);
    tracker::Camera::Parameters ideal;
    // The ideal camera keeps the focal length, has its principal point at the image centre and is
    // given no distortion coefficients.
    ideal.focalLengthX = ideal.focalLengthY = camera->focalLength();
    ideal.principalPointX = 320.0;
    ideal.principalPointY = 240.0;
    auto output = tracker::Camera::create(ideal, 640, 480);
    cv::Mat mapX(480, 640, CV_32F), mapY(480, 640, CV_32F);
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            Eigen::Vector3d ray;
            // If the output pixel has no ray, the coordinate stays at (-1, -1), outside the
            // source, and cv::remap fills it with its default border value of zero.
            Eigen::Vector2d pixel(-1, -1);
            // The map runs backwards, from output to source: an ideal pixel becomes a ray, and the
            // distorted camera projects that ray to the position to read from.
            if (output->pixelToRay(Eigen::Vector2d(x, y), ray)) camera->rayToPixel(ray, pixel);
            mapX.at<float>(y, x) = float(pixel.x());
            mapY.at<float>(y, x) = float(pixel.y());
        }
    }
    cv::Mat fixedXY, fixedWeights;
    cv::convertMaps(mapX, mapY, fixedXY, fixedWeights, CV_16SC2);
    cv::Mat colour, grey, undistorted;
    cv::cvtColor(texture(640, 480, 1), colour, cv::COLOR_GRAY2RGB);
    const bool convert = state.range(0) != 0;
    // For argument 0 the grey image is made once before the loop, since the timed part then holds
    // nothing but the remap and still needs it as input.
    if (!convert) cv::cvtColor(colour, grey, cv::COLOR_RGB2GRAY);
    for (auto _ : state) {
        if (convert) cv::cvtColor(colour, grey, cv::COLOR_RGB2GRAY);
        cv::remap(grey, undistorted, fixedXY, fixedWeights, cv::INTER_LINEAR);
        benchmark::DoNotOptimize(undistorted.data);
    }
}

Eigen::Matrix4d stereoMatrix() {
    Eigen::Matrix4d m;
    // Filled row by row in the layout of OpenCV's reprojection matrix. Multiplying it by (x, y, d,
    // 1) gives (x - 320, y - 200, 400, 10d), so the depth is 400 / (10d): a disparity of 12 gives
    // about 3.33.
    m << 1, 0, 0, -320, 0, 1, 0, -200, 0, 0, 0, 400, 0, 0, 10, 0;
    return m;
}

struct StereoPair {
    // The left image is initialised before the constructor body runs, which then derives the right
    // one from it.
    cv::Mat left = texture(640, 400, 2), right;
    StereoPair() {
        // Moves the content 12 pixels to the left: what is at x = 100 in the left image appears at
        // x = 88 in the right, a constant disparity of 12. The last 12 columns have no source and
        // become black.
        const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -12, 0, 1, 0);
        cv::warpAffine(left, right, shift, left.size());
    }
};

void stereoDisparity(benchmark::State &state) {
    StereoPair pair;
    auto disparity = tracker::StereoDisparity::create(640, 400, stereoMatrix());
    auto left = bitmapOf(pair.left), right = bitmapOf(pair.right);
    for (auto _ : state) benchmark::DoNotOptimize(disparity->computeDisparity(*left, *right));
}

void openCvStereoBm(benchmark::State &state) {
    StereoPair pair;
    // The disparity count comes from the tracker's own function, so the baseline searches the
    // range chosen there for this width. StereoBM requires that count to be a multiple of 16 and
    // the block size, 21 here, to be odd.
    auto matcher = cv::StereoBM::create(tracker::StereoDisparity::disparityCount(640), 21);
    // StereoBM filters speckles only with a positive window size, so this call adds the filter's
    // cost to the baseline.
    matcher->setSpeckleWindowSize(500);
    matcher->setSpeckleRange(10);
    cv::Mat out;
    for (auto _ : state) {
        matcher->compute(pair.left, pair.right, out);
        benchmark::DoNotOptimize(out.data);
    }
}

// A tilted wall 1.5 m away in millimetres, seen by a 640x480 pinhole camera.
struct DepthScene {
    static constexpr double F = 500.0, CX = 320.0, CY = 240.0;
    cv::Mat depth = cv::Mat(480, 640, CV_16U);
    DepthScene() {
        // Depth along the optical axis of the plane 0.94 z + 0.2 y = 1500, constant along a row.
        // It falls from 1777 in row 0 through 1595 in row 240 to 1448 in row 479; the divisor
        // stays between 0.84 and 1.04, so the values fit 16 bits.
        for (int y = 0; y < 480; ++y)
            for (int x = 0; x < 640; ++x)
                depth.at<std::uint16_t>(y, x) = std::uint16_t(1500.0 / (0.94 + 0.2 * (y - CY) / F));
    }
    // Both point cloud benchmarks take their settings from here, but openCvPointCloud sets its
    // stride separately; the two strides must agree for the point counts to be comparable.
    odometry::Parameters parameters() const {
        odometry::Parameters p;
        p.tracker.depthPointCloudStride = 2;
        p.tracker.lidarNormals = true;
        return p;
    }
};

void depthPointCloud(benchmark::State &state) {
    DepthScene scene;
    const odometry::Parameters parameters = scene.parameters();
    tracker::Camera::Parameters p;
    p.focalLengthX = p.focalLengthY = DepthScene::F;
    p.principalPointX = DepthScene::CX;
    p.principalPointY = DepthScene::CY;
    std::shared_ptr<const tracker::Camera> camera = tracker::Camera::create(p, 640, 480);
    auto frame = tracker::DepthFrame::create(parameters);
    auto depth = bitmapOf(scene.depth);
    std::size_t points = 0;
    for (auto _ : state) {
        // One frame object serves all iterations, so resetting it and handing over the depth are
        // part of the measured time. The factor 0.001 turns the millimetres into metres.
        frame->reset(640, 480, 0.001, true, camera, camera, Eigen::Matrix4d::Identity(), nullptr);
        frame->setDepthBitmap(depth, nullptr);
        points = frame->getPointCloud()->positions.size();
    }
    state.counters["points"] = double(points);
}

void openCvPointCloud(benchmark::State &state) {
    DepthScene scene;
    const odometry::Parameters parameters = scene.parameters();
    const int stride = 2, radius = parameters.tracker.normalWindow;
    // Distance limits are squared once here, so the loops can compare squared lengths without a
    // square root.
    const float maxNeighbourSq = parameters.tracker.normalMaxDistance * parameters.tracker.normalMaxDistance;
    const float minSq = parameters.tracker.pointCloudMinRange * parameters.tracker.pointCloudMinRange;
    const float maxSq = parameters.tracker.pointCloudMaxRange * parameters.tracker.pointCloudMaxRange;
    // Per-pixel rays (x / z, y / z, 1), made once as a pinhole camera's would be.
    cv::Mat rays(480, 640, CV_32FC3);
    for (int y = 0; y < 480; ++y)
        for (int x = 0; x < 640; ++x)
            rays.at<cv::Vec3f>(y, x) = cv::Vec3f(float((x - DepthScene::CX) / DepthScene::F),
                                                 float((y - DepthScene::CY) / DepthScene::F), 1.0f);
    std::vector<cv::Vec3f> positions, normals, neighbours;
    cv::Mat metres, points, eigenvalues, eigenvectors;
    for (auto _ : state) {
        // Clearing keeps the capacity, so later iterations refill the same storage.
        positions.clear();
        normals.clear();
        scene.depth.convertTo(metres, CV_32F, 0.001);
        cv::Mat metres3;
        // cv::multiply works channel by channel, so the depth is repeated three times to scale x,
        // y and z of the ray. A ray of (0.5, 0, 1) at 1.6 m becomes the point (0.8, 0, 1.6).
        cv::merge(std::vector<cv::Mat>{metres, metres, metres}, metres3);
        cv::multiply(rays, metres3, points);
        for (int y = 0; y < 480; y += stride) {
            for (int x = 0; x < 640; x += stride) {
                const cv::Vec3f p = points.at<cv::Vec3f>(y, x);
                const float d = p.dot(p);
                // Skips pixels without depth and points out of range. The range is the distance
                // from the camera, not z, and the negated comparisons also reject NaN.
                if (!(metres.at<float>(y, x) > 0.0f) || !(minSq < d && d < maxSq)) continue;
                // The point itself is the first sample of its own neighbourhood, which is why the
                // loops below skip the centre.
                neighbours.assign(1, p);
                for (int j = -radius; j <= radius; ++j)
                    for (int i = -radius; i <= radius; ++i) {
                        // Keeps a disc rather than the full square: a radius of 2 leaves 12 of the
                        // 24 surrounding pixels. The neighbours come from the full-resolution
                        // image, whatever the stride.
                        if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
                        if (x + i < 0 || x + i >= 640 || y + j < 0 || y + j >= 480) continue;
                        const cv::Vec3f n = points.at<cv::Vec3f>(y + j, x + i);
                        // Leaves out neighbours without depth and those too far away in space, so
                        // points across a depth edge do not bend the normal.
                        if (metres.at<float>(y + j, x + i) > 0.0f && (n - p).dot(n - p) < maxNeighbourSq)
                            neighbours.push_back(n);
                    }
                // The count includes the point itself, so at least four neighbours are needed. A
                // rejected point enters neither list.
                if (neighbours.size() < 5) continue;
                // Wraps the neighbour list as an N x 3 matrix without copying, so the list must
                // not change while samples is in use.
                cv::Mat samples(int(neighbours.size()), 3, CV_32F, neighbours.data()), covariance, mean;
                // One sample per row gives a 3 x 3 matrix. It is not divided by the sample count,
                // which scales the eigenvalues but leaves their directions alone.
                cv::calcCovarMatrix(samples, covariance, mean, cv::COVAR_NORMAL | cv::COVAR_ROWS, CV_32F);
                cv::eigen(covariance, eigenvalues, eigenvectors);
                // cv::eigen sorts eigenvalues in descending order and stores the vectors as rows,
                // so row 2 is the direction of least spread, the surface normal.
                cv::Vec3f normal(eigenvectors.ptr<float>(2));
                // An eigenvector's sign is arbitrary. The camera sits at the origin, so -p points
                // towards it, and the normal is flipped to face that way.
                if (normal.dot(-p) < 0.0f) normal = -normal;
                // Normals and positions are appended together, so equal indices belong to the same
                // point.
                normals.push_back(cv::normalize(normal));
                positions.push_back(p);
            }
        }
        benchmark::DoNotOptimize(positions.data());
    }
    // Both lists are cleared at the start of an iteration, so this is the count of the last one,
    // at most 320 x 240 = 76800.
    state.counters["points"] = double(positions.size());
}

} // namespace

BENCHMARK(trackerImageCreation)->Unit(benchmark::kMicrosecond);
// Argument 1 includes the grey conversion and so pairs with trackerImageCreation; argument 0,
// registered after undistortGrey, is the counterpart of that one.
BENCHMARK(openCvGreyAndRemap)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(undistortGrey)->Unit(benchmark::kMicrosecond);
BENCHMARK(openCvGreyAndRemap)->Arg(0)->Unit(benchmark::kMicrosecond);
BENCHMARK(stereoDisparity)->Unit(benchmark::kMicrosecond);
BENCHMARK(openCvStereoBm)->Unit(benchmark::kMicrosecond);
BENCHMARK(depthPointCloud)->Unit(benchmark::kMillisecond);
BENCHMARK(openCvPointCloud)->Unit(benchmark::kMillisecond);

} // namespace bench_frames
