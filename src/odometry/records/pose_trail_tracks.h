#ifndef ORVANTA_ODOMETRY_RECORDS_POSE_TRAIL_TRACKS_H
#define ORVANTA_ODOMETRY_RECORDS_POSE_TRAIL_TRACKS_H

// The feature-track observations of every frame of the filter's camera-pose
// trail. Entries are newest first: entry 0 is the frame being processed,
// entry i >= 1 belongs to the filter's trail pose i - 1. The store holds no
// poses, only which frames saw which track, where, and how fast it moved.
//
// Every index handed in is checked against the entry count: an index at or
// beyond it (or negative) throws std::out_of_range "invalid vector subscript",
// so a track older than the trail or a stale pose index never reads past it.

#include "odometry/records/trail_camera_pose.h"
#include "util/math/scratch_matrix.h"

#include <Eigen/Core>
#include <absl/container/flat_hash_map.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <random>
#include <vector>

namespace odometry {

struct Parameters;

class PoseTrailTracks {
public:
    struct View {
        Eigen::Vector2d pixel = Eigen::Vector2d(-1.0, -1.0);
        // Normalized coordinates moved to the frame's mid-readout time.
        Eigen::Vector2d corrected = Eigen::Vector2d(-1.0, -1.0);
        // Rate of change of the normalized coordinates, per second.
        Eigen::Vector2d velocity = Eigen::Vector2d::Zero();
        // Normalized coordinates as unprojected from `pixel`.
        Eigen::Vector2d observed = Eigen::Vector2d(-1.0, -1.0);
        // Position along the readout direction over the image size (0 first row read).
        double readoutFraction = 0.0;
    };

    // One track seen in one frame, in up to two views.
    struct TrackObservation {
        std::array<View, 2> views{};
        // Frame index within the frame set of each view, -1 for none.
        std::array<std::int32_t, 2> cameraIndex{{-1, -1}};
        // (x/z, y/z, 1/z) in the camera of view 0.
        Eigen::Vector3d inverseDepthPoint = Eigen::Vector3d::Zero();
        // Derivatives of inverseDepthPoint by the two views' normalized
        // coordinates: two 3x2 blocks side by side.
        Eigen::Matrix<double, 3, 4> pointJacobians = Eigen::Matrix<double, 3, 4>::Zero();
        Eigen::Matrix3d pointMatrix = Eigen::Matrix3d::Zero();
        bool used = false;
        bool triangulated = false;
        // The number of visual updates this observation has entered.
        std::uint16_t updates = 0;
    };

    struct Entry {
        std::int32_t frameNumber = 0;
        // Time of the synchronised sample that processed the frame.
        double time = 0.0;
        // The frame set's input time.
        double frameSetTime = 0.0;
        absl::flat_hash_map<std::int32_t, TrackObservation> tracks;
    };

    // (entry index, camera); the camera is a frame index, or the view number
    // in the per-view form of selectTracks.
    using EntryCameraPair = PoseCameraPair;

    // Debugging outputs of the track-store update.
    using MotionRecord = std::array<double, 6>;
    struct TrackHistory {
        std::vector<Eigen::Vector2d> pixels;
        double value = 0.0;
        bool inNewestEntry = false;
    };

    struct Settings {
        int trailLength = 20;
        int exponentialCount = 4;
        int stridedCount = 0;
        int stride = 2;
        bool disableGapRule = false;
        int slotCount = 0;
        double sampleFraction = 0.75;
        bool perViewStereo = false;
        bool rollingShutterCompensation = true;
        bool allowPartialFrameSets = false;
        // SLAM corrections that reference trail frames, so that those
        // frames must not be dropped.
        bool slamReferencesFrames = false;
        // Each observation enters one visual update only: the new-observation
        // selection leaves out the used ones (no anchor), and a track that
        // ends keeps its unused observations for one more update.
        bool trackOnce = false;
        // With trackOnce: a track that enters again keeps its oldest
        // observation as the anchor of the new ones, for its parallax.
        bool trackOnceAnchor = false;
        // With trackOnceAnchor: the anchor is at most this many frames older
        // than the newest entry (0: the oldest observation, whatever its age).
        int anchorMaxAge = 0;

        static Settings from(const Parameters &parameters);
    };

    explicit PoseTrailTracks(const Parameters &parameters);
    // Fails with "Orvanta error: ..." when the trail settings leave no
    // recent part to drop from.
    explicit PoseTrailTracks(const Settings &settings);

    // --- Entries ---
    // Drops one entry when the trail is full, then inserts a new empty
    // newest entry. Returns the dropped index (before the insertion), or the
    // trail length when nothing was dropped.
    int addFrame(int frameNumber, double time, double frameSetTime);
    const std::vector<Entry> &entries() const { return entryList; }
    std::size_t entryCount() const { return entryList.size(); }
    const Entry &entry(int index) const;
    // Entry 0, for its owner and the track-store update.
    Entry &newestEntry();
    int eraseEntry(int index);
    void removeNewestTrailEntry();
    bool tryEraseEntry(int index);
    int removeOneEntry();

    // --- Queries ---
    int indexOfFrame(int frameNumber) const;
    int frameNumberAt(int index) const;
    double frameTime(int index) const;
    double frameSetTime(int index) const;
    int nearestFrameIndex(double t) const;
    // (found, index); not found past the oldest entry.
    std::pair<bool, int> nearestEntryWithin(double t) const;
    double trailTimeSpan() const;
    int oldestFrameWithTrack(int trackId) const;
    int oldestObservationIndex(int trackId) const;
    float trackDepth(int trackId) const;
    // Scans entries start .. end - 1 (end 0: all) for a positive inverse
    // depth; an end beyond the entry count is cut to it.
    bool findTrackDepth(int trackId, int &index, int &camera, Eigen::Vector3d &point, int start = 0, int end = 0) const;
    bool findRecentObservation(int trackId, Eigen::Vector2f &pixel, int &index, int &camera) const;
    bool trackObservationSpan(int trackId, int &newestIndex, int &oldestIndex, int &camera,
                              Eigen::Vector2d &newestCorrected, Eigen::Vector2d &oldestCorrected) const;
    void collectTrackIds(std::map<int, TrackHistory> &out) const;
    float trackPixelMotion(int trackId, float weight, int mode) const;

    // --- Visual-update selection ---
    int selectTracks(int trackId, std::vector<EntryCameraPair> &pairs, int mode, std::mt19937 &generator, bool stereo,
                     std::size_t &count);
    void gatherMeasurements(int trackId, const std::vector<EntryCameraPair> &pairs,
                            std::vector<Eigen::Vector2d> &corrected, std::vector<Eigen::Vector2d> &velocities,
                            util::ScratchMatrix &z) const;
    bool copyTrackStates(int trackId, const std::vector<EntryCameraPair> &pairs,
                         std::vector<TrailCameraPose> &records) const;
    void setTrackUsed(int trackId, const std::vector<EntryCameraPair> &pairs, int mode);
    // For each pair: how many visual updates its observation has entered.
    void observationUpdates(int trackId, const std::vector<EntryCameraPair> &pairs, std::vector<int> &out) const;
    // With trackOnce: a track that is due for its one update, because it has
    // ended (no observation in entry 0) or an unused observation of it has
    // reached the sparse, oldest part of the trail, which the next drops thin.
    bool isTrackDue(int trackId) const;
    bool usesTracksOnce() const { return settings.trackOnce; }
    // The index of the track's oldest unused observation; -1 for none.
    int oldestUnusedIndex(int trackId) const;
    // The views of all tracks in entry 0: the observations the newest frame brought.
    std::size_t newestViewCount() const;
    // With trackOnce: the tracks that ended and still hold unused
    // observations, in id order; each with its newest observation.
    void endedTracks(std::vector<std::pair<int, const TrackObservation *>> &out) const;
    // Marks every observation of the track used, so that it takes part in no
    // later update and the next prune drops it when it has ended.
    void retireTrack(int trackId);
    void listAllEntries(std::vector<EntryCameraPair> &out, std::uint64_t camera) const;

    // --- Maintenance ---
    void updateTrackMotion(int trackId, double readoutTime, std::vector<MotionRecord> *debug = nullptr);
    void pruneTracks(bool keepCurrent);
    void forgetCamera(int cameraIndex);
    void clearSlots();
    int assignSlot(int trackId);
    const std::vector<std::int32_t> &slots() const { return slotTable; }
    void holdFrame(int frameNumber);
    void releaseHeldFrames(int frameNumber);
    void setSlamReferencedFrames(const std::vector<int> &frameNumbers);
    const std::vector<int> &heldFrames() const { return heldFrameList; }

private:
    // The observation every selection of the track keeps (mode 0 reuses
    // its oldest; tracks used once share none unless asked to); -1 for none.
    int anchorIndex(int trackId, int mode) const;
    Entry &entryAt(int index);
    const TrackObservation *find(int index, int trackId) const;
    void recycle(Entry &entry);

    Settings settings;
    std::vector<Entry> entryList;
    // Erased entries keep their table storage for later frames.
    std::vector<Entry> spareEntries;
    std::int32_t dropCounter = 0;
    std::vector<std::int32_t> slotTable;
    std::vector<int> heldFrameList;
    std::vector<int> slamReferencedFrames;
    std::vector<int> selection;
    std::vector<int> candidates;
};

} // namespace odometry

#endif
