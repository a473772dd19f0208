/*
 * Pulls a stretch of key frames into line with a loop or with landmarks, working on a scratch map
 * so that a refused result leaves the real one's poses alone. Both entry points fill the slice and
 * the private map, then share one routine that solves and checks. Slice, chain and private map are
 * members reused from call to call, so one call must finish before the next starts. The checks
 * read the optimizer's last problem and the real map's uncorrected poses, which is why the
 * write-back comes after them.
 */
#include "slam/optimization/loop_closure_optimizer.h"

#include "parameters/parameters.h"
#include "parameters/settings_copies.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/mapping/deduplicator.h"
#include "slam/optimization/loop_correction_check.h"
#include "slam/optimization/map_optimizer.h"
#include "util/base/error.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace slam {

namespace {

struct LoopClosureSettings {
    // Counts both ends of the chain: the current key frame, one between and the closing one make
    // 3.
    std::uint32_t minChainLength = 3;
    float gravityToleranceDegrees = 3.0f;
    bool useLandmarks = false;
    std::uint32_t minLandmarkInliers = 3;
    bool dryRun = false;
    // 0: no limit.
    float maxCorrectionSigmas = 0.0f;
    float correctionFloorMetres = 0.0f;
    float driftPerMetre = 0.0f;
    bool printLoopClosures = false;
};

LoopClosureSettings readLoopClosureSettings(const odometry::Parameters &parameters) {
    LoopClosureSettings s;
    parameters::copyLoopClosureSettings(s, parameters);
    return s;
}

// World down seen from the body, taking the pose as body to world. A turn about the vertical
// leaves it unchanged, so comparing two of these measures tilt and ignores heading.
Eigen::Vector3d downInBody(const util::SE3d &pose) {
    return pose.rotationMatrix().transpose() * Eigen::Vector3d(0, 0, -1);
}

class LoopClosureOptimizerImpl final : public LoopClosureOptimizer {
public:
    LoopClosureOptimizerImpl(Deduplicator &deduplicator, const odometry::Parameters &parameters,
                             DebugPublisher *debugPublisher, int adapterType)
        : settings(readLoopClosureSettings(parameters)), optimizer(MapOptimizer::build(parameters, adapterType)),
          deduplicator(deduplicator), debugPublisher(debugPublisher), builder(MapSlice::builder()),
          privateMap(Map::build()) {}

    bool closeLandmarkLoop(Map &map, KeyFrame &, Statistics &statistics) override {
        builder->reset(map).addFixedCameras().addAllKeyFrames(true);
        copyIntoPrivateMap(map);
        // With no loop end to measure from, the drift check is skipped.
        return optimizeAndCheck(map, nullptr, -1, true, statistics);
    }

    bool closeLoop(Map &map, KeyFrame &current, const KeyFrame &loop, const util::SE3d *refinedPose,
                   const std::vector<cv::DMatch> &matches, bool apply, int maxIdGap, Statistics &statistics) override {
        const char *name = refinedPose != nullptr ? "ICP:    " : "Sparse: ";
        if (debugPublisher != nullptr) statistics.attempted = true;
        buildChain(map, loop.id, current, maxIdGap, name);
        // Taken before the closing key frame is popped. A length of 1 means the current key frame
        // has no odometry link to its predecessor, so there is nothing to optimise.
        const std::size_t length = chain.size();
        if (debugPublisher != nullptr) statistics.chainLength = length;
        if (length <= 1) return false;
        // Refers to the key frame itself, not to the chain's element, so it stays valid after the
        // pop.
        const KeyFrame &last = *chain.back();
        chain.pop_back();
        if (length < settings.minChainLength && apply) return false;
        buildLoopProblem(map, current, loop.id, refinedPose, matches, last);
        if (!optimizeAndCheck(map, &current, loop.id, apply, statistics)) return false;
        if (refinedPose != nullptr && apply) current.pose = *refinedPose;
        if (!matches.empty()) deduplicator.mergeMapPoints(map, matches);
        return true;
    }

private:
    // Walks back from start, newest first, until the target, a missing odometry link or an id jump
    // larger than gap (0 or less turns that test off). With target 12, key frames 20, 15 and 12
    // all enter the chain. With a gap of 10, a step from 40 to 25 ends it at 25, since 40 > 35. At
    // a missing link the newer key frame is the last entry. Running out of predecessors is an
    // error.
    void buildChain(Map &map, int targetId, KeyFrame &start, int gap, const char *name) {
        chain.clear();
        KeyFrame *q = &start;
        for (;;) {
            KeyFrame *p = q->previous;
            chain.push_back(q);
            if (p == nullptr) util::throwError("%sdetached loop closure", name);
            if (!map.hasOdometryLink(p->id, q->id)) break;
            if (p->id == targetId || (gap > 0 && q->id > p->id + gap)) {
                chain.push_back(p);
                break;
            }
            q = p;
        }
    }

    void buildLoopProblem(Map &map, KeyFrame &current, int targetId, const util::SE3d *refinedPose,
                          const std::vector<cv::DMatch> &matches, const KeyFrame &last) {
        const bool icp = refinedPose != nullptr;
        builder->reset(map).addFixedCameras();
        // A registered pose is taken as given: the current key frame is held too, and the
        // correction spreads over the key frames between the ends.
        if (icp) builder->addFixedKeyFrame(current.id);
        builder->addFixedKeyFrame(targetId);
        // The chain may have stopped short of the target; its oldest key frame is then held as
        // well.
        if (last.id != targetId) builder->addFixedKeyFrame(last.id);
        for (const KeyFrame *k : chain) {
            // The fixed key frames went in first, so this check keeps them from being added again
            // as free.
            if (!builder->hasKeyFrame(k->id)) builder->addKeyFrame(k->id);
        }
        // Earlier loop closures of the chain bring in their other ends as fixed, so that those key
        // frames do not move with this loop.
        for (const KeyFrame *k : chain) {
            for (const LoopClosureLink &link : map.loopClosures(k->id)) {
                if (!builder->hasKeyFrame(link.toKeyFrameId)) builder->addFixedKeyFrame(link.toKeyFrameId);
            }
        }
        copyIntoPrivateMap(map);
        if (!icp) {
            for (const cv::DMatch &match : matches) addMatchedObservations(map, current, match);
        }
        // Has to follow the copy, which brings in the map's own poses.
        if (icp) privateMap->keyFrame(current.id, true).pose = *refinedPose;
    }

    // The chain's key frames observe the old map point b (fixed) where the
    // current key frame saw the new point a.
    void addMatchedObservations(Map &map, const KeyFrame &current, const cv::DMatch &match) {
        const int a = match.queryIdx, b = match.trainIdx;
        if (!map.hasObservation(current.id, a) || !map.hasMapPoint(b)) return;
        // Two matches may name the same old point; it enters the private map and the slice once.
        // The slice must already be built, as the entry is appended to the result.
        if (!privateMap->hasMapPoint(b)) {
            privateMap->addMapPoint(b).position = map.mapPoint(b).position;
            slice.entries.push_back({VariableId::MAP_POINT, b});
            slice.fixed.insert({VariableId::MAP_POINT, b});
        }
        for (const KeyFrame *s : chain) {
            // A fixed key frame seeing a fixed point would constrain nothing.
            if (slice.fixed.count({VariableId::KEY_FRAME, s->id}) > 0) continue;
            const Observation *source = nullptr;
            if (s->id == current.id) {
                source = &map.observation(current.id, a);
            } else if (map.hasObservation(s->id, b)) {
                source = &map.observation(s->id, b);
            }
            if (source == nullptr) continue;
            const Observation copy = *source;
            Observation &target = privateMap->addObservation(s->id, b);
            target = copy;
            // The observation copied from the current key frame was made of point a.
            target.mapPointId = b;
        }
    }

    void copyIntoPrivateMap(Map &map) {
        builder->build(slice);
        slice.copyInto(map, *privateMap);
        privateMap->setAbsoluteAligned(map.isAbsoluteAligned());
    }

    // `current` and `loopId` name the loop's two ends; null for a landmark loop.
    bool optimizeAndCheck(Map &map, const KeyFrame *current, int loopId, bool apply, Statistics &statistics) {
        // Dropped from the private copy alone; this leaves the real map's priors in place.
        for (const KeyFrame &k : privateMap->keyFrames())
            privateMap->removeKeyFramePrior(k.id, KeyFramePrior::ODOMETRY_POSE);
        // Only 2 counts as failure; a solve without a decrease (1) still goes on to the checks.
        if (optimizer->optimize(*privateMap, slice) == 2) {
            if (debugPublisher != nullptr) statistics.solveFailed = true;
            return false;
        }
        // The smallest cosine belongs to the largest tilt away from the odometry's pose, so one
        // tilted key frame refuses the whole loop. A cosine of 0.998 is about 3.6 degrees, over a
        // tolerance of 3. With no free key frame it stays 1, an angle of 0.
        double smallestCosine = 1.0;
        for (const KeyFrame &k : privateMap->keyFrames()) {
            if (slice.fixed.count({VariableId::KEY_FRAME, k.id}) > 0) continue;
            const KeyFrame *original = map.findKeyFrame(k.id, true);
            if (original == nullptr) continue;
            smallestCosine = std::min(smallestCosine, downInBody(k.pose).dot(downInBody(original->odometryPose)));
        }
        // Rounding can push the dot product of two unit vectors just past 1, where acos gives NaN,
        // hence the clamp. The factor turns radians into degrees.
        const double angle = std::acos(std::max(-1.0, std::min(1.0, smallestCosine))) * 57.29577951308232;
        statistics.maxGravityAngleChangeDegrees = angle;
        if (angle > settings.gravityToleranceDegrees) return false;
        int invalidLinks = 0;
        // Judges the problem just solved, so no other may be stated in between. A single invalid
        // link refuses the loop.
        optimizer->classifyOdometryLinks(*privateMap, [&](int, int, bool valid) { invalidLinks += valid ? 0 : 1; });
        if (invalidLinks > 0) {
            if (debugPublisher != nullptr) statistics.invalidOdometryLinks = true;
            return false;
        }
        if (settings.useLandmarks) {
            std::uint32_t inliers = 0;
            optimizer->classifyLandmarkObservations(*privateMap,
                                                    [&](int, int, int, bool outlier) { inliers += outlier ? 0 : 1; });
            if (inliers < settings.minLandmarkInliers) return false;
        }
        if (current != nullptr && !correctionExplainedByDrift(map, *current, loopId)) return false;
        if (settings.dryRun) return true;
        if (apply) {
            commit.source = privateMap.get();
            commit.target = &map;
            slice.copyOptimizedValues(commit);
        }
        return true;
    }

    // With the limit off but printing on, the correction is measured for the message alone. A move
    // of 1.2 m against 0.2 m of drift and a floor of 0.1 m is 1.2 / 0.3 = 4 sigmas, refused at a
    // limit of 3. A path that cannot be measured gives 0 sigmas and passes.
    bool correctionExplainedByDrift(const Map &map, const KeyFrame &current, int loopId) const {
        const bool limited = settings.maxCorrectionSigmas > 0.0f;
        if (!limited && !settings.printLoopClosures) return true;
        DriftBounds bounds;
        bounds.floorMetres = settings.correctionFloorMetres;
        bounds.perMetre = settings.driftPerMetre;
        const LoopCorrection correction =
            measureLoopCorrection(map, current, loopId, bounds, [&](int id, Eigen::Vector3d &position) {
                if (slice.fixed.count({VariableId::KEY_FRAME, id}) > 0) return false;
                const KeyFrame *optimised = privateMap->findKeyFrame(id, true);
                if (optimised == nullptr) return false;
                position = optimised->pose.translation();
                return true;
            });
        const bool explained = !limited || correction.largestSigmas <= double(settings.maxCorrectionSigmas);
        if (settings.printLoopClosures) {
            std::fprintf(stderr,
                         "Orvanta DEBUG: loop %d-%d %s key frame %d by %.3f m, %.1f times the odometry's drift\n",
                         current.id, loopId, explained ? "moves" : "refused: it moves", correction.keyFrameId,
                         correction.metres, correction.largestSigmas);
        }
        return explained;
    }

    const LoopClosureSettings settings;
    std::unique_ptr<MapOptimizer> optimizer;
    // Held by reference, so it has to outlive this object.
    Deduplicator &deduplicator;
    DebugPublisher *debugPublisher;
    std::vector<KeyFrame *> chain;
    // Its fixed set also tells the checks which key frames could not move.
    MapSlice slice;
    std::unique_ptr<MapSlice::Builder> builder;
    std::unique_ptr<Map> privateMap;
    MapSlice::CopyOptimizedValuesArgs commit;
};

} // namespace

std::unique_ptr<LoopClosureOptimizer> LoopClosureOptimizer::build(Deduplicator &deduplicator,
                                                                  const odometry::Parameters &parameters,
                                                                  DebugPublisher *debugPublisher, int adapterType) {
    return std::make_unique<LoopClosureOptimizerImpl>(deduplicator, parameters, debugPublisher, adapterType);
}

} // namespace slam
