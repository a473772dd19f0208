#ifndef ORVANTA_TESTS_SUPPORT_RECORDING_DEBUG_PUBLISHER_H
#define ORVANTA_TESTS_SUPPORT_RECORDING_DEBUG_PUBLISHER_H

// A debug publisher that enables the channels a test chooses and records
// which channels were asked about and which images arrived; the map-view
// calls are counted only.

#include "slam/records/debug_publisher.h"

#include <opencv2/core.hpp>

#include <set>
#include <utility>
#include <vector>

namespace test {

class RecordingDebugPublisher : public slam::DebugPublisher {
public:
    std::set<int> enabledChannels;
    mutable std::vector<int> askedChannels;
    std::vector<std::pair<int, cv::Mat>> images;
    int mapViewCalls = 0;

    bool isEnabled(int channel) const override {
        askedChannels.push_back(channel);
        return enabledChannels.count(channel) > 0;
    }
    void publishImage(int channel, const cv::Mat &image) override { images.emplace_back(channel, image.clone()); }

    void beginMapView() override { ++mapViewCalls; }
    void addMapPoint(int, const Eigen::Vector3d &, std::uint32_t) override { ++mapViewCalls; }
    void addKeyFrame(int, double, const Eigen::Matrix4d &, std::uint32_t) override { ++mapViewCalls; }
    void addKeyFrameEdge(int, int, int) override { ++mapViewCalls; }
    void addPointCloud(int, const SharedPointCloud &) override { ++mapViewCalls; }
    void addSpeedAndBias(int, const Eigen::Vector3f &, const Eigen::Vector3f &, const Eigen::Vector3f &) override {
        ++mapViewCalls;
    }
    void addIcpResult(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                      const SharedPointCloud &, const SharedPointCloud &) override {
        ++mapViewCalls;
    }
    void addLoopIcpResult(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                          const SharedPointCloud &, const SharedPointCloud &) override {
        ++mapViewCalls;
    }
    void addDebugObservation(const Observation &) override { ++mapViewCalls; }
    void addLoopClosureEdge(const Eigen::Vector3d &, const Eigen::Vector3d &, int) override { ++mapViewCalls; }
    void setLoopClosureStats(const CurrentLoopClosureStats &) override { ++mapViewCalls; }
    void setLoopClosureStage(int) override { ++mapViewCalls; }
    void addPosePrior(const Eigen::Vector3d &, bool, const Eigen::Matrix3d &, const Eigen::Matrix4d &) override {
        ++mapViewCalls;
    }
    void addLandmarkPose(const Eigen::Matrix4d &) override { ++mapViewCalls; }
    void addLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &, std::uint8_t) override {
        ++mapViewCalls;
    }
    void setFrameImage(const cv::Mat &, double) override { ++mapViewCalls; }
    void setVioFrames(const std::vector<const tracker::Frame *> &, int) override { ++mapViewCalls; }
    void setMap(const slam::Map &) override { ++mapViewCalls; }
    void endMapView() override { ++mapViewCalls; }
};

} // namespace test

#endif
