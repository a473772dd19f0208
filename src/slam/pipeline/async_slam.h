#ifndef ORVANTA_SLAM_PIPELINE_ASYNC_SLAM_H
#define ORVANTA_SLAM_PIPELINE_ASYNC_SLAM_H

// SLAM for the odometry: runs the classic pipeline on one worker thread fed
// by a queue, or inline on the caller's thread. The pipeline is built on the
// first input, because it reads that frame set's cameras. At most 100 inputs
// are in flight: each holds one pooled asynchronous result until the caller
// drops it, and the 101st fails with the pool's capacity error.
//
// A failure of a step on the worker reaches the future of that input and of
// every input still queued; SLAM then stays stopped, and each later `process`
// fails with "SLAM stopped after an error: ...". Inline, the failure leaves
// `process` itself. Destruction processes no queued input (their futures
// fail), lets a running step finish, and saves the map as the pipeline goes.

#include "slam/pipeline/slam_parts.h"
#include "slam/records/slam_input.h"

#include <memory>
#include <string>

namespace odometry {
struct Parameters;
}

namespace slam {

class AsyncSlam {
public:
    // What it reads of the parameters, copied at construction.
    struct Settings {
        // Off: each step runs inside `process`.
        bool workerThread = true;
        // CPU indices for the worker thread, comma-separated; empty: any.
        std::string cpuAffinity;

        static Settings fromParameters(const odometry::Parameters &parameters);
    };

    // Keeps its own copies of the parameters and of the parts table. A
    // session with a mapper callback has the pipeline build a mapper.
    static std::unique_ptr<Slam> build(const odometry::Parameters &parameters, const SlamParts &parts,
                                       bool sessionHasMapperCallback);
};

} // namespace slam

#endif
