#ifndef ORVANTA_SLAM_MAPPING_REPROJECTION_SEARCH_H
#define ORVANTA_SLAM_MAPPING_REPROJECTION_SEARCH_H

// Matches the key points of one key-frame image against map points expected
// in view: each candidate point becomes a unit direction from the camera,
// each key point a unit ray, and a key point is compared only with points
// within a small angle of its ray (binned on a grid in stereographic
// coordinates). The distance of a pair is the smallest descriptor distance
// between the key point's descriptors and the point's stored ones whose
// scale and viewing direction are compatible.

#include "slam/records/key_point_with_descriptor_observation.h"
#include "slam/records/map_records.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace odometry {
struct ParametersSlam;
}

namespace util {
class ImageGrid;
}

namespace slam {

class Map;
struct Camera;

struct ReprojectionSearchSettings {
    // Largest angle between a key point's ray and a point's direction.
    float maxAngleDegrees = 2.0f;
    // Fraction of the descriptor's bits two matching descriptors may differ in.
    float relativeMaxDistance = 0.2f;
    // ORB pyramid scale factor: two descriptors may be up to
    // ln(2 x factor) apart in log-scale.
    float orbScaleFactor = 1.2f;

    static ReprojectionSearchSettings fromParameters(const odometry::ParametersSlam &parameters);
};

// A candidate given with its own descriptors rather than through a map: a
// map position and the entries [firstDescriptor, firstDescriptor +
// descriptorCount) of a descriptor store.
struct ReprojectionCandidate {
    int id = 0;
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    std::uint32_t firstDescriptor = 0;
    std::uint32_t descriptorCount = 0;
};

class ReprojectionSearch {
public:
    virtual ~ReprojectionSearch();

    // Matches `queries` (groups of consecutive records with equal key-point
    // index) against the candidate map points that have descriptors and pass
    // `filter`, seen from `camera` of `keyFrame`. A match's query index is the
    // position of its group's first record, its train index the map-point id,
    // its image index -1 and its distance the descriptor distance. With
    // `unique` each query and each point is used once (best first), otherwise
    // every candidate pair comes, by ascending distance. An unknown candidate
    // id throws the map's missing-key error; an empty filter throws
    // std::bad_function_call once a point with descriptors is met.
    virtual void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                      const std::vector<int> &candidateMapPointIds,
                                      const std::vector<KeyPointWithDescriptorObservation> &queries,
                                      const std::function<bool(const MapPoint &)> &filter, bool unique,
                                      std::vector<cv::DMatch> &matches) = 0;

    // The same search over candidates that are not in a map; a candidate
    // without descriptors is skipped, there is no filter.
    virtual void searchCandidates(const KeyFrame &keyFrame, const Camera &camera,
                                  const std::vector<ReprojectionCandidate> &candidates,
                                  const DescriptorStore &descriptors,
                                  const std::vector<KeyPointWithDescriptorObservation> &queries, bool unique,
                                  std::vector<cv::DMatch> &matches) = 0;

    // Sets the largest ray angle; returns its cosine.
    virtual double setMaxAngle(float degrees) = 0;

    // The image the map-point creator publishes as this search's debug view:
    // a copy, nothing drawn.
    virtual cv::Mat debugImage(const cv::Mat &image) const = 0;

    static std::unique_ptr<ReprojectionSearch> build(const ReprojectionSearchSettings &settings);
};

// Maps a unit direction onto the unit square by the stereographic projection
// from (0, 0, -1), the forward hemisphere into the inscribed disk; false for
// directions too close to (0, 0, -1) or mapping outside [0, 1).
bool stereographicGridPosition(const Eigen::Vector3f &direction, float &u, float &v);

// Empties the grid and lays it over the unit square of stereographic
// positions with cells of half the sine of the largest ray angle (at most 20
// a side).
void resetDirectionGrid(util::ImageGrid &grid, double cosMaxAngle);

} // namespace slam

#endif
