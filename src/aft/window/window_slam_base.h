#ifndef ORVANTA_AFT_WINDOW_WINDOW_SLAM_BASE_H
#define ORVANTA_AFT_WINDOW_WINDOW_SLAM_BASE_H

// The common SLAM base in the sliding-window back end's flavour, for both of
// its sides: besides the map and the optimiser it owns the back end's
// key-frame creator and, with absolute pose priors, the aligner that moves
// the map into the absolute frame once.

#include "aft/window/absolute_pose_alignment.h"
#include "aft/window/sliding_window_parts.h"
#include "aft/window/window_key_frame_creator.h"
#include "slam/pipeline/sync_slam_base.h"

#include <memory>

namespace aft {

class SyncSlamBase : public slam::SyncSlamBase {
public:
    // Refuses the settings only the classic pipeline supports and a part
    // the settings need but the tables lack.
    SyncSlamBase(const odometry::Parameters &parameters, slam::DebugPublisher *debugPublisher,
                 const slam::SlamParts &slamParts, const SlidingWindowParts &parts, bool isVioSide);
    ~SyncSlamBase() override;

protected:
    // Once the aligner is ready: moves the map by its transform, marks the
    // map aligned and drops the aligner, so that this happens once. True
    // when the map moved; `transform` (may be null) then receives the move.
    bool alignToAbsolutePoses(util::SE3d *transform = nullptr);

    std::unique_ptr<KeyFrameCreator> keyFrameCreator;
    // Null without absolute pose priors and after the alignment.
    std::unique_ptr<AbsolutePoseAligner> absolutePoseAligner;
};

} // namespace aft

#endif
