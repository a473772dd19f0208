// Projection and unprojection of one point through each camera model, at a
// pixel next to the principal point and at an image corner, side by side with
// OpenCV's projectPoints / undistortPoints (and their fisheye forms) on the
// same points. The Newton step counts of the inverses are reported as
// counters ("steps").

#include "tracker/camera/camera.h"
#include "tracker/camera/camera_distortion.h"

#include <benchmark/benchmark.h>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <map>
#include <string>
#include <vector>

namespace bench_camera_models {

namespace {

using tracker::Camera;

// Times single-point projection and unprojection for a table of camera models, keyed by name.
// During static initialization the table is walked and timing loops are registered for each model
// at two pixels; they run later, when the benchmark library calls them. Each loop builds its own
// camera from the name, so the loops share only these constants and the table. The name also
// selects the distortion code used for step counting and the OpenCV functions, so the table and
// those string comparisons must stay in agreement.
constexpr double FX = 400.0, FY = 402.0, CX = 321.5, CY = 238.5;
const std::vector<double> RADIAL = {-0.28, 0.07, -0.004};
// Order as read by unprojectionSteps: radial terms at 0, 1 and 4, tangential at 2 and 3, rational
// at 5 to 7. OpenCV uses the same order, so this vector goes to it unchanged.
const std::vector<double> BROWN_CONRADY = {-0.25, 0.06, 0.001, -0.0015, -0.005, 0.02, 0.003, 0.001};
const std::vector<double> FISHEYE = {0.02, -0.01, 0.003, -0.0005};

// Must hold 18 values, since unprojectionSteps copies indices 0 to 17.
std::vector<double> fullKannalaBrandt() {
    return {0.02,   -0.01, 0.003, -0.0005, 0.01, -0.002, 0.0005, 0.008, -0.001,
            0.0002, 0.3,   -0.2,  0.1,     0.05, -0.25,  0.15,   0.1,   -0.05};
}

struct Model {
    int id;
    std::vector<double> coefficients;
};

const std::map<std::string, Model> &models() {
    // Built on the first call, which has to come after the coefficient vectors above are
    // initialized.
    static const std::map<std::string, Model> all = {
        {"pinhole", {Camera::PINHOLE, {}}},
        {"pinholeRadial", {Camera::PINHOLE, RADIAL}},
        {"brownConrady", {Camera::BROWN_CONRADY, BROWN_CONRADY}},
        {"kannalaBrandt4", {Camera::KANNALA_BRANDT, FISHEYE}},
        {"kannalaBrandt18", {Camera::KANNALA_BRANDT, fullKannalaBrandt()}},
        {"cylindrical", {Camera::CYLINDRICAL, {}}},
        {"omnidir", {Camera::OMNIDIR, {-0.1, 0.02, 0.0, 0.8, 0.001, -0.002}}},
    };
    return all;
}

// A name that is not in the table makes at() throw std::out_of_range.
std::unique_ptr<Camera> build(const std::string &name) {
    Camera::Parameters p;
    p.focalLengthX = FX;
    p.focalLengthY = FY;
    p.principalPointX = CX;
    p.principalPointY = CY;
    p.model = models().at(name).id;
    p.distortionCoefficients = models().at(name).coefficients;
    return Camera::create(p, 640, 480);
}

// The centre case is slightly off the principal point, so its radius is small but not zero: about
// (0.00325, -0.00174) after normalization. The corner gives about (-0.774, -0.571), a radius near
// 0.96, where distortion is much stronger.
Eigen::Vector2d place(bool corner) { return corner ? Eigen::Vector2d(12.0, 9.0) : Eigen::Vector2d(CX + 1.3, CY - 0.7); }

const char *placeName(bool corner) { return corner ? "corner" : "centre"; }

void unproject(benchmark::State &state, const std::string &name, bool corner) {
    auto camera = build(name);
    Eigen::Vector2d pixel = place(corner);
    Eigen::Vector3d ray;
    for (auto _ : state) {
        // Keeps the compiler from treating the pixel as a constant and computing the ray once for
        // all iterations.
        benchmark::DoNotOptimize(pixel);
        benchmark::DoNotOptimize(camera->pixelToRay(pixel, ray));
        benchmark::DoNotOptimize(ray);
    }
}

void project(benchmark::State &state, const std::string &name, bool corner, bool withJacobian) {
    auto camera = build(name);
    Eigen::Vector3d ray;
    // The ray comes from the same pixel that unproject uses, so both directions are measured at
    // one image position. This runs before the loop and is not timed.
    camera->pixelToRay(place(corner), ray);
    Eigen::Vector2d pixel;
    Camera::Jacobian jacobian;
    Camera::Jacobian *wanted = withJacobian ? &jacobian : nullptr;
    for (auto _ : state) {
        benchmark::DoNotOptimize(ray);
        benchmark::DoNotOptimize(camera->rayToPixel(ray, pixel, wanted));
        benchmark::DoNotOptimize(pixel);
        benchmark::DoNotOptimize(jacobian);
    }
}

// Newton steps of the inverse distortion at the benchmarked pixel.
int unprojectionSteps(const std::string &name, bool corner) {
    const Eigen::Vector2d pixel = place(corner);
    const Eigen::Vector2d normalized((pixel.x() - CX) / FX, (pixel.y() - CY) / FY);
    const std::vector<double> &c = models().at(name).coefficients;
    // Stays 0 for pinhole and cylindrical, which match no branch below.
    int steps = 0;
    if (name == "pinholeRadial" || name == "brownConrady" || name == "omnidir") {
        tracker::RadialTangentialDistortion d;
        if (name == "pinholeRadial") {
            d.radial = {{c[0], c[1], c[2]}};
        } else if (name == "omnidir") { // no skew in this camera
            d.radial = {{c[0], c[1], 0.0}};
            d.tangential = {{c[4], c[5]}};
            d.hasTangential = true;
        } else {
            // The third radial term is c[4], because the tangential pair sits between it and the
            // first two.
            d.radial = {{c[0], c[1], c[4]}};
            d.rational = {{c[5], c[6], c[7]}};
            d.tangential = {{c[2], c[3]}};
            d.hasRational = d.hasTangential = true;
        }
        d.undistort(normalized, &steps);
    } else if (name == "kannalaBrandt4") {
        // The last argument divides 0.01 by the mean focal length: 0.01 / 401 is about 2.5e-5 in
        // normalized image units.
        tracker::KannalaBrandtRadial radial({{c[0], c[1], c[2], c[3]}}, true, M_PI / 2, 0.01 / (0.5 * (FX + FY)));
        double theta = 0.0;
        // This model is purely radial, so the length of the normalized point is enough; the
        // 18-coefficient mapping below needs both components.
        radial.theta(normalized.norm(), theta, &steps);
    } else if (name == "kannalaBrandt18") {
        tracker::FullKannalaBrandtMapping mapping;
        for (std::size_t i = 0; i < 18; ++i) mapping.c[i] = c[i];
        mapping.thetaMax = M_PI / 2;
        Eigen::Vector2d unit;
        mapping.unmap(normalized, unit, &steps);
    }
    return steps;
}

// OpenCV on a batch of the same point; the "per_point" counter (seconds) divides by the batch.
constexpr int BATCH = 256;

void openCvInputs(const std::string &name, bool corner, cv::Matx33d &k, std::vector<double> &d,
                  std::vector<cv::Point2d> &pixels, std::vector<cv::Point3d> &points) {
    auto camera = build(name);
    k = cv::Matx33d(FX, 0, CX, 0, FY, CY, 0, 0, 1);
    d = models().at(name).coefficients;
    // OpenCV expects the two tangential terms before the third radial one, giving {-0.28, 0.07, 0,
    // 0, -0.004}. Without the zeros, -0.004 would be taken as a tangential coefficient.
    if (name == "pinholeRadial") d = {d[0], d[1], 0.0, 0.0, d[2]};
    const Eigen::Vector2d pixel = place(corner);
    Eigen::Vector3d ray;
    camera->pixelToRay(pixel, ray);
    pixels.assign(BATCH, cv::Point2d(pixel.x(), pixel.y()));
    points.assign(BATCH, cv::Point3d(ray.x(), ray.y(), ray.z()));
}

void setPerPoint(benchmark::State &state) {
    // The rate is 256 times the iterations divided by the elapsed time, and kInvert turns it into
    // time per point: a 51.2 µs iteration reports 200 ns.
    state.counters["per_point"] =
        benchmark::Counter(double(BATCH), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// OpenCV's projection of the rays, or its undistortion of the pixels.
void openCv(benchmark::State &state, const std::string &name, bool corner, bool projectRays) {
    cv::Matx33d k;
    std::vector<double> d;
    std::vector<cv::Point2d> pixels, out;
    std::vector<cv::Point3d> points;
    openCvInputs(name, corner, k, d, pixels, points);
    // No rotation or translation, because the rays are already in camera coordinates.
    const cv::Vec3d zero(0, 0, 0);
    const bool fisheye = name == "kannalaBrandt4";
    for (auto _ : state) {
        // Exactly one of the four conditions holds for a given benchmark. The fisheye projection
        // takes its output as the second argument, the standard one as the last.
        if (projectRays && fisheye) cv::fisheye::projectPoints(points, out, zero, zero, k, d);
        if (projectRays && !fisheye) cv::projectPoints(points, zero, zero, k, d, out);
        if (!projectRays && fisheye) cv::fisheye::undistortPoints(pixels, out, k, d);
        if (!projectRays && !fisheye) cv::undistortPoints(pixels, out, k, d);
        benchmark::DoNotOptimize(out.data());
    }
    setPerPoint(state);
}

int registerAll() {
    for (const auto &entry : models()) {
        const std::string &name = entry.first;
        for (bool corner : {false, true}) {
            const std::string where = std::string("/") + name + "/" + placeName(corner);
            // The lambdas copy name and corner because they run after these loops have ended.
            benchmark::RegisterBenchmark(("pixelToRay" + where).c_str(), [name, corner](benchmark::State &s) {
                unproject(s, name, corner);
                // Counted once after the timed loop, so the counting does not affect the measured
                // time.
                s.counters["steps"] = unprojectionSteps(name, corner);
            });
            benchmark::RegisterBenchmark(("rayToPixel" + where).c_str(),
                                         [name, corner](benchmark::State &s) { project(s, name, corner, false); });
            benchmark::RegisterBenchmark(("rayToPixelJacobian" + where).c_str(),
                                         [name, corner](benchmark::State &s) { project(s, name, corner, true); });
            const bool openCvHasModel = name == "pinhole" || name == "pinholeRadial" || name == "brownConrady" ||
                                        name == "kannalaBrandt4";
            // Must follow the three registrations above, which apply to every model; only the
            // OpenCV pair is skipped.
            if (!openCvHasModel) continue;
            benchmark::RegisterBenchmark(("openCvProjectPoints" + where).c_str(),
                                         [name, corner](benchmark::State &s) { openCv(s, name, corner, true); });
            benchmark::RegisterBenchmark(("openCvUndistortPoints" + where).c_str(),
                                         [name, corner](benchmark::State &s) { openCv(s, name, corner, false); });
        }
    }
    return 0;
}

// Initializing this constant is what runs the registration, before main. It has to stay below the
// coefficient vectors, as initialization within a file follows definition order and the table
// copies them.
const int registered = registerAll();

} // namespace

} // namespace bench_camera_models
