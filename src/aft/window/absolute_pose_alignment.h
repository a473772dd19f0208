#ifndef ORVANTA_AFT_WINDOW_ABSOLUTE_POSE_ALIGNMENT_H
#define ORVANTA_AFT_WINDOW_ABSOLUTE_POSE_ALIGNMENT_H

// Absolute poses (GNSS, VPS, external poses) in the sliding-window back end:
// each step's absolute pose is attached to the key frame that follows its
// time as a pending sample, which becomes a key-frame prior; the aligner
// watches those priors and, once they allow it, gives the one rigid
// transform that moves the map into the absolute frame.

#include "slam/records/absolute_pose_sample.h"
#include "slam/records/frame_input.h"
#include "util/math/se3.h"

#include <absl/container/flat_hash_map.h>

#include <cstdint>
#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
}

namespace aft {

// Pending samples by the id of the key frame they are attached to.
using AbsolutePoseSamples = absl::flat_hash_map<int, slam::AbsolutePoseSample>;

// Attaches the frame input's absolute pose (when it has one and the
// parameters ask for absolute poses) to a key frame of the map, replacing a
// sample already pending for that key frame.
using AbsolutePoseSampleAdder = std::function<void(const slam::Map &map, const slam::FrameInput &frame,
                                                   AbsolutePoseSamples &samples, const odometry::Parameters &)>;

// The sample attachment of this build: the input's pose, carried to the
// time of the key frame that follows it when its orientation is used.
void addAbsolutePoseSample(const slam::Map &map, const slam::FrameInput &frame, AbsolutePoseSamples &samples,
                           const odometry::Parameters &parameters);

// The key frame N that follows time t (t_O < t <= t_N for its predecessor O
// in id order); false when t is after the newest key frame or at or before
// the oldest. With `motion`, the map-pose motion from N to time t,
// interpolated between O and N.
bool findKeyFrameAtTime(const slam::Map &map, double t, double &keyFrameTime, int &keyFrameId,
                        util::SE3d *motion = nullptr);

class AbsolutePoseAligner {
public:
    enum State : std::int32_t { NO_SAMPLES = 0, NOT_YET_ALIGNABLE = 1, ALIGNED = 2 };
    using Builder = std::function<std::unique_ptr<AbsolutePoseAligner>(const odometry::Parameters &)>;

    // From one prior with orientation (pose mode) or, without orientations,
    // from the horizontal spread of all priors' positions (heading and
    // translation only).
    static std::unique_ptr<AbsolutePoseAligner> build(const odometry::Parameters &parameters);

    virtual ~AbsolutePoseAligner() = default;
    // Tries to align the map's absolute pose priors; the state afterwards.
    virtual std::int32_t update(const slam::Map &map) = 0;
    // Map frame to absolute frame; meaningful once aligned.
    virtual util::SE3d transform() const = 0;
};

} // namespace aft

#endif
