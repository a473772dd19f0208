/*
 * Thins, checks, repeats and blanks samples while a recording is replayed. In each filter next
 * takes a sample from upstream, inspects or edits it in place and passes it on, even when all its
 * content was removed, so downstream still gets one sample per call. False from upstream ends the
 * replay, except in the repeat filter, which first rewinds until its passes are used up. Counters
 * and flags belong to the filter object, and two of the filters can be switched during the replay
 * through toggle.
 */
#include "replay/filters/simple_filters.h"

#include "util/base/error.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <atomic>

namespace odometry {
namespace {

// Plays the input count times as one continuous recording, with times running on and feature ids
// moved past those already used. Upstream has to start over on rewind.
class FilterRepeatInput : public InputFilter {
public:
    FilterRepeatInput(std::shared_ptr<InputFilter> upstream, int count) : upstream(std::move(upstream)), count(count) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) {
            // With a count of 1 the first end is final. A count of 0 is already passed by the
            // first increment, so the input goes on repeating.
            if (++finishedPasses == count) return false;
            upstream->rewind();
            if (!upstream->next(sample)) return false;
            // lastTime already holds the earlier offset. For a recording from 10 to 12 seconds the
            // second pass gets 2.0001 and starts at 12.0001; the third gets 4.0002 and starts at
            // 14.0002.
            timeOffset = lastTime - sample.time + 0.0001;
            // largestId is also taken after shifting: ids 0 to 5 become 6 to 11, then 12 to 17.
            idOffset = largestId + 1;
        }
        sample.time += timeOffset;
        if (sample.frames) {
            for (auto &frame : *sample.frames) {
                frame.time += timeOffset;
                for (auto &feature : frame.features) {
                    feature.id += idOffset;
                    largestId = std::max(largestId, feature.id);
                }
            }
        }
        lastTime = sample.time;
        sample.triggerTag = -1;
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    int count;
    int finishedPasses = 0;
    double lastTime = 0;
    double timeOffset = 0;
    int largestId = 0;
    int idOffset = 0;
};

// Only warns; samples pass unchanged. Those with a negative frame number are not compared and do
// not disturb the count.
class FilterConsecutiveCheck : public InputFilter {
public:
    explicit FilterConsecutiveCheck(std::shared_ptr<InputFilter> upstream) : upstream(std::move(upstream)) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        const int number = sample.frameNumber;
        if (number < 0) return true;
        if (first) {
            // Numbering may start at 0 or 1 without a warning.
            if (number > 1) util::warn("First frame number is %d.", number);
            first = false;
        } else {
            const int expected = last + 1;
            if (number > expected) util::warn("Frame metadata indices are not consecutive: %d -> %d", expected, number);
            if (number < expected) util::warn("missing / duplicate / out-of-order frame %d", number);
        }
        // Updated even after a jump, so 4 followed by 7 warns once and 8 is then accepted.
        last = number;
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    bool first = true;
    int last = 0;
};

// Picks by the frame number itself, not by counting: n of 3 keeps 0, 3 and 6 even if others are
// missing. The other parts of the sample stay.
class FilterFrameSub : public InputFilter {
public:
    FilterFrameSub(std::shared_ptr<InputFilter> upstream, int n) : upstream(std::move(upstream)), n(n) {
        // With 0 the remainder in next would divide by zero.
        ORVANTA_ASSERT(n >= 1, 219);
    }
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (sample.frames && sample.frameNumber % n != 0) {
            sample.frames.reset();
            sample.images.reset();
        }
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    int n;
};

// Thins the two sensors with separate counters, so each keeps its first reading and every nth
// after it, however the two are interleaved.
class FilterImuSub : public InputFilter {
public:
    FilterImuSub(std::shared_ptr<InputFilter> upstream, int n) : upstream(std::move(upstream)), n(n) {
        ORVANTA_ASSERT(n >= 1, 245);
    }
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (sample.accelerometer && accelerometers++ % n != 0) sample.accelerometer.reset();
        if (sample.gyroscope && gyroscopes++ % n != 0) sample.gyroscope.reset();
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    int n;
    int accelerometers = 0;
    int gyroscopes = 0;
};

// Leaves pictures in every nth sample that has both frames and images, starting with the first. In
// the others the map keys stay but the bitmaps become null, so code reading images must test each
// pointer. n must not be 0.
class FilterKeyframeBitmaps : public InputFilter {
public:
    FilterKeyframeBitmaps(std::shared_ptr<InputFilter> upstream, int n) : upstream(std::move(upstream)), n(n) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!sample.frames || !sample.images) return true;
        if (count % n != 0) {
            for (auto &entry : *sample.images) entry.second.reset();
            for (auto &frame : *sample.frames) {
                frame.colorFormat = 0;
                frame.missingBitmap = true;
            }
        }
        ++count;
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    int n;
    int count = 0;
};

// Empties samples until wait seconds after the first global pose, then lets a single global pose
// through. With a wait of 2 and a first pose at 5, samples from 7 on pass. Without a global pose
// every sample stays empty.
class FilterRecordingInitTiming : public InputFilter {
public:
    FilterRecordingInitTiming(std::shared_ptr<InputFilter> upstream, double wait, bool keepVelocity,
                              bool keepOrientation)
        : upstream(std::move(upstream)), wait(wait), keepVelocity(keepVelocity), keepOrientation(keepOrientation) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!started) {
            if (!sample.globalPose) {
                sample.clear();
                return true;
            }
            started = true;
            startTime = sample.time;
        }
        if (sample.time - startTime < wait) {
            sample.clear();
            return true;
        }
        if (!sample.globalPose) return true;
        if (done) {
            sample.globalPose.reset();
        } else {
            if (!keepVelocity) sample.globalPose->velocity.reset();
            if (!keepOrientation) sample.globalPose->orientation.reset();
            done = true;
        }
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    double wait;
    bool keepVelocity;
    bool keepOrientation;
    bool done = false;
    bool started = false;
    double startTime = 0;
};

// While switched on, removes external poses and velocities and any wgsPose of kind 0 or 1. The
// atomic flag lets one thread toggle while another runs next.
class InputFilterGnssPauseImpl : public ToggledInputFilter {
public:
    explicit InputFilterGnssPauseImpl(std::shared_ptr<InputFilter> upstream) : upstream(std::move(upstream)) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (paused) {
            sample.externalPose.reset();
            sample.externalVelocity.reset();
            if (sample.wgsPose && (sample.wgsPose->kind == 0 || sample.wgsPose->kind == 1)) sample.wgsPose.reset();
        }
        return true;
    }
    void rewind() override {}
    bool toggle() override { return paused = !paused; }

private:
    std::shared_ptr<InputFilter> upstream;
    std::atomic<bool> paused{false};
};

class InputFilterSimulatedOcclusionImpl : public ToggledInputFilter {
public:
    InputFilterSimulatedOcclusionImpl(std::shared_ptr<InputFilter> upstream, float factor)
        : upstream(std::move(upstream)), factor(factor) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (occluding && sample.images) {
            for (auto &entry : *sample.images) {
                // Scales pixels in place and keeps their type: a factor of 0.25 turns 200 into 50.
                // Bitmaps can be null here, for instance after FilterKeyframeBitmaps.
                if (entry.second) entry.second->getMat().convertTo(entry.second->getMat(), -1, factor, 0);
            }
        }
        return true;
    }
    void rewind() override {}
    bool toggle() override { return occluding = !occluding; }

private:
    std::shared_ptr<InputFilter> upstream;
    std::atomic<bool> occluding{false};
    float factor;
};

} // namespace

std::shared_ptr<InputFilter> createFilterRepeatInput(std::shared_ptr<InputFilter> upstream, int count) {
    return std::make_shared<FilterRepeatInput>(std::move(upstream), count);
}

std::shared_ptr<InputFilter> createFilterConsecutiveCheck(std::shared_ptr<InputFilter> upstream) {
    return std::make_shared<FilterConsecutiveCheck>(std::move(upstream));
}

std::shared_ptr<InputFilter> createFilterFrameSub(std::shared_ptr<InputFilter> upstream, int n) {
    return std::make_shared<FilterFrameSub>(std::move(upstream), n);
}

std::shared_ptr<InputFilter> createFilterImuSub(std::shared_ptr<InputFilter> upstream, int n) {
    return std::make_shared<FilterImuSub>(std::move(upstream), n);
}

std::shared_ptr<InputFilter> createFilterKeyframeBitmaps(std::shared_ptr<InputFilter> upstream, int n) {
    return std::make_shared<FilterKeyframeBitmaps>(std::move(upstream), n);
}

std::shared_ptr<InputFilter> createFilterRecordingInitTiming(std::shared_ptr<InputFilter> upstream, double wait,
                                                             bool keepVelocity, bool keepOrientation) {
    return std::make_shared<FilterRecordingInitTiming>(std::move(upstream), wait, keepVelocity, keepOrientation);
}

// Returned as the toggled type, so the caller can keep a handle for switching while the same
// object sits in the filter chain.
std::shared_ptr<ToggledInputFilter> createInputFilterGnssPause(std::shared_ptr<InputFilter> upstream) {
    return std::make_shared<InputFilterGnssPauseImpl>(std::move(upstream));
}

std::shared_ptr<ToggledInputFilter> createInputFilterSimulatedOcclusion(std::shared_ptr<InputFilter> upstream,
                                                                        float factor) {
    return std::make_shared<InputFilterSimulatedOcclusionImpl>(std::move(upstream), factor);
}

} // namespace odometry
