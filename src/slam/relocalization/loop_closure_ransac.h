#ifndef ORVANTA_SLAM_RELOCALIZATION_LOOP_CLOSURE_RANSAC_H
#define ORVANTA_SLAM_RELOCALIZATION_LOOP_CLOSURE_RANSAC_H

// Geometric check of map-point matches between a key frame and older map
// points: the key frame's own measurements (2-D) against the candidates'
// world positions (3-D) give a robust camera pose and its inliers; the
// matches are then cut to inliers that use every map point at most once.

#include "util/math/se3.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
class DebugPublisher;
struct KeyFrame;
struct Camera;

class LoopClosureRansac {
public:
    struct Result {
        // What a debug view shows of one match.
        struct MatchRecord {
            Eigen::Vector3f candidatePosition = Eigen::Vector3f::Zero();
            Eigen::Vector3f queryPosition = Eigen::Vector3f::Zero();
            // The query position moved into the world by the found pose.
            Eigen::Vector3f movedQueryPosition = Eigen::Vector3f::Zero();
            bool inlier = false;
        };

        // World-to-camera pose of the camera relative to the candidate
        // points; set only when the matches are accepted.
        util::SE3d pose;
        // Either acceptance flag of the pose finder is set.
        bool success = false;

        // Filled only with a debug publisher.
        std::vector<MatchRecord> matchRecords;
        Eigen::Matrix4f foundTransform = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f ransacPoseInverse = Eigen::Matrix4f::Identity();
        Eigen::Matrix4f alignedPoseInverse = Eigen::Matrix4f::Identity();
        bool pnpRefined = false;
        bool pointAligned = false;

        void reset();
    };

    // Keeps its own copy of the settings it reads.
    static std::unique_ptr<LoopClosureRansac> build(const odometry::Parameters &parameters,
                                                    DebugPublisher *debugPublisher);
    virtual ~LoopClosureRansac();

    // queryIdx of a match is a map point id of `keyFrame`, trainIdx a
    // candidate map point id. On return `matches` holds the accepted inliers
    // sorted by distance, or is empty. Matches observed first in another
    // camera than `camera` take no part and are dropped.
    virtual void ransac(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                        std::vector<cv::DMatch> &matches, Result &result) = 0;
};

} // namespace slam

#endif
