/*
 * Gives feature tracks a map point and records the new key frame's view of it. For each track,
 * createVioMapPoints gathers undistorted measurements and reuses the track's point, or places a
 * new one from depth, from two views of this key frame, or from a view remembered in an earlier
 * one. A track that cannot be placed yet is remembered and tried again in later calls; once it is
 * placed, the remembered key frames observe the point too. A final clean-up drops what belongs to
 * tracks absent from the call.
 */
#include "slam/mapping/vio_map_point_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/mapping/triangulate_rays.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"

#include <absl/container/flat_hash_set.h>

#include <cmath>
#include <optional>

namespace slam {
namespace {

using Measurements = std::vector<Observation::Measurement>;

// A view of a track in a key frame that could not place its point yet.
struct RememberedView {
    // An id rather than a pointer, as the key frame may leave the map while the view waits; users
    // look it up again and skip it when it is gone.
    int keyFrameId = 0;
    Measurements measurements;
};

struct PendingTrack {
    std::vector<RememberedView> views;
};

class VioMapPointCreatorImpl : public VioMapPointCreator {
public:
    VioMapPointCreatorImpl(unsigned &nextMapPointId, const Settings &settings)
        : nextMapPointId(nextMapPointId), settings(settings) {}

    // The two maps belong to the caller and are changed together to stay in step. With
    // createFromTracks off nothing happens, not even the clean-up.
    void createVioMapPoints(Map &map, KeyFrame &keyFrame, absl::flat_hash_map<int, int> &trackToMapPoint,
                            absl::flat_hash_map<int, int> &mapPointToTrack, std::vector<TrackAssociation> &associations,
                            const std::vector<const tracker::Frame *> &frames, const VioTracks &input) override {
        if (!settings.createFromTracks) return;
        // Indexed by frame index, which also serves as the camera id. An entry without a value
        // means the map has no such camera, and views through it are skipped.
        cameraToWorld.assign(frames.size(), std::nullopt);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            if (map.hasCamera(int(i))) cameraToWorld[i] = keyFrame.pose * map.camera(int(i)).pose.inverse();
        }
        handledMapPoints.clear();
        seenTracks.clear();

        // Slots are read by the track's index g, so they are used only when there is one entry for
        // each track.
        const bool hasDescriptors = input.descriptorSlots.size() == input.tracks.size();
        for (std::size_t g = 0; g < input.tracks.size(); ++g) {
            const tracker::Feature &track = input.tracks[g];
            // Noted before the first `continue`, so a track without a usable view this time keeps
            // its map point and waiting views through cleanUp.
            seenTracks.insert(track.id);

            Observation observation;
            observation.depth = track.depth;
            std::optional<Eigen::Vector3d> position;
            buildObservation(map, frames, track, observation, position);
            if (observation.measurements.empty()) continue;

            int mapPointId = -1;
            const auto known = trackToMapPoint.find(track.id);
            // An id whose point has left the map counts as unknown, so the track goes through
            // placement again.
            if (known != trackToMapPoint.end() && map.hasMapPoint(known->second)) mapPointId = known->second;

            if (mapPointId < 0) {
                // A new point; a track whose earlier point left the map gets a
                // fresh id too, never the removed one's.
                if (!position) position = triangulate(map, keyFrame, track.id, observation.measurements);
                if (!position) {
                    remember(track.id, keyFrame.id, observation.measurements);
                    continue;
                }
                // Has to run before trackToMapPoint is overwritten, as it reads the old id from
                // there. If track 7 had the removed point 40 and now gets 52, entry 40 goes first,
                // then 7 and 52 are linked both ways.
                if (known != trackToMapPoint.end()) mapPointToTrack.erase(known->second);
                mapPointId = int(nextMapPointId++);
                map.addMapPoint(mapPointId).position = *position;
                trackToMapPoint[track.id] = mapPointId;
                mapPointToTrack[mapPointId] = track.id;
                observeRemembered(map, track.id, mapPointId, *position);
            }

            // Two tracks can lead to one map point; the first in input order supplies the
            // observation, and later ones add neither associations nor descriptors.
            if (!handledMapPoints.insert(mapPointId).second) continue;
            if (settings.reportAssociations) appendAssociation(track, mapPointId, associations);
            Observation &stored = map.addObservation(keyFrame.id, mapPointId);
            stored.mapPointId = mapPointId;
            stored.depth = observation.depth;
            stored.useDepth = false;
            stored.measurements = observation.measurements;
            // Runs once the point is in the map, because the descriptor record needs its position.
            if (hasDescriptors) addDescriptors(map, frames, track, input, g, mapPointId);
        }

        cleanUp(map, trackToMapPoint, mapPointToTrack);
    }

    std::size_t pendingTrackCount() const override { return pending.size(); }

private:
    const tracker::Camera *trackerCamera(const std::vector<const tracker::Frame *> &frames, int index) const {
        if (index < 0 || std::size_t(index) >= frames.size() || !frames[index]) return nullptr;
        return frames[index]->camera.get();
    }

    // Also guards map.camera(index), since a placement is set only for cameras the map has.
    bool hasPlacement(int index) const {
        return index >= 0 && std::size_t(index) < cameraToWorld.size() && cameraToWorld[index].has_value();
    }

    // An unusable view leaves no gap: when view 0 fails, measurements[0] comes from view 1. Later
    // code therefore goes by cameraId, not by the place in the list.
    void buildObservation(const Map &map, const std::vector<const tracker::Frame *> &frames,
                          const tracker::Feature &track, Observation &observation,
                          std::optional<Eigen::Vector3d> &position) const {
        for (int v = 0; v < 2; ++v) {
            if (!track.isValidView(v)) continue;
            const int index = track.frameIndex[v];
            if (!hasPlacement(index)) continue;
            const Camera &camera = map.camera(index);
            if (!camera.model) continue;
            const Eigen::Vector2f pixel(track.point[v].x, track.point[v].y);
            Eigen::Vector2f undistorted;
            if (!camera.model->undistort(pixel, undistorted)) continue;
            observation.measurements.push_back({camera.id, undistorted.x(), undistorted.y()});
            if (v != 0 || !(track.depth > 0.0f)) continue;
            const tracker::Camera *trackerCam = trackerCamera(frames, index);
            Eigen::Vector3d ray;
            // The depth is a length along the ray, so the ray is normalised first: ray (3, 0, 4)
            // and depth 10 give (6, 0, 8) in the camera frame. On failure position stays empty and
            // triangulation is tried.
            if (trackerCam && trackerCam->pixelToRay(pixel.cast<double>(), ray) && ray.norm() > 0.0) {
                position = *cameraToWorld[index] * (double(track.depth) * ray.normalized());
            }
        }
    }

    // Camera-to-world poses are A and B; p and q undistorted pixels of
    // cameras a and b. With `minDegrees` above 0 the rays must part by that
    // angle: key frames of a standing camera differ by the pose's noise
    // alone, and the sine rule then places the point at a depth that noise
    // decides.
    std::optional<Eigen::Vector3d> triangulateTwoViews(const util::SE3d &A, const Camera &a, const Eigen::Vector2f &p,
                                                       const util::SE3d &B, const Camera &b, const Eigen::Vector2f &q,
                                                       double minDegrees = 0.0) const {
        Eigen::Vector3d rayA, rayB;
        if (!a.model || !b.model) return std::nullopt;
        if (!a.model->undistortedPixelToRay(p, rayA) || !b.model->undistortedPixelToRay(q, rayB)) return std::nullopt;
        if (minDegrees > 0.0 && raysPartDegrees(A, rayA, B, rayB) < minDegrees) return std::nullopt;
        // Read from the right: camera b to world, then world to camera a. The point found is in
        // a's frame and is taken to the world on return.
        const Eigen::Matrix4d bToA = (A.inverse() * B).matrix();
        Eigen::Vector3d point;
        if (!triangulateRays(rayA, rayB, bToA, point, settings.minDistance, settings.maxDistance)) return std::nullopt;
        return A * point;
    }

    std::optional<Eigen::Vector3d> triangulate(const Map &map, const KeyFrame &keyFrame, int trackId,
                                               const Measurements &measurements) const {
        // Two views of one key frame are separated by the mounting of the cameras, so no minimum
        // angle is asked. A failure is final for this call: remembered views are not tried.
        if (measurements.size() >= 2) {
            const Camera &c0 = map.camera(measurements[0].cameraId);
            const Camera &c1 = map.camera(measurements[1].cameraId);
            return triangulateTwoViews(keyFrame.pose * c0.pose.inverse(), c0, pixelOf(measurements[0]),
                                       keyFrame.pose * c1.pose.inverse(), c1, pixelOf(measurements[1]));
        }
        const auto entry = pending.find(trackId);
        if (entry == pending.end()) return std::nullopt;
        const Camera &camera = map.camera(measurements[0].cameraId);
        const util::SE3d now = keyFrame.pose * camera.pose.inverse();
        // Looks for the remembered view whose camera centre is farthest from the present one, as a
        // wider baseline fixes depth better. Only views whose first measurement is from the same
        // camera compete.
        const RememberedView *widest = nullptr;
        util::SE3d widestPose;
        double widestDistance = 0.0;
        for (const RememberedView &view : entry->second.views) {
            if (view.measurements.empty() || view.measurements[0].cameraId != camera.id) continue;
            const KeyFrame *other = map.findKeyFrame(view.keyFrameId, true);
            if (!other) continue;
            const util::SE3d then = other->pose * camera.pose.inverse();
            const double distance = (then.translation() - now.translation()).norm();
            // Strict, starting from 0: a view from the same centre is never taken, and the earlier
            // of equal distances wins, so 0.1, 0.4, 0.4 picks the second.
            if (distance > widestDistance) {
                widestDistance = distance;
                widest = &view;
                widestPose = then;
            }
        }
        if (!widest) return std::nullopt;
        return triangulateTwoViews(now, camera, pixelOf(measurements[0]), widestPose, camera,
                                   pixelOf(widest->measurements[0]), settings.minTriangulationDegrees);
    }

    // The angle between camera rays `rayA` and `rayB` in world axes.
    static double raysPartDegrees(const util::SE3d &A, const Eigen::Vector3d &rayA, const util::SE3d &B,
                                  const Eigen::Vector3d &rayB) {
        // Rays are directions, so only the rotation applies to them.
        const Eigen::Vector3d a = (A.rotationMatrix() * rayA).normalized();
        const Eigen::Vector3d b = (B.rotationMatrix() * rayB).normalized();
        // atan2 stays precise for small angles, where acos of the dot product does not, and small
        // ones are what the minimum is about. (0, 0, 1) and (0.1, 0, 0.995) give about 5.7
        // degrees.
        return std::atan2(a.cross(b).norm(), a.dot(b)) * 180.0 / M_PI;
    }

    static Eigen::Vector2f pixelOf(const Observation::Measurement &m) { return {m.x, m.y}; }

    void remember(int trackId, int keyFrameId, const Measurements &measurements) {
        pending[trackId].views.push_back({keyFrameId, measurements});
    }

    // The key frames that remembered the track observe its new point.
    void observeRemembered(Map &map, int trackId, int mapPointId, const Eigen::Vector3d &position) {
        const auto entry = pending.find(trackId);
        if (entry == pending.end()) return;
        for (const RememberedView &view : entry->second.views) {
            const KeyFrame *other = map.findKeyFrame(view.keyFrameId, true);
            if (!other || view.measurements.empty()) continue;
            const int cameraId = view.measurements[0].cameraId;
            if (!map.hasCamera(cameraId)) continue;
            const util::SE3d cameraToWorldThen = other->pose * map.camera(cameraId).pose.inverse();
            Observation &observation = map.addObservation(view.keyFrameId, mapPointId);
            observation.mapPointId = mapPointId;
            observation.useDepth = false;
            // The translation of a camera-to-world pose is the camera's centre, so this is the
            // distance from that earlier camera: centre (0, 0, 1) and point (0, 3, 5) give 5.
            observation.depth = float((position - cameraToWorldThen.translation()).norm());
            observation.measurements = view.measurements;
        }
        // Only after the loop, which reads the views through this entry.
        pending.erase(entry);
    }

    static void appendAssociation(const tracker::Feature &track, int mapPointId,
                                  std::vector<TrackAssociation> &associations) {
        for (int v = 0; v < 2; ++v) {
            if (track.frameIndex[v] < 0) continue;
            // Ends the loop instead of skipping the view: frame indices {0, 1} with key point
            // indices {-1, 5} report nothing. Negative indices thus never reach the unsigned casts
            // below.
            if (track.keyPointIndex[v] < 0) break;
            if (!track.isValidView(v)) continue;
            TrackAssociation association;
            association.frameIndex = std::uint64_t(track.frameIndex[v]);
            association.keyPointIndex = std::uint64_t(track.keyPointIndex[v]);
            association.mapPointId = mapPointId;
            associations.push_back(association);
        }
    }

    void addDescriptors(Map &map, const std::vector<const tracker::Frame *> &frames, const tracker::Feature &track,
                        const VioTracks &input, std::size_t g, int mapPointId) const {
        const DescriptorStore &store = input.descriptors;
        for (int v = 0; v < 2; ++v) {
            if (!track.isValidView(v)) continue;
            // One slot number addresses both the key point and the descriptor in the store; a
            // negative or too large one skips the view.
            const std::int64_t slot = input.descriptorSlots[g][v];
            if (slot < 0 || std::size_t(slot) >= store.size()) continue;
            const int index = track.frameIndex[v];
            const tracker::Camera *trackerCam = trackerCamera(frames, index);
            if (!hasPlacement(index) || !trackerCam) continue;
            const Eigen::Vector3f d =
                (map.mapPoint(mapPointId).position - cameraToWorld[index]->translation()).cast<float>();
            const float length = d.norm();
            const float scale = store.keyPoints[slot].values[3];
            // Distance 4, focal length 400 and scale 2 give 4 / 800 = 0.005, which is stored as
            // its natural logarithm, about -5.3.
            const float ratio = length / (float(trackerCam->focalLength()) * scale);
            DescriptorObservationBase record;
            // A zero scale would give an infinite log-scale: treat it as unknown.
            if (!(ratio > 0.0f) || !std::isfinite(ratio)) {
                // A point at the camera's centre lands here too, with ratio 0, so the division by
                // length below never sees zero. Valid records have a unit direction, this one a
                // zero direction.
                record.values = {0.0f, 0.0f, 0.0f, scale, -1.0f};
            } else {
                const Eigen::Vector3f direction = d / length;
                record.values = {direction.x(), direction.y(), direction.z(), scale, std::log(ratio)};
            }
            map.addDescriptorObservation(mapPointId, record, store.descriptor(std::size_t(slot)), store.descriptorSize);
        }
    }

    // Only the tracks of this call live on; waiting views of ended tracks,
    // and of tracks whose remembered key frames all left the map, go too.
    void cleanUp(const Map &map, absl::flat_hash_map<int, int> &trackToMapPoint,
                 absl::flat_hash_map<int, int> &mapPointToTrack) {
        // The set changes its meaning here, from points handled in the main loop to points whose
        // tracks are in this call. The second loop tests against what the first collects, so their
        // order must stay.
        handledMapPoints.clear();
        for (auto it = trackToMapPoint.begin(); it != trackToMapPoint.end();) {
            if (seenTracks.contains(it->first)) {
                handledMapPoints.insert(it->second);
                ++it;
            } else {
                // it++ steps off the element before the erase invalidates it; iterators to other
                // elements stay valid.
                trackToMapPoint.erase(it++);
            }
        }
        for (auto it = mapPointToTrack.begin(); it != mapPointToTrack.end();) {
            if (handledMapPoints.contains(it->first)) {
                ++it;
            } else {
                mapPointToTrack.erase(it++);
            }
        }
        for (auto it = pending.begin(); it != pending.end();) {
            if (!seenTracks.contains(it->first) || !anyKeyFrameLeft(map, it->second)) {
                pending.erase(it++);
            } else {
                ++it;
            }
        }
    }

    static bool anyKeyFrameLeft(const Map &map, const PendingTrack &entry) {
        for (const RememberedView &view : entry.views) {
            if (map.findKeyFrame(view.keyFrameId, true)) return true;
        }
        return false;
    }

    unsigned &nextMapPointId;
    const Settings settings;
    // The one container that carries information from call to call; the sets and cameraToWorld
    // below are rebuilt by each call that does any work.
    absl::flat_hash_map<int, PendingTrack> pending;
    absl::flat_hash_set<int> handledMapPoints;
    absl::flat_hash_set<int> seenTracks;
    std::vector<std::optional<util::SE3d>> cameraToWorld;
};

} // namespace

// createFromTracks and reportAssociations are not read from the parameters and keep the defaults
// of Settings.
VioMapPointCreator::Settings VioMapPointCreator::Settings::from(const odometry::Parameters &parameters) {
    Settings settings;
    settings.minDistance = parameters.core.minTriangulationDistance;
    settings.maxDistance = parameters.core.maxTriangulationDistance;
    settings.minTriangulationDegrees = parameters.slam.vioMinTriangulationDegrees;
    return settings;
}

VioMapPointCreator::~VioMapPointCreator() = default;

// The counter is held by reference, so it must outlive the creator, and each new point advances it
// for its other users.
std::unique_ptr<VioMapPointCreator> VioMapPointCreator::build(unsigned &nextMapPointId, const Settings &settings) {
    return std::make_unique<VioMapPointCreatorImpl>(nextMapPointId, settings);
}

} // namespace slam
