// Key-frame clouds are converted once into the registration layer's data
// points (filtered, with normals as the minimiser needs them), cached in
// each key frame's own frame, merged with neighbouring key frames' clouds,
// moved into the map frame and registered; a result is accepted only when
// the clouds overlap enough and the translation is well constrained.

#include "slam/registration/icp.h"

#include "slam/map/map.h"
#include "slam/mapping/map_search.h"
#include "slam/pointmatch/data_points_filter.h"
#include "slam/pointmatch/icp_chain.h"
#include "slam/pointmatch/registration_errors.h"
#include "slam/registration/icp_settings.h"
#include "slam/registration/remove_points_without_normals.h"
#include "util/base/error.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Eigenvalues>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace slam {
namespace {

using pointmatch::DataPoints;
using pointmatch::parameterText;

// Decides whether keyFrameCloud can skip the transform. Both tests are written as negated "within
// tolerance" checks, so a NaN entry makes the matrix count as non-identity and go on to
// applyTransformation instead of being skipped silently.
bool isIdentity(const Eigen::Matrix4d &m) {
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            const double e = m(r, c);
            if (r == c ? !(std::abs(e - 1.0) <= 1e-12 * std::min(1.0, std::abs(e))) : !(std::abs(e) <= 1e-12)) {
                return false;
            }
        }
    }
    return true;
}

// Holds one chain, one cloud cache and one proximity timestamp that the public operations share
// without locking, so calls on the same instance must not overlap. Each operation follows the same
// path: build a reference and a reading cloud in the map frame, let registerClouds find the
// correction between them, and turn that correction back into a relative pose.
class ICPImpl : public ICP {
public:
    ICPImpl(const odometry::Parameters &parameters, MapSearch &mapSearch)
        : settings_(readIcpSettings(parameters)), mapSearch_(mapSearch) {
        const IcpSettings &s = settings_;
        // Below this leaf size the filter pointer stays null. applyOctreeFilter tests the same
        // threshold before dereferencing it, so the two limits must be changed together.
        if (static_cast<double>(s.octreeLeafSize) >= 0.001) {
            octreeFilter_ = pointmatch::makeDataPointsFilter(
                "OctreeGridDataPointsFilter",
                {{"maxSizeByNode", parameterText(s.octreeLeafSize)}, {"buildParallel", "0"}});
        }
        if (s.spectralDecomposition) {
            spectralFilter_ =
                pointmatch::makeDataPointsFilter("SpectralDecompositionDataPointsFilter",
                                                 {{"keepLabels", "0"}, {"keepLambdas", "0"}, {"keepTensors", "0"}});
        }
        chain_.setMatcher(
            pointmatch::makeMatcher("KDTreeMatcher", {{"maxDist", parameterText(s.correspondenceDistance)}}));
        // These filters serve twice: they weight matches during registration, and overlapRatio
        // runs them again to decide which points overlap. Changing one therefore also shifts what
        // the minimum overlap settings mean.
        chain_.outlierFilters().clear();
        chain_.outlierFilters().push_back(
            pointmatch::makeOutlierFilter("TrimmedDistOutlierFilter", {{"ratio", parameterText(s.trimRatio)}}));
        // An angle of 0 leaves this filter out, and with it one of the two reasons toDataPoints
        // has for demanding normals.
        if (s.maxCorrespondenceAngle > 0.0f) {
            chain_.outlierFilters().push_back(pointmatch::makeOutlierFilter(
                "SurfaceNormalOutlierFilter", {{"maxAngle", parameterText(s.maxCorrespondenceAngle)}}));
        }
        // Both branches pick a minimiser "WithCov" because acceptRegistration reads its covariance
        // after the run. Point to point has no 4 DoF variant here, so fourDofMinimizer_ stays null
        // and registerClouds must fall back to the other one.
        if (s.pointToPlane) {
            fourDofMinimizer_ =
                pointmatch::makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "1"}});
            sixDofMinimizer_ =
                pointmatch::makeErrorMinimizer("PointToPlaneWithCovErrorMinimizer", {{"force4DOF", "0"}});
        } else {
            sixDofMinimizer_ = pointmatch::makeErrorMinimizer("PointToPointWithCovErrorMinimizer");
        }
        auto &checkers = chain_.transformationCheckers();
        checkers.clear();
        checkers.push_back(pointmatch::makeTransformationChecker(
            "CounterTransformationChecker", {{"maxIterationCount", parameterText(s.iterationLimit)}}));
        checkers.push_back(pointmatch::makeTransformationChecker(
            "DifferentialTransformationChecker", {{"minDiffRotErr", parameterText(s.rotationChangeLimit)},
                                                  {"minDiffTransErr", parameterText(s.translationChangeLimit)}}));
        // Exceeding either bound raises a ConvergenceError, which registerClouds reports as a
        // plain failure. As the clouds are already placed by their current poses, the bounds limit
        // the correction and not the distance between the key frames.
        checkers.push_back(pointmatch::makeTransformationChecker(
            "BoundTransformationChecker", {{"maxRotationNorm", parameterText(s.rotationBound)},
                                           {"maxTranslationNorm", parameterText(s.translationBound)}}));
        if (s.performanceInspector) {
            chain_.setInspector(
                pointmatch::makeInspector("PerformanceInspector", {{"dumpPerfOnExit", "1"}, {"dumpStats", "1"}}));
        }
        rigidTransformation_ = pointmatch::makeTransformation("RigidTransformation");
        if (s.computeNormals) {
            surfaceNormalFilter_ = pointmatch::makeDataPointsFilter(
                "SurfaceNormalDataPointsFilter", {{"knn", parameterText(s.normalNeighbourCount)},
                                                  {"maxDist", parameterText(s.normalNeighbourDistance)}});
            observationDirectionFilter_ = pointmatch::makeDataPointsFilter("ObservationDirectionDataPointsFilter");
            orientNormalsFilter_ = pointmatch::makeDataPointsFilter("OrientNormalsDataPointsFilter");
        }
    }

    // Passing a count of 0 and no map keeps the registration to the two key frames' own clouds, so
    // neither needs to belong to a map or have a predecessor. The weights are only copied into the
    // result; they do not influence the registration.
    Result compute(const KeyFrame &a, const KeyFrame &b, const float weights[18], float minOverlap, float minEigenRatio,
                   bool fourDof) override {
        const DataPoints reference = pastCloud(a, a.pose, 0, nullptr);
        const DataPoints reading = pastCloud(b, b.pose, 0, nullptr);
        Result result;
        result.initialPose = a.pose.inverse() * b.pose;
        std::copy(weights, weights + 18, result.weights.begin());
        util::SE3d t;
        result.ok = registerClouds(reference, reading, t, minOverlap, minEigenRatio, fourDof, "compute");
        // The correction t acts in the map frame: it moves the reading onto the reference. Reading
        // right to left, b's points go to the map frame, are corrected, and then go into a's
        // frame. If t is the identity, this gives initialPose back.
        if (result.ok) result.pose = (a.pose.inverse() * t * b.pose).normalized();
        return result;
    }

    // Registers the current key frame's single cloud against a merged cloud of the previous key
    // frame and its predecessors. Without an odometry link between the two there are no weights to
    // hand on, so the result stays not ok.
    Result refineVioTransform(const Map &map, const KeyFrame &previous, const KeyFrame &current) override {
        const IcpSettings &s = settings_;
        const DataPoints reference = pastCloud(previous, previous.pose, s.vioMergedCount, &map);
        const DataPoints reading = keyFrameCloud(current, current.pose);
        Result result;
        result.initialPose = previous.pose.inverse() * current.pose;
        if (!map.hasOdometryLink(previous.id, current.id)) return result;
        result.weights = map.odometryLink(previous.id, current.id).weights;
        util::SE3d t;
        result.ok = registerClouds(reference, reading, t, s.vioMinOverlap, s.vioMinEigenRatio, s.vioFourDof,
                                   "refineVioTransform");
        if (result.ok) result.pose = (previous.pose.inverse() * t * current.pose).normalized();
        return result;
    }

    // Only the placement of b's cloud uses poseOfB, so the caller can supply a loop estimate that
    // differs from the pose stored in the map. The final pose must be composed with the same
    // poseOfB, because t corrects that placement.
    Result refineLoopClosureTransform(const Map &map, const KeyFrame &a, const KeyFrame &b,
                                      const util::SE3d &poseOfB) override {
        const IcpSettings &s = settings_;
        const DataPoints reference = neighbourhoodCloud(a, a.pose, map, s.loopMergedCount);
        const DataPoints reading = pastCloud(b, poseOfB, s.loopMergedCount, &map);
        Result result;
        result.initialPose = a.pose.inverse() * b.pose;
        util::SE3d t;
        result.ok = registerClouds(reference, reading, t, s.loopMinOverlap, s.loopMinEigenRatio, false,
                                   "refineLoopClosureTransform");
        if (result.ok) result.pose = (a.pose.inverse() * t * poseOfB).normalized();
        return result;
    }

    // Looks for an older key frame near the current one and registers the two neighbourhoods. The
    // candidate can be non-null while the result is not ok, which means a key frame was found but
    // its registration was rejected.
    Result proximityDetection(const Map &map, const KeyFrame *&candidate, const KeyFrame &current) override {
        const IcpSettings &s = settings_;
        Result result;
        // The interval runs from the last accepted detection, since lastProximityTime_ is written
        // only on success; a rejected attempt does not delay the next one. With 5 seconds and a
        // success at time 100, a key frame at 103 returns here and leaves the candidate pointer
        // untouched.
        if (static_cast<double>(s.proximityMinIntervalSeconds) > std::abs(current.time - lastProximityTime_)) {
            return result;
        }
        std::set<int> ids;
        for (const KeyFrame &keyFrame : map.keyFrames()) ids.insert(keyFrame.id);
        const KeyFrame *recent = current.previous;
        // Follows the predecessor chain so that key frames just passed, which are close by nature,
        // are not proposed as loops. The walk ends early when the chain is shorter than the limit,
        // and erasing an id that the set lacks has no effect.
        for (int i = 0; i < s.proximityExcludedRecent && recent; ++i, recent = recent->previous) ids.erase(recent->id);
        candidateIds_.assign(ids.begin(), ids.end());
        candidate = mapSearch_.findNearestKeyFrame(map, candidateIds_, current, s.proximitySearchDistance);
        if (!candidate) return result;
        const DataPoints reference = neighbourhoodCloud(*candidate, candidate->pose, map, s.proximityMergedCount);
        const DataPoints reading = pastCloud(current, current.pose, s.proximityMergedCount, &map);
        result.initialPose = candidate->pose.inverse() * current.pose;
        util::SE3d t;
        result.ok = registerClouds(reference, reading, t, s.proximityMinOverlap, s.proximityMinEigenRatio, false,
                                   "proximityDetection");
        if (result.ok) {
            result.pose = (candidate->pose.inverse() * t * current.pose).normalized();
            lastProximityTime_ = current.time;
        }
        return result;
    }

private:
    // Returns false and leaves the cloud as it was when the transform cannot be used, because the
    // assignment happens only after compute has succeeded.
    bool applyTransformation(DataPoints &cloud, const util::SE3d &transform) const {
        try {
            Eigen::Matrix4f m = transform.matrix().cast<float>();
            // Rounding the matrix to single precision can cost the rotation some orthogonality, so
            // it is checked after the cast and projected back when needed.
            if (!rigidTransformation_->checkParameters(m)) {
                util::warn("ICP::applyTransformation(): transformation is not a valid rigid transformation! "
                           "Projecting onto an orthogonal basis.\n");
                m = rigidTransformation_->correctParameters(m);
            }
            cloud = rigidTransformation_->compute(cloud, m);
            return true;
        } catch (const pointmatch::TransformationError &e) {
            util::warn("ICP::applyTransformation() failed! Invalid transformation: %s\n", e.what());
            return false;
        }
    }

    // Converts a cloud in the key frame's own frame, choosing the filters by what the chain needs.
    // Spectral decomposition takes precedence; next, a chain without any use for normals gets only
    // the octree filter; otherwise normals are either computed here or copied from the input.
    DataPoints toDataPoints(const util::PointCloud &cloud) const {
        const IcpSettings &s = settings_;
        const std::size_t n = cloud.positions.size();
        const bool normalsMatch = cloud.normals.size() == n;
        // When neither setting can supply normals, the input has to. Failing here gives a message
        // that names the parameter to switch on, before any filter runs.
        if (!s.computeNormals && !s.spectralDecomposition) {
            if (s.pointToPlane && !normalsMatch) {
                util::throwError("Point to plane error minimizer requires normals: -pointCloudNormalsEnabled");
            }
            if (s.maxCorrespondenceAngle > 0.0f && !normalsMatch) {
                util::throwError("Using icpMaxCorrespondenceAngle > 0 requires normals: -pointCloudNormalsEnabled");
            }
        }
        DataPoints points = DataPoints::withNormals(static_cast<int>(n));
        for (std::size_t i = 0; i < n; ++i) {
            const auto col = static_cast<Eigen::Index>(i);
            points.features.block<3, 1>(0, col) = cloud.positions[i];
            // The fourth row is the homogeneous coordinate, which has to be 1 for the translation
            // part of a 4x4 transform to take effect.
            points.features(3, col) = 1.0f;
        }
        if (s.spectralDecomposition) {
            points = spectralFilter_->filter(points);
        } else if (!s.pointToPlane && !(s.maxCorrespondenceAngle > 0.0f)) {
            applyOctreeFilter(points);
        } else if (s.computeNormals && cloud.normals.empty()) {
            applyOctreeFilter(points);
            points = observationDirectionFilter_->filter(points);
            points = surfaceNormalFilter_->filter(points);
            points = orientNormalsFilter_->filter(points);
            removePointsWithoutNormals_.inPlaceFilter(points);
        } else {
            // A cloud with normals for only some of its points is broken input.
            if (!normalsMatch) {
                util::throwError("point cloud has %zu normals for %zu points", cloud.normals.size(), n);
            }
            auto normals = points.descriptorView("normals");
            for (std::size_t i = 0; i < n; ++i) normals.col(static_cast<Eigen::Index>(i)) = cloud.normals[i];
            applyOctreeFilter(points);
        }
        return points;
    }

    // Does nothing for an empty cloud or when the filter was not built, so callers need no checks
    // of their own.
    void applyOctreeFilter(DataPoints &points) const {
        if (static_cast<double>(settings_.octreeLeafSize) < 0.001 || points.pointCount() == 0) return;
        points = octreeFilter_->filter(points);
    }

    // Returns the key frame's cloud moved by the given transform, or an empty cloud when there is
    // none or the transform fails. The cache stores the cloud before the transform, which lets one
    // entry serve every placement; the caller receives a copy it may modify.
    DataPoints keyFrameCloud(const KeyFrame &keyFrame, const util::SE3d &transform) {
        if (!keyFrame.pointCloud) return DataPoints();
        DataPoints points;
        if (settings_.cacheClouds) {
            const auto cached = cache_.find(keyFrame.id);
            if (cached != cache_.end()) {
                points = cached->second;
            } else {
                points = toDataPoints(*keyFrame.pointCloud);
                cache_.emplace(keyFrame.id, points);
                // The map is ordered by id, so the entry with the lowest id goes first, whatever
                // its last use. With a limit of 200, the 201st entry triggers this, and a newly
                // added old key frame may itself be removed; its copy in points is still returned.
                if (settings_.cacheSize != 0 && cache_.size() > settings_.cacheSize) cache_.erase(cache_.begin());
            }
        } else {
            points = toDataPoints(*keyFrame.pointCloud);
        }
        if (!isIdentity(transform.matrix()) && !applyTransformation(points, transform)) return DataPoints();
        return points;
    }

    // Walks back over at most `count` - 1 predecessors linked by odometry,
    // merging their clouds in the key frame's frame.
    void mergePredecessors(DataPoints &result, const KeyFrame &keyFrame, const Map &map, int count) {
        util::SE3d t;
        const KeyFrame *current = &keyFrame;
        for (int i = 0; i < count - 1; ++i) {
            const KeyFrame *previous = current->previous;
            if (!previous || !map.hasOdometryLink(previous->id, current->id)) break;
            // Here relativePose takes the previous key frame's coordinates into the current one's,
            // so appending each link on the right extends the chain backwards. Starting from key
            // frame 12, t first maps 11 into 12, then 10 into 12 by way of 11. A missing link must
            // end the walk, as nothing beyond it can be placed.
            t = t * map.odometryLink(previous->id, current->id).relativePose;
            mergeCloud(result, keyFrameCloud(*previous, t));
            current = previous;
        }
    }

    // Builds the cloud of a key frame and those before it, then moves it by the given pose, which
    // need not be the stored one. The count includes the key frame itself: 10 merges at most nine
    // predecessors, while 0, 1 or a null map gives its own cloud alone.
    DataPoints pastCloud(const KeyFrame &keyFrame, const util::SE3d &pose, int count, const Map *map) {
        DataPoints result = keyFrameCloud(keyFrame, util::SE3d());
        if (count > 1 && map) {
            mergePredecessors(result, keyFrame, *map, count);
            // Merged clouds cover much of the same space, so they are thinned again to bring the
            // density back to the leaf size.
            applyOctreeFilter(result);
        }
        applyTransformation(result, pose);
        return result;
    }

    // Unlike pastCloud, this merges key frames on both sides, which suits an older key frame that
    // already has successors.
    DataPoints neighbourhoodCloud(const KeyFrame &keyFrame, const util::SE3d &pose, const Map &map, int count) {
        DataPoints result = keyFrameCloud(keyFrame, util::SE3d());
        if (count > 1) {
            const int half = static_cast<int>(std::ceil(count * 0.5));
            // The extra one stands for the key frame itself, which mergePredecessors includes in
            // its count. A count of 10 gives half = 5, so up to five predecessors and five
            // successors join it, 11 clouds in all.
            mergePredecessors(result, keyFrame, map, half + 1);
            util::SE3d t;
            for (const KeyFrame *next : mapSearch_.nextKeyFrames(map, keyFrame, half)) {
                if (!next->previous || !map.hasOdometryLink(next->previous->id, next->id)) break;
                // The link maps a predecessor into its successor, so going forward needs the
                // inverse. The product is right only if the successors arrive in order, each
                // directly after the one before.
                t = t * map.odometryLink(next->previous->id, next->id).relativePose.inverse();
                mergeCloud(result, keyFrameCloud(*next, t));
            }
            applyOctreeFilter(result);
        }
        applyTransformation(result, pose);
        return result;
    }

    static void mergeCloud(DataPoints &target, const DataPoints &source) {
        if (source.pointCount() == 0) return;
        if (target.pointCount() == 0) {
            target = source;
            return;
        }
        target.concatenate(source);
    }

    // Finds the map-frame correction that moves the reading onto the reference. The pose may
    // already have been written when acceptance fails, so callers must use it only if this returns
    // true.
    bool registerClouds(const DataPoints &reference, const DataPoints &reading, util::SE3d &pose, float minOverlap,
                        float minEigenRatio, bool fourDof, const char *operation) {
        // The minimiser is set on each call because the chain keeps the one from the previous
        // operation, and acceptRegistration reads the covariance from whichever is set.
        if (fourDof && settings_.pointToPlane) {
            chain_.setErrorMinimizer(fourDofMinimizer_);
        } else {
            if (fourDof) util::warn("4 DoF is not available for point to point point ICP, using 6DoF.\n");
            chain_.setErrorMinimizer(sixDofMinimizer_);
        }
        const auto minPoints = static_cast<int>(settings_.minPointCount);
        if (reference.pointCount() < minPoints || reading.pointCount() < minPoints) return false;
        try {
            const Eigen::Matrix4f t = chain_(reading, reference);
            pose = util::SE3d::fromMatrix(t.cast<double>());
        } catch (const pointmatch::ConvergenceError &) {
            return false;
        } catch (const pointmatch::TransformationError &e) {
            util::warn("ICP %s failed. PM::ICP invalid transformation: %s\n", operation, e.what());
            return false;
        }
        return acceptRegistration(reference, reading, pose, minOverlap, minEigenRatio);
    }

    // Must follow a successful run of the chain, since the covariance belongs to the latest
    // minimisation.
    bool acceptRegistration(const DataPoints &reference, const DataPoints &reading, const util::SE3d &pose,
                            float minOverlap, float minEigenRatio) {
        if (minOverlap > overlapRatio(reference, reading, pose)) return false;
        const Eigen::Matrix3d block = chain_.errorMinimizer()->getCovariance().bottomRightCorner<3, 3>();
        // Compares the smallest and largest eigenvalue of the translation covariance. Along a
        // featureless corridor one direction is far less certain than the others: values of 0.001,
        // 0.002 and 0.02 give 0.05, which a minimum of 0.1 rejects. Eigenvectors are not needed,
        // hence the false, and the general solver returns complex values, hence the real part.
        const Eigen::Vector3d values = Eigen::EigenSolver<Eigen::Matrix3d>(block, false).eigenvalues().real();
        const float ratio = static_cast<float>(values.minCoeff() / values.maxCoeff());
        return !(minEigenRatio > ratio);
    }

    // Measures the share of the smaller cloud that still has accepted matches once the reading is
    // moved by the correction. This reinitialises the chain's matcher on the target cloud.
    float overlapRatio(const DataPoints &reference, const DataPoints &reading, const util::SE3d &pose) {
        const int nReference = reference.pointCount();
        const int nReading = reading.pointCount();
        if (nReference == 0 || nReading == 0) return 0.0f;
        DataPoints moved = reading;
        if (!applyTransformation(moved, pose)) return 0.0f;
        // The smaller cloud is matched against the larger one.
        const bool referenceLarger = nReference > nReading;
        // With 400 reference and 250 reading points, the moved reading is the query; 100 non-zero
        // weights then give 100 / 250 = 0.4. Dividing by the smaller count keeps a small cloud
        // lying fully inside a large one from looking like a poor overlap.
        const DataPoints &query = referenceLarger ? moved : reference;
        const DataPoints &target = referenceLarger ? reference : moved;
        chain_.matcher()->init(target);
        const pointmatch::Matches matches = chain_.matcher()->findClosests(query);
        const pointmatch::OutlierWeights weights = chain_.outlierFilters().compute(query, target, matches);
        int overlapping = 0;
        for (Eigen::Index i = 0; i < weights.size(); ++i) {
            if (weights(i) != 0.0f) ++overlapping;
        }
        return static_cast<float>(overlapping) / static_cast<float>(referenceLarger ? nReading : nReference);
    }

    const IcpSettings settings_;
    MapSearch &mapSearch_;
    pointmatch::IcpChain chain_;
    // Keyed by key-frame id and not refreshed while an entry stays, so a key frame's cloud must
    // not change under the same id when caching is on.
    std::map<int, DataPoints> cache_;
    std::shared_ptr<pointmatch::DataPointsFilter> octreeFilter_;
    std::shared_ptr<pointmatch::DataPointsFilter> spectralFilter_;
    std::shared_ptr<pointmatch::Transformation> rigidTransformation_;
    std::shared_ptr<pointmatch::ErrorMinimizer> fourDofMinimizer_;
    std::shared_ptr<pointmatch::ErrorMinimizer> sixDofMinimizer_;
    // This filter and the next two are null unless computeNormals is set; the branch of
    // toDataPoints that uses them tests that setting first.
    std::shared_ptr<pointmatch::DataPointsFilter> surfaceNormalFilter_;
    std::shared_ptr<pointmatch::DataPointsFilter> observationDirectionFilter_;
    std::shared_ptr<pointmatch::DataPointsFilter> orientNormalsFilter_;
    RemovePointsWithoutNormalsDataPointsFilter removePointsWithoutNormals_;
    // Time of the key frame whose proximity registration was last accepted, on the same clock as
    // KeyFrame::time.
    double lastProximityTime_ = 0.0;
    std::vector<int> candidateIds_;
};

} // namespace

std::unique_ptr<ICP> ICP::build(const odometry::Parameters &parameters, MapSearch &mapSearch) {
    return std::make_unique<ICPImpl>(parameters, mapSearch);
}

} // namespace slam
