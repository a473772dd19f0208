/*
 * Answers pose and track-position queries from the filter and the track store, both held by
 * reference, so they must outlive the adapter. The two count differently: store entry 0 is the
 * current frame, which the filter calls pose -1, so an entry is the pose number plus one.
 * updateCameraPoses caches the camera poses that track positions and triangulation read, so it has
 * to run first and again whenever the trail or the filter state changes; without a cached camera a
 * position query returns false.
 */
#include "odometry/filter/ekf.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/records/vio_adapter.h"
#include "odometry/update/camera_poses.h"
#include "odometry/update/two_pose_triangulation.h"

#include <cmath>

namespace odometry {

namespace {

class EKFVioAdapterImpl : public EKFVioAdapter {
public:
    EKFVioAdapterImpl(const EKF &filter, const PoseTrailTracks &trackStore) : filter(filter), trackStore(trackStore) {}

    bool predictionAvailable() const override { return true; }

    // Finds the point in camera coordinates, from the stored depth or else by triangulation, then
    // moves it to world coordinates. `out` is written only on success, and a range limit of 0 or
    // less is off.
    bool trackPosition(int trackId, bool allowTriangulation, double minDistance, double minRange, double maxRange,
                       Eigen::Vector3d &out) const override {
        int entry = 0, camera = -1;
        Eigen::Vector3d p;
        if (!trackStore.findTrackDepth(trackId, entry, camera, p)) {
            if (!allowTriangulation || !triangulate(trackId, entry, camera, p)) return false;
            // Applies to freshly triangulated points alone; a stored depth skips it. The negated
            // comparison also rejects a NaN depth.
            if (!(p.z() > 0.0) || p.norm() < minDistance) return false;
        }
        if (minRange > 0.0 && p.norm() < minRange) return false;
        if (maxRange > 0.0 && p.norm() > maxRange) return false;
        const TrailCameraPose *record = cameraPose(entry, camera);
        if (!record) return false;
        // The rotation maps world to camera, so its transpose turns the point back: with no
        // rotation, centre (1, 0, 0) and p = (0, 0, 2) the result is (1, 0, 2).
        out = record->rotation.transpose() * p + record->center;
        return true;
    }

    Eigen::Vector3d velocity() const override { return filter.velocity(); }

    // The flag must be tested before the number: 0 is returned on failure but is also a valid
    // trail pose, and -1 is a valid answer, the current pose.
    std::pair<bool, int> nearestPoseIndex(double t, double maxTimeDifference) const override {
        const auto [found, entry] = trackStore.nearestEntryWithin(t);
        if (!found) return {false, 0};
        // Entry 0 is the frame being processed: the current pose.
        const int index = entry - 1;
        // The limit is checked against the filter's own pose time, and a limit of 0 or less turns
        // it off.
        if (maxTimeDifference > 0.0 && std::abs(t - filter.poseTime(index)) > maxTimeDifference) return {false, 0};
        return {true, index};
    }

    int poseTrailSize() const override { return static_cast<int>(trackStore.entryCount()) - 1; }
    Eigen::Vector3d posePosition(int i) const override { return filter.posePosition(i); }
    Eigen::Vector4d poseOrientation(int i) const override { return filter.poseOrientation(i); }
    double poseTime(int i) const override { return filter.poseTime(i); }
    // Time from the track store, whereas poseTime asks the filter; the + 1 turns a pose number
    // into a store entry.
    double trailFrameTime(int i) const override { return trackStore.frameSetTime(i + 1); }
    int poseFrameNumber(int i) const override { return trackStore.frameNumberAt(i + 1); }

    int updateCameraPoses(const CameraFrameList &vioFrames) override {
        cameraPoses.resize(vioFrames.size());
        for (std::size_t k = 0; k < vioFrames.size(); ++k) {
            cameraPoses[k].clear();
            // A missing frame leaves an empty list in its place, so the camera numbers still match
            // the list positions. It is counted in the return value too.
            if (!vioFrames[k]) continue;
            trackStore.listAllEntries(pairs, k);
            collectCameraPoses(filter, vioFrames, pairs, cameraPoses[k]);
        }
        return static_cast<int>(vioFrames.size());
    }

private:
    // The camera of a track-store entry as of the last updateCameraPoses;
    // null when there is none.
    const TrailCameraPose *cameraPose(int entry, int camera) const {
        // The signs are tested before the casts to an unsigned type, since trackPosition starts
        // its camera number at -1.
        if (camera < 0 || entry < 0 || static_cast<std::size_t>(camera) >= cameraPoses.size()) return nullptr;
        const std::vector<TrailCameraPose> &list = cameraPoses[static_cast<std::size_t>(camera)];
        if (static_cast<std::size_t>(entry) >= list.size()) return nullptr;
        return &list[static_cast<std::size_t>(entry)];
    }

    // From the newest and oldest first-view observations, in the camera of
    // the newest.
    bool triangulate(int trackId, int &entry, int &camera, Eigen::Vector3d &p) const {
        int newest = 0, oldest = 0;
        Eigen::Vector2d zNewest, zOldest;
        if (!trackStore.trackObservationSpan(trackId, newest, oldest, camera, zNewest, zOldest)) return false;
        const TrailCameraPose *a = cameraPose(newest, camera);
        const TrailCameraPose *b = cameraPose(oldest, camera);
        if (!a || !b) return false;
        TwoPoseTriangulation request{*a, *b, zNewest, zOldest};
        if (!request.triangulate(p)) return false;
        // The point is expressed in the newest observation's camera, so the caller must use that
        // entry for the world transform. It is set only once the triangulation has succeeded.
        entry = newest;
        return true;
    }

    const EKF &filter;
    const PoseTrailTracks &trackStore;
    std::vector<PoseTrailTracks::EntryCameraPair> pairs;
    std::vector<std::vector<TrailCameraPose>> cameraPoses;
};

} // namespace

std::unique_ptr<EKFVioAdapter> EKFVioAdapter::build(const EKF &filter, const PoseTrailTracks &trackStore,
                                                    const Parameters &) {
    return std::make_unique<EKFVioAdapterImpl>(filter, trackStore);
}

} // namespace odometry
