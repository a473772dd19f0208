/*
 * Tests processLidarSample() from raw sweep to finished cloud: choice of points, range and sector
 * filters, normals, motion compensation and intensity colours. Most tests build a synthetic sweep,
 * pass it through run(), and recognise the surviving points by position or grey value. StillTrail
 * keeps the device at the origin so that geometry can be checked alone, while the moving trail
 * brings in poses that change with time. Expected values for moving points come from
 * groundTruth(), which has to follow the same time and transform conventions as the code under
 * test.
 */
#include "odometry/pointcloud/lidar_processing.h"
#include "odometry/pointcloud/lidar_settings.h"
#include "parameters/parameters.h"
#include "support/exception_message.h"

#include "lidar_test_support.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <cmath>
#include <string>
#include <vector>

namespace {

using lidar_test::point;
using lidar_test::sweep;
using odometry::LidarSettings;

// The model whose points form a grid of 32 rings. Models 0, 1 and 4 are expected to behave as a
// single ring in the column test.
constexpr int HESAI = 2;

// A still device: the output is the sweep itself in world coordinates.
class StillTrail : public odometry::PoseTrailView {
public:
    int poseTrailSize() const override { return 1; }
    Eigen::Vector3d posePosition(int) const override { return Eigen::Vector3d::Zero(); }
    Eigen::Vector4d poseOrientation(int) const override { return Eigen::Vector4d(1, 0, 0, 0); }
    // Index -1 is the current pose, so the trail spans times 0 to 100 and the sweeps stamped 50
    // fall well inside it. A point outside that span would be dropped.
    double poseTime(int i) const override { return i == -1 ? 100.0 : 0.0; }
};

// Zero switches both range limits off: with these settings walls at 5 m and 19 m still come
// through.
LidarSettings plainSettings() {
    LidarSettings s;
    s.minRange = 0.0f;
    s.maxRange = 0.0f;
    return s;
}

// The output and the scratch buffer are new for each call, so no state passes from one run to the
// next. The calibration takes its model from the sample, which keeps the two in agreement.
util::PointCloud run(const util::LidarSample &sample, const LidarSettings &settings,
                     const odometry::PoseTrailView &trail,
                     const Eigen::Matrix4d &reference = Eigen::Matrix4d::Identity(),
                     const Eigen::Matrix4d &imuToLidar = Eigen::Matrix4d::Identity()) {
    odometry::LidarCalibration calibration;
    calibration.model = sample.kind;
    calibration.imuToLidar = imuToLidar;
    util::PointCloud out;
    std::vector<odometry::LidarKeptPoint> scratch;
    odometry::processLidarSample(sample, reference, out, calibration, trail, settings, scratch);
    return out;
}

// Point k sits at x = 1 + k / 10000, so the output tells which points were used.
util::LidarSample indexedSweep(int model, int count) {
    std::vector<util::LidarSample::Point> points;
    for (int k = 0; k < count; ++k) points.push_back(point(Eigen::Vector3f(1.0f + float(k) * 1e-4f, 0, 0), 50.0));
    return sweep(model, 50.0, points);
}

// Inverts the position formula of indexedSweep() and keeps the output order, so comparisons check
// the order as well as the selection. Rounding absorbs the float error, which is far below the
// 1e-4 step between points.
std::vector<int> usedIndices(const util::PointCloud &cloud) {
    std::vector<int> indices;
    for (const Eigen::Vector3f &p : cloud.positions) indices.push_back(int(std::lround((p.x() - 1.0f) * 1e4f)));
    return indices;
}

// The expected list holds input indices in output order.
struct ColumnCase {
    const char *name;
    int model;
    int pointCount;
    int step;
    std::vector<int> expected; // empty: every ring, columns 0, step, ... below 2000
};

TEST(LidarProcessing, ColumnSelectionFollowsTheModelGrid) {
    std::vector<int> hesaiFull;
    for (int ring = 0; ring < 32; ++ring) {
        // Input runs column by column, with index ring + 32 * column, but output is expected ring
        // by ring. Ring 1 thus starts with 1, 129, 257 for columns 0, 4 and 8.
        for (int column = 0; column < 2000; column += 4) hesaiFull.push_back(ring + 32 * column);
    }
    std::vector<int> hesaiShort = {0, 32}; // ring 0 has columns 0 and 1; the others only column 0
    for (int ring = 1; ring < 32; ++ring) hesaiShort.push_back(ring);
    const std::vector<ColumnCase> cases = {
        {"one ring, step 4", 0, 10, 4, {0, 4, 8}},
        {"one ring, step 3", 1, 10, 3, {0, 3, 6, 9}},
        {"one ring, step 1", 4, 3, 1, {0, 1, 2}},
        {"32 rings, full sweep, step 4", HESAI, 64000, 4, hesaiFull},
        {"32 rings, sweep shorter than the grid", HESAI, 33, 1, hesaiShort},
    };
    StillTrail trail;
    for (const ColumnCase &c : cases) {
        LidarSettings settings = plainSettings();
        settings.columnStep = c.step;
        EXPECT_EQ(usedIndices(run(indexedSweep(c.model, c.pointCount), settings, trail)), c.expected) << c.name;
    }
    LidarSettings settings = plainSettings();
    // The step is not set here: 2000 columns reduced to 500 per ring show that it defaults to 4.
    EXPECT_EQ(usedIndices(run(indexedSweep(HESAI, 64000), settings, trail)).size(), 32u * 500u);
}

TEST(LidarProcessing, InvalidPointsAreSkipped) {
    util::LidarSample s = indexedSweep(0, 9);
    // Step 2 selects 0, 2, 4, 6 and 8. The invalid point 4 just drops out, and neither neighbour
    // takes its place.
    s.points[4].valid = false;
    LidarSettings settings = plainSettings();
    settings.columnStep = 2;
    EXPECT_EQ(usedIndices(run(s, settings, StillTrail())), (std::vector<int>{0, 2, 6, 8}));
}

struct FilterCase {
    const char *name;
    Eigen::Vector3f position;
    bool kept;
};

TEST(LidarProcessing, RangeAndSectorFilters) {
    odometry::Parameters parameters;
    // From 350 degrees through 0 to 10 degrees, out to 2 m. The start is larger than the end, so
    // the test for being inside has to handle the wrap.
    parameters.core.lidarExclusionSector = {350, 10, 2};
    LidarSettings wrapping = LidarSettings::fromParameters(parameters);
    // The table below relies on these default limits, hence the assertions that stop the test if
    // they differ.
    ASSERT_FLOAT_EQ(wrapping.minRange, 0.2f);
    ASSERT_FLOAT_EQ(wrapping.maxRange, 20.0f);
    // The second point lies at about -5.7 degrees, that is 354.3, and 1.8 m away. The edge case at
    // 0.2 rad is about 11.5 degrees, just past the end at 10. The last three points lie at 270
    // degrees, clear of the sector, so the range limits alone decide them.
    const std::vector<FilterCase> cases = {
        {"inside the sector, near", {1.0f, 0.05f, 0.0f}, false},
        {"inside the sector, below the radius with height", {1.0f, -0.1f, 1.5f}, false},
        {"inside the sector, beyond the radius", {3.0f, 0.05f, 0.0f}, true},
        {"outside the sector", {0.0f, 1.0f, 0.0f}, true},
        {"just outside the sector edge", {std::cos(0.2f), std::sin(0.2f), 0.0f}, true},
        {"straight up: no horizontal direction", {0.0f, 0.0f, 1.0f}, true},
        {"nearer than the minimum range", {0.0f, -0.1f, 0.0f}, false},
        {"farther than the maximum range", {0.0f, -25.0f, 0.0f}, false},
        {"within the ranges", {0.0f, -19.0f, 0.0f}, true},
    };
    for (const FilterCase &c : cases) {
        const util::PointCloud out = run(sweep(0, 50.0, {point(c.position, 50.0)}), wrapping, StillTrail());
        EXPECT_EQ(out.positions.size(), c.kept ? 1u : 0u) << c.name;
    }

    // A sector that does not wrap: 80 to 100 degrees.
    parameters.core.lidarExclusionSector = {80, 100, 2};
    const LidarSettings side = LidarSettings::fromParameters(parameters);
    EXPECT_TRUE(run(sweep(0, 50.0, {point({0.0f, 1.0f, 0.0f}, 50.0)}), side, StillTrail()).positions.empty());
    // This point, at about 2.9 degrees, was dropped by the wrapping sector and is kept by this
    // one.
    EXPECT_EQ(run(sweep(0, 50.0, {point({1.0f, 0.05f, 0.0f}, 50.0)}), side, StillTrail()).positions.size(), 1u);
}

TEST(LidarProcessing, SettingsRefuseASectorWithoutRadius) {
    odometry::Parameters parameters;
    // Two angles without a radius are an error that names the parameter, whereas a single value
    // means that there is no sector.
    parameters.core.lidarExclusionSector = {350, 10};
    EXPECT_NE(errorOf([&] { LidarSettings::fromParameters(parameters); }).find("lidarExclusionSector"),
              std::string::npos);
    parameters.core.lidarExclusionSector = {0};
    EXPECT_FALSE(LidarSettings::fromParameters(parameters).hasExclusionSector);
}

// A flat wall x = 5 seen by the 32-ring lidar: rings 2 cm apart in z, columns
// 0.5 cm apart in y (2 cm with the column step of 4).
util::LidarSample wallSweep(int columns, float distance = 5.0f) {
    std::vector<util::LidarSample::Point> points(std::size_t(32 * columns));
    for (int column = 0; column < columns; ++column) {
        for (int ring = 0; ring < 32; ++ring) {
            // The index must match the grid layout of the model, with the ring running fastest, or
            // the neighbours used for normals would be the wrong points.
            points[std::size_t(ring + 32 * column)] =
                point(Eigen::Vector3f(distance, 0.005f * float(column), 0.02f * float(ring)), 50.0);
        }
    }
    return sweep(HESAI, 50.0, points);
}

TEST(LidarProcessing, NormalsNeedAllFourNeighboursWithinTheDistance) {
    LidarSettings settings = plainSettings();
    settings.normals = true;
    util::LidarSample wall = wallSweep(41); // used columns 0, 4, ..., 40
    // Moves the point of ring 10, column 20 off the wall by 0.2 m: it and its
    // four neighbours lose a neighbour.
    wall.points[std::size_t(10 + 32 * 20)].x = 5.2f;

    const util::PointCloud out = run(wall, settings, StillTrail());
    ASSERT_EQ(out.normals.size(), out.positions.size());
    // Rings 1..30 and columns 4..36 have all four neighbours; five of them do not.
    EXPECT_EQ(out.positions.size(), std::size_t(30 * 9 - 5));
    for (std::size_t k = 0; k < out.positions.size(); ++k) {
        const Eigen::Vector3f &p = out.positions[k];
        EXPECT_GT(p.z(), 0.01f);
        EXPECT_LT(p.z(), 0.61f);
        EXPECT_GT(p.y(), 0.01f);
        EXPECT_LT(p.y(), 0.19f);
        // The moved point was at z = 10 * 0.02 = 0.2 and y = 20 * 0.005 = 0.1. The two conditions
        // form a cross that covers it and its neighbours 2 cm away, but not the diagonal ones,
        // which must survive.
        const float dz = std::abs(p.z() - 0.2f), dy = std::abs(p.y() - 0.1f);
        EXPECT_FALSE((dz < 0.005f && dy < 0.025f) || (dy < 0.005f && dz < 0.025f))
            << "the moved point or its neighbour";
        // Facing the sensor.
        EXPECT_NEAR(out.normals[k].x(), -1.0f, 1e-4f);
    }
}

TEST(LidarProcessing, NormalsOfAFarWallAreAccurate) {
    // 19 m away the coordinates are a thousand times the neighbour spacing.
    LidarSettings settings = plainSettings();
    settings.normals = true;
    const util::PointCloud out = run(wallSweep(41, 19.0f), settings, StillTrail());
    // Nothing may be lost at this distance: all 270 inner points need their normal.
    ASSERT_EQ(out.normals.size(), std::size_t(30 * 9));
    for (const Eigen::Vector3f &n : out.normals) EXPECT_LT((n - Eigen::Vector3f(-1, 0, 0)).norm(), 1e-3f);
}

TEST(LidarProcessing, NormalsAreRotatedWithThePoints) {
    LidarSettings settings = plainSettings();
    settings.normals = true;
    Eigen::Matrix4d reference = Eigen::Matrix4d::Identity();
    reference.topLeftCorner<3, 3>() = Eigen::AngleAxisd(M_PI / 2, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    reference.topRightCorner<3, 1>() = Eigen::Vector3d(1, 2, 3);
    // Nine columns leave 0, 4 and 8 in use, and only column 4 has a neighbour on both sides. The
    // first output point is therefore ring 1, column 4, at (5, 0.02, 0.02).
    const util::PointCloud out = run(wallSweep(9), settings, StillTrail(), reference);
    ASSERT_FALSE(out.normals.empty());
    // The quarter turn takes (-1, 0, 0) to (0, -1, 0). The translation must not affect a normal,
    // while the position becomes x = 1 - 0.02 = 0.98.
    EXPECT_TRUE(out.normals[0].isApprox(Eigen::Vector3f(0, -1, 0), 1e-4f));
    EXPECT_NEAR(out.positions[0].x(), 1.0f + 0.0f - 0.005f * 4.0f, 1e-5f); // -y of the point, shifted
}

TEST(LidarProcessing, NormalsAreRefusedForOtherModels) {
    LidarSettings settings = plainSettings();
    settings.normals = true;
    EXPECT_EQ(errorOf([&] { run(indexedSweep(0, 10), settings, StillTrail()); }),
              "Orvanta error: Point cloud normal computation only supported for HESAI lidar.");
}

// The world position of a lidar point measured at time t, placed with the
// device pose at t + 0.25 ms, then seen through `reference`.
Eigen::Vector3d groundTruth(const Eigen::Vector3d &lidarPoint, double t, const Eigen::Matrix4d &reference,
                            const Eigen::Matrix4d &imuToLidar) {
    // A quarter of a millisecond is the middle of the half-millisecond span in which points share
    // one pose, counted from the first point of the span.
    const double tau = t + 0.00025;
    // The calibration maps device to lidar coordinates, so it is inverted to bring the lidar point
    // into the device frame.
    const Eigen::Vector3d imuPoint = (imuToLidar.inverse() * lidarPoint.homogeneous()).head<3>();
    const Eigen::Vector3d world = lidar_test::imuToWorldRotation(tau) * imuPoint + lidar_test::devicePosition(tau);
    return (reference * world.homogeneous()).head<3>();
}

TEST(LidarProcessing, MotionCompensationPlacesPointsAtTheirOwnTime) {
    lidar_test::MovingTrail trail(0, 10); // poses at 0, 1, ..., 9 and the current pose at 10
    Eigen::Matrix4d imuToLidar = Eigen::Matrix4d::Identity();
    imuToLidar.topLeftCorner<3, 3>() = Eigen::AngleAxisd(0.3, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    imuToLidar.topRightCorner<3, 1>() = Eigen::Vector3d(0.1, -0.2, 0.05);
    Eigen::Matrix4d reference = Eigen::Matrix4d::Identity();
    reference.topLeftCorner<3, 3>() = Eigen::AngleAxisd(-0.7, Eigen::Vector3d::UnitY()).toRotationMatrix();
    reference.topRightCorner<3, 1>() = Eigen::Vector3d(-3, 1, 0.5);

    // Given out of time order; 10 ms apart, so every point has its own pose.
    const std::vector<double> times = {2.73, 0.5, 9.2, 4.01, 6.6, 1.0};
    std::vector<util::LidarSample::Point> points;
    for (std::size_t k = 0; k < times.size(); ++k) {
        // The intensity carries the input index k, which comes back as the grey value and
        // identifies a point after reordering.
        points.push_back(point(Eigen::Vector3f(2.0f + float(k), -1.0f, 0.5f * float(k)), times[k], float(k)));
    }
    LidarSettings settings = plainSettings();
    settings.columnStep = 1;
    settings.intensityColors = true;
    const util::PointCloud out = run(sweep(0, 5.0, points), settings, trail, reference, imuToLidar);

    ASSERT_EQ(out.positions.size(), times.size());
    ASSERT_EQ(out.colors.size(), times.size());
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    // Lower than any time in the list, so the first comparison holds.
    double previousTime = -1.0;
    for (std::size_t k = 0; k < out.positions.size(); ++k) {
        std::array<std::uint8_t, 3> rgb;
        out.colors.getRgb(k, rgb); // the intensity names the input point
        const std::size_t source = rgb[0];
        EXPECT_GT(times[source], previousTime) << "earliest first";
        previousTime = times[source];
        const Eigen::Vector3d expected =
            groundTruth(points[source].x * Eigen::Vector3d::UnitX() + points[source].y * Eigen::Vector3d::UnitY() +
                            points[source].z * Eigen::Vector3d::UnitZ(),
                        times[source], reference, imuToLidar);
        EXPECT_LT((out.positions[k].cast<double>() - expected).norm(), 1e-5) << "point " << source;
        mean += out.positions[k].cast<double>();
    }
    // The centre is the mean of the output positions, taken after compensation and the reference
    // transform.
    EXPECT_LT((out.center.cast<double>() - mean / double(times.size())).norm(), 1e-5);
}

TEST(LidarProcessing, PointsWithinHalfAMillisecondShareOnePose) {
    lidar_test::MovingTrail trail(0, 10);
    LidarSettings settings = plainSettings();
    const Eigen::Vector3f p(3, 1, 0);
    const util::PointCloud out =
        run(sweep(0, 5.0, {point(p, 5.0), point(p, 5.0004), point(p, 5.0006)}), settings, trail);
    settings.columnStep = 1;
    const util::PointCloud all =
        run(sweep(0, 5.0, {point(p, 5.0), point(p, 5.0004), point(p, 5.0006)}), settings, trail);
    ASSERT_EQ(all.positions.size(), 3u);
    // Exact equality is meant: the same point under the same pose gives identical floats. The
    // third point, 0.6 ms after the first, starts a new span.
    EXPECT_EQ(all.positions[0], all.positions[1]);
    EXPECT_GT((all.positions[2] - all.positions[1]).norm(), 4e-4f); // 0.6 ms at over 1 m/s
    EXPECT_EQ(out.positions.size(), 1u);
}

TEST(LidarProcessing, PointsOutsideTheTrailTimes) {
    lidar_test::MovingTrail trail(3, 6); // poses at 3, 4, 5 and the current pose at 6
    LidarSettings settings = plainSettings();
    settings.columnStep = 1;
    const Eigen::Vector3f p(1, 0, 0);
    // Two points before the oldest pose, two inside, two past the current pose.
    const util::LidarSample s =
        sweep(0, 5.0, {point(p, 2.5), point(p, 2.9), point(p, 3.5), point(p, 5.9), point(p, 6.1), point(p, 7.0)});
    // Capturing has to begin before the run, because the warning goes to standard error.
    testing::internal::CaptureStderr();
    const util::PointCloud out = run(s, settings, trail);
    const std::string printed = testing::internal::GetCapturedStderr();
    // Points at 2.5 and 2.9 precede the trail and those at 6.1 and 7.0 lie past its end, so 3.5
    // and 5.9 remain. The point at 5.9 falls between the last stored pose and the current one.
    ASSERT_EQ(out.positions.size(), 2u);
    EXPECT_LT((out.positions[0].cast<double>() -
               groundTruth(p.cast<double>(), 3.5, Eigen::Matrix4d::Identity(), Eigen::Matrix4d::Identity()))
                  .norm(),
              1e-5);
    const std::string warning = "Lidar times past current pose time";
    const std::size_t first = printed.find(warning);
    ASSERT_NE(first, std::string::npos);
    EXPECT_EQ(printed.find(warning, first + 1), std::string::npos) << "warned once";
}

TEST(LidarProcessing, IntensityBecomesTheLowByteOfItsIntegerPart) {
    LidarSettings settings = plainSettings();
    settings.intensityColors = true;
    const struct {
        float intensity;
        std::uint8_t grey;
    } cases[] = {{300.7f, 44}, {255.9f, 255}, {0.4f, 0}, {17.0f, 17}};
    for (const auto &c : cases) {
        const util::PointCloud out = run(sweep(0, 50.0, {point({1, 0, 0}, 50.0, c.intensity)}), settings, StillTrail());
        ASSERT_EQ(out.colors.size(), 1u);
        std::array<std::uint8_t, 3> rgb;
        out.colors.getRgb(0, rgb);
        EXPECT_EQ(rgb[0], c.grey) << c.intensity;
    }
    settings.intensityColors = false;
    // With the switch off the colour list stays empty, even though the point has an intensity.
    EXPECT_TRUE(run(sweep(0, 50.0, {point({1, 0, 0}, 50.0, 3.0f)}), settings, StillTrail()).colors.empty());
}

} // namespace
