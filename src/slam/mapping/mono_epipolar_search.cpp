#include "slam/mapping/mono_epipolar_search.h"

#include "slam/map/camera.h"
#include "slam/map/map.h"
#include "slam/mapping/create_map_point.h"
#include "tracker/descriptors/key_points_with_descriptors.h"

namespace slam {
namespace {

constexpr int HYPOTHESES_PER_RAY = 5;
constexpr float MONO_SEARCH_ANGLE_DEGREES = 10.0f;

std::uint64_t pairKey(int query, int train) {
    return (std::uint64_t(std::uint32_t(query)) << 32) | std::uint32_t(train);
}

} // namespace

MonoEpiploarReprojectionErrorSearch::MonoEpiploarReprojectionErrorSearch(const Settings &settings)
    : settings(settings), scratch(Map::build()), search(ReprojectionSearch::build(settings.search)) {
    search->setMaxAngle(MONO_SEARCH_ANGLE_DEGREES);
}

MonoEpiploarReprojectionErrorSearch::~MonoEpiploarReprojectionErrorSearch() = default;

const std::vector<cv::DMatch> &MonoEpiploarReprojectionErrorSearch::computeMatches(
    const Map &map, int keyFrameId, const KeyPointsWithDescriptors &previousKeyPoints,
    const KeyPointsWithDescriptors &keyPoints, const Camera &camera, float focalLength,
    const util::SE3d &previousToCurrent) {
    // The scratch map holds only the previous key frame, placed where the
    // odometry says it was, and the hypotheses: the search reads the new key
    // frame's pose and the camera directly, and none of the real map's
    // points, whose ids could collide with the hypotheses'.
    const KeyFrame &keyFrame = map.keyFrame(keyFrameId, true);
    scratch->clear();
    KeyFrame &previous = scratch->addKeyFrame(keyFrameId + 1);
    previous.pose = keyFrame.pose * previousToCurrent;

    hypothesisKeyPoints.clear();
    hypothesisIds.clear();
    unsigned nextHypothesisId = 1;
    const double inverseMin = 1.0 / settings.minDistance, inverseMax = 1.0 / settings.maxDistance;
    for (std::size_t i = 0; i < previousKeyPoints.size(); ++i) {
        const KeyPointsWithDescriptors::KeyPoint &keyPoint = previousKeyPoints.keyPoint(i);
        Eigen::Vector3d ray;
        Eigen::Vector2f undistorted;
        if (!camera.model->pixelToRay(Eigen::Vector2f(keyPoint.x, keyPoint.y), ray, &undistorted)) continue;
        for (int j = 0; j < HYPOTHESES_PER_RAY; ++j) {
            const double depth =
                1.0 / (inverseMin + double(j) * (inverseMax - inverseMin) / double(HYPOTHESES_PER_RAY - 1));
            const Eigen::Vector3d pointInCamera = depth * ray;
            hypothesisIds.push_back(int(nextHypothesisId));
            Observation &observation = createMapPoint(*scratch, nextHypothesisId, settings.orbScaleFactor, previous,
                                                      camera.pose, pointInCamera, previousKeyPoints, i, focalLength);
            observation.depth = float(pointInCamera.norm());
            observation.useDepth = false;
            observation.measurements.push_back({camera.id, undistorted.x(), undistorted.y()});
            hypothesisKeyPoints.push_back(int(i));
        }
    }

    queries.clear();
    DescriptorObservationBase unknown;
    unknown.values = {0.0f, 0.0f, 0.0f, 0.0f, UNKNOWN_LOG_SCALE};
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        const KeyPointsWithDescriptors::KeyPoint &keyPoint = keyPoints.keyPoint(i);
        const DescriptorRange descriptors = keyPoints.descriptorRange(i);
        for (DescriptorRange::Position p = descriptors.begin; p != descriptors.end; ++p)
            queries.emplace_back(keyPoint.x, keyPoint.y, std::int32_t(i), unknown, DescriptorRange::resolve(p).bytes);
    }

    search->searchByReprojection(*scratch, keyFrame, camera, hypothesisIds, queries, acceptAll, false, matches);

    seenPairs.clear();
    std::size_t kept = 0;
    for (const cv::DMatch &m : matches) {
        const int query = queries[std::size_t(m.queryIdx)].keyPointIndex;
        const int train = hypothesisKeyPoints[std::size_t(m.trainIdx - 1)];
        if (!seenPairs.insert(pairKey(query, train)).second) continue;
        matches[kept++] = cv::DMatch(query, train, m.imgIdx, m.distance);
    }
    matches.resize(kept);
    return matches;
}

} // namespace slam
