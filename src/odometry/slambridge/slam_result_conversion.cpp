/*
 * Rewrites a SLAM result in odometry coordinates for the visual update, point by point and key
 * frame by key frame. Points are multiplied by the map-to-odometry transform and poses by its
 * inverse, so a converted pose applied to a converted point gives the same camera coordinates as
 * before.
 */
#include "odometry/slambridge/slam_result_conversion.h"

namespace odometry {

void slamTrackPointOf(const slam::Slam::Result::MapPoint &point, const Eigen::Matrix4d &mapToOdometry,
                      SlamTrackPoint &out) {
    out.id = point.id;
    out.trackId = point.trackId;
    out.position = (mapToOdometry * point.position.homogeneous()).head<3>();
    out.observations.clear();
    for (const auto &observation : point.observations)
        out.observations.emplace_back(static_cast<std::int64_t>(observation.poseIndex),
                                      static_cast<std::int64_t>(observation.observationIndex));
}

void slamCorrectionOf(const slam::Slam::Result &result, const Eigen::Matrix4d &mapToOdometry, SlamCorrection &out) {
    out.valid = true;
    out.icpPoseUpdate = result.icpRefined;
    // Entries that survive the resize still hold the previous result, so their inner lists have to
    // be cleared before they are filled.
    out.points.resize(result.mapPoints.size());
    for (std::size_t i = 0; i < result.mapPoints.size(); ++i)
        slamTrackPointOf(result.mapPoints[i], mapToOdometry, out.points[i]);
    const Eigen::Matrix4d odometryToMap = mapToOdometry.inverse();
    out.keyFrames.resize(result.poses.size());
    for (std::size_t i = 0; i < result.poses.size(); ++i) {
        const slam::Slam::Result::Pose &pose = result.poses[i];
        SlamCorrection::KeyFrame &keyFrame = out.keyFrames[i];
        // The pose expects map coordinates, so odometry points must pass through odometryToMap
        // first, which puts it on the right.
        keyFrame.worldToCamera = pose.worldToCamera * odometryToMap;
        keyFrame.keyPoints.clear();
        for (const auto &observation : pose.observations) keyFrame.keyPoints.emplace_back(observation.x, observation.y);
    }
}

} // namespace odometry
