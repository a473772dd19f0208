/*
 * Tests whether a match between two cameras agrees with their geometry. A pixel of camera A is
 * turned into a ray, points along that ray are projected into camera B, and the matched pixel must
 * lie close to the resulting polyline. checkEpipolarConsistency applies this to whole match lists
 * and writes rejections into the status arrays, while collectEpipolarCurves only gathers curves
 * for display. The curve buffer is passed in by the caller and overwritten for each match.
 */
#include "tracker/flow/epipolar_curves.h"

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/consensus/shuffle.h"
#include "tracker/frame/frame.h"
#include "tracker/records/frame_visualization.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <Eigen/LU>

#include <algorithm>
#include <utility>

namespace tracker {
namespace {

// Starting at a depth of 0.1, eleven doublings put the last sample at 204.8.
constexpr int CURVE_POINTS = 12;

const Camera &cameraOf(const Frame &frame) {
    // Frames that take part in cross-camera matching are calibrated.
    ORVANTA_ASSERT(frame.camera != nullptr, 41);
    return *frame.camera;
}

float squaredDistance(Feature::Point a, Feature::Point b) {
    const float dx = a.x - b.x, dy = a.y - b.y;
    return dx * dx + dy * dy;
}

void appendPair(odometry::FrameVisualization &visualization, Feature::Point a, Feature::Point b,
                const std::vector<Feature::Point> &curve) {
    visualization.epipolarSourcePoints.push_back(a);
    visualization.epipolarTargetPoints.push_back(b);
    visualization.epipolarCurves.push_back(curve);
}

} // namespace

void computeEpipolarCurve(const Feature::Point &pixel, const Camera &cameraA, const Camera &cameraB,
                          const Eigen::Matrix4d &aToB, std::vector<Feature::Point> &curve, float minDepth) {
    curve.clear();
    curve.reserve(CURVE_POINTS);
    Eigen::Vector3d ray;
    // A failed unprojection leaves the curve empty, which fitsEpipolarCurve counts as a mismatch.
    if (!cameraA.pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return;
    float depth = std::max(0.1f, minDepth);
    // The depth doubles in the loop header, so it also advances when a sample is skipped by
    // `continue`.
    for (int i = 0; i < CURVE_POINTS; ++i, depth *= 2.0f) {
        const Eigen::Vector3d point = double(depth) * ray;
        const Eigen::Vector3d inB = aToB.topLeftCorner<3, 3>() * point + aToB.topRightCorner<3, 1>();
        Eigen::Vector2d projected;
        // A depth that B cannot project leaves no gap: isNearPolyline joins the neighbouring
        // samples with a straight segment.
        if (!cameraB.rayToPixel(inB, projected)) continue;
        const Feature::Point p{float(projected.x()), float(projected.y())};
        curve.push_back(p);
        // The new point is already stored when this stops the loop, so the curve keeps its far
        // end. Squared pixels are compared, which is the same as a distance of 1.
        if (curve.size() >= 2 && squaredDistance(p, curve[curve.size() - 2]) < 1.0f) break;
    }
}

bool isNearPolyline(Feature::Point point, const std::vector<Feature::Point> &polyline, float radius) {
    const float r2 = radius * radius;
    // Decrementing inside the condition lets the unsigned index reach 0 without wrapping and skips
    // an empty polyline.
    for (std::size_t k = polyline.size(); k-- > 0;) {
        const Feature::Point v = polyline[k];
        if (r2 > squaredDistance(point, v)) return true;
        if (k + 1 < polyline.size()) {
            const Feature::Point w = polyline[k + 1];
            const float sx = w.x - v.x, sy = w.y - v.y;
            const float length2 = sx * sx + sy * sy;
            // Position of the point's foot along the segment, 0 at v and 1 at w. For v (0, 0), w
            // (10, 0) and point (4, 3), t is 0.4 and the foot is (4, 0), so a radius of 3.5
            // accepts and 3 does not. Coincident vertices give NaN, which fails both range tests
            // and leaves the decision to the vertex checks.
            const float t = ((point.x - v.x) * sx + (point.y - v.y) * sy) / length2;
            if (t > 0.0f && t < 1.0f && r2 > squaredDistance(point, {v.x + t * sx, v.y + t * sy})) return true;
        }
    }
    return false;
}

float epipolarRadius(const Frame &frameA, float epipolarMaxDistance) {
    // The distance applies unchanged when the shorter side is 720 px and scales linearly from
    // there: 2 becomes 1 for a 640 x 360 image.
    return float(std::min(frameA.width(), frameA.height())) * epipolarMaxDistance / 720.0f;
}

bool fitsEpipolarCurve(Feature::Point pointA, Feature::Point pointB, const Frame &frameA, const Frame &frameB,
                       const Eigen::Matrix4d &aToB, float radius, std::vector<Feature::Point> &scratchCurve,
                       float minDepth) {
    computeEpipolarCurve(pointA, cameraOf(frameA), cameraOf(frameB), aToB, scratchCurve, minDepth);
    return !scratchCurve.empty() && isNearPolyline(pointB, scratchCurve, radius);
}

Eigen::Matrix4d cameraAToB(const Frame &frameA, const Frame &frameB) {
    // Goes from camera A back to the shared IMU coordinates and from there into camera B.
    return frameB.imuToCamera() * frameA.imuToCamera().inverse();
}

std::size_t checkEpipolarConsistency(const std::vector<Feature::Point> &pointsA,
                                     const std::vector<Feature::Point> &pointsB, const Frame &frameA,
                                     const Frame &frameB, std::vector<int> &statusA, std::vector<int> &statusB,
                                     std::vector<Feature::Point> &scratchCurve, const odometry::Parameters &parameters,
                                     bool keepSourceView, odometry::FrameVisualization *visualization) {
    if (parameters.tracker.epipolarMaxDistance <= 0.0f) return 0;
    const float radius = epipolarRadius(frameA, parameters.tracker.epipolarMaxDistance);
    const Eigen::Matrix4d aToB = cameraAToB(frameA, frameB);
    std::size_t tested = 0;
    const bool draw = visualization && parameters.tracker.debugEpipolarView ==
                                           odometry::ParametersTracker::DebugEpipolarView::EPIPOLAR_FAILED;
    for (std::size_t i = 0; i < pointsB.size(); ++i) {
        int &sourceStatus = util::at(statusA, i), &targetStatus = util::at(statusB, i);
        if (!Feature::isValidStatus(sourceStatus) || !Feature::isValidStatus(targetStatus)) continue;
        const Feature::Point source = util::at(pointsA, i);
        // Counted before the test, so the result covers matches that pass as well as those
        // rejected.
        ++tested;
        if (fitsEpipolarCurve(source, pointsB[i], frameA, frameB, aToB, radius, scratchCurve,
                              float(parameters.core.minTriangulationDistance)))
            continue;
        // Copied now because the next match overwrites `scratchCurve`. Pairs are added to what the
        // lists already hold, whereas collectEpipolarCurves clears them first.
        if (draw) appendPair(*visualization, source, pointsB[i], scratchCurve);
        targetStatus = Feature::EPIPOLAR_REJECT;
        if (!keepSourceView) sourceStatus = Feature::EPIPOLAR_REJECT;
    }
    return tested;
}

void collectEpipolarCurves(const std::vector<Feature::Point> &pointsA, const std::vector<Feature::Point> &pointsB,
                           const Frame &frameA, const Frame &frameB, const std::vector<int> &statusA,
                           odometry::FrameVisualization &visualization, float minDepth) {
    visualization.epipolarSourcePoints.clear();
    visualization.epipolarTargetPoints.clear();
    visualization.epipolarCurves.clear();
    const Eigen::Matrix4d aToB = cameraAToB(frameA, frameB);
    std::vector<Feature::Point> curve;
    for (std::size_t i = 0; i < pointsA.size(); ++i) {
        // An empty status list selects all pairs; otherwise it needs an entry for each point of A.
        if (!statusA.empty() && !Feature::isValidStatus(statusA[i])) continue;
        computeEpipolarCurve(pointsA[i], cameraOf(frameA), cameraOf(frameB), aToB, curve, minDepth);
        // Added even when the curve is empty, so the three lists stay parallel.
        appendPair(visualization, pointsA[i], pointsB[i], curve);
    }
}

} // namespace tracker

namespace util {

void shuffleIndices(std::uint64_t *first, std::uint64_t *last, std::mt19937 &engine) {
    // The engine is passed on by reference, so successive shuffles continue one random sequence.
    tracker::shuffleRange(first, last, engine);
}

} // namespace util
