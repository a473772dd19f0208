#ifndef ORVANTA_REPLAY_FILTERS_SIMPLE_FILTERS_H
#define ORVANTA_REPLAY_FILTERS_SIMPLE_FILTERS_H

// Input stages that repeat, check, thin out or hold back the replayed stream.
// Each wraps its upstream; only the repeat stage rewinds it.

#include "replay/reader/input.h"

#include <memory>

namespace odometry {

// A stage that the replay can switch on and off while it runs.
class ToggledInputFilter : public InputFilter {
public:
    // Flips the stage and returns its new state (true: on).
    virtual bool toggle() = 0;
};

// Plays the recording `count` times as one continuous stream (count <= 0:
// without end); later passes continue the times and feature ids.
std::shared_ptr<InputFilter> createFilterRepeatInput(std::shared_ptr<InputFilter> upstream, int count);
// Warns about frame numbers that do not follow each other; changes nothing.
std::shared_ptr<InputFilter> createFilterConsecutiveCheck(std::shared_ptr<InputFilter> upstream);
// Keeps the frames of every n-th frame number.
std::shared_ptr<InputFilter> createFilterFrameSub(std::shared_ptr<InputFilter> upstream, int n);
// Keeps every n-th accelerometer and, counted apart, gyroscope sample.
std::shared_ptr<InputFilter> createFilterImuSub(std::shared_ptr<InputFilter> upstream, int n);
// Keeps the images of every n-th image-carrying frames sample only.
std::shared_ptr<InputFilter> createFilterKeyframeBitmaps(std::shared_ptr<InputFilter> upstream, int n);
// Starts `wait` seconds after the first global pose and lets exactly one
// global pose through as the initial pose.
std::shared_ptr<InputFilter> createFilterRecordingInitTiming(std::shared_ptr<InputFilter> upstream, double wait,
                                                             bool keepVelocity, bool keepOrientation);
// While on, drops GNSS fixes and external poses and velocities; ground truth
// passes.
std::shared_ptr<ToggledInputFilter> createInputFilterGnssPause(std::shared_ptr<InputFilter> upstream);
// While on, darkens every image by `factor`.
std::shared_ptr<ToggledInputFilter> createInputFilterSimulatedOcclusion(std::shared_ptr<InputFilter> upstream,
                                                                        float factor);

} // namespace odometry

#endif
