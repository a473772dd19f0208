#ifndef ORVANTA_ODOMETRY_POINTCLOUD_LIDAR_SETTINGS_H
#define ORVANTA_ODOMETRY_POINTCLOUD_LIDAR_SETTINGS_H

// The settings the lidar sweep processing reads.

namespace odometry {

struct Parameters;

struct LidarSettings {
    int columnStep = 4; // every n-th grid column is used
    // Horizontal sector whose near points are dropped.
    bool hasExclusionSector = false;
    float sectorStartDegrees = 0.0f;
    float sectorEndDegrees = 0.0f;
    double sectorRadius = 0.0; // m
    float minRange = 0.2f; // m; 0 or less keeps all
    float maxRange = 20.0f; // m; 0 or less keeps all
    bool normals = false;
    int normalRadius = 1; // grid cells
    float normalMaxDistance = 0.1f; // m
    bool intensityColors = false;

    // Fails on a column step below 1, a negative normal radius, and an
    // exclusion sector of exactly two values (it needs its radius).
    static LidarSettings fromParameters(const Parameters &parameters);
};

} // namespace odometry

#endif
