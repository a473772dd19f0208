#ifndef ORVANTA_TRACKER_FLOW_EPIPOLAR_CURVES_H
#define ORVANTA_TRACKER_FLOW_EPIPOLAR_CURVES_H

// Epipolar curves between the cameras of a rig: the image in camera B of the
// viewing ray of a pixel of camera A, sampled at growing depths through both
// camera models (so distortion bends it), and the test of a match against it.

#include "tracker/records/feature.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

namespace odometry {
struct FrameVisualization;
struct Parameters;
} // namespace odometry

namespace tracker {

class Camera;
class Frame;

// At most 12 points, depths max(0.1, minDepth) doubling; stops early once
// successive points are within a pixel. Empty when A cannot unproject.
// `aToB` maps camera A coordinates to camera B's.
void computeEpipolarCurve(const Feature::Point &pixel, const Camera &cameraA, const Camera &cameraB,
                          const Eigen::Matrix4d &aToB, std::vector<Feature::Point> &curve, float minDepth);

// Strictly closer than `radius` to a vertex or to the inside of a segment.
bool isNearPolyline(Feature::Point point, const std::vector<Feature::Point> &polyline, float radius);

// How far a second view may lie from the epipolar curve of its first view:
// the tracker's epipolar distance scaled to frame A's image size.
float epipolarRadius(const Frame &frameA, float epipolarMaxDistance);

// Whether `pointB` lies within `radius` of the epipolar curve of `pointA`
// under the camera transform `aToB`.
bool fitsEpipolarCurve(Feature::Point pointA, Feature::Point pointB, const Frame &frameA, const Frame &frameB,
                       const Eigen::Matrix4d &aToB, float radius, std::vector<Feature::Point> &scratchCurve,
                       float minDepth);

// The transform from frame A's camera coordinates to frame B's.
Eigen::Matrix4d cameraAToB(const Frame &frameA, const Frame &frameB);

// Rejects cross-camera matches off the epipolar curve of their source point:
// status 7 on the target view, and on the source view too unless
// `keepSourceView`. Off when the tracker's epipolar distance is 0 or less.
// Returns the number of matches tested (both views valid).
std::size_t checkEpipolarConsistency(const std::vector<Feature::Point> &pointsA,
                                     const std::vector<Feature::Point> &pointsB, const Frame &frameA,
                                     const Frame &frameB, std::vector<int> &statusA, std::vector<int> &statusB,
                                     std::vector<Feature::Point> &scratchCurve, const odometry::Parameters &parameters,
                                     bool keepSourceView, odometry::FrameVisualization *visualization);

// Replaces the visualisation's epipolar lists by the pairs (all, or those
// whose source status is valid) with their curves.
void collectEpipolarCurves(const std::vector<Feature::Point> &pointsA, const std::vector<Feature::Point> &pointsB,
                           const Frame &frameA, const Frame &frameB, const std::vector<int> &statusA,
                           odometry::FrameVisualization &visualization, float minDepth);

} // namespace tracker

namespace util {

// Fisher-Yates from the last element down: element i swaps with element
// (next engine output mod (i + 1)), so equal seeds give equal orders.
void shuffleIndices(std::uint64_t *first, std::uint64_t *last, std::mt19937 &engine);

} // namespace util

#endif
