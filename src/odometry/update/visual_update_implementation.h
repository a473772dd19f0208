#ifndef ORVANTA_ODOMETRY_UPDATE_VISUAL_UPDATE_IMPLEMENTATION_H
#define ORVANTA_ODOMETRY_UPDATE_VISUAL_UPDATE_IMPLEMENTATION_H

#include "odometry/filter/ekf_jacobian_factors.h"
#include "odometry/records/pose_trail_tracks.h"
#include "odometry/update/measurement_model.h"
#include "odometry/update/scale_orbit.h"
#include "odometry/update/visual_update.h"
#include "tracker/records/feature.h"
#include "util/math/scratch_matrix.h"

#include <cstdint>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <unordered_map>

namespace tracker {
class DynamicThreshold;
}

namespace odometry {

// The gates, noise and batch layout of one frame of `update`, in normalized
// image units, and its count of triangulation attempts.
struct VisualUpdateFrame {
    // The mean focal length that divides the pixel noises.
    double focalLength = 0;
    double rmsGate = 0;
    double gateNoise = 0;
    double updateNoise = 0;
    // Accepted tracks whose rms residual exceeds this are weighed by it (off
    // when not positive).
    double robustRms = 0;
    // Tracks whose residual trend spans more than this are weighed by it
    // (off when not positive).
    double driftSpan = 0;
    bool stacking = false;
    int stateDimension = 0;
    Eigen::Index batchSize = 0;
    int triangulations = 0;
    // With visualUpdateAcceptedTaper: the cap the weights taper from, the
    // taper, and how many accepted tracks are applied at once before the
    // rest are held for the stacked update at the frame's end (0 taper: off).
    int cap = 0;
    int taper = 0;
    std::size_t taperHead = 0;
};

// One track's way through `update`, from its feature to its outcome.
struct VisualUpdateAttempt {
    std::size_t featureIndex = 0;
    // The sampler's order key of the track (accepted_taper.h).
    double orderKey = -1.0;
    const tracker::Feature *feature = nullptr;
    std::int32_t trackId = -1;
    bool inState = false;
    int landmarkSlot = -1; // the slot of a track in state
    int slamIndex = -1;
    bool known = false; // in state or a SLAM map point: nothing to triangulate
    bool stereo = false;
    int selectionCode = 0;
    std::size_t length = 0;
    bool useStereoPoints = false;
    MeasurementModelStatus modelStatus = MeasurementModelStatus::NOT_TRIANGULATED;
    VisualUpdateTrack record;
    std::int32_t buildStatus = 0;
    // H is also in factored form (the work area's factors); the filter
    // then takes the cheaper products.
    bool factored = false;
    bool gateRan = false;
    int gateResult = 1;
    bool failed = false;
    bool remembered = false;
    // The part of the track's information the update takes (its noise
    // variance divided by it): below 1 only for the track that reaches a
    // steady frame's budget.
    double share = 1.0;
    // The factor on the track's noise for the creep its residuals show
    // (residual_drift.h); 1 without it.
    double driftScale = 1.0;
    // A track that has ended (tracks used once): not in the frame being
    // processed, so it neither becomes a landmark nor reports a pixel.
    bool ended = false;
};

// Storage reused for every track and frame.
struct VisualUpdateWorkArea {
    LandmarkSlotMap slotMap;
    // Of the track at hand; their storage only grows, as tracks differ in
    // length.
    util::ScratchMatrix z;
    util::ScratchMatrix H;
    util::ScratchMatrix h;
    EKFJacobianFactors factors; // H in factored form
    Eigen::MatrixXd batchH;
    Eigen::VectorXd batchZ;
    Eigen::VectorXd batchPrediction;
    std::vector<Eigen::Vector2d> viewPoints;
    std::vector<Eigen::Vector2d> imageVelocities;
    std::vector<PoseCameraPair> observations;
    // Per observation: the updates it has entered, and its row weight for them.
    std::vector<int> observationUpdates;
    std::vector<double> reuseWeights;
    // The frame time of each observation, for the residual trend.
    std::vector<double> sampleTimes;
    std::vector<TrailCameraPose> cameraPoses;
    TriangulatedPoint point;
    // The track's cameras, point and Jacobian at the trail poses' first
    // estimates.
    std::vector<TrailCameraPose> firstEstimatePoses;
    TriangulatedPoint firstEstimatePoint;
    util::ScratchMatrix firstEstimateH;
    util::ScratchMatrix firstEstimatePrediction;
    EKFJacobianFactors firstEstimateFactors;
    std::vector<std::size_t> order;
    std::vector<std::size_t> pointOrder;
    std::vector<SlamTrackPoint> slamPoints;
    std::map<std::int64_t, std::size_t> linkOfKeyFrame;
    // The taper: the order level of every accepted track of the frame, in
    // acceptance order; the rows (full state width, divided by each track's
    // noise scale) of the tracks held for the frame's end, and which
    // accepted track each block of rows belongs to. The storage only grows.
    std::vector<double> acceptedLevels;
    Eigen::MatrixXd heldH;
    Eigen::VectorXd heldZ;
    Eigen::VectorXd heldPrediction;
    Eigen::Index heldRows = 0;
    struct HeldTrack {
        std::size_t acceptedIndex;
        Eigen::Index firstRow;
        Eigen::Index rows;
    };
    std::vector<HeldTrack> heldTracks;
    std::vector<double> taperWeights;
    // Tracks used once: the frame's features followed by those of the
    // tracks that ended, from the first ended index on; and the candidates
    // due for their update.
    std::vector<tracker::Feature> onceFeatures;
    std::vector<std::size_t> onceCandidates;
    std::size_t firstEnded = SIZE_MAX;
    std::vector<std::pair<int, const PoseTrailTracks::TrackObservation *>> endedTracks;
    // With visualUpdateTrackOnceSpread: the order's keys, moved along with
    // the order, each position's age key, and the ended tracks left waiting.
    std::vector<double> spreadKeys;
    std::vector<std::pair<int, std::size_t>> spreadAges;
    std::vector<std::size_t> spreadOrder;
    std::vector<std::int32_t> waitingTracks;
    // With visualUpdateScaleOrbitStep: the state and covariance before the
    // frame's updates, and the orbit step's entries and blocks.
    Eigen::VectorXd orbitPrior;
    Eigen::MatrixXd orbitCovariance;
    std::vector<int> orbitSeen;
    std::vector<int> orbitQuaternions;
    std::vector<ScaleOrbitBlock> orbitBlocks;
};

class VisualUpdateImplementation : public VisualUpdate {
public:
    explicit VisualUpdateImplementation(const Parameters &parameters);
    ~VisualUpdateImplementation() override;

    void connectDebugAPI(DebugAPI *api) override { debugApi = api; }
    std::uint8_t vpsUpdate(EKF &ekf, const PoseTrailTracks &trackStore, const CameraFrameList &frames,
                           const VpsSample &sample, std::vector<VpsPointDebug> *debugOutput) override;
    void update(EKF &ekf, PoseTrailTracks &trackStore, const VisualUpdateFrameInput &input,
                std::vector<VisualUpdateTrack> &usedTracks, VisualUpdateResult &result,
                VisualUpdateDebugOutput *debugOutput) override;

    void slamUpdate(EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                    const SlamCorrection &correction, const SlamKeyFrameLinks &links) override;

    // The variant of the measurement model the track calls for; its status unchanged.
    MeasurementModelStatus computeMeasurementModel(const MeasuredTrack &track, TriangulatedPoint &result);
    bool isFarStereoTrack(const EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                          std::int32_t trackId);

    const VisualUpdateStatusCounts &statusCounts() const { return counts; }
    std::size_t rejectedTrackCount() const { return rejectedTracks.size(); }

private:
    // Frame start: the sampler's order of the candidates, then the gates and
    // the empty batch.
    void orderCandidates(const EKF &ekf, const PoseTrailTracks &trackStore, const VisualUpdateFrameInput &input);
    VisualUpdateFrame startFrame(const EKF &ekf, const VisualUpdateFrameInput &input);
    void finishFrame(EKF &ekf, const VisualUpdateFrame &frame, const VisualUpdateResult &result);

    // The steps of one track, in order.
    VisualUpdateAttempt identifyTrack(const VisualUpdateFrameInput &input, std::size_t featureIndex) const;
    // False (with the track's status counted) when the track is skipped.
    bool selectObservations(const EKF &ekf, PoseTrailTracks &trackStore, const VisualUpdateFrameInput &input,
                            VisualUpdateAttempt &track);
    void collectTrackMeasurements(const EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                                  VisualUpdateAttempt &track);
    void findTrackPoint(const EKF &ekf, const VisualUpdateFrameInput &input, VisualUpdateFrame &frame,
                        VisualUpdateAttempt &track);
    void triangulateTrack(VisualUpdateAttempt &track);
    void projectTrack(const EKF &ekf, const VisualUpdateFrame &frame, VisualUpdateAttempt &track);
    // With visualUpdateFirstEstimateJacobians, a triangulated track's
    // Jacobian is replaced by the one at the trail poses' first estimates
    // (its prediction stays the current estimate's); a track that cannot be
    // placed there fails with the status the first estimates gave.
    void linearizeAtFirstEstimates(const EKF &ekf, const CameraFrameList &frames, const VisualUpdateFrame &frame,
                                   VisualUpdateAttempt &track);
    // The track's rows weighed by the lens (with visualUpdateLensNoise) and
    // by the image border (visualUpdateBorderMarginPixels; lens_noise.h).
    void weighObservations(const CameraFrameList &frames, const VisualUpdateFrame &frame, VisualUpdateAttempt &track);
    void gateTrack(EKF &ekf, VisualUpdateFrame &frame, VisualUpdateAttempt &track);
    void acceptTrack(EKF &ekf, PoseTrailTracks &trackStore, const VisualUpdateFrameInput &input,
                     const VisualUpdateFrame &frame, const VisualUpdateAttempt &track, VisualUpdateResult &result);
    // A new landmark of the state when the track may become one; false otherwise.
    bool promoteToLandmark(EKF &ekf, PoseTrailTracks &trackStore, const VisualUpdateFrameInput &input,
                           const VisualUpdateAttempt &track);
    void applyMeasurement(EKF &ekf, const VisualUpdateFrame &frame, const VisualUpdateAttempt &track);
    // The track's rows kept for the taper's update at the frame's end.
    void holdForTaper(const VisualUpdateFrame &frame, const VisualUpdateAttempt &track, std::size_t acceptedIndex);
    // The held rows, each track's weighed by its taper weight, in one filter
    // update (with the batch's rows still stacked, when stacking).
    void applyHeldTracks(EKF &ekf, const VisualUpdateFrame &frame);
    // Room for `rows` more held rows of the frame's state width.
    void reserveHeldRows(const VisualUpdateFrame &frame, Eigen::Index rows);
    // How many times the update noise the track at hand is weighed with: 1,
    // or its rms residual over the robust threshold when above it; divided
    // by the square root of the track's share.
    double trackNoiseScale(const VisualUpdateFrame &frame, const VisualUpdateAttempt &track);
    void measureDrift(const PoseTrailTracks &trackStore, const VisualUpdateFrame &frame, VisualUpdateAttempt &track);
    // The point's inverse depth in the first observing camera, for the track store.
    void storeTrackDepth(const EKF &ekf, PoseTrailTracks &trackStore, const CameraFrameList &frames,
                         std::int32_t trackId);
    void rememberRejection(VisualUpdateAttempt &track, VisualUpdateResult &result);
    void reportTrack(const CameraFrameList &frames, const VisualUpdateAttempt &track,
                     VisualUpdateDebugOutput *debugOutput);
    bool reachedFrameLimits(const VisualUpdateFrame &frame, const VisualUpdateResult &result) const;
    // Whether the frame's update stops at the newest frame's share of
    // observations (visualUpdateTrackOnceSteady), which also makes every
    // track with unused observations a candidate.
    bool isSteadyFlow(const PoseTrailTracks &trackStore) const;
    // With tracks used once: the frame's input with the candidates cut to
    // those due and the ended tracks added (in the work area).
    const VisualUpdateFrameInput &trackOnceInput(const PoseTrailTracks &trackStore,
                                                 const VisualUpdateFrameInput &input);
    // Every ended track has had its one chance; its unused observations
    // would otherwise be kept. With visualUpdateTrackOnceSpread, those the
    // frame's order holds beyond its first `reached` positions wait for the
    // next frame instead.
    void retireEndedTracks(PoseTrailTracks &trackStore, std::size_t reached);
    // With visualUpdateTrackOnceSpread: the order (and keys) with the due
    // tracks oldest unused observation first, landmarks still in front.
    const std::vector<double> &orderOldestFirst(const PoseTrailTracks &trackStore, const VisualUpdateFrameInput &input,
                                                const std::vector<double> &keys);

    // Map-point updates of SLAM feedback modes 1 and 2; the number applied.
    int slamPointUpdates(EKF &ekf, const CameraFrameList &frames, const SlamCorrection &correction,
                         const SlamKeyFrameLinks &links, int mode);
    void slamPoseListUpdate(EKF &ekf, const CameraFrameList &frames, const SlamCorrection &correction,
                            const SlamKeyFrameLinks &links, int mode);
    // Applies the stacked rows and empties the batch.
    void flushBatch(EKF &ekf, double noise);
    // With visualUpdateScaleOrbitStep, on a mono frame whose updates used no
    // map point: the step along the scale orbit from the state the updates
    // left (scale_orbit.h), against the prior kept at the frame's start.
    void applyScaleOrbitStep(EKF &ekf, const CameraFrameList &frames);
    // The orbit step's entries and blocks, with the prior's centres.
    void placeScaleOrbitBlocks(const EKF &ekf, const CameraFrameList &frames);
    // Every block's centre (camera centre or point) in `ekf`'s state, in the
    // blocks' order.
    void readScaleOrbitCenters(const EKF &ekf, const CameraFrameList &frames);
    // Whether the track at hand has an observation of a camera other than
    // the first (or its stereo points): a baseline that tells the scale.
    bool seenByOtherCamera(const VisualUpdateAttempt &track) const;
    // `measured` set up for the work area's current track.
    const MeasuredTrack &measuredTrack(std::int32_t selectionCode, bool useStereoPoints, bool withDerivatives,
                                       bool withTimeShift);

    const Parameters &parameters;
    MeasurementModelWorkspace workspace;
    std::unique_ptr<TrackSampler> sampler;
    std::unique_ptr<tracker::DynamicThreshold> gateThreshold;
    std::mt19937 generator;
    VisualUpdateStatusCounts counts;
    DebugAPI *debugApi = nullptr;
    std::set<std::int32_t> rejectedTracks;
    VisualUpdateWorkArea work;
    // The track the measurement model reads: the work area's lists, its own
    // copy of the observations (which keeps its storage from track to track).
    MeasuredTrack measured{work.viewPoints, work.imageVelocities, work.cameraPoses};
    Eigen::Index stackedRows = 0;
    std::optional<VisualUpdateFrameInput> onceInput;
    // Birth keys of the previous frame's tracks, which an ended track's
    // order key keeps.
    std::unordered_map<std::int32_t, std::uint64_t> birthKeys;
    std::unordered_map<std::int32_t, std::uint64_t> nextBirthKeys;
};

} // namespace odometry

#endif
