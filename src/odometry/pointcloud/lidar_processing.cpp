/*
 * Turns one lidar sweep into a cloud in the reference frame, correcting for the sensor's motion
 * during the sweep. First the raw points are thinned, filtered and, if asked, given normals, all
 * in lidar coordinates; the survivors are then sorted by time. A second pass walks them alongside
 * the pose trail, oldest pose first, and moves each point with an interpolated pose shared by
 * points close in time. The sort is essential, because the trail walk only goes forward. Points
 * before the trail's start are dropped, and the first time past its end stops the pass.
 */
#include "odometry/pointcloud/lidar_processing.h"

#include "util/base/error.h"
#include "util/math/pose_math.h"
#include "util/math/quaternion.h"

#include <Eigen/Dense>
#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace odometry {
namespace {

constexpr int HESAI_MODEL = 2;
// Points up to 0.5 ms after a bucket's first point share one transform, evaluated 0.25 ms after
// that point. A bucket opened at 1.0000 s uses the pose at 1.00025 s, so no point is placed with a
// pose more than 0.25 ms from its own time.
constexpr double BUCKET_SECONDS = 0.0005;
constexpr double BUCKET_EVALUATION_OFFSET = 0.00025;

// The exclusion sector in a form that needs no angle per point: a unit vector along its middle and
// the cosine of half its width, to compare with a dot product.
struct Sector {
    Eigen::Vector2f centre;
    float halfWidthCosine = 0.0f;
    double radiusSquared = 0.0;
};

Sector makeSector(const LidarSettings &settings) {
    float a = settings.sectorStartDegrees;
    float b = settings.sectorEndDegrees;
    // A start above the end means the sector crosses 0°. From 350 to 10, b becomes 370: the middle
    // is 360, wrapped to 0, and the half width is 10 degrees.
    if (a > b) b += 360.0f;
    const float phi = float(std::fmod((a + b) / 2.0f, 360.0f) * 0.01745329238474369);
    Sector sector;
    sector.centre = Eigen::Vector2f(std::cos(phi), std::sin(phi));
    sector.halfWidthCosine = std::cos((b - a) * 0.017453292f / 2.0f);
    sector.radiusSquared = settings.sectorRadius * settings.sectorRadius;
    return sector;
}

// A range limit of zero or less is switched off. The sector drops points inside both its angle and
// its radius; the angle is taken in the x-y plane, while the radius is compared with the full 3D
// distance.
bool passesRangeAndSector(const Eigen::Vector3f &p, const LidarSettings &settings, const Sector *sector) {
    const float r2 = p.squaredNorm();
    if (settings.maxRange > 0.0f && r2 > settings.maxRange * settings.maxRange) return false;
    if (settings.minRange > 0.0f && r2 < settings.minRange * settings.minRange) return false;
    if (sector && double(r2) <= sector->radiusSquared) {
        Eigen::Vector2f d(p.x(), p.y());
        const float n2 = d.squaredNorm();
        // A point on the z axis has no direction. Its d stays zero, so only a sector wider than
        // 180 degrees, whose cosine is negative, drops it.
        if (n2 > 0.0f) d /= std::sqrt(n2);
        if (d.dot(sector->centre) > sector->halfWidthCosine) return false;
    }
    return true;
}

Eigen::Vector3f pointPosition(const util::LidarSample::Point &p) { return Eigen::Vector3f(p.x, p.y, p.z); }

// Calls visit(q) for the point at (ring, column) and each grid neighbour
// close enough to it to share its surface.
template <class Visit>
void forEachNeighbour(const util::LidarSample &sample, const LidarGrid &grid, int ring, int column,
                      const LidarSettings &settings, Visit &&visit) {
    const std::vector<util::LidarSample::Point> &points = sample.points;
    const Eigen::Vector3f p = pointPosition(points[std::size_t(ring + grid.rings * column)]);
    const float maxDistanceSquared = settings.normalMaxDistance * settings.normalMaxDistance;
    const int k = settings.normalRadius;
    // The centre point is visited without a validity check, which the caller has to make
    // beforehand.
    visit(p);
    for (int i = -k; i <= k; ++i) {
        for (int j = -k; j <= k; ++j) {
            // Keeps a disc of grid offsets: a radius of 1 gives the centre and 4 neighbours, a
            // radius of 2 gives 13 points in all.
            if ((i == 0 && j == 0) || i * i + j * j > k * k) continue;
            const int r = ring + i;
            // Stepping by columnStep takes neighbours from the same thinned columns that the
            // caller walks. Columns do not wrap round, so points near either end have fewer
            // neighbours.
            const int c = column + j * settings.columnStep;
            if (r < 0 || r >= grid.rings || c < 0 || c >= grid.columns) continue;
            const std::size_t index = std::size_t(r + grid.rings * c);
            // The grid size is fixed for the 32-ring model, so a shorter sweep can leave grid
            // places with no point behind them.
            if (index >= points.size() || !points[index].valid) continue;
            const Eigen::Vector3f q = pointPosition(points[index]);
            if ((q - p).squaredNorm() < maxDistanceSquared) visit(q);
        }
    }
}

// Normal from the grid neighbourhood of the point at (ring, column); false
// when fewer than five points are close enough.
bool estimateNormal(const util::LidarSample &sample, const LidarGrid &grid, int ring, int column,
                    const LidarSettings &settings, Eigen::Vector3f &normal) {
    Eigen::Vector3f sum = Eigen::Vector3f::Zero();
    int count = 0;
    forEachNeighbour(sample, grid, ring, column, settings, [&](const Eigen::Vector3f &q) {
        sum += q;
        ++count;
    });
    // With a radius of 1 there are at most five points, so a single missing neighbour already
    // rejects the point.
    if (count < 5) return false;
    // Scatter about the mean in a second pass: summing q·qᵀ first would
    // cancel away the centimetre spread of points metres from the sensor.
    const Eigen::Vector3f mean = sum / float(count);
    Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
    forEachNeighbour(sample, grid, ring, column, settings, [&](const Eigen::Vector3f &q) {
        const Eigen::Vector3f d = q - mean;
        scatter += d * d.transpose();
    });
    Eigen::JacobiSVD<Eigen::Matrix3f> svd(scatter, Eigen::ComputeFullU);
    // Singular values come in decreasing order, so the last column is the direction of least
    // spread, the normal of the fitted plane.
    normal = svd.matrixU().col(2);
    const Eigen::Vector3f p = pointPosition(sample.points[std::size_t(ring + grid.rings * column)]);
    // The sensor is at the origin, so −p points to it. For p = (5, 0, 0) a normal of (1, 0, 0) is
    // turned to (−1, 0, 0).
    if (normal.dot(-p) < 0.0f) normal = -normal;
    const float length = normal.norm();
    if (length > 0.0f) normal /= length;
    return true;
}

void gatherPoints(const util::LidarSample &sample, const LidarSettings &settings, std::vector<LidarKeptPoint> &kept) {
    const LidarGrid grid = lidarGrid(sample.kind, int(sample.points.size()));
    Sector sectorStorage;
    const Sector *sector = nullptr;
    if (settings.hasExclusionSector) {
        sectorStorage = makeSector(settings);
        sector = &sectorStorage;
    }
    kept.clear();
    for (int ring = 0; ring < grid.rings; ++ring) {
        // The step must be positive, or this loop would not end. With a single ring it simply
        // takes every columnStep-th point of the sweep.
        for (int column = 0; column < grid.columns; column += settings.columnStep) {
            const std::size_t index = std::size_t(ring) + std::size_t(grid.rings) * std::size_t(column);
            if (index >= sample.points.size()) continue;
            const util::LidarSample::Point &point = sample.points[index];
            if (!point.valid) continue;
            const Eigen::Vector3f position = pointPosition(point);
            if (!passesRangeAndSector(position, settings, sector)) continue;
            Eigen::Vector3f normal = Eigen::Vector3f::Zero();
            // With normals on, a point whose normal cannot be estimated is left out, so positions
            // and normals stay paired.
            if (settings.normals && !estimateNormal(sample, grid, ring, column, settings, normal)) continue;
            kept.push_back({position, point.time, point.intensity, normal, std::uint32_t(kept.size())});
        }
    }
    // Ties keep the grid order; std::stable_sort would allocate a buffer per sweep.
    std::sort(kept.begin(), kept.end(), [](const LidarKeptPoint &a, const LidarKeptPoint &b) {
        return a.time < b.time || (a.time == b.time && a.order < b.order);
    });
}

// The trail pose pair that brackets an evaluation time, walked from the
// oldest pose towards the current one (-1).
class TrailInterpolator {
public:
    // The oldest pose has index size − 1 and the current one −1, so a trail of size 1 still gives
    // a pair: 0 and −1. The trail is held by reference and must outlive this object.
    TrailInterpolator(const PoseTrailView &trail) : trail(trail), newerIndex(trail.poseTrailSize() - 2) {
        load(older, trail.poseTrailSize() - 1);
        load(newer, newerIndex);
    }

    double olderTime() const { return older.time; }

    // False when tau is past the current pose.
    bool advanceTo(double tau) {
        // Moves forward only, so successive calls need times that do not decrease. After each step
        // the former newer pose becomes the older one and still lies before tau.
        while (tau > newer.time) {
            if (newerIndex <= -1) return false;
            older = newer;
            load(newer, --newerIndex);
        }
        return true;
    }

    // IMU-to-world pose at tau, between the pair.
    Eigen::Matrix4d poseAt(double tau) const {
        const double span = newer.time - older.time;
        // Poses at 1.00 and 1.10 s with tau 1.025 s give 0.25. Two poses with equal times would
        // divide by zero, so the older one is used.
        const double alpha = span > 0.0 ? (tau - older.time) / span : 0.0;
        const util::QuaternionWxyz q = util::slerp(older.orientation, newer.orientation, alpha).normalized();
        const Eigen::Vector3d p = older.position + alpha * (newer.position - older.position);
        return util::composePoseMatrix(p, q, Eigen::Matrix4d::Identity());
    }

private:
    struct Pose {
        double time = 0.0;
        Eigen::Vector3d position = Eigen::Vector3d::Zero();
        util::QuaternionWxyz orientation = util::QuaternionWxyz(1, 0, 0, 0);
    };

    void load(Pose &pose, int index) const {
        pose.time = trail.poseTime(index);
        pose.position = trail.posePosition(index);
        pose.orientation = trail.poseOrientation(index);
    }

    const PoseTrailView &trail;
    int newerIndex;
    Pose older, newer;
};

void computeCenter(util::PointCloud &out) {
    out.center.setZero();
    if (out.positions.empty()) return;
    // Summed in double, so that rounding does not build up over many points.
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f &p : out.positions) sum += p.cast<double>();
    out.center = (sum / double(out.positions.size())).cast<float>();
}

} // namespace

LidarGrid lidarGrid(int model, int pointCount) {
    if (model == HESAI_MODEL) return {32, 2000};
    return {1, pointCount};
}

void processLidarSample(const util::LidarSample &sample, const Eigen::Matrix4d &reference, util::PointCloud &out,
                        const LidarCalibration &calibration, const PoseTrailView &trail, const LidarSettings &settings,
                        std::vector<LidarKeptPoint> &scratch) {
    if (settings.normals && sample.kind != HESAI_MODEL) {
        util::throwError("Point cloud normal computation only supported for HESAI lidar.");
    }
    if (trail.poseTrailSize() <= 0) util::throwError("Lidar processing needs a non-empty pose trail.");
    out.positions.clear();
    out.normals.clear();
    out.colors.clear();
    const Eigen::Matrix4d lidarToImu = util::invertTransform(calibration.imuToLidar);

    gatherPoints(sample, settings, scratch);

    TrailInterpolator interpolator(trail);
    // Minus infinity makes the first point open a bucket, whatever its time.
    double bucketTime = -std::numeric_limits<double>::infinity();
    double tau = bucketTime;
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
    for (const LidarKeptPoint &point : scratch) {
        const double t = point.time;
        if (t - bucketTime > BUCKET_SECONDS) {
            bucketTime = t;
            tau = t + BUCKET_EVALUATION_OFFSET;
            // The bucket stays open without a transform; its later points see the same tau and are
            // skipped by the branch below.
            if (tau < interpolator.olderTime()) continue;
            if (!interpolator.advanceTo(tau)) {
                util::warn("Lidar times past current pose time");
                // The points are in time order, so none of the remaining ones could be placed
                // either.
                break;
            }
            // Read from the right: lidar to IMU, IMU to world, world to target. The product is
            // formed in double and rounded to float only at the end, so large world offsets can
            // cancel first.
            transform = (reference * interpolator.poseAt(tau) * lidarToImu).cast<float>();
        } else if (tau < interpolator.olderTime()) {
            continue;
        }
        out.positions.push_back((transform * point.position.homogeneous()).head<3>());
        // Normals are directions, so they take the rotation without the translation.
        if (settings.normals) out.normals.push_back(transform.topLeftCorner<3, 3>() * point.normal);
        // Drops the fraction and keeps the low byte: 255 stays 255, while 300 becomes 44.
        if (settings.intensityColors) out.colors.addGray(std::uint8_t(std::int64_t(point.intensity) & 0xff));
    }
    computeCenter(out);
}

} // namespace odometry
