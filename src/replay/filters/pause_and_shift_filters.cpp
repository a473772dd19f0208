/*
 * Changes replayed samples on their way downstream: blanks parts of them in time windows, moves
 * their times, and adds offsets to headings and external velocities. Filters with an option text
 * parse it once in the constructor; after that, next pulls a sample from upstream, edits it in
 * place and returns false when the input ends. Pausing and shifting share one table from words to
 * kinds. The first frame's time, the frozen images and percentage offsets are fixed by samples as
 * they arrive, so the order of samples matters.
 */
#include "replay/filters/pause_and_shift_filters.h"

#include "replay/filters/option_number.h"
#include "util/base/error.h"
#include "util/io/file_util.h"

#include <opencv2/core.hpp>

#include <array>
#include <map>
#include <vector>

namespace odometry {
namespace {

// Values below SHIFT_KIND_COUNT double as indices into the shift filter's array, so a new kind
// that can be shifted goes before it. JSONL has the same value as the count, 15, and is thus the
// first kind past the array's end.
enum Kind {
    ALL,
    IMU,
    ACC,
    GYRO,
    BAROMETER,
    MAG,
    FRAMES,
    GNSS,
    LIDAR,
    EXTERNAL,
    FEATURES,
    VELOCITY,
    ALTITUDE,
    VPS,
    HEADING,
    SHIFT_KIND_COUNT, // the kinds below can only be paused
    JSONL = SHIFT_KIND_COUNT,
    OCCLUSION,
    FREEZE,
};

// Matching is case-sensitive. On an unknown word it returns false and leaves kind unset, so
// callers must test the result before reading it.
bool kindOfWord(const std::string &word, Kind &kind) {
    static const std::map<std::string, Kind> WORDS = {
        {"all", ALL},
        {"imu", IMU},
        {"acc", ACC},
        {"accelerometer", ACC},
        {"gyro", GYRO},
        {"gyroscope", GYRO},
        {"barometer", BAROMETER},
        {"mag", MAG},
        {"magnetometer", MAG},
        {"frames", FRAMES},
        {"gnss", GNSS},
        {"gps", GNSS},
        {"lidar", LIDAR},
        {"external", EXTERNAL},
        {"externalPose", EXTERNAL},
        {"jsonl", JSONL},
        {"features", FEATURES},
        {"occlusion", OCCLUSION},
        {"velocity", VELOCITY},
        {"speed", VELOCITY},
        {"altitude", ALTITUDE},
        {"vps", VPS},
        {"freeze", FREEZE},
        {"heading", HEADING},
    };
    auto found = WORDS.find(word);
    if (found == WORDS.end()) return false;
    kind = found->second;
    return true;
}

std::vector<std::string> split(const std::string &text, char delimiter) {
    std::vector<std::string> pieces;
    util::splitString(text, pieces, delimiter);
    return pieces;
}

// Drops the parts of a sample whose kind is in a pause window. Windows are half-open: frames,2,5
// drops frames from 2 up to but not including 5 seconds after the first frame.
class FilterPauseData : public InputFilter {
public:
    FilterPauseData(std::shared_ptr<InputFilter> upstream, const std::string &text, float darkening)
        : upstream(std::move(upstream)), darkening(darkening) {
        for (const std::string &group : split(text, ':')) {
            const std::vector<std::string> tokens = split(group, ',');
            // A kind plus start and end pairs gives an odd count: acc,1,2,5,end has five tokens.
            // The check also rejects an empty list, so tokens[0] exists below.
            if (tokens.size() % 2 == 0) {
                util::throwError("Failed parsing -pauseData type `%s`. Expected odd number of tokens.", group.c_str());
            }
            if (tokens[0] == "null") break;
            Kind kind;
            if (!kindOfWord(tokens[0], kind)) {
                util::throwError("Failed to parse -pauseData sensor kind `%s`.", tokens[0].c_str());
            }
            auto &list = intervals[kind];
            // A later group for the same kind replaces the earlier one, also when the words
            // differ, as acc and accelerometer do.
            list.clear();
            for (std::size_t i = 1; i + 1 < tokens.size(); i += 2) {
                const double start = replay::optionNumber(tokens[i], "pauseData");
                // The word end is stored as -1, the mark for an open-ended window, so a typed -1
                // means the same and skips the order check.
                const double end = tokens[i + 1] == "end" ? -1 : replay::optionNumber(tokens[i + 1], "pauseData");
                if (end != -1 && start > end) {
                    util::warn("-pauseData end time %f before start time %f for `%s`.", end, start, tokens[0].c_str());
                    continue;
                }
                list.push_back({false, start, end});
            }
        }
    }

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!started && sample.frames) {
            started = true;
            firstFrameTime = sample.time;
        }
        // Until a sample with frames has come the clock stands at 0, so windows starting at 0
        // already apply to samples ahead of the first frame.
        const double a = started ? sample.time - firstFrameTime : 0;
        if (paused(ALL, a)) {
            // An open-ended pause of everything cannot lift, so the input ends here. In a finite
            // one the emptied sample still goes on, which keeps the stream running until the
            // window closes.
            for (const Interval &interval : intervals[ALL]) {
                if (interval.active && interval.end == -1) return false;
            }
            sample.clear();
            return true;
        }
        // Resets a part when one of its listed kinds is paused, so imu alone silences both the
        // accelerometer and the gyroscope.
        auto drop = [&](auto &part, std::initializer_list<Kind> kinds) {
            if (!part) return;
            for (Kind kind : kinds) {
                if (paused(kind, a)) {
                    part.reset();
                    return;
                }
            }
        };
        drop(sample.accelerometer, {ACC, IMU});
        drop(sample.gyroscope, {GYRO, IMU});
        drop(sample.barometer, {BAROMETER});
        drop(sample.magnetometer, {MAG});
        drop(sample.worldMagneticField, {MAG});
        drop(sample.lidar, {LIDAR});
        drop(sample.externalPose, {EXTERNAL});
        drop(sample.jsonLine, {JSONL});
        drop(sample.extraFeatures, {FEATURES});
        drop(sample.externalVelocity, {VELOCITY});
        drop(sample.speed, {VELOCITY});
        drop(sample.altitude, {ALTITUDE});
        drop(sample.vpsPoints, {VPS});
        drop(sample.vpsWgsPoints, {VPS});
        drop(sample.heading, {HEADING});
        // The pose's own kind decides which word pauses it. It is tested again because the first
        // drop may have reset it.
        if (sample.wgsPose) {
            if (sample.wgsPose->kind == 0) drop(sample.wgsPose, {GNSS});
            if (sample.wgsPose && sample.wgsPose->kind == 1) drop(sample.wgsPose, {EXTERNAL});
        }
        if (sample.frames && paused(FRAMES, a)) {
            sample.frames.reset();
            sample.images.reset();
        }
        if (sample.images) {
            if (paused(OCCLUSION, a)) {
                for (auto &entry : *sample.images) {
                    // The type -1 keeps the pixel format: a darkening of 0.25 turns 200 into 50.
                    // This runs before the freeze, so pictures first frozen during an occlusion
                    // stay dark.
                    if (entry.second) entry.second->getMat().convertTo(entry.second->getMat(), -1, darkening, 0);
                }
            }
            if (paused(FREEZE, a)) {
                // The first sample with images in the window supplies the pictures, cloned so that
                // they share no pixels with the originals. Later samples get these same bitmaps by
                // map key, and a key without one gets null.
                if (frozen.empty()) {
                    for (auto &entry : *sample.images) {
                        if (entry.second) frozen[entry.first] = std::shared_ptr<util::Bitmap>(entry.second->clone());
                    }
                }
                for (auto &entry : *sample.images) {
                    auto found = frozen.find(entry.first);
                    entry.second = found == frozen.end() ? nullptr : found->second;
                }
            }
        }
        // Sweeps closed windows once more than a second of sample time has passed since the last
        // sweep. Open-ended windows hold -1 and so fail the test for an end of at least 0.
        if (a > lastCheck + 1) {
            lastCheck = a;
            for (auto &kindIntervals : intervals) {
                for (Interval &interval : kindIntervals.second) {
                    if (interval.active && interval.end >= 0 && interval.end <= a) {
                        interval.active = false;
                        frozen.clear();
                    }
                }
            }
        }
        return true;
    }

    void rewind() override {}

private:
    struct Interval {
        bool active;
        double start;
        double end; // -1: open-ended
    };

    // Not a pure query: the window found is marked active, which next relies on to end the input
    // and to sweep closed windows. The first match in text order wins.
    bool paused(Kind kind, double a) {
        auto found = intervals.find(kind);
        if (found == intervals.end()) return false;
        for (Interval &interval : found->second) {
            if (interval.start <= a && (a < interval.end || interval.end == -1)) {
                interval.active = true;
                return true;
            }
        }
        return false;
    }

    std::shared_ptr<InputFilter> upstream;
    std::map<Kind, std::vector<Interval>> intervals;
    bool started = false;
    double firstFrameTime = 0;
    double lastCheck = 0;
    std::map<int, std::shared_ptr<util::Bitmap>> frozen;
    float darkening;
};

// Moves sample times by the seconds given per kind. Samples keep their upstream order, so a shift
// can make times run backwards between them.
class FilterShiftTime : public InputFilter {
public:
    FilterShiftTime(std::shared_ptr<InputFilter> upstream, const std::string &text) : upstream(std::move(upstream)) {
        shifts.fill(0);
        for (const std::string &group : split(text, ':')) {
            const std::vector<std::string> tokens = split(group, ',');
            if (tokens.size() != 2) {
                util::throwError("Failed parsing -shiftTime type `%s`. Expected two tokens.", group.c_str());
            }
            if (tokens[0] == "null") break;
            Kind kind;
            if (!kindOfWord(tokens[0], kind) || kind >= SHIFT_KIND_COUNT) {
                util::throwError("Failed to parse -shiftTime sensor kind `%s`.", tokens[0].c_str());
            }
            shifts[kind] = replay::optionNumber(tokens[1], "shiftTime");
        }
    }

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (sample.frames && shifts[FRAMES] != 0) {
            for (auto &frame : *sample.frames) frame.time += shifts[FRAMES];
        }
        // A shift for all moves the sample as a whole, and the sum per kind below is then left
        // out.
        if (shifts[ALL] != 0) {
            if (sample.frames) {
                for (auto &frame : *sample.frames) frame.time += shifts[ALL];
            }
            sample.time += shifts[ALL];
            return true;
        }
        // The shifts of the parts present add up: with acc,0.1 and imu,0.2 a sample holding just
        // an accelerometer reading moves by 0.3.
        double shift = 0;
        if (sample.accelerometer) shift += shifts[ACC] + shifts[IMU];
        if (sample.gyroscope) shift += shifts[GYRO] + shifts[IMU];
        if (sample.barometer) shift += shifts[BAROMETER];
        if (sample.magnetometer) shift += shifts[MAG];
        if (sample.worldMagneticField) shift += shifts[MAG];
        if (sample.lidar) shift += shifts[LIDAR];
        if (sample.externalPose) shift += shifts[EXTERNAL];
        if (sample.extraFeatures) shift += shifts[FEATURES];
        if (sample.externalVelocity) shift += shifts[VELOCITY];
        if (sample.speed) shift += shifts[VELOCITY];
        if (sample.altitude) shift += shifts[ALTITUDE];
        if (sample.vpsPoints) shift += shifts[VPS];
        if (sample.vpsWgsPoints) shift += shifts[VPS];
        if (sample.heading) shift += shifts[HEADING];
        if (sample.frames) shift += shifts[FRAMES];
        if (sample.wgsPose && sample.wgsPose->kind == 0) shift += shifts[GNSS];
        if (sample.wgsPose && sample.wgsPose->kind == 1) shift += shifts[EXTERNAL];
        sample.time += shift;
        return true;
    }

    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    std::array<double, SHIFT_KIND_COUNT> shifts;
};

class FilterHeadingOffset : public InputFilter {
public:
    FilterHeadingOffset(std::shared_ptr<InputFilter> upstream, float offset)
        : upstream(std::move(upstream)), offset(offset) {}
    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (sample.heading) *sample.heading += offset;
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    float offset;
};

// Adds one fixed offset to external velocities. Shares in percent cannot be worked out before the
// first velocity arrives, so they wait in fractions until then.
class FilterVelocityOffset : public InputFilter {
public:
    FilterVelocityOffset(std::shared_ptr<InputFilter> upstream, const std::string &text)
        : upstream(std::move(upstream)) {
        std::vector<std::string> tokens = split(text, ',');
        if (tokens.size() == 1) tokens.assign(3, tokens[0]);
        bool parsed = tokens.size() == 3;
        for (std::size_t i = 0; parsed && i < 3; ++i) {
            std::string token = tokens[i];
            if (token.empty()) {
                parsed = false;
            } else if (token.back() == '%') {
                token.pop_back();
                fractions[i] = static_cast<float>(replay::optionNumber(token, "velocityOffset")) / 100;
            } else {
                offset[i] = static_cast<float>(replay::optionNumber(token, "velocityOffset"));
            }
        }
        if (parsed) {
            pending = true;
        } else {
            util::warn("Failed parsing -velocityOffset (skipping).");
            // Tokens ahead of an empty one may already be stored, so both arrays go back to zero.
            // A token that is not a number throws from optionNumber instead.
            offset = {0, 0, 0};
            fractions = {0, 0, 0};
        }
    }

    bool next(InputSample &sample) override {
        if (!upstream->next(sample)) return false;
        if (!sample.externalVelocity) return true;
        auto &velocity = sample.externalVelocity->velocity;
        // Turns the shares into a constant, once: 10% with a first component of 5 gives 0.5, also
        // for later velocities. It must come before the addition below, which changes the velocity
        // read here.
        if (pending) {
            for (int i = 0; i < 3; ++i) offset[i] += fractions[i] * velocity[i];
            pending = false;
        }
        for (int i = 0; i < 3; ++i) velocity[i] += offset[i];
        return true;
    }
    void rewind() override {}

private:
    std::shared_ptr<InputFilter> upstream;
    std::array<double, 3> offset = {0, 0, 0};
    std::array<double, 3> fractions = {0, 0, 0};
    bool pending = false;
};

} // namespace

std::shared_ptr<InputFilter> createFilterPauseData(std::shared_ptr<InputFilter> upstream, const std::string &text,
                                                   float darkeningFactor) {
    return std::make_shared<FilterPauseData>(std::move(upstream), text, darkeningFactor);
}

std::shared_ptr<InputFilter> createFilterShiftTime(std::shared_ptr<InputFilter> upstream, const std::string &text) {
    return std::make_shared<FilterShiftTime>(std::move(upstream), text);
}

std::shared_ptr<InputFilter> createFilterHeadingOffset(std::shared_ptr<InputFilter> upstream, float degrees) {
    return std::make_shared<FilterHeadingOffset>(std::move(upstream), degrees);
}

std::shared_ptr<InputFilter> createFilterVelocityOffset(std::shared_ptr<InputFilter> upstream,
                                                        const std::string &text) {
    return std::make_shared<FilterVelocityOffset>(std::move(upstream), text);
}

} // namespace odometry
