// Multi-way registration: fragments of consecutive key frames, each with one
// merged cloud in its first key frame's camera frame, registered pairwise;
// accepted pairs become loop closures of a pose graph solved on a scratch
// copy of the map.

#include "slam/registration/multiway_registration.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/mapping/map_search.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/registration/icp.h"
#include "slam/registration/multiway_registration_settings.h"
#include "util/sensors/point_cloud.h"

#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

namespace slam {
namespace {

struct Fragment {
    // Ascending id; the first is the fragment's reference key frame.
    std::vector<const KeyFrame *> keyFrames;
    // In the first key frame's camera frame; null when a link was missing.
    std::shared_ptr<util::PointCloud> cloud;
};

struct Constraint {
    int fromId = 0;
    int toId = 0;
    util::SE3d relativePose;
    LinkWeights weights{};
};

struct PairResult {
    bool ok = false;
    util::SE3d pose;
    LinkWeights weights{};
};

// The parameters the component's own ICP is built with: a fragment's cloud
// changes while its first key frame stays (the last fragment grows until it
// splits), so clouds cached by key-frame id would go stale.
odometry::Parameters icpParameters(const odometry::Parameters &parameters) {
    odometry::Parameters copy = parameters;
    copy.slam.icpKeepKeyFrameClouds = false;
    return copy;
}

// The mean of the points as the clouds of the map state it: sums in double
// precision, divided in single precision.
Eigen::Vector3f meanPoint(const std::vector<Eigen::Vector3f> &points) {
    if (points.empty()) return Eigen::Vector3f::Zero();
    Eigen::Vector3d sum = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f &p : points) sum += p.cast<double>();
    return sum.cast<float>() / static_cast<float>(points.size());
}

class MultiwayRegistrationImpl final : public MultiwayRegistration {
public:
    MultiwayRegistrationImpl(const odometry::Parameters &parameters, std::unique_ptr<MapOptimizer> mapOptimizer,
                             const IcpBuilder &buildIcp)
        : settings(readMultiwayRegistrationSettings(parameters)), mapOptimizer(std::move(mapOptimizer)),
          mapSearch(MapSearch::build()), icp(buildIcp(icpParameters(parameters), *mapSearch)), scratchMap(Map::build()),
          sliceBuilder(MapSlice::builder()) {}

    bool apply(Map &map) override {
        const std::vector<Fragment> fragments = buildFragments(map);
        if (fragments.size() < 2) return false;
        registerFragments(map, fragments);
        if (constraints.empty()) return false;
        prepareProblem(map);
        if (mapOptimizer->optimize(*scratchMap, slice) == 2) return false;
        MapSlice::CopyOptimizedValuesArgs copy;
        copy.source = scratchMap.get();
        copy.target = &map;
        slice.copyOptimizedValues(copy);
        return true;
    }

private:
    std::vector<Fragment> buildFragments(const Map &map) const {
        const std::size_t n = map.keyFrameCount();
        const std::size_t size = settings.fragmentSize;
        std::vector<Fragment> fragments;
        fragments.reserve(static_cast<std::size_t>(std::ceil(static_cast<float>(n) / static_cast<float>(size))));
        std::size_t i = 0;
        for (const KeyFrame &keyFrame : map.keyFrames()) {
            if (fragments.empty() || (i + size <= n && fragments.back().keyFrames.size() >= size)) {
                fragments.emplace_back();
            }
            fragments.back().keyFrames.push_back(&keyFrame);
            ++i;
        }
        for (Fragment &fragment : fragments) buildFragmentCloud(fragment, map);
        return fragments;
    }

    static void buildFragmentCloud(Fragment &fragment, const Map &map) {
        auto cloud = std::make_shared<util::PointCloud>();
        // Normals are kept only when every point has one; the registration
        // refuses a cloud with normals for some of its points.
        bool everyPointHasNormal = true;
        util::SE3d t;
        for (std::size_t k = 0; k < fragment.keyFrames.size(); ++k) {
            const KeyFrame &keyFrame = *fragment.keyFrames[k];
            if (k > 0) {
                const KeyFrame *previous = keyFrame.previous;
                if (!previous || !map.hasOdometryLink(previous->id, keyFrame.id)) return;
                const util::SE3d step = map.odometryLink(previous->id, keyFrame.id).relativePose.inverse();
                t = t.multiplyFloat(util::SE3f::fromTranslationQuaternion(step.translation().cast<float>(),
                                                                          step.rotation().cast<float>()));
            }
            if (!keyFrame.pointCloud) continue;
            const util::PointCloud &own = *keyFrame.pointCloud;
            for (const Eigen::Vector3f &p : own.positions)
                cloud->positions.push_back((t * p.cast<double>()).cast<float>());
            if (own.normals.size() != own.positions.size()) everyPointHasNormal = false;
            const Eigen::Matrix3f rotation = t.rotationMatrix().cast<float>();
            for (const Eigen::Vector3f &normal : own.normals) cloud->normals.push_back(rotation * normal);
        }
        if (!everyPointHasNormal) cloud->normals.clear();
        cloud->center = meanPoint(cloud->positions);
        fragment.cloud = std::move(cloud);
    }

    void registerFragments(const Map &map, const std::vector<Fragment> &fragments) {
        constraints.clear();
        for (std::size_t i = 0; i < fragments.size(); ++i) {
            // Neighbouring fragments share an odometry link already.
            for (std::size_t j = i + 2; j < fragments.size(); ++j) {
                const PairResult r = registerFragmentPair(map, fragments[j], fragments[i]);
                if (!r.ok) continue;
                constraints.push_back(
                    {fragments[j].keyFrames.front()->id, fragments[i].keyFrames.front()->id, r.pose, r.weights});
            }
        }
    }

    // The later fragment's first key frame in the earlier one's camera frame.
    PairResult registerFragmentPair(const Map &map, const Fragment &later, const Fragment &earlier) {
        PairResult result;
        if (!later.cloud || !earlier.cloud || later.cloud->positions.empty() || earlier.cloud->positions.empty()) {
            return result;
        }
        const KeyFrame &laterFirst = *later.keyFrames.front();
        const KeyFrame &earlierFirst = *earlier.keyFrames.front();
        const Eigen::Vector3d laterMean = laterFirst.pose * later.cloud->center.cast<double>();
        const Eigen::Vector3d earlierMean = earlierFirst.pose * earlier.cloud->center.cast<double>();
        const float limit = settings.fragmentDistanceLimit;
        if ((laterMean - earlierMean).squaredNorm() > static_cast<double>(limit * limit)) return result;

        const LinkWeights *weights = incomingLinkWeights(map, laterFirst);
        if (!weights) weights = incomingLinkWeights(map, earlierFirst);
        if (!weights) return result;

        const ICP::Result r = icp->compute(standIn(earlierFirst, earlier), standIn(laterFirst, later), weights->data(),
                                           settings.minOverlap, settings.minEigenRatio, false);
        if (!r.ok) return result;
        result.ok = true;
        result.pose = r.pose;
        for (std::size_t k = 0; k < result.weights.size(); ++k) {
            // Covariances: the scale multiplies the information.
            result.weights[k] = r.weights[k] / settings.loopClosureWeightScale;
        }
        return result;
    }

    // A key frame that carries the fragment's cloud at its first key frame's
    // id and pose.
    static KeyFrame standIn(const KeyFrame &first, const Fragment &fragment) {
        KeyFrame keyFrame;
        keyFrame.id = first.id;
        keyFrame.pose = first.pose;
        keyFrame.pointCloud = fragment.cloud;
        return keyFrame;
    }

    static const LinkWeights *incomingLinkWeights(const Map &map, const KeyFrame &keyFrame) {
        if (!keyFrame.previous || !map.hasOdometryLink(keyFrame.previous->id, keyFrame.id)) return nullptr;
        return &map.odometryLink(keyFrame.previous->id, keyFrame.id).weights;
    }

    void prepareProblem(Map &map) {
        sliceBuilder->reset(map).addFixedCameras().addAllKeyFrames(true);
        if (!settings.absolutePosePriors && map.keyFrameCount() > 0) {
            sliceBuilder->setKeyFrameFixed(map.keyFrames().begin()->id, true);
        }
        sliceBuilder->build(slice);
        slice.copyInto(map, *scratchMap);
        for (const KeyFrame &keyFrame : scratchMap->keyFrames()) {
            scratchMap->removeKeyFramePrior(keyFrame.id, KeyFramePrior::ODOMETRY_POSE);
        }
        for (const Constraint &constraint : constraints) {
            LoopClosureLink &link = scratchMap->addLoopClosure(constraint.fromId, constraint.toId);
            link.relativePose = constraint.relativePose;
            link.weights = constraint.weights;
            link.score = 1.0;
        }
    }

    const MultiwayRegistrationSettings settings;
    const std::unique_ptr<MapOptimizer> mapOptimizer;
    const std::unique_ptr<MapSearch> mapSearch;
    const std::unique_ptr<ICP> icp;
    const std::unique_ptr<Map> scratchMap;
    MapSlice slice;
    std::vector<Constraint> constraints;
    const std::unique_ptr<MapSlice::Builder> sliceBuilder;
};

} // namespace

std::unique_ptr<MultiwayRegistration> MultiwayRegistration::build(const odometry::Parameters &parameters,
                                                                  std::unique_ptr<MapOptimizer> mapOptimizer,
                                                                  const IcpBuilder &buildIcp) {
    return std::make_unique<MultiwayRegistrationImpl>(parameters, std::move(mapOptimizer), buildIcp);
}

} // namespace slam
