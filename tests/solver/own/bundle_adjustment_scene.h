#ifndef ORVANTA_TESTS_SOLVER_OWN_BUNDLE_ADJUSTMENT_SCENE_H
#define ORVANTA_TESTS_SOLVER_OWN_BUNDLE_ADJUSTMENT_SCENE_H

// A stereo bundle adjustment with known ground truth: key frames moving
// sideways, map points ahead of them, every point seen by both cameras of
// every key frame in its view span. The first key frame is held constant
// (the gauge); the stereo baseline fixes the scale.

#include "parameters/parameters.h"
#include "solver/own/problem_adapter_impl.h"

#include <Eigen/Geometry>

#include <random>
#include <vector>

namespace bundle_adjustment_scene {

using Block = std::vector<double>;
using ResidualBlock = solver::ProblemAdapter::ResidualBlock;

struct Observation {
    int frame, camera, point;
    Eigen::Vector2d measurement;
};

struct Scene {
    std::vector<Block> positions, orientations, points; // current values
    std::vector<Block> truePositions, trueOrientations, truePoints;
    Block cameraPositions[2] = {{0.05, 0, 0}, {-0.05, 0, 0}};
    Block cameraOrientations[2] = {{0, 0, 0, 1}, {0, 0, 0, 1}};
    std::vector<Observation> observations;
    double pixelWeight = 500; // focal length: residuals in pixels

    // Normalised image coordinates of point i in camera c of frame k.
    Eigen::Vector2d project(const Block &p, const Block &q, const Block &point, int c) const {
        const Eigen::Quaterniond body(q[3], q[0], q[1], q[2]);
        const Eigen::Vector3d inBody =
            body.conjugate() * (Eigen::Vector3d(point[0], point[1], point[2]) - Eigen::Vector3d(p[0], p[1], p[2]));
        const Eigen::Vector3d inCamera = inBody + Eigen::Vector3d(cameraPositions[c].data());
        return inCamera.head<2>() / inCamera.z();
    }

    void restart() {
        positions = truePositions;
        orientations = trueOrientations;
        points = truePoints;
    }
};

// `span` key frames see each point; noise in pixels; perturbation of the
// starting values in metres (positions, points) and radians.
inline Scene makeScene(int frames, int pointCount, int span, double pixelNoise, double perturbation, unsigned seed) {
    std::mt19937 engine(seed);
    std::uniform_real_distribution<double> uniform(-1, 1);
    std::normal_distribution<double> normal;
    Scene s;
    for (int k = 0; k < frames; ++k) {
        s.truePositions.push_back({0.3 * k, 0.05 * uniform(engine), 0.05 * uniform(engine)});
        const Eigen::Quaterniond q(Eigen::AngleAxisd(0.03 * uniform(engine), Eigen::Vector3d::UnitY()) *
                                   Eigen::AngleAxisd(0.03 * uniform(engine), Eigen::Vector3d::UnitX()));
        s.trueOrientations.push_back({q.x(), q.y(), q.z(), q.w()});
    }
    const double width = 0.3 * (frames - 1);
    for (int i = 0; i < pointCount; ++i)
        s.truePoints.push_back(
            {width * 0.5 + (2 + width * 0.5) * uniform(engine), 1.5 * uniform(engine), 6 + 2 * uniform(engine)});
    for (int i = 0; i < pointCount; ++i) {
        const int first = frames <= span ? 0 : i % (frames - span + 1);
        for (int k = first; k < std::min(frames, first + span); ++k) {
            for (int c = 0; c < 2; ++c) {
                Eigen::Vector2d m = s.project(s.truePositions[k], s.trueOrientations[k], s.truePoints[i], c);
                m += Eigen::Vector2d(normal(engine), normal(engine)) * pixelNoise / s.pixelWeight;
                s.observations.push_back({k, c, i, m});
            }
        }
    }
    s.restart();
    for (int k = 1; k < frames; ++k) {
        for (int j = 0; j < 3; ++j) s.positions[k][j] += perturbation * uniform(engine);
        const Eigen::Quaterniond q(s.orientations[k][3], s.orientations[k][0], s.orientations[k][1],
                                   s.orientations[k][2]);
        const Eigen::Quaterniond turned =
            q * Eigen::Quaterniond(
                    Eigen::AngleAxisd(0.3 * perturbation, Eigen::Vector3d(uniform(engine), 1, 0).normalized()));
        s.orientations[k] = {turned.x(), turned.y(), turned.z(), turned.w()};
    }
    for (Block &p : s.points) {
        for (double &v : p) v += 2 * perturbation * uniform(engine);
    }
    return s;
}

// States the scene to an adapter (Huber threshold 0 below means no loss).
inline std::unique_ptr<solver::ProblemAdapterWithGetType> stateScene(Scene &s, bool singlePrecision,
                                                                     float huberThreshold = 1e6f) {
    odometry::Parameters parameters;
    parameters.slam.singlePrecisionSolver = singlePrecision;
    parameters.slam.huberThreshold = huberThreshold;
    auto adapter = solver::buildProblemAdapter(parameters, 0);
    for (std::size_t k = 0; k < s.positions.size(); ++k)
        adapter->addPoseBlock({s.positions[k].data(), s.orientations[k].data(), k == 0, k == 0});
    for (int c = 0; c < 2; ++c)
        adapter->addCameraBlock(
            {s.cameraPositions[c].data(), s.cameraOrientations[c].data(), nullptr, 0, true, true, true});
    for (Block &p : s.points) adapter->addPointBlock({p.data()});
    for (const Observation &o : s.observations) {
        ResidualBlock::ReprojectionError r;
        r.measurement = {float(o.measurement.x()), float(o.measurement.y())};
        const float w = float(s.pixelWeight);
        r.weight = {w, 0, 0, w};
        r.parameterBlocks = {s.positions[o.frame].data(), s.orientations[o.frame].data(), s.points[o.point].data(),
                             s.cameraPositions[o.camera].data(), s.cameraOrientations[o.camera].data()};
        adapter->addReprojectionError(r);
    }
    return adapter;
}

} // namespace bundle_adjustment_scene

#endif
