// Multi-way registration of a 100-key-frame map whose key frames carry
// clouds of a room (about 900 points each, seen from a circle of poses):
// ten fragments, 36 fragment pairs registered, the pose graph solved by the
// engine's map optimiser. Against the 36 registrations alone, done through
// the same registration component on the same fragment clouds: the ratio is
// the share of fragment building and the pose graph.

#include "slam/registration/multiway_registration.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/map_search.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/pointmatch/synthetic_clouds.h"
#include "slam/registration/icp.h"
#include "util/sensors/point_cloud.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

namespace bench_multiway_registration {

namespace {

constexpr int KEY_FRAMES = 100;
constexpr int FRAGMENT = 10;

util::SE3d circlePose(int i) {
    const double angle = 2.0 * M_PI * i / KEY_FRAMES;
    const Eigen::Quaterniond q(Eigen::AngleAxisd(angle, Eigen::Vector3d::UnitZ()));
    return util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(2.0 + 0.8 * std::cos(angle), 1.5 + 0.6 * std::sin(angle), 1.0), q);
}

const test_clouds::Surfaces &room() {
    static const test_clouds::Surfaces surfaces = test_clouds::room(0.2f);
    return surfaces;
}

// Two 3 x 3 blocks (column-major), each 100 times the identity.
slam::LinkWeights linkWeights() {
    slam::LinkWeights weights{};
    for (int k : {0, 4, 8, 9, 13, 17}) weights[k] = 100.0f;
    return weights;
}

// Key frames 1..100 on the circle, linked by exact odometry.
std::unique_ptr<slam::Map> circleMap() {
    auto map = slam::Map::build();
    for (int id = 1; id <= KEY_FRAMES; ++id) {
        slam::KeyFrame &k = map->addKeyFrame(id);
        k.pose = circlePose(id);
        k.odometryPose = k.pose;
        k.pointCloud = test_clouds::cloudSeenFrom(room(), k.pose);
        if (slam::KeyFrame *previous = map->findKeyFrame(id - 1, false)) {
            k.previous = previous;
            slam::OdometryLink &link = map->addOdometryLink(previous->id, id);
            link.kind = slam::OdometryLink::RELATIVE_POSE;
            link.relativePose = k.pose.inverse() * previous->pose;
            link.weights = linkWeights();
        }
    }
    return map;
}

void BM_MultiwayRegistration100KeyFrames(benchmark::State &state) {
    odometry::Parameters parameters;
    auto registration = slam::MultiwayRegistration::build(
        parameters, slam::MapOptimizer::build(parameters, 0),
        [](const odometry::Parameters &p, slam::MapSearch &search) { return slam::ICP::build(p, search); });
    bool updated = false;
    for (auto _ : state) {
        state.PauseTiming();
        auto map = circleMap();
        state.ResumeTiming();
        updated = registration->apply(*map);
    }
    state.counters["updated"] = updated ? 1 : 0;
}
BENCHMARK(BM_MultiwayRegistration100KeyFrames)->Unit(benchmark::kMillisecond);

// A fragment's cloud: its key frames all see the same room, so it is the
// room seen from its first key frame, once per key frame.
slam::KeyFrame fragmentKeyFrame(int first) {
    slam::KeyFrame k;
    k.id = first;
    k.pose = circlePose(first);
    auto cloud = std::make_shared<util::PointCloud>();
    const auto own = test_clouds::cloudSeenFrom(room(), k.pose);
    for (int i = 0; i < FRAGMENT; ++i) {
        cloud->positions.insert(cloud->positions.end(), own->positions.begin(), own->positions.end());
        cloud->normals.insert(cloud->normals.end(), own->normals.begin(), own->normals.end());
    }
    k.pointCloud = cloud;
    return k;
}

void BM_PairRegistrationsAlone(benchmark::State &state) {
    odometry::Parameters parameters;
    parameters.slam.icpKeepKeyFrameClouds = false;
    auto search = slam::MapSearch::build();
    auto icp = slam::ICP::build(parameters, *search);
    std::vector<slam::KeyFrame> fragments;
    for (int f = 0; f < KEY_FRAMES / FRAGMENT; ++f) fragments.push_back(fragmentKeyFrame(1 + f * FRAGMENT));
    const slam::LinkWeights weights = linkWeights();
    int accepted = 0;
    for (auto _ : state) {
        accepted = 0;
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            for (std::size_t j = i + 2; j < fragments.size(); ++j) {
                accepted += icp->compute(fragments[i], fragments[j], weights.data(), 0.15f, 0.25f, false).ok ? 1 : 0;
            }
        }
    }
    state.counters["accepted"] = accepted;
}
BENCHMARK(BM_PairRegistrationsAlone)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_multiway_registration
