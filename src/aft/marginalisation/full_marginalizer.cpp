// The full marginaliser works on a candidate copy of its first-estimate map
// and touches the main map only once the marginalisation has succeeded, so
// that a failure leaves both maps as they were.

#include "aft/marginalisation/key_frame_removal_settings.h"
#include "aft/marginalisation/marginalizers.h"
#include "aft/marginalisation/undamped_marginal.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/mapping/map_search.h"
#include "slam/optimization/map_optimizer.h"
#include "solver/marginalisation/marginal_prior_finalisation.h"
#include "util/base/error.h"

#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace aft::mapCullingHelpers {
namespace {

void copyCameras(const slam::Map &from, slam::Map &to) {
    for (const slam::Camera &camera : from.cameras()) to.addCamera(camera.id) = camera;
}

// The key frame with its velocity-and-bias block, unlinked.
void copyKeyFrame(const slam::Map &from, const slam::KeyFrame &k, slam::Map &to) {
    slam::KeyFrame &copy = to.addKeyFrame(k.id);
    copy = k;
    copy.previous = nullptr;
    if (from.hasSpeedAndBias(k.id)) to.addSpeedAndBias(k.id) = from.speedAndBias(k.id);
}

class FullMarginalizerImpl final : public FullMarginalizer {
public:
    explicit FullMarginalizerImpl(const odometry::Parameters &parameters)
        : settings(readMarginalizerSettings(parameters)),
          optimizer(slam::MapOptimizer::build(parameters, OWN_SOLVER_ADAPTER_TYPE)) {}

    bool marginalize(slam::Map &map, int keyFrameId, int successorId, int anchorId) override {
        copyFirstEstimates();
        moveAdjacentToCandidate(map, keyFrameId, successorId, anchorId);
        if (!marginalizeInCandidate(map, keyFrameId)) return false;

        for (const auto &[from, to] : movedLinks) map.removeOdometryLink(from, to);
        // The prior holds these now; left in the map they would count twice.
        for (const auto &[observer, point] : movedObservations) map.removeObservation(observer, point);
        map.removeKeyFrameObservations(keyFrameId);
        std::swap(firstEstimates, candidate);
        map.clearDensePrior();
        map.setDensePrior(firstEstimates->densePrior(), firstEstimates->densePriorVariables());
        map.removeKeyFrame(keyFrameId, false);
        return true;
    }

    void resetFromMap(slam::Map &map) override {
        firstEstimates->clear();
        if (!map.hasDensePrior()) return;
        copyCameras(map, *firstEstimates);
        int newest = -1;
        for (const slam::VariableId &v : map.densePriorVariables()) {
            copyKeyFrame(map, map.keyFrame(v.id, false), *firstEstimates);
            newest = std::max(newest, v.id);
        }
        firstEstimates->setDensePrior(map.densePrior(), map.densePriorVariables());

        toRemove.clear();
        for (slam::KeyFrame &j : map.keyFrames()) {
            if (j.id > newest) break;
            if (!firstEstimates->findKeyFrame(j.id, false)) toRemove.push_back(j.id);
            if (j.previous && map.hasOdometryLink(j.previous->id, j.id)) map.removeOdometryLink(j.previous->id, j.id);
        }
        for (int id : toRemove) map.removeKeyFrame(id, false);
    }

    const slam::Map &firstEstimateMap() const override { return *firstEstimates; }

private:
    // The candidate starts as an exact copy of the first-estimate map.
    void copyFirstEstimates() {
        everything.clear();
        everything.fillFromMap(*firstEstimates, nullptr);
        everything.copyInto(*firstEstimates, *candidate);
        if (firstEstimates->hasDensePrior())
            candidate->setDensePrior(firstEstimates->densePrior(), firstEstimates->densePriorVariables());
    }

    // Copies k, its linked neighbours and the key frames no newer than the
    // anchor that share map points with it into the candidate, with
    // the links between copied key frames and k's map points with their
    // observations. Key frames the first-estimate map holds already keep
    // their first values. The links and the other key frames' observations to
    // take out of the main map on success are noted.
    void moveAdjacentToCandidate(const slam::Map &map, int k, int s, int a) {
        slam::Map &fej = *candidate;
        if (fej.keyFrameCount() == 0) copyCameras(map, fej);

        const slam::KeyFrame &keyFrame = map.keyFrame(k, false);
        toMove.clear();
        toMove.insert(k);
        if (keyFrame.previous && map.hasOdometryLink(keyFrame.previous->id, k)) toMove.insert(keyFrame.previous->id);
        // The successor goes in even when newer than the anchor (k is the
        // anchor then): left out, its link to k would go with k, and nothing
        // would tie the newer key frames to the prior.
        if (s != -1 && map.hasOdometryLink(k, s)) toMove.insert(s);
        search->findCovisibleKeyFrames(
            map, keyFrame,
            [&](int id) {
                if (id <= a) toMove.insert(id);
            },
            1);
        for (auto it = toMove.begin(); it != toMove.end();) {
            auto current = it++;
            if (fej.findKeyFrame(*current, false)) toMove.erase(current);
        }

        movedLinks.clear();
        for (const slam::KeyFrame &j : map.keyFrames()) {
            if (toMove.contains(j.id)) copyKeyFrame(map, j, fej);
            const slam::KeyFrame *q = j.previous;
            if (!q || !(toMove.contains(j.id) || toMove.contains(q->id)) || !map.hasOdometryLink(q->id, j.id)) continue;
            if (!fej.findKeyFrame(q->id, false) || !fej.findKeyFrame(j.id, false)) continue;
            fej.setPreviousKeyFrame(j.id, q->id);
            fej.addOdometryLink(q->id, j.id) = map.odometryLink(q->id, j.id);
            movedLinks.emplace_back(q->id, j.id);
        }

        movedObservations.clear();
        for (int m : map.observedMapPointIds(k)) {
            if (fej.hasMapPoint(m)) continue;
            fej.addMapPoint(m) = map.mapPoint(m);
            for (int observer : map.sortedObservingKeyFrames(m)) {
                if (!fej.findKeyFrame(observer, false)) continue;
                fej.addObservation(observer, m) = map.observation(observer, m);
                if (observer != k) movedObservations.emplace_back(observer, m);
            }
        }
    }

    bool marginalizeInCandidate(const slam::Map &map, int x) {
        slam::Map &fej = *candidate;
        builder->reset(fej).addFixedCameras();
        keep.clear();
        for (const slam::KeyFrame &j : fej.keyFrames()) {
            if (j.id == x) continue;
            builder->addKeyFrame(j.id);
            keep.push_back({slam::VariableId::KEY_FRAME, j.id});
        }
        builder->addKeyFrame(x);
        slam::MapSlice::Builder::MapPointFilter observed;
        observed.minObservations = 1;
        builder->addMapPoints(observed).build(slice);
        if (!optimizer->marginalize(fej, slice, keep, settings.marginalizationEpsilon, prior,
                                    slam::MapOptimizer::KeptPriors::INCLUDED)) {
            util::warn("unexpected permanent marginalization failure\n");
            return false;
        }
        // Undamped where that can be had (see undamped_marginal.h).
        const bool undamped = undampedMarginalPrior(*optimizer, fej, slice, keep,
                                                    slam::MapOptimizer::KeptPriors::INCLUDED, prior,
                                                    settings.marginalizationEpsilon, undampedPrior);
        compactCandidate(map, x);
        if (undamped) {
            prior = undampedPrior;
        } else if (!finalizeMarginalPrior(prior)) {
            return false;
        }
        candidate->setDensePrior(prior, keep);
        candidate->removeKeyFrame(x, false);
        return true;
    }

    // Keeps the candidate's key frames, cameras and the map points still
    // observed somewhere; drops its factors, which the prior now holds. The
    // main map's observations of the key frame being removed do not count.
    void compactCandidate(const slam::Map &map, int leaving) {
        if (!spare) spare = slam::Map::build();
        spare->clear();
        const slam::Map &fej = *candidate;
        for (const slam::KeyFrame &j : fej.keyFrames()) copyKeyFrame(fej, j, *spare);
        for (const slam::MapPoint &m : fej.mapPoints()) {
            std::size_t seenInMap = 0;
            if (map.hasMapPoint(m.id)) {
                seenInMap = map.mapPointObservationCount(m.id) - (map.hasObservation(leaving, m.id) ? 1 : 0);
            }
            if (seenInMap > 0 || fej.mapPointObservationCount(m.id) > 0) spare->addMapPoint(m.id) = m;
        }
        copyCameras(fej, *spare);
        std::swap(candidate, spare);
    }

    const MarginalizerSettings settings;
    const std::unique_ptr<slam::MapOptimizer> optimizer;
    std::unique_ptr<slam::Map> firstEstimates = slam::Map::build();
    // The first-estimate map being worked on; it replaces the first-estimate
    // map on success.
    std::unique_ptr<slam::Map> candidate = slam::Map::build();
    std::unique_ptr<slam::Map> spare;
    std::vector<slam::VariableId> keep;
    absl::flat_hash_set<int> toMove;
    std::vector<std::pair<int, int>> movedLinks;
    std::vector<std::pair<int, int>> movedObservations; // (key frame, map point)
    std::vector<int> toRemove;
    slam::MapSlice slice, everything;
    const std::unique_ptr<slam::MapSearch> search = slam::MapSearch::build();
    const std::unique_ptr<slam::MapSlice::Builder> builder = slam::MapSlice::builder();
    solver::MarginalPrior prior, undampedPrior;
};

} // namespace

FullMarginalizer::~FullMarginalizer() = default;

std::unique_ptr<FullMarginalizer> FullMarginalizer::build(const odometry::Parameters &parameters) {
    return std::make_unique<FullMarginalizerImpl>(parameters);
}

} // namespace aft::mapCullingHelpers
