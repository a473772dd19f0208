// Re-recognition of old map parts: candidate collection, the visibility
// filter, descriptor and reprojection matching, RANSAC and key-frame votes.

#include "slam/relocalization/re_recognition.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/map_search.h"
#include "slam/mapping/reprojection_search.h"
#include "slam/records/debug_publisher.h"
#include "tracker/descriptors/descriptors.h"

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <functional>
#include <map>
#include <utility>

namespace slam {
namespace {

// localMinShared has no parameter behind it and stays at 50; from() replaces the other defaults.
struct ReRecognitionSettings {
    unsigned minVotes = 10;
    int minMatchesBeforeRansac = 75;
    int minMatchesAfterRansac = 75;
    double minSeparationSeconds = 5.0;
    unsigned minDescriptorMatchesAfterRansac = 15;
    float relativeMaxDescriptorDistance = 0.2f;
    // Key frames sharing at least this many map points are local.
    int localMinShared = 50;

    static ReRecognitionSettings from(const odometry::ParametersSlam &slam) {
        ReRecognitionSettings s;
        s.minVotes = slam.reRecognitionMinVotes;
        s.minMatchesBeforeRansac = static_cast<int>(slam.reRecognitionMinMatches);
        s.minMatchesAfterRansac = static_cast<int>(slam.reRecognitionMinPoseMatches);
        s.minSeparationSeconds = static_cast<double>(slam.reRecognitionMinSeparation);
        s.minDescriptorMatchesAfterRansac = slam.loopClosureMinInliers;
        s.relativeMaxDescriptorDistance = slam.descriptorMatchThreshold;
        return s;
    }
};

// Both public searches fill candidates and hand over to coreSearch, which gets a starting pose
// from the key frame itself or from a descriptor RANSAC and passes it to verify. verify adds
// reprojection matches, runs RANSAC over the whole list and lets the old key frames vote. The
// containers below are scratch state shared between these methods, so one instance handles one
// search at a time.
class ReRecognitionImpl final : public ReRecognition {
public:
    ReRecognitionImpl(const odometry::Parameters &parameters, DebugPublisher *debugPublisher)
        : settings(ReRecognitionSettings::from(parameters.slam)), descriptors(Descriptors::build(parameters)),
          reprojectionSearch(ReprojectionSearch::build(ReprojectionSearchSettings::fromParameters(parameters.slam))),
          loopClosureRansac(LoopClosureRansac::build(parameters, debugPublisher)), mapSearch(MapSearch::build()),
          debugPublisher(debugPublisher),
          cosMaxViewAngle(std::cos(double(descriptors->properties().maxViewAngle()) * M_PI / 180.0)) {}

    // Collects the points of old, non-local key frames, cuts them down to the visible ones and
    // searches those. The cut projects with the key frame's present pose, so a point that drift
    // has moved out of view is not tried here.
    bool matchMapPointsOutsideLocalMap(const Map &map, const KeyFrame &keyFrame, const Camera &camera,
                                       bool tryPosePrior, bool tryDescriptors, Result &result) override {
        clearResult(result);
        localKeyFrames.clear();
        mapSearch->findCovisibleKeyFrames(
            map, keyFrame, [this](int id) { localKeyFrames.insert(id); }, settings.localMinShared);
        seenMapPoints.clear();
        for (int id : map.observedMapPointIds(keyFrame.id)) seenMapPoints.insert(id);

        collected.clear();
        for (const KeyFrame &old : map.keyFrames()) {
            // Stopping, not skipping, relies on keyFrames() running from old to new. With a
            // separation of 5 s and a key frame at 100 s, one at 95 s is still searched and one at
            // 96 s ends the loop.
            if (isRecent(old, keyFrame)) break;
            // Points of a local key frame are skipped but not marked as seen, so one that an old
            // non-local key frame also observes can still be collected.
            if (localKeyFrames.contains(old.id)) continue;
            for (int id : map.observedMapPointIds(old.id)) {
                // The set starts with the key frame's own points, so this one test drops those as
                // well as points met in an earlier key frame.
                if (!seenMapPoints.insert(id).second) continue;
                // Points the key frame already observed at the latest search.
                if (!ownMapPoints.contains(id)) collected.push_back(id);
            }
        }
        keepVisible(map, keyFrame, camera);
        return coreSearch(map, keyFrame, camera, tryPosePrior, tryDescriptors, result);
    }

    // Takes each map point that has descriptors, whatever its age or visibility, and starts from
    // descriptor matches instead of the key frame's pose. Recent key frames are held back only
    // when votes are counted.
    bool matchAllMapPoints(const Map &map, const KeyFrame &keyFrame, const Camera &camera, Result &result) override {
        clearResult(result);
        candidates.clear();
        for (const MapPoint &point : map.mapPoints())
            if (map.hasDescriptorObservations(point.id)) candidates.push_back(point.id);
        return coreSearch(map, keyFrame, camera, false, true, result);
    }

    void setLoadedKeyFrames(int largestId) override { largestLoadedKeyFrameId = largestId; }

    bool falseQuery(int, int, int) const override { return false; }

    cv::Mat debugImage(const cv::Mat &image) const override { return image.clone(); }

private:
    // Recency only compares key frames of one recording: a loaded map's key
    // frames may carry any time, often the very times of the new session
    // (the same recording replayed), and must stay candidates.
    bool isRecent(const KeyFrame &a, const KeyFrame &b) const {
        if (a.id <= largestLoadedKeyFrameId || b.id <= largestLoadedKeyFrameId) return false;
        return std::abs(a.time - b.time) < settings.minSeparationSeconds;
    }

    static void clearResult(Result &result) {
        result.matchedKeyFrame = nullptr;
        result.matches.clear();
        result.finalRansac.reset();
        result.workingRansac.reset();
        result.foundWithPosePrior = false;
        result.statistics = Statistics();
    }

    // Keeps the collected points that have descriptors, project into the
    // camera and were once seen from a similar direction.
    void keepVisible(const Map &map, const KeyFrame &keyFrame, const Camera &camera) {
        candidates.clear();
        const util::SE3d worldToCamera = camera.pose * keyFrame.pose.inverse();
        const Eigen::Vector3d centre = worldToCamera.inverse().translation();
        for (int id : collected) {
            if (!map.hasDescriptorObservations(id)) continue;
            const Eigen::Vector3d &position = map.mapPoint(id).position;
            Eigen::Vector2f pixel;
            if (!camera.model || !camera.model->projectToUndistortedPixel(worldToCamera * position, pixel)) continue;
            const Eigen::Vector3d towardsPoint = (position - centre).normalized();
            bool similarView = false;
            for (const DescriptorObservationView &view : map.descriptorObservations(id)) {
                const Eigen::Vector3d direction(view.values[0], view.values[1], view.values[2]);
                // One stored view from a similar direction is enough. The dot product is the
                // cosine of the angle only for a unit-length stored direction that runs from
                // viewer to point in world axes. With a limit of 60 degrees the bound is 0.5: a
                // view 50 degrees off (0.64) passes, one 70 degrees off (0.34) does not.
                if (direction.dot(towardsPoint) > cosMaxViewAngle) {
                    similarView = true;
                    break;
                }
            }
            if (similarView) candidates.push_back(id);
        }
    }

    void reportStage(Stage stage) const {
        if (debugPublisher) debugPublisher->setLoopClosureStage(stage);
    }

    // Tries the key frame's own pose first if asked, and a success there skips the descriptor
    // matching; a failure falls through to the descriptor attempt when that is allowed. When the
    // search fails, result.pose stays the key frame's pose.
    bool coreSearch(const Map &map, const KeyFrame &keyFrame, const Camera &camera, bool tryPosePrior,
                    bool tryDescriptors, Result &result) {
        result.pose = keyFrame.pose;
        result.matchedKeyFrame = nullptr;
        result.statistics = Statistics();
        if (debugPublisher) {
            for (int id : map.observedMapPointIds(keyFrame.id))
                if (map.hasDescriptorObservations(id)) ++result.statistics.mapPointsWithDescriptors;
            result.statistics.candidates = candidates.size();
        }
        if (candidates.empty()) {
            reportStage(NO_CANDIDATES);
            return false;
        }
        if (tryPosePrior) {
            result.matches.clear();
            if (verify(map, keyFrame, camera, keyFrame.pose, result)) {
                result.foundWithPosePrior = true;
                return true;
            }
        }
        if (tryDescriptors) {
            // Drops what a failed pose-prior attempt left behind, so that it cannot mix with the
            // descriptor matches.
            result.matches.clear();
            descriptors->utils().matchMapPoints(map, keyFrame.id, candidates, result.matches,
                                                settings.relativeMaxDescriptorDistance);
            if (debugPublisher) result.statistics.descriptorMatches = result.matches.size();
            // finalRansac holds this first estimate for now; verify replaces it once its own
            // RANSAC passes, even if the vote then fails.
            loopClosureRansac->ransac(map, keyFrame, camera, result.matches, result.finalRansac);
            if (debugPublisher) result.statistics.descriptorMatchesAfterRansac = result.matches.size();
            if (result.matches.size() < settings.minDescriptorMatchesAfterRansac) {
                reportStage(TOO_FEW_DESCRIPTOR_MATCHES);
                return false;
            }
            return verify(map, keyFrame, camera, result.finalRansac.pose.inverse(), result);
        }
        result.matches.clear();
        return false;
    }

    // Accepts the matches in result.matches plus those found by reprojection
    // from `guess` (a pose of the key frame) when RANSAC and the key-frame
    // votes agree.
    bool verify(const Map &map, const KeyFrame &keyFrame, const Camera &camera, const util::SE3d &guess,
                Result &result) {
        // Appends, so after the descriptor attempt RANSAC sees the surviving descriptor matches
        // together with the new ones, while after a pose prior it sees reprojection matches only.
        searchByReprojection(map, keyFrame, camera, guess, result.matches);
        if (debugPublisher) result.statistics.reprojectionMatches = result.matches.size();
        if (static_cast<int>(result.matches.size()) < settings.minMatchesBeforeRansac) {
            reportStage(TOO_FEW_REPROJECTION_MATCHES);
            return false;
        }
        loopClosureRansac->ransac(map, keyFrame, camera, result.matches, result.workingRansac);
        if (debugPublisher) {
            result.statistics.finalRansacMatches = result.matches.size();
            result.statistics.pnpRefined = result.workingRansac.pnpRefined;
            result.statistics.pointAligned = result.workingRansac.pointAligned;
        }
        if (static_cast<int>(result.matches.size()) < settings.minMatchesAfterRansac || !result.workingRansac.success) {
            reportStage(TOO_FEW_RANSAC_INLIERS);
            return false;
        }
        const util::SE3d pose = result.workingRansac.pose.inverse();
        result.finalRansac = result.workingRansac;

        votes.clear();
        for (const cv::DMatch &match : result.matches) {
            // A match votes for the old key frames that observe its candidate point. If key frames
            // 3 and 8 see one point and only 3 sees another, 3 gets two votes and 8 gets one.
            for (int id : map.observingKeyFrames(match.trainIdx)) {
                if (id == keyFrame.id) continue;
                const KeyFrame *voter = map.findKeyFrame(id, false);
                if (!voter || isRecent(*voter, keyFrame)) continue;
                ++votes[id];
            }
        }
        int bestId = -1;
        unsigned bestVotes = 0;
        // Ascending ids: among equal counts the first (lowest) stays.
        for (const auto &[id, count] : votes) {
            if (count > bestVotes) {
                bestVotes = count;
                bestId = id;
            }
        }
        if (debugPublisher && bestId >= 0) {
            result.statistics.bestVotes = bestVotes;
            result.statistics.bestKeyFrameDistance =
                (map.keyFrame(bestId, false).pose.translation() - keyFrame.pose.translation()).norm();
        }
        // The test against 1 matters when minVotes is 0: without votes bestId is still -1, and
        // there is no key frame to look up.
        if (bestVotes < 1 || bestVotes < settings.minVotes) {
            reportStage(TOO_FEW_VOTES);
            return false;
        }
        result.matchedKeyFrame = &map.keyFrame(bestId, false);
        result.pose = pose;
        return true;
    }

    // Appends to `matches` the candidates found by projecting them from
    // `guess`, each (candidate, own point) pair once.
    void searchByReprojection(const Map &map, const KeyFrame &keyFrame, const Camera &camera, const util::SE3d &guess,
                              std::vector<cv::DMatch> &matches) {
        ownMapPoints.clear();
        queries.clear();
        for (const Observation &observation : map.keyFrameObservations(keyFrame.id)) {
            if (observation.measurements.empty() || observation.measurements.front().cameraId != camera.id) continue;
            // notOwn reads this set during the search below, so it has to be complete before the
            // search starts.
            ownMapPoints.insert(observation.mapPointId);
            const Observation::Measurement &m = observation.measurements.front();
            Eigen::Vector2f pixel(-1.0f, -1.0f);
            if (!camera.model || !camera.model->distort({m.x, m.y}, pixel)) pixel = {-1.0f, -1.0f};
            // One query per stored descriptor view, carrying the map point id in place of a key
            // point index, so several queries can stand for one own point.
            for (const DescriptorObservationView &view : map.descriptorObservations(observation.mapPointId))
                queries.emplace_back(pixel.x(), pixel.y(), observation.mapPointId, view, view.descriptor());
        }
        // The guess goes into a copy that is handed to the search, so the real key frame keeps its
        // pose.
        guessedKeyFrame = keyFrame;
        guessedKeyFrame.pose = guess;
        found.clear();
        reprojectionSearch->searchByReprojection(map, guessedKeyFrame, camera, candidates, queries, notOwn, false,
                                                 found);
        pairs.clear();
        for (cv::DMatch match : found) {
            // queryIdx arrives as an index into queries and becomes a map point id. If queries 0
            // and 2 both belong to point 40 and both hit candidate 9, the pair (9, 40) comes up
            // twice and is added once.
            match.queryIdx = queries[static_cast<std::size_t>(match.queryIdx)].keyPointIndex;
            if (!pairs.insert({match.trainIdx, match.queryIdx}).second) continue;
            matches.push_back(match);
        }
    }

    const ReRecognitionSettings settings;
    std::unique_ptr<Descriptors> descriptors;
    std::unique_ptr<ReprojectionSearch> reprojectionSearch;
    std::unique_ptr<LoopClosureRansac> loopClosureRansac;
    std::unique_ptr<MapSearch> mapSearch;
    DebugPublisher *debugPublisher;
    // Declared after descriptors, because members initialise in declaration order and this one
    // reads its properties.
    const double cosMaxViewAngle;
    // Ids up to and including this one count as belonging to a loaded map; with -1, no id from 0
    // upwards does.
    int largestLoadedKeyFrameId = -1;

    // The tie rule in verify needs the ascending order; a hash map would make the winner among
    // equal counts arbitrary.
    std::map<int, unsigned> votes;
    absl::flat_hash_set<int> localKeyFrames;
    absl::flat_hash_set<int> seenMapPoints;
    // The query key frame's own points at the latest reprojection search.
    absl::flat_hash_set<int> ownMapPoints;
    absl::flat_hash_set<std::pair<int, int>> pairs;
    std::vector<int> collected;
    std::vector<int> candidates;
    std::vector<KeyPointWithDescriptorObservation> queries;
    KeyFrame guessedKeyFrame;
    std::vector<cv::DMatch> found;
    // Captures this, so it sees the current ownMapPoints at each call, and the object must not be
    // moved.
    const std::function<bool(const MapPoint &)> notOwn = [this](const MapPoint &point) {
        return !ownMapPoints.contains(point.id);
    };
};

} // namespace

ReRecognition::~ReRecognition() = default;

std::unique_ptr<ReRecognition> ReRecognition::build(const odometry::Parameters &parameters,
                                                    DebugPublisher *debugPublisher) {
    return std::make_unique<ReRecognitionImpl>(parameters, debugPublisher);
}

} // namespace slam
