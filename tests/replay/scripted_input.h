#ifndef ORVANTA_TESTS_REPLAY_SCRIPTED_INPUT_H
#define ORVANTA_TESTS_REPLAY_SCRIPTED_INPUT_H

// An input stage that hands out a fixed list of samples, and a helper that
// pulls everything a stage passes on.

#include "replay/reader/input.h"

#include <memory>
#include <vector>

namespace test {

class ScriptedInput : public odometry::InputFilter {
public:
    explicit ScriptedInput(std::vector<odometry::InputSample> samples) : samples(std::move(samples)) {}
    bool next(odometry::InputSample &sample) override {
        if (position >= samples.size()) return false;
        sample = samples[position++];
        return true;
    }
    void rewind() override {
        position = 0;
        ++rewinds;
    }
    int rewinds = 0;

private:
    std::vector<odometry::InputSample> samples;
    std::size_t position = 0;
};

inline std::vector<odometry::InputSample> drain(odometry::InputFilter &stage, std::size_t limit = 1000) {
    std::vector<odometry::InputSample> out;
    odometry::InputSample s;
    while (out.size() < limit && stage.next(s)) out.push_back(s);
    return out;
}

} // namespace test

#endif
