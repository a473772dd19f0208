#ifndef ORVANTA_SLAM_RELOCALIZATION_LOOP_CLOSURE_RESULT_H
#define ORVANTA_SLAM_RELOCALIZATION_LOOP_CLOSURE_RESULT_H

// What one SLAM step's loop search found and did; cleared at the start of
// every step and read by the step's debug view.

#include "slam/registration/icp.h"

namespace slam {

struct KeyFrame;

struct LoopClosureResult {
    // The loop-closure optimiser accepted a loop found by re-recognition.
    bool loopClosed = false;
    // The matched key frame (a stored key frame of the map), or null.
    const KeyFrame *candidate = nullptr;
    // The loop transform came from point-cloud registration.
    bool icpUsed = false;
    ICP::Result icpResult;
    // A proximity (registration-only) loop search ran, and closed a loop.
    bool proximityTried = false;
    bool proximityLoopClosed = false;
};

} // namespace slam

#endif
