#ifndef ORVANTA_SLAM_MAPPING_MONO_EPIPOLAR_SEARCH_H
#define ORVANTA_SLAM_MAPPING_MONO_EPIPOLAR_SEARCH_H

// Candidate matches between the key points of two key frames of one camera:
// each previous key point becomes five hypothetical map points along its ray
// (evenly spaced in inverse depth between the triangulation limits), and the
// new key frame's key points are searched against them by reprojection, so
// that a key point can only match one whose ray passes near its own.

#include "slam/mapping/reprojection_search.h"
#include "tracker/descriptors/descriptor_store.h"
#include "util/math/se3.h"

#include <absl/container/flat_hash_set.h>
#include <opencv2/core.hpp>

#include <cstdint>
#include <memory>
#include <vector>

namespace slam {

class Map;
class KeyPointsWithDescriptors;
struct Camera;

class MonoEpiploarReprojectionErrorSearch {
public:
    struct Settings {
        double minDistance = 0.25;
        double maxDistance = 1000000.0;
        float orbScaleFactor = 1.2f;
        ReprojectionSearchSettings search;
    };

    explicit MonoEpiploarReprojectionErrorSearch(const Settings &settings);
    ~MonoEpiploarReprojectionErrorSearch();

    // Every candidate match by ascending descriptor distance, as (query: key
    // point of `keyPoints`, train: key point of `previousKeyPoints`), each
    // pair once. Key frame keyFrameId (stored or pending) gives the pose; the
    // list stays valid until the next call.
    const std::vector<cv::DMatch> &computeMatches(const Map &map, int keyFrameId,
                                                  const KeyPointsWithDescriptors &previousKeyPoints,
                                                  const KeyPointsWithDescriptors &keyPoints, const Camera &camera,
                                                  float focalLength, const util::SE3d &previousToCurrent);

private:
    const Settings settings;
    std::unique_ptr<ReprojectionSearch> search;
    std::vector<ReprojectionCandidate> hypotheses;
    DescriptorStore hypothesisDescriptors;
    // Per hypothesis (id - 1): the previous key point it lies on.
    std::vector<int> hypothesisKeyPoints;
    std::vector<KeyPointWithDescriptorObservation> queries;
    std::vector<cv::DMatch> matches;
    absl::flat_hash_set<std::uint64_t> seenPairs;
};

} // namespace slam

#endif
