/*
 * Limits a replay by elapsed time or by frame count. Each stage pulls one sample from upstream and
 * judges it by its own stored state, which only samples with frames change. A false return ends
 * the input, while an emptied sample with a true return keeps it running.
 */
#include "replay/filters/filter_time_window.h"

namespace odometry {
namespace {

class FilterRunUntil : public InputFilter {
public:
    FilterRunUntil(std::shared_ptr<InputFilter> upstream, double seconds)
        : upstream(std::move(upstream)), stopTime(seconds) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!sample.frames) return true;
        if (firstFrameTime == 0) firstFrameTime = sample.time;
        // With 10 seconds and a first frame at 5.0, a frame at 14.9 passes and one at 15.0 ends
        // the input. Samples without frames pass until then, whatever their time.
        return sample.time - firstFrameTime < stopTime;
    }
    void rewind() override { upstream->rewind(); }

private:
    std::shared_ptr<InputFilter> upstream;
    double stopTime;
    double firstFrameTime = 0;
};

class FilterSkipUntil : public InputFilter {
public:
    FilterSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds)
        : upstream(std::move(upstream)), startTime(seconds) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (skipping && sample.frames) {
            if (firstFrameTime == 0) firstFrameTime = sample.time;
            // The frame that reaches the limit is itself kept: for 2 seconds and a first frame at
            // 5.0, the one at 7.0. The flag is not set again, so a later jump back in time skips
            // nothing.
            if (sample.time - firstFrameTime >= startTime) skipping = false;
        }
        if (skipping) sample.clear();
        return true;
    }
    void rewind() override { upstream->rewind(); }

private:
    std::shared_ptr<InputFilter> upstream;
    double startTime;
    double firstFrameTime = 0;
    bool skipping = true;
};

class FilterMaxFrames : public InputFilter {
public:
    FilterMaxFrames(std::shared_ptr<InputFilter> upstream, std::uint64_t maximum)
        : upstream(std::move(upstream)), maximum(maximum) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (sample.frames) ++count;
        // With a maximum of 3 the fourth frames sample ends the input; samples without frames
        // between the third and fourth still pass.
        return count <= maximum;
    }
    void rewind() override { upstream->rewind(); }

private:
    std::shared_ptr<InputFilter> upstream;
    std::uint64_t maximum;
    std::uint64_t count = 0;
};

} // namespace

std::shared_ptr<InputFilter> createFilterRunUntil(std::shared_ptr<InputFilter> upstream, double seconds) {
    return std::make_shared<FilterRunUntil>(std::move(upstream), seconds);
}

std::shared_ptr<InputFilter> createFilterSkipUntil(std::shared_ptr<InputFilter> upstream, double seconds) {
    return std::make_shared<FilterSkipUntil>(std::move(upstream), seconds);
}

std::shared_ptr<InputFilter> createFilterMaxFrames(std::shared_ptr<InputFilter> upstream, std::uint64_t maximum) {
    return std::make_shared<FilterMaxFrames>(std::move(upstream), maximum);
}

} // namespace odometry
