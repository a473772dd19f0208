/*
 * Turns the calls made on a debug publisher into plain public fields that a test sets up
 * beforehand and inspects afterwards. Each map-view override raises one shared total, and some
 * also store arguments or raise a counter of their own. Nothing is cleared when a new view begins,
 * so the records add up over all views published to the same object; a test that wants one view's
 * content takes a fresh publisher or compares with earlier sizes.
 */
#ifndef ORVANTA_TESTS_SUPPORT_RECORDING_DEBUG_PUBLISHER_H
#define ORVANTA_TESTS_SUPPORT_RECORDING_DEBUG_PUBLISHER_H

// A debug publisher that enables the channels a test chooses and records
// which channels were asked about and which images arrived; every map-view
// call is counted, and the key frames, map points, edges and the
// view-framing calls are kept in the order they came.

#include "slam/records/debug_publisher.h"

#include <opencv2/core.hpp>

#include <set>
#include <utility>
#include <vector>

namespace test {

class RecordingDebugPublisher : public slam::DebugPublisher {
public:
    struct PublishedKeyFrame {
        int id;
        double time;
        Eigen::Matrix4d pose;
        std::uint32_t flags;
    };
    struct Edge {
        int from, to, kind;
        // Direction counts, so {1, 2, 0} and {2, 1, 0} are different edges; the operator lets a
        // test compare the whole `edges` vector with an expected list.
        bool operator==(const Edge &o) const { return from == o.from && to == o.to && kind == o.kind; }
    };

    // Empty at first, so every channel is answered as disabled until the test inserts its number.
    std::set<int> enabledChannels;
    // Mutable because isEnabled is const yet notes each question; a channel asked about twice
    // appears twice.
    mutable std::vector<int> askedChannels;
    std::vector<std::pair<int, cv::Mat>> images;
    // Includes the begin and end calls: a view with one key frame and one edge counts 4. Channel
    // questions and published images stay out of it.
    int mapViewCalls = 0;
    std::vector<PublishedKeyFrame> keyFrames;
    std::vector<std::pair<int, std::uint32_t>> mapPoints;
    std::vector<Edge> edges;
    std::vector<int> speedAndBiasKeyFrames;
    std::vector<Observation> debugObservations;
    int loopClosureStatsCalls = 0;
    int landmarkObservations = 0;
    int posePriors = 0;
    int icpResults = 0;
    int loopIcpResults = 0;
    int beginCalls = 0;
    int endCalls = 0;

    bool isEnabled(int channel) const override {
        askedChannels.push_back(channel);
        return enabledChannels.count(channel) > 0;
    }
    // Copying a cv::Mat shares its pixels, so the clone is what keeps this record unchanged if the
    // caller draws into the image again.
    void publishImage(int channel, const cv::Mat &image) override { images.emplace_back(channel, image.clone()); }

    void beginMapView() override {
        ++mapViewCalls;
        ++beginCalls;
    }
    // The position is dropped; a test can check only the id and the flags.
    void addMapPoint(int id, const Eigen::Vector3d &, std::uint32_t flags) override {
        ++mapViewCalls;
        mapPoints.emplace_back(id, flags);
    }
    void addKeyFrame(int id, double time, const Eigen::Matrix4d &pose, std::uint32_t flags) override {
        ++mapViewCalls;
        keyFrames.push_back({id, time, pose, flags});
    }
    void addKeyFrameEdge(int from, int to, int kind) override {
        ++mapViewCalls;
        edges.push_back({from, to, kind});
    }
    void addPointCloud(int, const SharedPointCloud &) override { ++mapViewCalls; }
    void addSpeedAndBias(int id, const Eigen::Vector3f &, const Eigen::Vector3f &, const Eigen::Vector3f &) override {
        ++mapViewCalls;
        speedAndBiasKeyFrames.push_back(id);
    }
    void addIcpResult(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                      const SharedPointCloud &, const SharedPointCloud &) override {
        ++mapViewCalls;
        ++icpResults;
    }
    void addLoopIcpResult(bool, const Eigen::Matrix4d &, const Eigen::Matrix4d &, const Eigen::Matrix4d &,
                          const SharedPointCloud &, const SharedPointCloud &) override {
        ++mapViewCalls;
        ++loopIcpResults;
    }
    void addDebugObservation(const Observation &observation) override {
        ++mapViewCalls;
        debugObservations.push_back(observation);
    }
    void addLoopClosureEdge(const Eigen::Vector3d &, const Eigen::Vector3d &, int) override { ++mapViewCalls; }
    void setLoopClosureStats(const CurrentLoopClosureStats &) override {
        ++mapViewCalls;
        ++loopClosureStatsCalls;
    }
    void setLoopClosureStage(int) override { ++mapViewCalls; }
    void addPosePrior(const Eigen::Vector3d &, bool, const Eigen::Matrix3d &, const Eigen::Matrix4d &) override {
        ++mapViewCalls;
        ++posePriors;
    }
    void addLandmarkPose(const Eigen::Matrix4d &) override { ++mapViewCalls; }
    void addLandmarkObservation(const Eigen::Matrix4d &, const Eigen::Matrix4d &, std::uint8_t) override {
        ++mapViewCalls;
        ++landmarkObservations;
    }
    void setFrameImage(const cv::Mat &, double) override { ++mapViewCalls; }
    void setVioFrames(const std::vector<const tracker::Frame *> &, int) override { ++mapViewCalls; }
    void setMap(const slam::Map &) override { ++mapViewCalls; }
    void endMapView() override {
        ++mapViewCalls;
        ++endCalls;
    }
};

} // namespace test

#endif
