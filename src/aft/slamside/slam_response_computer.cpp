// Shared key frames, fixed anchors and the dense prior of a SLAM response.

#include "aft/slamside/slam_response_computer.h"

#include "aft/exchange/slam_to_vio_response.h"
#include "aft/slamside/slamside_settings.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/mapping/map_search.h"
#include "slam/optimization/map_optimizer.h"
#include "solver/marginalisation/marginal_prior_finalisation.h"

#include <algorithm>
#include <limits>
#include <set>
#include <vector>

namespace aft {
namespace {

// The own sliding-window solver, which marginalises.
constexpr int OWN_SOLVER_ADAPTER_TYPE = 2;

bool byId(const slam::VariableId &a, const slam::VariableId &b) { return a.id < b.id; }

slam::VariableId keyFrameVariable(int id) { return {slam::VariableId::KEY_FRAME, id}; }

// The key frame `steps` positions behind the newest, or the oldest when the
// map is shorter.
int keyFrameIdStepsBehindNewest(const slam::Map &map, std::int64_t steps) {
    int id = -1;
    std::int64_t position = 0;
    for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
        id = keyFrame.id;
        if (position++ == steps) break;
    }
    return id;
}

double squaredDistance(const slam::KeyFrame &a, const slam::KeyFrame &b) {
    return (a.pose.translation() - b.pose.translation()).squaredNorm();
}

class SlamResponseComputerImpl final : public SlamResponseComputer {
public:
    explicit SlamResponseComputerImpl(const odometry::Parameters &parameters)
        : parameters(parameters), settings(SlamResponseSettings::fromParameters(parameters)),
          mapOptimizer(slam::MapOptimizer::build(this->parameters, OWN_SOLVER_ADAPTER_TYPE)),
          sliceBuilder(slam::MapSlice::builder()), mapSearch(slam::MapSearch::build()) {}

    void compute(slam::Map &slamMap, const VariableIdSet &messageShared, SlamToVioResponse &response,
                 const AdjustedBySlam &adjustedBySlam) override {
        if (!selectNewSharedVariables(slamMap, messageShared, response.sharedVariables)) {
            response.failed = true;
            return;
        }
        slam::Map &responseMap = response.mapForFill();
        slice.clear();
        slice.fixed.clear();
        if (settings.densePrior) {
            // A prior around key frames SLAM never moved would hold the window
            // at its own older estimates (and count its information twice).
            response.hasMarginalPrior = allAdjusted(response.sharedVariables, adjustedBySlam);
            if (response.hasMarginalPrior) {
                if (!computeMarginalPrior(slamMap, response.sharedVariables, response.marginalPrior)) {
                    response.failed = true;
                }
                slice.clear();
                slice.fixed.clear();
                const slam::VariableId oldest = response.sharedVariables.at(0);
                slice.entries.push_back(oldest);
                slice.fixed.insert(oldest);
            }
        } else if (settings.fixedKeyFrames) {
            addFixedKeyFrames(slamMap, response.sharedVariables, adjustedBySlam);
        } else {
            for (const slam::VariableId &variable : response.sharedVariables) {
                if (!isAdjusted(adjustedBySlam, variable.id)) continue;
                slice.entries.push_back(variable);
                slice.fixed.insert(variable);
            }
        }
        slice.copyInto(slamMap, responseMap);
    }

private:
    bool selectNewSharedVariables(const slam::Map &map, const VariableIdSet &messageShared,
                                  std::vector<slam::VariableId> &out) {
        out.clear();
        if (messageShared.empty()) return true;
        if (map.keyFrameCount() == 0) return false;
        const slam::KeyFrame &newest = *map.keyFramesReversed().begin();
        const int cutoff = keyFrameIdStepsBehindNewest(map, settings.windowDepth);
        out.push_back(keyFrameVariable(newest.id));
        mapSearch->findCovisibleKeyFrames(
            map, newest,
            [&](int id) {
                if (id >= cutoff && messageShared.contains(keyFrameVariable(id))) out.push_back(keyFrameVariable(id));
            },
            settings.covisibilityThreshold);
        std::sort(out.begin(), out.end(), byId);
        // A negative limit (a window smaller than the exchange) keeps all.
        const std::int32_t limit = settings.vioWindowKeyFrames - settings.exchangeInterval - 1;
        if (limit >= 0 && out.size() > static_cast<std::size_t>(limit)) out.resize(static_cast<std::size_t>(limit));
        return !out.empty();
    }

    // An empty test accepts every key frame.
    static bool isAdjusted(const AdjustedBySlam &adjustedBySlam, int keyFrameId) {
        return !adjustedBySlam || adjustedBySlam(keyFrameId);
    }

    static bool allAdjusted(const std::vector<slam::VariableId> &variables, const AdjustedBySlam &adjustedBySlam) {
        return std::all_of(variables.begin(), variables.end(),
                           [&](const slam::VariableId &variable) { return isAdjusted(adjustedBySlam, variable.id); });
    }

    // The shared key frames, then anchors older than the exchange window:
    // alternately the one nearest to the newest shared key frame and the one
    // farthest from all chosen so far. Only key frames SLAM moved go back: an
    // untouched copy is the window's own older estimate, and fixing the window
    // to it would undo what the window learnt since. The others still count
    // as chosen, so anchors spread away from them too.
    void addFixedKeyFrames(slam::Map &map, const std::vector<slam::VariableId> &shared,
                           const AdjustedBySlam &adjustedBySlam) {
        slam::MapSlice::Builder &builder = sliceBuilder->reset(map);
        chosen.clear();
        for (const slam::VariableId &variable : shared) {
            chosen.push_back(&map.keyFrame(variable.id, false));
            if (!isAdjusted(adjustedBySlam, variable.id)) continue;
            builder.addFixedKeyFrame(variable.id);
            builder.addMapPointsOfKeyFrame(variable.id);
        }
        const slam::KeyFrame &reference = *chosen.back();
        const int cutoff =
            keyFrameIdStepsBehindNewest(map, std::max<std::uint32_t>(settings.exchangeInterval, settings.windowDepth));
        candidates.clear();
        mapSearch->findCovisibleKeyFrames(
            map, reference,
            [&](int id) {
                if (id < cutoff && isAdjusted(adjustedBySlam, id)) candidates.insert(id);
            },
            1);

        while (chosen.size() < static_cast<std::size_t>(std::max(settings.vioWindowKeyFrames, 0)) &&
               !candidates.empty()) {
            const int pick = chosen.size() % 2 == 1 ? nearestCandidate(map, reference) : farthestCandidate(map);
            builder.addFixedKeyFrame(pick);
            candidates.erase(pick);
            chosen.push_back(&map.keyFrame(pick, false));
        }
        builder.pruneMapPoints(2).build(slice);
    }

    // Of equal distances the smallest id (candidates ascend).
    int nearestCandidate(const slam::Map &map, const slam::KeyFrame &reference) const {
        int best = -1;
        float bestDistance = 0.0f;
        for (int id : candidates) {
            const float distance = static_cast<float>(squaredDistance(map.keyFrame(id, false), reference));
            if (best < 0 || distance < bestDistance) {
                best = id;
                bestDistance = distance;
            }
        }
        return best;
    }

    int farthestCandidate(const slam::Map &map) const {
        int best = -1;
        float bestDistance = 0.0f;
        for (int id : candidates) {
            const slam::KeyFrame &candidate = map.keyFrame(id, false);
            float nearest = std::numeric_limits<float>::infinity();
            for (const slam::KeyFrame *keyFrame : chosen) {
                nearest = std::min(nearest, static_cast<float>(squaredDistance(candidate, *keyFrame)));
            }
            if (best < 0 || nearest > bestDistance) {
                best = id;
                bestDistance = nearest;
            }
        }
        return best;
    }

    // The shared key frames lead the slice; the newest W key frames are
    // variables and the map points of the newest W + 1 take part.
    bool computeMarginalPrior(slam::Map &map, const std::vector<slam::VariableId> &shared,
                              solver::MarginalPrior &prior) {
        slam::MapSlice::Builder &builder = sliceBuilder->reset(map).addFixedCameras();
        for (const slam::VariableId &variable : shared) builder.addKeyFrame(variable.id);
        std::int32_t position = 0;
        for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
            builder.addMapPointsOfKeyFrame(keyFrame.id);
            if (position++ == settings.windowDepth) break;
            if (!builder.hasKeyFrame(keyFrame.id)) builder.addKeyFrame(keyFrame.id);
        }
        builder.build(slice);
        return mapOptimizer->marginalize(map, slice, shared, settings.marginalizationConstant, prior,
                                         slam::MapOptimizer::KeptPriors::INCLUDED) &&
               finalizeMarginalPrior(prior);
    }

    const odometry::Parameters parameters;
    const SlamResponseSettings settings;
    std::unique_ptr<slam::MapOptimizer> mapOptimizer;
    std::unique_ptr<slam::MapSlice::Builder> sliceBuilder;
    slam::MapSlice slice;
    std::unique_ptr<slam::MapSearch> mapSearch;
    std::set<int> candidates;
    std::vector<const slam::KeyFrame *> chosen;
};

} // namespace

std::unique_ptr<SlamResponseComputer> SlamResponseComputer::build(const odometry::Parameters &parameters) {
    return std::make_unique<SlamResponseComputerImpl>(parameters);
}

} // namespace aft
