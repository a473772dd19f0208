/*
 * Turns the previous key points into hypothetical map points at several depths, searches the new
 * key points against them by reprojection, and translates the hits back into pairs of key-point
 * indices. The hypotheses, their descriptors and the key point each came from sit in parallel
 * lists that are refilled on every call. Hypothesis ids are positions plus one, which is how a
 * match finds its way back to a key point. Several depths of one ray can match the same key point,
 * so duplicate pairs are dropped at the end.
 */
#include "slam/mapping/mono_epipolar_search.h"

#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "slam/mapping/create_map_point.h"
#include "tracker/descriptors/key_points_with_descriptors.h"

namespace slam {
namespace {

constexpr int HYPOTHESES_PER_RAY = 5;
constexpr float MONO_SEARCH_ANGLE_DEGREES = 10.0f;

// Packs both indices into one key, the query in the upper half. Going through 32-bit unsigned
// keeps a negative index from spreading its sign into the other half. Query 2 and train 3 give 2 *
// 2^32 + 3.
std::uint64_t pairKey(int query, int train) {
    return (std::uint64_t(std::uint32_t(query)) << 32) | std::uint32_t(train);
}

} // namespace

MonoEpiploarReprojectionErrorSearch::MonoEpiploarReprojectionErrorSearch(const Settings &settings)
    : settings(settings), search(ReprojectionSearch::build(settings.search)) {
    // Replaces whatever maxAngleDegrees the search settings carry.
    search->setMaxAngle(MONO_SEARCH_ANGLE_DEGREES);
}

MonoEpiploarReprojectionErrorSearch::~MonoEpiploarReprojectionErrorSearch() = default;

const std::vector<cv::DMatch> &MonoEpiploarReprojectionErrorSearch::computeMatches(
    const Map &map, int keyFrameId, const KeyPointsWithDescriptors &previousKeyPoints,
    const KeyPointsWithDescriptors &keyPoints, const Camera &camera, float focalLength,
    const util::SE3d &previousToCurrent) {
    // The hypotheses are the map points the previous key frame would have
    // made of its key points at each depth, placed where the odometry says
    // that key frame was; they live in lists of their own, not in a map, so
    // that a search allocates nothing once the lists have grown.
    const KeyFrame &keyFrame = map.keyFrame(keyFrameId, true);
    // Read from right to left: previous camera to previous body, then to the current body by
    // odometry, then to the map by the current key frame's pose.
    const util::SE3d previousCameraToWorld = keyFrame.pose * previousToCurrent * camera.pose.inverse();
    hypotheses.clear();
    hypothesisDescriptors.clear();
    hypothesisKeyPoints.clear();
    const double inverseMin = 1.0 / settings.minDistance, inverseMax = 1.0 / settings.maxDistance;
    for (std::size_t i = 0; i < previousKeyPoints.size(); ++i) {
        const KeyPointsWithDescriptors::KeyPoint &keyPoint = previousKeyPoints.keyPoint(i);
        Eigen::Vector3d ray;
        if (!camera.model->pixelToRay(Eigen::Vector2f(keyPoint.x, keyPoint.y), ray)) continue;
        const DescriptorRange descriptors = previousKeyPoints.descriptorRange(i);
        for (int j = 0; j < HYPOTHESES_PER_RAY; ++j) {
            // Steps evenly in inverse depth, nearest first. With the default limits 0.25 and
            // 1000000, the inverse runs through about 4, 3, 2, 1 and 0, giving depths of roughly
            // 0.25, 0.33, 0.5, 1 and 1000000.
            const double depth =
                1.0 / (inverseMin + double(j) * (inverseMax - inverseMin) / double(HYPOTHESES_PER_RAY - 1));
            ReprojectionCandidate hypothesis;
            // Ids 1, 2, ... in creation order.
            hypothesis.id = int(hypotheses.size()) + 1;
            hypothesis.position = previousCameraToWorld * (depth * ray);
            hypothesis.firstDescriptor = std::uint32_t(hypothesisDescriptors.size());
            const Eigen::Vector3f direction =
                viewingDirection(previousCameraToWorld.translation(), hypothesis.position);
            // Each hypothesis gets its own copy of the descriptors, because the direction and
            // depth stored with them differ from one hypothesis to the next.
            for (DescriptorRange::Position p = descriptors.begin; p != descriptors.end; ++p) {
                const DescriptorRange::View view = DescriptorRange::resolve(p);
                hypothesisDescriptors.reserveForAppend(
                    descriptorRecord(direction, settings.orbScaleFactor, view.octave, depth, focalLength), view.bytes,
                    view.descriptorLength);
                ++hypothesis.descriptorCount;
            }
            hypotheses.push_back(hypothesis);
            hypothesisKeyPoints.push_back(int(i));
        }
    }

    queries.clear();
    // A zero direction and an unknown scale make the compatibility checks of the search let these
    // queries through, leaving angle and descriptor distance to decide.
    DescriptorObservationBase unknown;
    unknown.values = {0.0f, 0.0f, 0.0f, 0.0f, UNKNOWN_LOG_SCALE};
    for (std::size_t i = 0; i < keyPoints.size(); ++i) {
        const KeyPointsWithDescriptors::KeyPoint &keyPoint = keyPoints.keyPoint(i);
        const DescriptorRange descriptors = keyPoints.descriptorRange(i);
        // One record per descriptor; records of a key point stay adjacent, which the search needs
        // to treat them as one group.
        for (DescriptorRange::Position p = descriptors.begin; p != descriptors.end; ++p)
            queries.emplace_back(keyPoint.x, keyPoint.y, std::int32_t(i), unknown, DescriptorRange::resolve(p).bytes);
    }

    // Not unique, so a key point keeps all its candidates rather than just the best one.
    search->searchCandidates(keyFrame, camera, hypotheses, hypothesisDescriptors, queries, false, matches);

    seenPairs.clear();
    std::size_t kept = 0;
    for (const cv::DMatch &m : matches) {
        const int query = queries[std::size_t(m.queryIdx)].keyPointIndex;
        // Ids start at 1. If the first key point produced hypotheses 1 to 5, a match with id 7
        // reads entry 6 and lands on the second.
        const int train = hypothesisKeyPoints[std::size_t(m.trainIdx - 1)];
        // Matches arrive by ascending distance, so the first of equal pairs, the one kept, is the
        // closest. Compacting in place works because `kept` never passes the element being read.
        if (!seenPairs.insert(pairKey(query, train)).second) continue;
        matches[kept++] = cv::DMatch(query, train, m.imgIdx, m.distance);
    }
    matches.resize(kept);
    return matches;
}

} // namespace slam
