// The binary map file through its reader, as a SLAM session loads a map
// named in its parameters; a map that loads is written back and must load
// again, and one relocalisation runs against it: a pending key frame whose
// points carry copies of the map's descriptors, seen by a live pinhole
// camera from the first key frame's pose, as a session's first key frame
// after loading would be.

#include "slam/map/map_file.h"
#include "fuzz_input.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/relocalization/re_recognition.h"
#include "slam/relocalization/single_shot_localizer.h"
#include "tracker/descriptors/descriptors.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <sstream>

namespace {

// Enough copied points for the matching, RANSAC and voting stages to run,
// few enough to keep each input fast.
constexpr int QUERY_POINTS = 48;
constexpr int LIVE_CAMERA_ID = 0;

struct Session {
    odometry::Parameters parameters;
    slam::MapFileRequirements requirements;
    std::unique_ptr<slam::ReRecognition> reRecognition;
    std::unique_ptr<slam::Localizer> localizer;

    Session() {
        // Small thresholds, so that a small map reaches every stage.
        parameters.slam.relocalizationMinMatches = 3;
        parameters.slam.reRecognitionMinMatches = 6;
        parameters.slam.reRecognitionMinPoseMatches = 6;
        parameters.slam.loopClosureMinInliers = 6;
        requirements.descriptorSize = slam::DescriptorProperties::build(parameters.slam)->descriptorSize();
        requirements.forSession = true;
        reRecognition = slam::ReRecognition::build(parameters, nullptr);
        localizer = slam::SingleShotLocalizer::build(*reRecognition);
    }
};

[[noreturn]] void finding(const char *what) {
    std::fprintf(stderr, "%s\n", what);
    std::abort();
}

std::string written(const slam::Map &map) {
    std::ostringstream out(std::ios::binary);
    if (!slam::writeMapBinary(map, out, true)) finding("a loaded map could not be written");
    return out.str();
}

// What the reader accepted, the writer must write back readably.
void expectWrittenBackReadably(const slam::Map &map, const slam::MapFileRequirements &requirements) {
    static const auto again = slam::Map::build();
    std::istringstream in(written(map), std::ios::binary);
    bool loaded = false;
    try {
        loaded = slam::readMapBinary(*again, in, requirements);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
    }
    if (!loaded) finding("a map the reader accepted was written back unreadably");
}

// The pending key frame of a session that has just started on the map.
void addQueryKeyFrame(slam::Map &map) {
    slam::Camera &camera = map.addCamera(LIVE_CAMERA_ID);
    const double pinhole[4] = {400, 400, 320, 200};
    camera.model = slam::Camera::Model::create(1, pinhole, 4);
    const bool hasKeyFrames = map.keyFrameCount() > 0;
    const int id = hasKeyFrames ? std::prev(map.keyFrames().end())->id + 1 : 1;
    slam::KeyFrame &query = map.beginNewKeyFrame(id);
    if (hasKeyFrames) query.pose = map.keyFrames().begin()->pose;
    int nextPointId = map.mapPointCount() > 0 ? std::prev(map.mapPoints().end())->id + 1 : 1;
    const util::SE3d worldToCamera = camera.pose * query.pose.inverse();
    std::vector<int> sources;
    for (const slam::MapPoint &point : map.mapPoints()) {
        if (static_cast<int>(sources.size()) == QUERY_POINTS) break;
        if (map.hasDescriptorObservations(point.id)) sources.push_back(point.id);
    }
    for (int source : sources) {
        const Eigen::Vector3d inCamera = worldToCamera * map.mapPoint(source).position;
        Eigen::Vector2f pixel(320, 200);
        // A live depth is a finite float.
        const float depth = static_cast<float>(inCamera.norm());
        if (!std::isfinite(depth) || !camera.model->projectToPixel(inCamera, pixel) || !pixel.allFinite()) continue;
        const int pointId = nextPointId++;
        map.addMapPoint(pointId).position = map.mapPoint(source).position;
        for (const slam::DescriptorObservationView &view : map.descriptorObservations(source)) {
            // Copied out first: the source's storage may move as the copy grows.
            const std::vector<std::uint8_t> bytes(view.descriptor(), view.descriptor() + map.descriptorSize());
            slam::DescriptorObservationBase keyPoint;
            keyPoint.values = view.values;
            map.addDescriptorObservation(pointId, keyPoint, bytes.data(), bytes.size());
        }
        slam::Observation &observation = map.addObservation(id, pointId);
        observation.depth = depth;
        observation.measurements.push_back({LIVE_CAMERA_ID, pixel.x(), pixel.y()});
    }
}

void relocalise(Session &session, slam::Map &map) {
    if (map.keyFrameCount() > 0) session.reRecognition->setLoadedKeyFrames(std::prev(map.keyFrames().end())->id);
    addQueryKeyFrame(map);
    slam::ReRecognition::Result result;
    session.localizer->localize(map, *map.cameras().begin(), result);
    // The session keeps the key frame and saves the map at its end; the
    // key frame may see no point, which a session would not load again.
    map.commitNewKeyFrame();
    slam::MapFileRequirements structure = session.requirements;
    structure.forSession = false;
    expectWrittenBackReadably(map, structure);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    static const auto map = slam::Map::build();
    static Session session;
    bool loaded = false;
    fuzz::expectOwnErrorsOnly([&] {
        std::istringstream bytes(fuzz::textOf(data, size), std::ios::binary);
        loaded = slam::readMapBinary(*map, bytes, session.requirements);
    });
    // A refused file leaves nothing of itself behind.
    if (!loaded && (map->keyFrameCount() != 0 || map->mapPointCount() != 0 || map->cameraCount() != 0))
        finding("a refused map file left records in the map");
    if (!loaded) return 0;
    expectWrittenBackReadably(*map, session.requirements);
    fuzz::expectOwnErrorsOnly([&] { relocalise(session, *map); });
    return 0;
}
