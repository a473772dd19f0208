// One 32-ring sweep of 32 x 1024 points to a motion-compensated point cloud
// with normals, against a plain Eigen loop over the same points that builds
// each neighbourhood in a fresh list and interpolates the pose for every
// point. Counter: heap allocations per sweep after warm-up (goal 0 for the
// processing, whose scratch lists are reused).

#include "odometry/pointcloud/lidar_processing.h"
#include "odometry/pointcloud/lidar_settings.h"
#include "odometry/records/pose_trail_view.h"
#include "util/math/pose_math.h"
#include "util/math/quaternion.h"

#include <benchmark/benchmark.h>

#include <Eigen/Dense>
#include <Eigen/Geometry>

#include <cmath>
#include <vector>

// Replaces malloc; after every system header.
#include "support/allocation_counting.h"

namespace bench_lidar_processing {

namespace {

// Builds one synthetic sweep, a pose trail around it and a reference transform, then times two
// routes from the raw points to positions and normals in the reference frame. Both benchmarks take
// their input from the same helpers and pass their work to run as a callable, so warm-up, timing
// and allocation counting are identical. The output lists live outside that callable, which lets
// the warm-up calls grow them before counting begins. Points are stored column by column, and both
// the generator and the plain loop depend on the index ring + RINGS * column.
constexpr int RINGS = 32;
constexpr int COLUMNS = 1024;
constexpr double SWEEP_START = 5.0;
constexpr double SWEEP_SECONDS = 0.1;

// Trail poses every 50 ms, moving at 1 m/s and turning at 0.5 rad/s.
class Trail : public odometry::PoseTrailView {
public:
    int poseTrailSize() const override { return 20; }
    Eigen::Vector3d posePosition(int i) const override { return Eigen::Vector3d(timeOf(i), 0.0, 0.0); }
    // The angle is negative because the trail holds the inverse rotation. The plain loop
    // transposes it back, so the -2.5 rad stored for 5.0 s acts as +2.5 rad.
    Eigen::Vector4d poseOrientation(int i) const override {
        return util::quaternionToScalarFirst(
            Eigen::Quaterniond(Eigen::AngleAxisd(-0.5 * timeOf(i), Eigen::Vector3d::UnitZ())));
    }
    double poseTime(int i) const override { return timeOf(i); }

private:
    // Index 0 is the newest pose: i = 0 gives 5.45 s, i = 9 gives 5.0 s and i = 19 gives 4.5 s.
    // The sweep, from 5.0 s to just under 5.1 s, lies inside that span, so interpolation never has
    // to extrapolate.
    static double timeOf(int i) { return SWEEP_START + 0.5 - 0.05 * (i + 1); }
};

// A room 4 m around the lidar, sampled on the ring-and-column grid.
util::LidarSample sweep() {
    util::LidarSample s;
    s.kind = 2;
    s.time = SWEEP_START;
    s.points.resize(std::size_t(RINGS * COLUMNS));
    for (int column = 0; column < COLUMNS; ++column) {
        const double azimuth = 2.0 * M_PI * column / COLUMNS;
        for (int ring = 0; ring < RINGS; ++ring) {
            // Used as a slope, not an angle: height per metre of horizontal distance, from -0.155
            // at ring 0 to 0.155 at ring 31.
            const double elevation = (ring - 15.5) * 0.01;
            Eigen::Vector3d d(std::cos(azimuth), std::sin(azimuth), elevation);
            // Stretches the ray until its larger horizontal coordinate is 4 m, which makes the
            // room square. At azimuth 0 the range is 4; at 45 degrees it is 4 / 0.707 = 5.66, the
            // corner x = y = 4.
            const double range = 4.0 / std::max(std::abs(d.x()), std::abs(d.y()));
            util::LidarSample::Point &p = s.points[std::size_t(ring + RINGS * column)];
            const Eigen::Vector3d q = range * d;
            p.x = float(q.x());
            p.y = float(q.y());
            p.z = float(q.z());
            // All rings of a column share one time; column 512 is stamped 5.05 s.
            p.time = SWEEP_START + SWEEP_SECONDS * column / COLUMNS;
            p.intensity = float(column % 256);
            p.valid = true;
        }
    }
    return s;
}

odometry::LidarSettings settings() {
    odometry::LidarSettings s;
    s.columnStep = 1;
    s.normals = true;
    // Neighbouring points of this room lie less than 6 cm apart, so the limit rejects none of
    // them.
    s.normalMaxDistance = 0.5f;
    return s;
}

Eigen::Matrix4d reference() {
    Eigen::Matrix4d m = Eigen::Matrix4d::Identity();
    m.topRightCorner<3, 1>() = Eigen::Vector3d(0.2, 0.1, -0.3);
    return m;
}

template <class Step>
void run(benchmark::State &state, Step &&step) {
    // These calls are neither timed nor counted; buffers that the step reuses reach their working
    // size here.
    for (int k = 0; k < 3; ++k) step();
    allocation_counting::start();
    std::int64_t sweeps = 0;
    for (auto _ : state) {
        step();
        ++sweeps;
    }
    const double allocations = double(allocation_counting::stop());
    // The lower bound of 1 keeps the division defined when no iteration ran.
    state.counters["allocs_per_sweep"] = benchmark::Counter(allocations / double(std::max<std::int64_t>(sweeps, 1)));
    state.counters["points"] = double(RINGS * COLUMNS);
}

void BM_LidarSweepToPointCloud(benchmark::State &state) {
    const util::LidarSample s = sweep();
    const Trail trail;
    const odometry::LidarSettings lidarSettings = settings();
    odometry::LidarCalibration calibration;
    calibration.model = 2;
    util::PointCloud out;
    std::vector<odometry::LidarKeptPoint> scratch;
    const Eigen::Matrix4d ref = reference();
    run(state, [&] {
        odometry::processLidarSample(s, ref, out, calibration, trail, lidarSettings, scratch);
        benchmark::DoNotOptimize(out.positions.data());
    });
}
BENCHMARK(BM_LidarSweepToPointCloud)->Unit(benchmark::kMillisecond);

// The same work written directly: per point a neighbourhood list, a scatter
// matrix and its SVD, and a pose interpolated in double precision.
void BM_ReferencePlainEigenLoop(benchmark::State &state) {
    const util::LidarSample s = sweep();
    const Trail trail;
    const odometry::LidarSettings lidarSettings = settings();
    const Eigen::Matrix4d ref = reference();
    std::vector<Eigen::Vector3f> positions, normals;
    run(state, [&] {
        // Clearing keeps the capacity, so these two lists stop allocating after warm-up, while the
        // neighbourhood list below still allocates for each point.
        positions.clear();
        normals.clear();
        const float maxDistance2 = lidarSettings.normalMaxDistance * lidarSettings.normalMaxDistance;
        for (int ring = 0; ring < RINGS; ++ring) {
            for (int column = 0; column < COLUMNS; ++column) {
                const util::LidarSample::Point &point = s.points[std::size_t(ring + RINGS * column)];
                const Eigen::Vector3f p(point.x, point.y, point.z);
                // Squared limits, which avoid a root: points from 0.2 m to 20 m pass.
                if (p.squaredNorm() > 400.0f || p.squaredNorm() < 0.04f) continue;
                std::vector<Eigen::Vector3f> neighbourhood = {p};
                const int offsets[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
                for (const auto &o : offsets) {
                    const int r = ring + o[0], c = column + o[1];
                    // Columns do not wrap around, so column 0 has no left neighbour although the
                    // sweep is a full circle.
                    if (r < 0 || r >= RINGS || c < 0 || c >= COLUMNS) continue;
                    const util::LidarSample::Point &q = s.points[std::size_t(r + RINGS * c)];
                    const Eigen::Vector3f qp(q.x, q.y, q.z);
                    if ((qp - p).squaredNorm() < maxDistance2) neighbourhood.push_back(qp);
                }
                // A normal needs the point and all four neighbours. That drops the first and last
                // ring and column, leaving 30 x 1022 = 30,660 points.
                if (neighbourhood.size() < 5) continue;
                Eigen::Vector3f mean = Eigen::Vector3f::Zero();
                for (const Eigen::Vector3f &q : neighbourhood) mean += q;
                mean /= float(neighbourhood.size());
                Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
                for (const Eigen::Vector3f &q : neighbourhood) scatter += (q - mean) * (q - mean).transpose();
                Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
                // Eigen sorts singular values in decreasing order, so the last column is the
                // direction in which the neighbourhood spreads least, the surface normal.
                Eigen::Vector3f n = svd.matrixU().col(2);
                // The sign of a singular vector is arbitrary. The lidar sits at the origin, so -p
                // points back to it and the normal is turned to that side.
                if (n.dot(-p) < 0.0f) n = -n;
                // Pose at the point's own time along the trail.
                int newer = trail.poseTrailSize() - 2;
                while (newer > -1 && trail.poseTime(newer) < point.time) --newer;
                // The search walks towards newer poses until one is no earlier than the point. For
                // 5.025 s it stops at index 8 (5.05 s), making index 9 (5.0 s) the older one and
                // alpha 0.5.
                const int older = newer + 1;
                const double alpha =
                    (point.time - trail.poseTime(older)) / (trail.poseTime(newer) - trail.poseTime(older));
                const Eigen::Vector3d position =
                    trail.posePosition(older) + alpha * (trail.posePosition(newer) - trail.posePosition(older));
                const Eigen::Quaterniond q =
                    util::quaternionFromScalarFirst(Eigen::Vector4d(trail.poseOrientation(older)))
                        .slerp(alpha, util::quaternionFromScalarFirst(Eigen::Vector4d(trail.poseOrientation(newer))));
                Eigen::Matrix4d pose = Eigen::Matrix4d::Identity();
                pose.topLeftCorner<3, 3>() = q.toRotationMatrix().transpose();
                pose.topRightCorner<3, 1>() = position;
                const Eigen::Matrix4d m = ref * pose;
                positions.push_back((m * p.cast<double>().homogeneous()).head<3>().cast<float>());
                // Only the rotation part applies to a direction; the translation would bend the
                // normal.
                normals.push_back((m.topLeftCorner<3, 3>() * n.cast<double>()).cast<float>());
            }
        }
        benchmark::DoNotOptimize(positions.data());
    });
}
BENCHMARK(BM_ReferencePlainEigenLoop)->Unit(benchmark::kMillisecond);

} // namespace

} // namespace bench_lidar_processing
