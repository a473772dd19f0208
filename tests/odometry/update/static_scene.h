#ifndef ORVANTA_TESTS_ODOMETRY_UPDATE_STATIC_SCENE_H
#define ORVANTA_TESTS_ODOMETRY_UPDATE_STATIC_SCENE_H

// A device swaying in front of a static cloud of points, seen by one pinhole
// camera that looks along world +x: the true motion, its IMU readings (with a
// constant accelerometer bias and white noise) and the tracker's features of
// every frame (exact projections plus pixel noise).

#include "tracker/camera/camera.h"
#include "tracker/records/feature.h"

#include "support/ordered_draws.h"
#include "support/test_frame.h"

#include <Eigen/Core>

#include <cmath>
#include <random>
#include <vector>

namespace update_test {

class StaticScene {
public:
    explicit StaticScene(int pointCount, unsigned seed = 1) : frame(640, 480, 0), random(seed) {
        tracker::Camera::Parameters p;
        p.focalLengthX = p.focalLengthY = 400.0;
        p.principalPointX = 320.0;
        p.principalPointY = 240.0;
        frame.camera = tracker::Camera::create(p, 640, 480);
        // Camera z along world x, camera x along world -y, camera y along world -z.
        frame.imuToCameraMatrix.topLeftCorner<3, 3>() << 0, -1, 0, 0, 0, -1, 1, 0, 0;
        std::uniform_real_distribution<double> x(3.0, 8.0), y(-2.0, 2.0), z(-1.5, 1.5);
        for (int i = 0; i < pointCount; ++i) {
            // z, y, x in turn: the order the scene was tuned with (see ordered_draws.h)
            const double pz = z(random), py = y(random), px = x(random);
            points.emplace_back(px, py, pz);
        }
    }

    // The device keeps the identity orientation (world to IMU) and sways.
    Eigen::Vector3d position(double t) const {
        return sway * Eigen::Vector3d(0.3 * std::sin(0.8 * t), 0.4 * std::sin(0.6 * t), 0.2 * std::sin(1.1 * t));
    }
    Eigen::Vector3d velocity(double t) const {
        return sway * Eigen::Vector3d(0.24 * std::cos(0.8 * t), 0.24 * std::cos(0.6 * t), 0.22 * std::cos(1.1 * t));
    }
    Eigen::Vector3d acceleration(double t) const {
        return sway *
               Eigen::Vector3d(-0.192 * std::sin(0.8 * t), -0.144 * std::sin(0.6 * t), -0.242 * std::sin(1.1 * t));
    }

    Eigen::Vector3d gyro() { return gyroNoise * test::drawVector<3>(normal, random); }
    Eigen::Vector3d acc(double t, double gravity) {
        return acceleration(t) + Eigen::Vector3d(0, 0, gravity) + accBias +
               accNoise * test::drawVector<3>(normal, random);
    }

    // Features of the frame at time t: every point in front of the camera
    // whose noisy pixel falls inside the image, track id = point index.
    std::vector<tracker::Feature> features(double t) {
        std::vector<tracker::Feature> out;
        const Eigen::Matrix3d r = frame.imuToCameraMatrix.topLeftCorner<3, 3>();
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double uShift = int(i) == driftingPoint ? driftPixelsPerSecond * t : 0.0;
            addMonoTrack(out, int(i), r * (points[i] - position(t)), uShift);
        }
        return out;
    }

    // A track of camera 0 alone at the camera-frame point c, seen with the
    // scene's pixel noise (u moved by uShift), unless c is behind the camera
    // or its pixel outside the 640 x 480 image.
    void addMonoTrack(std::vector<tracker::Feature> &out, int id, const Eigen::Vector3d &c, double uShift = 0.0) {
        if (c.z() <= 0.1) return;
        const double u = 320.0 + 400.0 * c.x() / c.z() + pixelNoise * normal(random) + uShift;
        const double v = 240.0 + 400.0 * c.y() / c.z() + pixelNoise * normal(random);
        if (u < 0 || v < 0 || u >= 640 || v >= 480) return;
        tracker::Feature &f = out.emplace_back();
        f.id = id;
        f.frameIndex = {0, -1};
        f.status = {tracker::Feature::TRACKED, tracker::Feature::NO_VIEW};
        f.point[0] = {float(u), float(v)};
    }

    test::TestFrame frame;
    std::vector<Eigen::Vector3d> points;
    Eigen::Vector3d accBias = Eigen::Vector3d(0.01, -0.008, 0.005);
    // Scales the sway; 0 keeps the device standing at the origin.
    double sway = 1.0;
    double accNoise = 0.01;
    double gyroNoise = 0.001;
    double pixelNoise = 0.5;
    // One point's pixels may slide along image x, as a tracker that creeps
    // off its corner: a biased track (-1: none).
    int driftingPoint = -1;
    double driftPixelsPerSecond = 0.0;

private:
    std::mt19937 random;
    std::normal_distribution<double> normal;
};

} // namespace update_test

#endif
