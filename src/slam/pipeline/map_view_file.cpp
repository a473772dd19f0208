/*
 * Writes debug views of the SLAM map as JSON lines. MapViewFileImpl owns the output file and hands
 * out one MapViewPublisher per side; each publisher gathers what it is given in its own JSON
 * object, and endMapView writes that object as one line and starts an empty one. List-like data is
 * appended under a key per kind, while summary values overwrite what was set before. Images and
 * the map itself are ignored, and point clouds are reduced to their sizes.
 */
#include "slam/pipeline/map_view_file.h"

#include "util/io/json_lines_file.h"
#include "util/io/json_matrix.h"
#include "util/sensors/point_cloud.h"

#include <nlohmann/json.hpp>

#include <map>
#include <mutex>

namespace slam {
namespace {

nlohmann::json vectorJson(const Eigen::Vector3d &v) { return nlohmann::json::array({v.x(), v.y(), v.z()}); }
// The explicit Vector3d selects the double overload. The cast alone yields an Eigen expression
// that could convert to several of the vector types, which would leave the call ambiguous.
nlohmann::json vectorJson(const Eigen::Vector3f &v) { return vectorJson(Eigen::Vector3d(v.cast<double>())); }
nlohmann::json vectorJson(const Eigen::Vector2d &v) { return nlohmann::json::array({v.x(), v.y()}); }

// A null cloud counts as 0 points, so in the output it looks the same as an empty one.
std::size_t cloudSize(const DebugPublisher::SharedPointCloud &cloud) { return cloud ? cloud->positions.size() : 0; }

// Shared by the two ICP lists so that their entries have the same layout. Of the clouds only the
// point counts are recorded, which keeps a line short however dense they are.
nlohmann::json icpJson(bool success, const Eigen::Matrix4d &initialPose, const Eigen::Matrix4d &resultPose,
                       const Eigen::Matrix4d &referencePose, const DebugPublisher::SharedPointCloud &source,
                       const DebugPublisher::SharedPointCloud &target) {
    return {{"success", success},
            {"initialPose", util::matrix4ToJson(initialPose)},
            {"resultPose", util::matrix4ToJson(resultPose)},
            {"referencePose", util::matrix4ToJson(referencePose)},
            {"sourcePoints", cloudSize(source)},
            {"targetPoints", cloudSize(target)}};
}

// Collects one map view and writes it as a line at its end. Calls outside a
// view (a loop-closure stage between steps) are kept for the next line.
class MapViewPublisher final : public DebugPublisher {
public:
    // Clearing here gives the object its side at once, so data that arrives before the first
    // beginMapView still lands in a marked line.
    MapViewPublisher(util::JsonLinesFile &sink, int side) : sink(sink), side(side) { clear(); }

    bool isEnabled(int) const override { return false; }
    void beginMapView() override { clear(); }

    void addMapPoint(int mapPointId, const Eigen::Vector3d &position, std::uint32_t flags) override {
        // Indexing a missing key creates a null value and push_back turns that into an array. A
        // kind of data that was not added in a view therefore has no key in its line, not an empty
        // list; the other add methods work the same way.
        view["mapPoints"].push_back({{"id", mapPointId}, {"position", vectorJson(position)}, {"flags", flags}});
    }
    void addKeyFrame(int keyFrameId, double time, const Eigen::Matrix4d &pose, std::uint32_t flags) override {
        view["keyFrames"].push_back(
            {{"id", keyFrameId}, {"time", time}, {"pose", util::matrix4ToJson(pose)}, {"flags", flags}});
    }
    void addKeyFrameEdge(int fromId, int toId, int kind) override {
        view["edges"].push_back({{"from", fromId}, {"to", toId}, {"kind", kind}});
    }
    void addPointCloud(int keyFrameId, const SharedPointCloud &cloud) override {
        view["pointClouds"].push_back({{"keyFrame", keyFrameId}, {"points", cloudSize(cloud)}});
    }
    void addSpeedAndBias(int keyFrameId, const Eigen::Vector3f &velocity, const Eigen::Vector3f &gyroscopeBias,
                         const Eigen::Vector3f &accelerometerBias) override {
        view["speedAndBias"].push_back({{"keyFrame", keyFrameId},
                                        {"velocity", vectorJson(velocity)},
                                        {"gyroscopeBias", vectorJson(gyroscopeBias)},
                                        {"accelerometerBias", vectorJson(accelerometerBias)}});
    }
    void addIcpResult(bool success, const Eigen::Matrix4d &initialPose, const Eigen::Matrix4d &resultPose,
                      const Eigen::Matrix4d &referencePose, const SharedPointCloud &source,
                      const SharedPointCloud &target) override {
        view["icp"].push_back(icpJson(success, initialPose, resultPose, referencePose, source, target));
    }
    void addLoopIcpResult(bool success, const Eigen::Matrix4d &initialPose, const Eigen::Matrix4d &resultPose,
                          const Eigen::Matrix4d &referencePose, const SharedPointCloud &source,
                          const SharedPointCloud &target) override {
        view["loopIcp"].push_back(icpJson(success, initialPose, resultPose, referencePose, source, target));
    }
    void addDebugObservation(const Observation &o) override {
        view["observations"].push_back({{"keyFrame", o.keyFrameId},
                                        {"mapPoint", o.mapPointId},
                                        {"camera", o.cameraId},
                                        {"measured", vectorJson(o.measured)},
                                        {"predicted", vectorJson(o.predicted)},
                                        {"outlier", o.outlier}});
    }
    void addLoopClosureEdge(const Eigen::Vector3d &positionA, const Eigen::Vector3d &positionB, int kind) override {
        view["loopClosureEdges"].push_back(
            {{"a", vectorJson(positionA)}, {"b", vectorJson(positionB)}, {"kind", kind}});
    }
    void setLoopClosureStats(const CurrentLoopClosureStats &stats) override {
        // Assigned, not appended: when this is called more than once in a view, the last figures
        // win. The stages below are appended instead, so their order of arrival can be read from
        // the line.
        view["loopClosureStats"] = {{"attempted", stats.attempted},
                                    {"chainLength", stats.chainLength},
                                    {"solveFailed", stats.solveFailed},
                                    {"invalidOdometryLinks", stats.invalidOdometryLinks},
                                    {"maxGravityAngleChangeDegrees", stats.maxGravityAngleChangeDegrees}};
    }
    void setLoopClosureStage(int stage) override { view["loopClosureStages"].push_back(stage); }
    // The orientation matrix is left unnamed and is not written; the line tells only whether the
    // prior had one.
    void addPosePrior(const Eigen::Vector3d &position, bool hasOrientation, const Eigen::Matrix3d &,
                      const Eigen::Matrix4d &keyFramePose) override {
        view["posePriors"].push_back({{"position", vectorJson(position)},
                                      {"hasOrientation", hasOrientation},
                                      {"keyFramePose", util::matrix4ToJson(keyFramePose)}});
    }
    void addLandmarkPose(const Eigen::Matrix4d &pose) override {
        view["landmarkPoses"].push_back(util::matrix4ToJson(pose));
    }
    void addLandmarkObservation(const Eigen::Matrix4d &landmarkPose, const Eigen::Matrix4d &observedPose,
                                std::uint8_t flags) override {
        view["landmarkObservations"].push_back({{"landmarkPose", util::matrix4ToJson(landmarkPose)},
                                                {"observedPose", util::matrix4ToJson(observedPose)},
                                                {"flags", flags}});
    }
    void publishImage(int, const cv::Mat &) override {}
    void setFrameImage(const cv::Mat &, double) override {}
    void setVioFrames(const std::vector<const tracker::Frame *> &frames, int currentKeyFrameId) override {
        // Only the number of frames is taken. The pointers are not followed or stored, so the
        // frames need not outlive the call.
        view["vioFrames"] = frames.size();
        view["currentKeyFrame"] = currentKeyFrameId;
    }
    void setMap(const Map &) override {}
    void endMapView() override {
        // The write comes before the reset, so a line holds what was gathered since the last reset
        // and nothing leaks into the next one. The view has no lock of its own, so a single
        // publisher must not be called from two threads at once.
        sink.write(view);
        clear();
    }

private:
    // The braces hold one key-value pair, which makes the view a JSON object with just the side;
    // the add methods rely on it being an object when they index it by key.
    void clear() { view = {{"side", side}}; }

    util::JsonLinesFile &sink;
    const int side;
    nlohmann::json view;
};

class MapViewFileImpl final : public MapViewFile {
public:
    explicit MapViewFileImpl(const std::string &path) : sink(path, "SLAM map views") {}

    DebugPublisher &publisher(int side) override {
        // Guards the table of publishers only, since the two sides may ask for theirs from
        // different threads.
        std::lock_guard<std::mutex> guard(lock);
        auto it = publishers.find(side);
        // Asking again for a side returns the same publisher, including whatever its view has
        // gathered so far. The reference stays valid when other sides are added, because the map
        // holds pointers.
        if (it == publishers.end()) it = publishers.emplace(side, std::make_unique<MapViewPublisher>(sink, side)).first;
        return *it->second;
    }

private:
    // Declared before the publishers so that it is destroyed after them; they keep a reference to
    // it.
    util::JsonLinesFile sink;
    std::mutex lock;
    std::map<int, std::unique_ptr<MapViewPublisher>> publishers;
};

} // namespace

MapViewFile::~MapViewFile() = default;

std::unique_ptr<MapViewFile> MapViewFile::create(const std::string &path) {
    return std::make_unique<MapViewFileImpl>(path);
}

} // namespace slam
