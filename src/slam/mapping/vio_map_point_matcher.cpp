// Matching VIO-track map points to the nearest detected key point.

#include "slam/mapping/vio_map_point_matcher.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "tracker/camera/camera.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/frame_set.h"
#include "tracker/records/feature.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

namespace slam {
namespace {

// Both buffers must hold at least `length` bytes, so the lengths have to be compared before this
// is called.
bool sameDescriptorBytes(const std::uint8_t *a, const std::uint8_t *b, std::uint64_t length) {
    return std::memcmp(a, b, static_cast<std::size_t>(length)) == 0;
}

// Pairs tracks with key points greedily, in track order. In a stereo layout the match merges the
// point made from the key point; otherwise the key point's descriptors are stored directly. The
// scratch members are overwritten by each call, so one instance must not run two calls at once.
class VioMapPointMatcherImpl final : public VioMapPointMatcher {
public:
    VioMapPointMatcherImpl(bool stereo, const Settings &settings) : stereo(stereo), settings(settings) {}

    int matchVioMapPoints(Map &map, const tracker::FrameSet &frameSet, const std::vector<tracker::Feature> &tracks,
                          const KeyPointsWithDescriptors &keyPoints, const std::vector<int> &newMapPointIds,
                          KeyFrame &keyFrame, const absl::flat_hash_map<int, int> &trackToMapPoint) override {
        // A radius of zero gets past this test but matches nothing, because the distance must be
        // strictly smaller.
        if (settings.radius < 0.0f) return 0;
        // A key point serves at most one track per call, so an earlier track can take the key
        // point that a later one lies closer to.
        used.assign(keyPoints.size(), 0);
        // The stereo lookup and the focal length are filled in at their first use within a call;
        // resetting them here keeps values of an earlier key frame out.
        stereoPointsFound = false;
        focalLength = -1.0f;
        const float maxSquared = settings.radius * settings.radius;
        int matched = 0;
        for (const tracker::Feature &track : tracks) {
            // Written as a negation so that a NaN depth is rejected along with zero and negative
            // ones. The key points belong to camera 0, so the track's first view must too.
            if (!(track.depth > 0.0f) || track.frameIndex[0] != 0) continue;
            auto entry = trackToMapPoint.find(track.id);
            if (entry == trackToMapPoint.end()) continue;
            const int mapPointId = entry->second;
            // The key frame must already observe the track's point, so new points need their
            // observations before this call.
            Observation *observation = map.findObservation(keyFrame.id, mapPointId);
            if (!observation) continue;

            const int nearest = nearestFreeKeyPoint(keyPoints, track.point[0]);
            // Squares are compared: with a radius of 3, a key point 2 right and 2 down gives 8 < 9
            // and matches, while one exactly 3 away gives 9 and does not.
            if (nearest < 0 || !(nearestSquared < maxSquared)) continue;
            used[static_cast<std::size_t>(nearest)] = 1;
            ++matched;
            if (stereo) {
                mergeStereoPoint(map, keyPoints, newMapPointIds, nearest, mapPointId);
            } else {
                addDescriptors(map, frameSet, keyPoints, nearest, keyFrame, mapPointId, *observation);
            }
        }
        return matched;
    }

private:
    // The first free key point of the finest octave with the smallest
    // distance; its squared distance goes to nearestSquared.
    int nearestFreeKeyPoint(const KeyPointsWithDescriptors &keyPoints, const tracker::Feature::Point &point) {
        int best = -1;
        nearestSquared = std::numeric_limits<float>::infinity();
        for (std::size_t i = 0; i < keyPoints.size(); ++i) {
            if (used[i] || !finestOctave(keyPoints, i)) continue;
            const KeyPointsWithDescriptors::KeyPoint &k = keyPoints.keyPoints[i];
            const double dx = double(k.x) - double(point.x), dy = double(k.y) - double(point.y);
            const float squared = static_cast<float>(dx * dx + dy * dy);
            // The strict comparison keeps the first of several equally near key points. If none
            // qualifies, the result stays -1 and nearestSquared stays infinite.
            if (squared < nearestSquared) {
                nearestSquared = squared;
                best = static_cast<int>(i);
            }
        }
        return best;
    }

    static bool finestOctave(const KeyPointsWithDescriptors &keyPoints, std::size_t i) {
        // A key point without descriptors has none to give.
        if (keyPoints.descriptorCount[i] == 0) return false;
        // The octave of the key point's first descriptor decides for the whole key point.
        return keyPoints.descriptorInfo[keyPoints.firstDescriptor[i]].octave <= 0;
    }

    void mergeStereoPoint(Map &map, const KeyPointsWithDescriptors &keyPoints, const std::vector<int> &newMapPointIds,
                          int keyPoint, int mapPointId) {
        // Runs once per call, before the first stereo point is removed, and serves all later
        // tracks.
        if (!stereoPointsFound) findStereoPoints(map, keyPoints, newMapPointIds);
        const int stereoPoint = stereoPointOfKeyPoint[static_cast<std::size_t>(keyPoint)];
        // A key point that made no point of its own still counts as matched.
        if (stereoPoint < 0 || stereoPoint == mapPointId || !map.hasMapPoint(stereoPoint)) return;
        // Another point's store: adding to it leaves these views valid.
        for (const DescriptorObservationView &view : map.descriptorObservations(stereoPoint))
            map.addDescriptorObservation(mapPointId, static_cast<const DescriptorObservationBase &>(view),
                                         view.descriptor(), map.descriptorSize());
        // Has to follow the copy, because the loop reads the descriptors through the stereo
        // point's id.
        map.removeMapPoint(stereoPoint);
    }

    // The stereo pass makes its points in key-point order, each with a copy
    // of its key point's descriptors: walking both lists in step recovers
    // which key point made which point.
    void findStereoPoints(const Map &map, const KeyPointsWithDescriptors &keyPoints,
                          const std::vector<int> &newMapPointIds) {
        stereoPointsFound = true;
        stereoPointOfKeyPoint.assign(keyPoints.size(), -1);
        std::size_t next = 0;
        for (int mapPointId : newMapPointIds) {
            if (!map.hasMapPoint(mapPointId) || !map.hasDescriptorObservations(mapPointId)) continue;
            const DescriptorObservationView first = *map.descriptorObservations(mapPointId).begin();
            // The search resumes behind the last hit. If points 10 and 11 were made from key
            // points 1 and 3, point 10 is found at 1, `next` becomes 2, and point 11 is found at
            // 3; entries 0 and 2 stay -1. A point that fits no key point leaves `next` alone, so
            // the points after it can still be found.
            for (std::size_t i = next; i < keyPoints.size(); ++i) {
                if (!madeFrom(keyPoints, i, first.descriptor(), map.descriptorSize())) continue;
                stereoPointOfKeyPoint[i] = mapPointId;
                next = i + 1;
                break;
            }
        }
    }

    static bool madeFrom(const KeyPointsWithDescriptors &keyPoints, std::size_t i, const std::uint8_t *descriptor,
                         std::uint64_t size) {
        // Without equal lengths the byte comparison could read past the shorter descriptor.
        if (keyPoints.descriptorLength != size) return false;
        const DescriptorRange range = keyPoints.descriptorRange(i);
        for (DescriptorRange::Position p = range.begin; p != range.end; ++p)
            if (sameDescriptorBytes(DescriptorRange::resolve(p).bytes, descriptor, size)) return true;
        return false;
    }

    void addDescriptors(Map &map, const tracker::FrameSet &frameSet, const KeyPointsWithDescriptors &keyPoints,
                        int keyPoint, const KeyFrame &keyFrame, int mapPointId, Observation &observation) {
        if (focalLength < 0.0f) focalLength = static_cast<float>(frameSet.vioFrameShared(0, vioFrames)->focalLength());
        // Subtracting in double and casting only the difference keeps precision when both
        // positions lie far from the origin.
        const Eigen::Vector3f d = (map.mapPoint(mapPointId).position - keyFrame.pose.translation()).cast<float>();
        const float distance = d.norm();
        // The lower bound keeps the division finite when the point coincides with the key frame's
        // position.
        const Eigen::Vector3f direction = d / std::max(1e-6f, distance);
        observation.depth = distance;
        const DescriptorRange range = keyPoints.descriptorRange(static_cast<std::size_t>(keyPoint));
        for (DescriptorRange::Position p = range.begin; p != range.end; ++p) {
            const DescriptorRange::View view = DescriptorRange::resolve(p);
            DescriptorObservationBase record;
            // The last value is the logarithm of the size that one pixel of this octave covers at
            // the point's distance. Scale factor 1.2, octave 2, distance 5 and focal length 500
            // give ln(1.44 * 5 / 500) = ln(0.0144), about -4.24.
            record.values = {direction.x(), direction.y(), direction.z(), 0.0f,
                             std::log(std::pow(settings.scaleFactor, float(view.octave)) * distance / focalLength)};
            map.addDescriptorObservation(mapPointId, record, view.bytes, view.descriptorLength);
        }
    }

    const bool stereo;
    const Settings settings;
    std::vector<std::uint8_t> used;
    // Indexed by key point, -1 where no stereo point was found; valid only while stereoPointsFound
    // is set.
    std::vector<int> stereoPointOfKeyPoint;
    tracker::FrameSet::FrameList vioFrames;
    // Second result of nearestFreeKeyPoint, overwritten by each search.
    float nearestSquared = 0.0f;
    float focalLength = -1.0f;
    bool stereoPointsFound = false;
};

} // namespace

VioMapPointMatcher::Settings VioMapPointMatcher::Settings::from(const odometry::ParametersSlam &parameters) {
    Settings settings;
    settings.radius = parameters.vioMapPointMatchDistance;
    settings.scaleFactor = parameters.orbScaleFactor;
    return settings;
}

VioMapPointMatcher::~VioMapPointMatcher() = default;

std::unique_ptr<VioMapPointMatcher> VioMapPointMatcher::build(bool stereo, const odometry::ParametersSlam &parameters) {
    return std::make_unique<VioMapPointMatcherImpl>(stereo, Settings::from(parameters));
}

} // namespace slam
