#ifndef ORVANTA_TESTS_AFT_WINDOW_SYNC_VIO_FRONT_H
#define ORVANTA_TESTS_AFT_WINDOW_SYNC_VIO_FRONT_H

// The VIO side over the component doubles and the optimiser doubles, fed
// one frame-carrying sample per step (sample n at n / 10 s).

#include "aft/window/sync_vio.h"
#include "parameters/parameters.h"
#include "sliding_window_part_doubles.h"
#include "support/slam_optimizer_doubles.h"

#include <memory>

namespace window_doubles {

// The doubles' builders point into it: it stays where it was made.
class Front {
public:
    Front() = default;
    Front(const Front &) = delete;
    Front &operator=(const Front &) = delete;

    void build(const aft::SyncVio::DebugPublishers &publishers = {}) {
        vio = aft::SyncVio::build(parameters, publishers, optimizers.parts(), calls.parts());
    }

    // True when the sample began a key frame.
    bool addSample(bool hasFrame) {
        slam::SlamAft::Sample sample;
        sample.time = ++samples / 10.0;
        sample.hasFrame = hasFrame;
        begun = vio->addSample(sample);
        return begun != nullptr;
    }

    bool processFrame() {
        slam::FrameInput frame;
        frame.frameNumber = samples;
        const bool stepped = vio->processFrame(frame, result);
        if (stepped) calls.noteResult(result);
        return stepped;
    }

    // A sample with a frame set and its frame step.
    bool frameStep() {
        addSample(true);
        return processFrame();
    }

    odometry::Parameters parameters;
    PartCalls calls;
    test::OptimizerDoubles optimizers;
    std::unique_ptr<slam::SlamAft> vio;
    // The key frame the latest sample began, if any.
    const slam::KeyFrame *begun = nullptr;
    slam::SlamAft::FrameResult result;
    int samples = 0;
};

} // namespace window_doubles

#endif
