// One removal per VIO step once the window is over its maximum: a redundant
// second-newest key frame, else periodic thinning, else the ruler sequence
// over the oldest positions; never a key frame SLAM shares.

#include "aft/window/vio_map_culling.h"

#include "aft/window/vio_map_culling_settings.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"

#include <vector>

namespace aft {
namespace {

class VioMapCullingImpl final : public VioMapCulling {
public:
    VioMapCullingImpl(const odometry::Parameters &parameters, const VariableIdSet *shared,
                      const mapCullingHelpers::RemovalMethodBuilders &removalMethods)
        : settings(VioMapCullingSettings::fromParameters(parameters)), shared(shared),
          remover(
              mapCullingHelpers::KeyFrameRemover::build(!shared || settings.densePrior, parameters, removalMethods)) {}

    bool cull(slam::Map &map) override {
        const std::int32_t count =
            static_cast<std::int32_t>(settings.fixedKeyFrames ? countWindowKeyFrames(map) : map.keyFrameCount());
        if (count <= settings.maximum) return true;
        return chooseAndRemove(map, count);
    }

    void resetFromMap(slam::Map &map) override { remover->resetFromMap(map); }

private:
    bool isShared(int keyFrameId) const {
        return shared && shared->contains(slam::VariableId{slam::VariableId::KEY_FRAME, keyFrameId});
    }

    // Key frames SLAM handed back as fixed anchors are not linked to their
    // successor; they do not count, and go once SLAM stops sharing them.
    std::size_t countWindowKeyFrames(slam::Map &map) {
        if (!shared) return map.keyFrameCount();
        const std::size_t before = map.keyFrameCount();
        std::size_t unlinked = 0;
        removalIds.clear();
        const slam::KeyFrame *earlier = nullptr;
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) {
            if (earlier && keyFrame.previous != earlier) {
                ++unlinked;
                if (!isShared(earlier->id)) removalIds.push_back(earlier->id);
            }
            earlier = &keyFrame;
        }
        for (int id : removalIds) map.removeKeyFrame(id, false);
        return before - unlinked;
    }

    // The standing start's last key frame (a zero-velocity prior, its
    // successor without one). Culled as redundant, it would leave the first
    // moving key frames hanging on an IMU link back to the start, which over
    // seconds says little of their velocity and tilt; merged later, its prior
    // would go with it. Marginalised as the oldest, it leaves the prior in the
    // window's.
    bool isStandingEnd(const slam::Map &map, int position) const {
        if (!settings.keepStandingEnd || position < 1) return false;
        const int id = keyFrameIdFromNewest(map, position);
        return id >= 0 && hasVelocityPrior(map, id) && !hasVelocityPrior(map, keyFrameIdFromNewest(map, position - 1));
    }

    static bool hasVelocityPrior(const slam::Map &map, int keyFrameId) {
        for (const slam::KeyFramePrior &prior : map.keyFramePriors(keyFrameId)) {
            if (prior.kind == slam::KeyFramePrior::VELOCITY) return true;
        }
        return false;
    }

    bool chooseAndRemove(slam::Map &map, std::int32_t count) {
        const int secondNewest = keyFrameIdFromNewest(map, 1);
        if (secondNewest >= 0 && !isShared(secondNewest) && !isStandingEnd(map, 1) &&
            !mapCullingHelpers::isKeyFrameNeeded(map, map.keyFrame(secondNewest, false), settings.redundantWithinMetres,
                                                 settings.redundantWithinDegrees, 0)) {
            return removeAt(map, 1);
        }

        if (settings.thinningProtected > 0 && settings.thinningModulus > 1) {
            const std::int32_t start = settings.maximum - settings.thinningProtected - settings.rulerDepth - 1;
            for (std::int32_t p = start; start >= 0 && p < count; ++p) {
                const int id = keyFrameIdFromNewest(map, p);
                if (id < 0 || id % settings.thinningModulus == 0 || isShared(id)) continue;
                return removeAt(map, p);
            }
        }

        std::int32_t position = rulerPosition(count);
        if (isShared(keyFrameIdFromNewest(map, position))) {
            position = count - 1;
            for (std::int32_t p = settings.maximum; p >= 1; --p) {
                const int id = keyFrameIdFromNewest(map, p);
                if (id >= 0 && !isShared(id)) {
                    position = p;
                    break;
                }
            }
        }
        if (isStandingEnd(map, position) && !isShared(keyFrameIdFromNewest(map, count - 1))) position = count - 1;
        return removeAt(map, position);
    }

    // The lowest set bit of the removal count among the ruler's depth picks
    // how far from the oldest position to remove: the older a key frame, the
    // more of its neighbours have gone.
    std::int32_t rulerPosition(std::int32_t count) {
        const std::uint32_t removal = static_cast<std::uint32_t>(++removalCount);
        for (std::int32_t bit = 0; bit < settings.rulerDepth && bit < 32; ++bit) {
            if (removal & (1u << bit)) return count - 1 - settings.rulerDepth + bit;
        }
        return count - 1;
    }

    bool removeAt(slam::Map &map, std::int32_t position) {
        const int id = keyFrameIdFromNewest(map, position);
        if (id < 0) return true;
        const int successor = position == 0 ? -1 : keyFrameIdFromNewest(map, position - 1);
        return remover->removeKeyFrame(map, map.keyFrame(id, false), successor, anchorId(map));
    }

    // The newest shared key frame, or without SLAM the one at the exchange
    // interval's position.
    int anchorId(const slam::Map &map) const {
        if (!shared) return keyFrameIdFromNewest(map, settings.exchangeInterval - 1);
        for (const slam::KeyFrame &keyFrame : map.keyFramesReversed()) {
            if (isShared(keyFrame.id)) return keyFrame.id;
        }
        return -1;
    }

    const VioMapCullingSettings settings;
    const VariableIdSet *shared;
    std::unique_ptr<mapCullingHelpers::KeyFrameRemover> remover;
    std::int32_t removalCount = 0;
    std::vector<int> removalIds;
};

} // namespace

std::unique_ptr<VioMapCulling> VioMapCulling::build(const odometry::Parameters &parameters, const VariableIdSet *shared,
                                                    const mapCullingHelpers::RemovalMethodBuilders &removalMethods) {
    return std::make_unique<VioMapCullingImpl>(parameters, shared, removalMethods);
}

} // namespace aft
