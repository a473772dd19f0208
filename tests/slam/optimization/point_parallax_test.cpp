// The angle at which a map point's observers see it, from the two cameras
// whose rays part most.

#include "slam/map/map.h"
#include "slam/optimization/point_parallax.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

constexpr int POINT = 1;

// Key frames at the given positions (identity orientation, one camera at
// the body) observe a point at (0, 0, depth).
std::unique_ptr<slam::Map> pointSeenFrom(const std::vector<double> &xs, double depth) {
    auto map = slam::Map::build();
    map->addCamera(0);
    map->addMapPoint(POINT).position = Eigen::Vector3d(0, 0, depth);
    for (std::size_t i = 0; i < xs.size(); ++i) {
        const int id = int(i) + 1;
        map->addKeyFrame(id).pose =
            util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(xs[i], 0, 0), Eigen::Quaterniond::Identity());
        map->addObservation(id, POINT).measurements.push_back({0, 0.0f, 0.0f});
    }
    return map;
}

TEST(PointParallax, TheWidestPairOfAcceptedObserversSetsTheAngle) {
    const auto degrees = [](double radians) { return radians * 180.0 / M_PI; };
    const struct {
        std::vector<double> xs;
        double depth;
        int acceptedUpTo; // key frame ids above it are left out
        double expected;
    } cases[] = {
        {{-0.5, 0.5}, 10.0, 9, degrees(2 * std::atan(0.05))},
        {{-0.5, 0.1, 0.5}, 200.0, 9, degrees(2 * std::atan(0.5 / 200.0))},
        {{0.0, 0.1, 2.0}, 10.0, 2, degrees(std::atan(0.01))}, // the widest observer is not accepted
        {{0.3}, 10.0, 9, 0.0}, // one observer sees no parallax
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.expected);
        const auto map = pointSeenFrom(c.xs, c.depth);
        const double angle = slam::widestParallaxDegrees(*map, POINT, [&](int id) { return id <= c.acceptedUpTo; });
        EXPECT_NEAR(angle, c.expected, 1e-6);
    }
}

} // namespace
