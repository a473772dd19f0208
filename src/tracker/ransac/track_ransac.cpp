/*
 * Marks tracks as outliers when they disagree with the camera motion estimated between two frames.
 * rejectOutliers first checks overlapping camera pairs on tracks seen by both cameras, then each
 * camera alone on the tracks no pair has taken. Each check collects its candidates in parallel
 * work lists, restarts the random streams, runs one estimation and rejects the candidates whose
 * inlier bit is still unset. Estimators share member buffers and resultRecord, which later
 * estimations overwrite, so an object serves one call at a time.
 */
#include "tracker/ransac/track_ransac.h"

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "tracker/consensus/absolute_pose.h"
#include "tracker/consensus/relative_pose.h"
#include "tracker/ransac/rotation_ransac.h"
#include "tracker/ransac/track_ransac_decision.h"
#include "tracker/ransac/triangulation.h"
#include "tracker/ransac/upright_ransac.h"
#include "util/base/bit_mix.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/math/pose_math.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/eigen.hpp>

namespace tracker {
namespace {

using Model = RansacPipeline::Model;
using Result = RansacPipeline::Result;

Eigen::Vector2d pixel(const Feature::Point &point) { return Eigen::Vector2d(point.x, point.y); }

bool bothViewsValid(const Feature &feature) { return feature.isValidView(0) && feature.isValidView(1); }

bool viewIsIn(const Feature &feature, int view, std::uint64_t frame) {
    // The sign is tested before the cast, because -1 would become a huge unsigned index.
    return feature.frameIndex[view] >= 0 && static_cast<std::uint64_t>(feature.frameIndex[view]) == frame;
}

// Transform from camera `from`'s coordinates into camera `to`'s.
Eigen::Matrix4d cameraToCamera(const RansacFrame &to, const RansacFrame &from) {
    // Goes through the IMU's coordinates: the inverse leads from camera `from` to the IMU, the
    // left factor on to camera `to`.
    return to.imuToCamera * util::invertTransform(from.imuToCamera);
}

consensus::SampleConsensusOptions consensusOptions(std::uint32_t seed, double threshold, double failureProbability,
                                                   double minInlierRatio, int minIterations, int maxIterations,
                                                   bool useMle) {
    consensus::SampleConsensusOptions options;
    // Each seeded handle reseeds this thread's engine, which makes the
    // estimations repeatable from the pipeline's construction on.
    options.rng = std::make_shared<consensus::RandomNumberGenerator>(seed);
    options.errorThreshold = threshold;
    options.failureProbability = failureProbability;
    options.minInlierRatio = minInlierRatio;
    options.minIterations = minIterations;
    options.maxIterations = maxIterations;
    options.useMle = useMle;
    options.iterationBoundExtraDatum = false;
    return options;
}

// A 32-bit seed that is a fixed, well-mixed function of its three inputs.
std::uint32_t streamKey(std::uint32_t seed, std::uint64_t call, std::uint64_t place) {
    // The place is added only after the first mixing. A plain sum would give call 1, place 2 the
    // same key as call 2, place 1.
    return static_cast<std::uint32_t>(util::mixBits(util::mixBits(seed + call) + place) >> 32);
}

// Unlike resetRecord this leaves no statuses at all, so readers must look at the model first.
void setNone(Result &record) {
    record.model = Model::NONE;
    record.inlierCount = 0;
    record.statuses.clear();
}

// n statuses of 1, no inliers yet, no model.
void resetRecord(Result &record, std::size_t n) {
    record.statuses.assign(n, Feature::TRACKED);
    record.inlierCount = 0;
    record.model = Model::NONE;
}

class RansacPipelineImplementation : public RansacPipeline {
public:
    // The options and the engine are initialised through seed() and tracker(), which read the
    // `parameters` member; it must therefore stay declared before them. The member is a copy, so
    // these settings stay fixed for the life of the pipeline.
    explicit RansacPipelineImplementation(const odometry::Parameters &parameters)
        : parameters(parameters), engine(seed()),
          relativePoseOptions(consensusOptions(
              seed(), tracker().relativePoseRansacThreshold, tracker().relativePoseRansacFailureProbability,
              tracker().ransacMinInlierRatio, tracker().relativePoseRansacMinIterations,
              tracker().relativePoseRansacMaxIterations, tracker().relativePoseRansacMle)),
          absolutePoseOptions(consensusOptions(
              seed(), tracker().absolutePoseRansacThreshold, tracker().absolutePoseRansacFailureProbability,
              tracker().ransacMinInlierRatio, tracker().absolutePoseRansacMinIterations,
              tracker().absolutePoseRansacMaxIterations, tracker().absolutePoseRansacMle)) {
        // checkStereoPair tests the same setting before it uses this pointer, so it is never null
        // there.
        if (tracker().stereoUprightRansac) upright = StereoUpright2p::build(parameters);
        rotation = RotRansac::build(parameters);
    }

    void rejectOutliers(const std::vector<Feature> &previousFeatures, std::vector<Feature> &tracks,
                        const std::vector<std::uint64_t> &trackIndices, const std::vector<RansacFrame> &previousFrames,
                        const std::vector<RansacFrame> &currentFrames, const std::vector<RansacCameraPair> &overlaps,
                        const RansacCameraPoses *cameraPoses) override {
        const odometry::ParametersTracker &p = tracker();
        // With no check enabled, the tracks and the last result stay as they are.
        if (!p.stereoPoseRansac && !p.stereoUprightRansac && !p.monoRansac) return;
        // A single camera has no stereo pair, so without the two-view check there is nothing to
        // run.
        if (!p.monoRansac && previousFrames.size() == 1) return;

        // The count enters the random key, so it advances only for calls that get past the
        // switches above.
        ++calls;
        // Indexed by previous feature j, not by track index; checkStereoPair sets the flags and
        // checkCamera reads them.
        used.assign(previousFeatures.size(), false);
        pointListPairs.resize(2);
        for (const RansacCameraPair &overlap : overlaps) {
            // Handles a pair in one direction only: of (0,1) and (1,0) just the first is checked,
            // and a camera is never paired with itself.
            if (overlap.first >= overlap.second) continue;
            checkStereoPair(overlap, previousFeatures, tracks, trackIndices, previousFrames, currentFrames,
                            cameraPoses);
        }
        pointListPairs.resize(1);
        // Must follow the pairs, since it takes only tracks that they left unused.
        for (std::size_t i = 0; i < previousFrames.size(); ++i) {
            checkCamera(i, previousFeatures, tracks, trackIndices, previousFrames, currentFrames);
        }
    }

    const Result &result() const override { return resultRecord; }

private:
    const odometry::ParametersTracker &tracker() const { return parameters.tracker; }
    std::uint32_t seed() const { return static_cast<std::uint32_t>(parameters.tracker.ransacSeed); }

    void checkStereoPair(const RansacCameraPair &overlap, const std::vector<Feature> &previousFeatures,
                         std::vector<Feature> &tracks, const std::vector<std::uint64_t> &trackIndices,
                         const std::vector<RansacFrame> &previousFrames, const std::vector<RansacFrame> &currentFrames,
                         const RansacCameraPoses *cameraPoses) {
        candidateTracks.clear();
        for (RansacPointList *list : {&previousA, &currentA, &previousB, &currentB}) list->clear();
        for (std::size_t j = 0; j < previousFeatures.size(); ++j) {
            // trackIndices leads from previous feature j to its place in `tracks`; the two lists
            // need not have the same order.
            const std::uint64_t index = util::at(trackIndices, j);
            const Feature &track = util::at(tracks, index);
            const Feature &previous = previousFeatures[j];
            if (!viewIsIn(track, 0, overlap.first) || !viewIsIn(track, 1, overlap.second)) continue;
            // The pair check needs four points per track: both views in both frames.
            if (!bothViewsValid(track) || !bothViewsValid(previous)) continue;
            // From here on, position k means the same track in candidateTracks, in the four point
            // lists and in inlierBits.
            candidateTracks.push_back(index);
            previousA.push_back(previous.point[0]);
            currentA.push_back(track.point[0]);
            previousB.push_back(previous.point[1]);
            currentB.push_back(track.point[1]);
            // Set before the estimation and whatever its outcome, so a track rejected here gets no
            // second trial in the single-camera check.
            used[j] = true;
        }
        if (candidateTracks.empty()) return;

        previousFramePair = {&util::at(previousFrames, overlap.first), &util::at(previousFrames, overlap.second)};
        currentFramePair = {&util::at(currentFrames, overlap.first), &util::at(currentFrames, overlap.second)};
        pointListPairs[0] = {&previousA, &currentA};
        pointListPairs[1] = {&previousB, &currentB};
        // Candidates begin as outliers and have to earn their bit. Fewer than three usable matches
        // in the absolute pose check, for instance, reject all of the pair's candidates.
        inlierBits.assign(candidateTracks.size(), false);

        // A pair's place is even and a single camera's is odd, so they cannot collide: pair (0,1)
        // gives 2, pair (1,2) gives 2^33 + 4, camera 0 gives 1 and camera 1 gives 3.
        restartStreams((std::uint64_t(overlap.first) << 33) | (std::uint64_t(overlap.second) << 1));
        const odometry::ParametersTracker &p = tracker();
        // The first enabled method wins. The upright one also needs supplied poses; without them
        // control falls through to the two-view check.
        if (p.stereoPoseRansac) {
            stereoAbsolutePoseRansac();
        } else if (p.stereoUprightRansac && cameraPoses) {
            const RansacCameraPoses posesOfA =
                cameraPosesOf(overlap.first, *cameraPoses, previousFrames, currentFrames);
            upright->estimate(previousFramePair, currentFramePair, pointListPairs, posesOfA, resultRecord, inlierBits);
        } else if (p.monoRansac) {
            // Only the first camera's points are tested here, yet the verdict below applies to
            // both views.
            twoViewRansac(previousA, currentA, previousFramePair[0]->cameraModel(), currentFramePair[0]->cameraModel());
            markInliersFromStatuses();
        }
        for (std::size_t k = 0; k < candidateTracks.size(); ++k) {
            if (inlierBits[k]) continue;
            Feature &track = tracks[candidateTracks[k]];
            // Both views fall together, since the estimation judged the track as a whole.
            track.status[0] = Feature::OUTLIER;
            track.status[1] = Feature::OUTLIER;
        }
    }

    // The supplied poses are those of the frame set's first camera; the
    // pair's first camera sits at a fixed transform from it.
    static RansacCameraPoses cameraPosesOf(std::uint64_t camera, const RansacCameraPoses &firstCameraPoses,
                                           const std::vector<RansacFrame> &previousFrames,
                                           const std::vector<RansacFrame> &currentFrames) {
        // The right factor takes points of this camera into the first camera, whose pose then
        // applies. Entry 0 belongs to the previous frames and entry 1 to the current ones; for
        // camera 0 the factor is the identity up to rounding.
        return {firstCameraPoses[0] * cameraToCamera(util::at(previousFrames, 0), util::at(previousFrames, camera)),
                firstCameraPoses[1] * cameraToCamera(util::at(currentFrames, 0), util::at(currentFrames, camera))};
    }

    void checkCamera(std::size_t camera, const std::vector<Feature> &previousFeatures, std::vector<Feature> &tracks,
                     const std::vector<std::uint64_t> &trackIndices, const std::vector<RansacFrame> &previousFrames,
                     const std::vector<RansacFrame> &currentFrames) {
        candidateTracks.clear();
        previousA.clear();
        currentA.clear();
        for (std::size_t j = 0; j < previousFeatures.size(); ++j) {
            const std::uint64_t index = util::at(trackIndices, j);
            const Feature &track = util::at(tracks, index);
            // Only view 0 is looked at, so a stereo track left over by the pairs is tested by its
            // first camera alone.
            if (!viewIsIn(track, 0, camera) || !track.isValidView(0) || used[j]) continue;
            candidateTracks.push_back(index);
            previousA.push_back(previousFeatures[j].point[0]);
            currentA.push_back(track.point[0]);
        }
        if (candidateTracks.empty()) return;

        previousFramePair = {&previousFrames[camera]};
        currentFramePair = {&util::at(currentFrames, camera)};
        pointListPairs[0] = {&previousA, &currentA};
        inlierBits.assign(candidateTracks.size(), false);
        // The low bit separates this place from those of the camera pairs.
        restartStreams((std::uint64_t(camera) << 1) | 1);
        if (tracker().monoRansac) {
            twoViewRansac(previousA, currentA, previousFramePair[0]->cameraModel(), currentFramePair[0]->cameraModel());
            markInliersFromStatuses();
        }
        for (std::size_t k = 0; k < candidateTracks.size(); ++k) {
            // Only view 0 was tested, so the status of view 1 stays as it was.
            if (!inlierBits[k]) tracks[candidateTracks[k]].status[0] = Feature::OUTLIER;
        }
    }

    // Every estimation starts its random streams afresh from the seed, the
    // call's number and the estimation's place in the call. Otherwise the
    // samples of every later frame would hang on how many numbers earlier
    // estimations happened to draw (their iteration budgets follow the
    // data), and one track more or less in one frame would change the
    // outlier decisions of all frames after it.
    void restartStreams(std::uint64_t place) {
        const std::uint32_t key = streamKey(seed(), calls, place);
        // There are two generators to restart: the member engine feeds the rotation check, while
        // the consensus estimators draw from their own.
        engine.seed(key);
        consensus::RandomNumberGenerator::seed(key);
    }

    void markInliersFromStatuses() {
        // A record without a model has an empty status list, which the checked access below must
        // not reach. All bits then stay false.
        if (resultRecord.model == Model::NONE) return;
        for (std::size_t k = 0; k < inlierBits.size(); ++k) {
            if (util::at(resultRecord.statuses, k) == Feature::TRACKED) inlierBits[k] = true;
        }
    }

    // Tries a pure rotation first and a general relative pose second, then keeps the record of the
    // model chosen from their inlier counts. Both attempts write to their own records, so the
    // loser cannot disturb resultRecord.
    void twoViewRansac(const RansacPointList &previous, const RansacPointList &current, const Camera &previousCamera,
                       const Camera &currentCamera) {
        const std::size_t n = previous.size();
        const bool rotationOk = rotationRansac(previous, current, previousCamera, currentCamera);
        // The short circuit saves the costlier estimation when the rotation already explains
        // enough tracks.
        const bool relativeOk = !rotationDominates(rotationRecord.inlierCount, n, tracker()) &&
                                relativePoseRansac(previous, current, previousCamera, currentCamera);
        switch (chooseTwoViewModel(rotationOk, rotationRecord.inlierCount, relativeOk, relativeRecord.inlierCount, n,
                                   tracker())) {
        case Model::ROTATION: resultRecord = rotationRecord; break;
        case Model::RELATIVE_POSE: resultRecord = relativeRecord; break;
        default: setNone(resultRecord);
        }
    }

    bool rotationRansac(const RansacPointList &previous, const RansacPointList &current, const Camera &previousCamera,
                        const Camera &currentCamera) {
        resetRecord(rotationRecord, previous.size());
        // The sampler needs two tracks. The record is already reset here, so the caller reads zero
        // inliers instead of an older count.
        if (previous.size() < 2) return false;
        rotation->estimate(previous, current, previousCamera, currentCamera, rotationRecord.statuses,
                           rotationRecord.inlierCount, engine);
        rotationRecord.model = Model::ROTATION;
        return true;
    }

    bool relativePoseRansac(const RansacPointList &previous, const RansacPointList &current,
                            const Camera &previousCamera, const Camera &currentCamera) {
        const std::size_t n = previous.size();
        // All statuses start as tracked, and the steps below only demote them.
        resetRecord(relativeRecord, n);
        valid.clear();
        correspondences.clear();
        for (std::size_t i = 0; i < n; ++i) {
            consensus::FeatureCorrespondence c;
            if (!previousCamera.pixelToNormalized(pixel(previous[i]), c.point1) ||
                !currentCamera.pixelToNormalized(pixel(current[i]), c.point2)) {
                // A track that either camera cannot normalise is an outlier at once and never
                // reaches the solver.
                relativeRecord.statuses[i] = Feature::OUTLIER;
                continue;
            }
            // Maps solver position k back to the track: if track 2 of 0 to 5 fails, `valid` is {0,
            // 1, 3, 4, 5} and k = 2 means track 3.
            valid.push_back(i);
            correspondences.push_back(c);
        }
        // Five correspondences are the minimum for an essential matrix. On this exit the record
        // still has no model and a count of zero.
        if (valid.size() < 5) return false;
        if (tracker().useFivePointRansac) {
            fivePointRansac();
        } else {
            essentialMatrixRansac();
        }
        std::uint64_t count = 0;
        // Counting from the statuses serves both solvers, which report their inliers in different
        // forms.
        for (const std::int32_t status : relativeRecord.statuses) count += Feature::isValidStatus(status);
        relativeRecord.inlierCount = count;
        relativeRecord.model = Model::RELATIVE_POSE;
        return true;
    }

    void fivePointRansac() {
        // Built on first use and kept, so later frames reuse the estimator.
        if (!relativePose)
            relativePose = consensus::ReusableRelativePoseEstimator::build(relativePoseOptions, consensus::RANSAC);
        consensus::RelativePose pose;
        relativePose->estimate(correspondences, &pose, &relativeSummary);
        // This mask is indexed by track, so tracks missing from `valid` stay 0; in
        // essentialMatrixRansac the same buffer is indexed by solver position.
        mask.assign(relativeRecord.statuses.size(), 0);
        for (const int k : relativeSummary.inliers) mask[valid[k]] = 1;
        for (std::size_t i = 0; i < mask.size(); ++i) {
            if (!mask[i]) relativeRecord.statuses[i] = Feature::OUTLIER;
        }
    }

    void essentialMatrixRansac() {
        const odometry::ParametersTracker &p = tracker();
        const int count = static_cast<int>(valid.size());
        // x and y are interleaved so that OpenCV can view the buffers as two-channel points
        // without a copy. They must not be resized while the matrices below are in use.
        previousNormalized.resize(2 * valid.size());
        currentNormalized.resize(2 * valid.size());
        for (std::size_t k = 0; k < valid.size(); ++k) {
            previousNormalized[2 * k] = correspondences[k].point1.x();
            previousNormalized[2 * k + 1] = correspondences[k].point1.y();
            currentNormalized[2 * k] = correspondences[k].point2.x();
            currentNormalized[2 * k + 1] = correspondences[k].point2.y();
        }
        const cv::Mat previousPoints(count, 1, CV_64FC2, previousNormalized.data());
        const cv::Mat currentPoints(count, 1, CV_64FC2, currentNormalized.data());
        // Starting at 1 means that a mask left unwritten rejects nobody.
        mask.assign(valid.size(), 1);
        cv::Mat maskMat(count, 1, CV_8U, mask.data());
        // Focal length 1 and centre (0, 0) fit points that are already normalised; the threshold
        // is therefore in normalised units, not pixels.
        cv::findEssentialMat(previousPoints, currentPoints, 1.0, cv::Point2d(0, 0), cv::RANSAC,
                             p.essentialMatrixConfidence, p.essentialMatrixThreshold, p.essentialMatrixMaxIterations,
                             maskMat);
        // OpenCV writes into the buffer given unless it must reallocate.
        const std::uint8_t *written = maskMat.ptr<std::uint8_t>();
        for (std::size_t k = 0; k < valid.size(); ++k) {
            if (!written[k]) relativeRecord.statuses[valid[k]] = Feature::OUTLIER;
        }
    }

    // Triangulates each track from the previous stereo pair, then fits the current pose of the
    // first camera to those points. The second camera's current points take no part. A track
    // dropped on the way keeps its false bit and so ends as an outlier.
    void stereoAbsolutePoseRansac() {
        const RansacFrame &frameA = *previousFramePair[0];
        const RansacFrame &frameB = *previousFramePair[1];
        const Camera &currentCamera = currentFramePair[0]->cameraModel();
        // Places the triangulated points in the previous coordinates of the first camera, so the
        // estimated pose is that camera's motion.
        const Eigen::Matrix4d bToA = cameraToCamera(frameA, frameB);
        matches.clear();
        matchPositions.clear();
        for (std::size_t i = 0; i < previousA.size(); ++i) {
            Eigen::Vector2d a, b, c;
            if (!frameA.cameraModel().pixelToNormalized(pixel(previousA[i]), a)) continue;
            if (!frameB.cameraModel().pixelToNormalized(pixel(previousB[i]), b)) continue;
            Eigen::Vector3d p;
            if (!odometry::triangulateTwoViews(a, b, bToA, p)) continue;
            // Refuses points behind the camera, NaN depths and points at infinity, whose inverse
            // depth is 0.
            if (!(1 / p.z() > 0)) continue;
            if (!currentCamera.pixelToNormalized(pixel(currentA[i]), c)) continue;
            // Points are passed as two ratios and an inverse depth: (1, 2, 4) becomes (0.25, 0.5,
            // 0.25).
            matches.push_back({c, Eigen::Vector3d(p.x() / p.z(), p.y() / p.z(), 1 / p.z())});
            // Remembers the candidate's position, because skipped tracks make `matches` shorter
            // than inlierBits.
            matchPositions.push_back(i);
        }
        // Three points are the minimum for a calibrated pose.
        if (matches.size() < 3) return;
        if (!absolutePose) {
            absolutePose =
                consensus::ReusableCalibratedAbsolutePoseEstimator::build(absolutePoseOptions, consensus::RANSAC);
        }
        // Scored when no sample yields a candidate: all zeros has no inliers.
        consensus::CalibratedAbsolutePose pose;
        pose.rotation.setZero();
        pose.position.setZero();
        if (!absolutePose->estimate(matches, &pose, &absoluteSummary)) return;
        resultRecord.inlierCount = absoluteSummary.inliers.size();
        // The summary counts in `matches`, so each index has to be led back to its candidate
        // first.
        for (const int k : absoluteSummary.inliers) inlierBits[matchPositions[k]] = true;
        resultRecord.model = Model::ABSOLUTE_POSE;
    }

    // Declared first because the initialisation of later members reads it.
    const odometry::Parameters parameters;
    std::mt19937 engine;
    // Raised before use, so the first checked call is number 1.
    std::uint64_t calls = 0;
    std::unique_ptr<RotRansac> rotation;
    std::unique_ptr<StereoUpright2p> upright;
    Result resultRecord;
    // The two attempts of twoViewRansac are kept apart until one is copied to resultRecord.
    Result rotationRecord;
    Result relativeRecord;
    consensus::SampleConsensusOptions relativePoseOptions;
    consensus::SampleConsensusOptions absolutePoseOptions;
    std::unique_ptr<consensus::ReusableCalibratedAbsolutePoseEstimator> absolutePose;
    std::unique_ptr<consensus::ReusableRelativePoseEstimator> relativePose;
    // Kept so that their inlier lists keep their storage.
    consensus::SampleConsensusSummary relativeSummary;
    consensus::SampleConsensusSummary absoluteSummary;

    // Work lists, cleared by every call and keeping their storage.
    std::vector<double> previousNormalized;
    std::vector<double> currentNormalized;
    std::vector<consensus::FeatureCorrespondence> correspondences;
    // Positions of the tracks that both cameras could normalise, in ascending order;
    // `correspondences` runs parallel to it.
    std::vector<std::size_t> valid;
    std::vector<std::uint8_t> mask;
    std::vector<consensus::FeatureCorrespondence2D3D> matches;
    std::vector<std::size_t> matchPositions;
    std::vector<std::uint64_t> candidateTracks;
    RansacPointList previousA, currentA, previousB, currentB;
    std::vector<RansacPointListPair> pointListPairs;
    // These lists hold pointers into the caller's frame vectors, set anew by each check and
    // meaningful only during the call.
    RansacFrameList previousFramePair;
    RansacFrameList currentFramePair;
    // One bit per candidate k of the current check, while `used` has one flag per previous feature
    // and lasts for the whole call.
    std::vector<bool> inlierBits;
    std::vector<bool> used;
};

} // namespace

const Camera &RansacFrame::cameraModel() const {
    // A frame may come without a camera; this stops with a clear error instead of dereferencing
    // null.
    if (!camera) util::throwError("Outlier check got a frame without a camera model");
    return *camera;
}

RansacPipeline::~RansacPipeline() = default;

std::unique_ptr<RansacPipeline> RansacPipeline::build(const odometry::Parameters &parameters) {
    return std::make_unique<RansacPipelineImplementation>(parameters);
}

} // namespace tracker
