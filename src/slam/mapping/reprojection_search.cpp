/*
 * Finds which candidate points lie close to each key point's viewing ray and compares descriptors
 * only for those. Both public searches wrap their input in a small adapter and run the same
 * templated search: candidates are projected to directions and binned on a grid, then each group
 * of queries looks up the cells around its ray. Pairs within the angle and the descriptor
 * threshold go to the matcher, which sorts them or picks one-to-one matches. The grid, the lists
 * and the matcher are members reused between calls, so an object serves one search at a time.
 */
#include "slam/mapping/reprojection_search.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "tracker/descriptors/descriptors.h"
#include "util/image/image_grid.h"
#include "util/math/unique_matcher.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace slam {
namespace {

constexpr double PI = 3.14159265358979323846;
// Points this close to the camera centre have no direction.
constexpr float MIN_SQUARED_DISTANCE = 1e-12f;
// Keeps the stereographic division away from zero for directions pointing almost straight
// backwards.
constexpr float MIN_STEREOGRAPHIC_DENOMINATOR = 1e-6f;

Eigen::Vector3f directionOf(const DescriptorObservationBase &keyPoint) {
    return Eigen::Vector3f(keyPoint.values[0], keyPoint.values[1], keyPoint.values[2]);
}

float logScaleOf(const DescriptorObservationBase &keyPoint) { return keyPoint.values[4]; }

// The search reads ORB thresholds whichever descriptor kind detection uses.
std::unique_ptr<DescriptorProperties> orbProperties(const ReprojectionSearchSettings &settings) {
    // Only the descriptor type and the scale factor are set; every other parameter keeps its
    // default.
    odometry::ParametersSlam parameters;
    parameters.descriptorType = odometry::ParametersSlam::DescriptorType::ORB;
    parameters.orbScaleFactor = settings.orbScaleFactor;
    return DescriptorProperties::build(parameters);
}

// Candidates read from a map: the listed points that have descriptors and
// pass the filter.
class MapCandidates {
public:
    // Stores references only, so an adapter must not outlive the arguments of the search call it
    // is built for.
    MapCandidates(const Map &map, const std::vector<int> &ids, const std::function<bool(const MapPoint &)> &filter)
        : map(map), ids(ids), filter(filter) {}
    std::size_t size() const { return ids.size(); }
    int id(std::size_t k) const { return ids[k]; }
    // Throws the map's error for an unknown id.
    const MapPoint *accepted(std::size_t k) const {
        const MapPoint &point = map.mapPoint(ids[k]);
        // The filter is asked last, so it never runs for a point without descriptors. A null
        // result means the candidate is skipped.
        return map.hasDescriptorObservations(ids[k]) && filter(point) ? &point : nullptr;
    }
    template <class Visit>
    void forEachDescriptor(std::size_t k, Visit visit) const {
        for (const DescriptorObservationView &o : map.descriptorObservations(ids[k])) visit(o, o.descriptor());
    }
    std::uint64_t descriptorSize() const { return map.descriptorSize(); }

private:
    const Map &map;
    const std::vector<int> &ids;
    const std::function<bool(const MapPoint &)> &filter;
};

// Candidates given with their own descriptor store.
class StoredCandidates {
public:
    // Offers the same members as MapCandidates, which is all the search template relies on; there
    // is no common base class.
    StoredCandidates(const std::vector<ReprojectionCandidate> &candidates, const DescriptorStore &store)
        : candidates(candidates), store(store) {}
    std::size_t size() const { return candidates.size(); }
    int id(std::size_t k) const { return candidates[k].id; }
    const Eigen::Vector3d *accepted(std::size_t k) const {
        return candidates[k].descriptorCount > 0 ? &candidates[k].position : nullptr;
    }
    template <class Visit>
    void forEachDescriptor(std::size_t k, Visit visit) const {
        const ReprojectionCandidate &c = candidates[k];
        // The start is widened before adding, so the sum of two 32-bit values cannot wrap round.
        for (std::size_t i = c.firstDescriptor; i < std::size_t(c.firstDescriptor) + c.descriptorCount; ++i)
            visit(store.keyPoints[i], store.descriptor(i));
    }
    std::uint64_t descriptorSize() const { return store.descriptorSize; }

private:
    const std::vector<ReprojectionCandidate> &candidates;
    const DescriptorStore &store;
};

// These two overloads hide from binCandidates that one adapter accepts with a map point and the
// other with a bare position.
const Eigen::Vector3d &positionOf(const MapPoint *point) { return point->position; }
const Eigen::Vector3d &positionOf(const Eigen::Vector3d *position) { return *position; }

// Implements both searches on shared scratch state. Calls must not overlap, and a filter must not
// start another search on the same object.
class ReprojectionSearchImpl : public ReprojectionSearch {
public:
    explicit ReprojectionSearchImpl(const ReprojectionSearchSettings &settings)
        : settings(settings), properties(orbProperties(settings)), matcher(util::UniqueMatcher::create()) {
        setMaxAngle(settings.maxAngleDegrees);
    }

    void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                              const std::vector<int> &candidateMapPointIds,
                              const std::vector<KeyPointWithDescriptorObservation> &queries,
                              const std::function<bool(const MapPoint &)> &filter, bool unique,
                              std::vector<cv::DMatch> &matches) override {
        search(MapCandidates(map, candidateMapPointIds, filter), keyFrame, camera, queries, unique, matches);
    }

    void searchCandidates(const KeyFrame &keyFrame, const Camera &camera,
                          const std::vector<ReprojectionCandidate> &candidates, const DescriptorStore &descriptors,
                          const std::vector<KeyPointWithDescriptorObservation> &queries, bool unique,
                          std::vector<cv::DMatch> &matches) override {
        search(StoredCandidates(candidates, descriptors), keyFrame, camera, queries, unique, matches);
    }

    double setMaxAngle(float degrees) override {
        // Angles are compared by cosine, where a larger cosine is a smaller angle: 2 degrees gives
        // about 0.9994 and 10 degrees about 0.9848. The grid is laid out again at the start of
        // each search, so a new angle takes effect with the next one.
        cosMaxAngle = std::cos(double(degrees) / 180.0 * PI);
        return cosMaxAngle;
    }

    // A cv::Mat copy would share its pixels with the input; the clone gives the caller an image of
    // its own.
    cv::Mat debugImage(const cv::Mat &image) const override { return image.clone(); }

private:
    // Limits that are the same for every pair of a search, worked out once before the query loop.
    struct Thresholds {
        float maxDistance;
        double cosViewAngle;
        float logScaleSpan;
        std::size_t words;
    };

    template <class Candidates>
    void search(const Candidates &candidates, const KeyFrame &keyFrame, const Camera &camera,
                const std::vector<KeyPointWithDescriptorObservation> &queries, bool unique,
                std::vector<cv::DMatch> &matches) {
        // Drops the pairs of the previous search, which would otherwise be mixed into this one's
        // result.
        matcher->clear();
        // The key frame's inverse pose takes map points to the body, and the camera pose takes
        // them on to the camera.
        const util::SE3d worldToCamera = camera.pose * keyFrame.pose.inverse();
        binCandidates(candidates, worldToCamera);
        // Without a candidate in view there is nothing to match; the output is still emptied so
        // the caller does not see old matches.
        if (binned.empty()) {
            matches.clear();
            return;
        }
        // Every candidate has been added by now, and the neighbour lookups come only after this
        // step.
        grid.build();
        const std::uint64_t descriptorSize = candidates.descriptorSize();
        const Thresholds thresholds{
            properties->distanceThreshold(descriptorSize, settings.relativeMaxDistance),
            std::cos(double(properties->maxViewAngle()) / 180.0 * PI),
            std::log(properties->maxScaleRatio()),
            std::size_t(descriptorSize / 8),
        };
        // Walks over runs of equal key-point indices. Indices 0, 0, 1 form the groups [0, 2) and
        // [2, 3); equal indices that are not adjacent would be treated as separate key points.
        for (std::size_t begin = 0; begin < queries.size();) {
            std::size_t end = begin + 1;
            while (end < queries.size() && queries[end].keyPointIndex == queries[begin].keyPointIndex) ++end;
            matchGroup(candidates, *camera.model, queries, begin, end, thresholds);
            begin = end;
        }
        const std::vector<cv::DMatch> &selected = unique ? matcher->selectOneToOne() : matcher->sortedMatches();
        // Copied out, since the selected list is returned by reference from the matcher, which the
        // next search clears.
        matches.assign(selected.begin(), selected.end());
    }

    // Fills the grid and the two parallel lists. Candidates that are rejected, sit at the camera
    // centre or fall outside the grid leave no entry, so positions in these lists differ from
    // those in the caller's.
    template <class Candidates>
    void binCandidates(const Candidates &candidates, const util::SE3d &worldToCamera) {
        resetDirectionGrid(grid, cosMaxAngle);
        binned.clear();
        binnedDirections.clear();
        for (std::size_t k = 0; k < candidates.size(); ++k) {
            const auto *accepted = candidates.accepted(k);
            if (!accepted) continue;
            const Eigen::Vector3f p = (worldToCamera * positionOf(accepted)).template cast<float>();
            const float squaredNorm = p.squaredNorm();
            if (squaredNorm < MIN_SQUARED_DISTANCE) continue;
            const Eigen::Vector3f direction = p / std::sqrt(squaredNorm);
            float u, v;
            if (!stereographicGridPosition(direction, u, v)) continue;
            // The grid stores the index the next two lines are about to fill, so this must come
            // before them. If candidate 0 is skipped and candidate 1 accepted, the grid holds 0
            // and binned[0] is 1.
            grid.add(u, v, binned.size());
            binned.push_back(k);
            binnedDirections.push_back(direction);
        }
    }

    // Compares one key point, given as the records [begin, end), with the candidates near its ray
    // and adds at most one pair per candidate.
    template <class Candidates>
    void matchGroup(const Candidates &candidates, const Camera::Model &model,
                    const std::vector<KeyPointWithDescriptorObservation> &queries, std::size_t begin, std::size_t end,
                    const Thresholds &thresholds) {
        const KeyPointWithDescriptorObservation &first = queries[begin];
        Eigen::Vector2f undistorted;
        Eigen::Vector3d rayDouble;
        // The first record's pixel stands for the whole group. A pixel that cannot be undistorted
        // or turned into a ray yields no matches.
        if (!model.undistort(Eigen::Vector2f(first.x, first.y), undistorted) ||
            !model.undistortedPixelToRay(undistorted, rayDouble))
            return;
        const Eigen::Vector3f ray = rayDouble.cast<float>();
        float u, v;
        if (!stereographicGridPosition(ray, u, v)) return;
        grid.getNeighbours(u, v, neighbours);
        for (std::uint64_t b : neighbours) {
            // The cells only narrow the choice and also return points beyond the limit; this is
            // the exact test. The dot product is the cosine because both vectors have unit length.
            if (double(ray.dot(binnedDirections[b])) < cosMaxAngle) continue;
            const std::size_t k = binned[b];
            const float best = bestDistance(candidates, k, queries, begin, end, thresholds);
            // A negative best means no compatible descriptor pair, which must not pass as a very
            // small distance. A distance equal to the limit is accepted.
            if (best >= 0.0f && best <= thresholds.maxDistance)
                matcher->add(cv::DMatch(int(begin), candidates.id(k), -1, best));
        }
    }

    // The smallest distance over compatible (stored, query) pairs; -1 when
    // no pair is compatible.
    template <class Candidates>
    float bestDistance(const Candidates &candidates, std::size_t k,
                       const std::vector<KeyPointWithDescriptorObservation> &queries, std::size_t begin,
                       std::size_t end, const Thresholds &thresholds) const {
        float best = -1.0f;
        candidates.forEachDescriptor(k, [&](const DescriptorObservationBase &o, const std::uint8_t *bytes) {
            const float storedLogScale = logScaleOf(o);
            const Eigen::Vector3f storedDirection = directionOf(o);
            for (std::size_t q = begin; q < end; ++q) {
                const DescriptorObservationView &query = queries[q].observation;
                const float queryLogScale = logScaleOf(query);
                // The scale check applies only when both sides know their scale; one unknown value
                // is enough to skip it.
                if (storedLogScale != UNKNOWN_LOG_SCALE && queryLogScale != UNKNOWN_LOG_SCALE &&
                    std::abs(storedLogScale - queryLogScale) > thresholds.logScaleSpan)
                    continue;
                // A zero (unknown) direction gives 0 and passes.
                const double cosine = double(storedDirection.dot(directionOf(query)));
                if (cosine > 0.0 && cosine < thresholds.cosViewAngle) continue;
                const float distance = properties->distance(bytes, query.descriptor(), thresholds.words);
                // The negative start value marks that nothing has been found yet, so the first
                // compatible pair is always taken.
                if (best < 0.0f || distance < best) best = distance;
            }
        });
        return best;
    }

    const ReprojectionSearchSettings settings;
    const std::unique_ptr<DescriptorProperties> properties;
    const std::unique_ptr<util::UniqueMatcher> matcher;
    // The constructor replaces this value through setMaxAngle before any search can run.
    double cosMaxAngle = 1.0;
    util::ImageGrid grid;
    // Per binned candidate: its position in the caller's list and its
    // direction from the camera.
    std::vector<std::size_t> binned;
    // Parallel to `binned`; the grid's entries index both lists.
    std::vector<Eigen::Vector3f> binnedDirections;
    // Scratch list for the grid lookup, kept as a member so its memory is reused from one key
    // point to the next.
    std::vector<std::uint64_t> neighbours;
};

} // namespace

// Takes over the three values the search needs, so callers with full SLAM parameters and callers
// with hand-made settings build it in the same way.
ReprojectionSearchSettings ReprojectionSearchSettings::fromParameters(const odometry::ParametersSlam &parameters) {
    ReprojectionSearchSettings settings;
    settings.maxAngleDegrees = parameters.reprojectionSearchAngle;
    settings.relativeMaxDistance = parameters.descriptorMatchThreshold;
    settings.orbScaleFactor = parameters.orbScaleFactor;
    return settings;
}

ReprojectionSearch::~ReprojectionSearch() = default;

std::unique_ptr<ReprojectionSearch> ReprojectionSearch::build(const ReprojectionSearchSettings &settings) {
    return std::make_unique<ReprojectionSearchImpl>(settings);
}

// Expects a unit vector and writes u and v only on success. Straight ahead, (0, 0, 1) maps to
// (0.5, 0.5); (0.6, 0, 0.8) has s = 1.8 and maps to about (0.667, 0.5); (1, 0, 0) gives u = 1 and
// is refused.
bool stereographicGridPosition(const Eigen::Vector3f &direction, float &u, float &v) {
    const float s = direction.z() + 1.0f;
    if (s < MIN_STEREOGRAPHIC_DENOMINATOR) return false;
    const float gridU = (direction.x() / s + 1.0f) * 0.5f;
    const float gridV = (direction.y() / s + 1.0f) * 0.5f;
    // Written so that NaN fails too (std::min and std::max would pass a NaN
    // second argument over).
    if (!(gridU >= 0.0f && gridU < 1.0f && gridV >= 0.0f && gridV < 1.0f)) return false;
    u = gridU;
    v = gridV;
    return true;
}

void resetDirectionGrid(util::ImageGrid &grid, double cosMaxAngle) {
    // Near the optical axis an angle covers about a quarter of it on the
    // grid, so points within the angle lie in the four cells around a ray.
    const double sine = std::sqrt(std::max(0.0, 1.0 - cosMaxAngle * cosMaxAngle));
    // For 10 degrees the sine is about 0.174 and the cell about 0.087, while that angle spans
    // about 0.044 on the grid near the axis, half a cell.
    grid.reset(1, 1, float(0.5 * sine));
}

} // namespace slam
