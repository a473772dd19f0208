#ifndef ORVANTA_REPLAY_SESSION_PLAYBACK_PACER_H
#define ORVANTA_REPLAY_SESSION_PLAYBACK_PACER_H

// Holds frame samples back until their recorded time at the playback speed.
// The first frame fixes the anchor (data time, wall time, speed) for the whole
// replay; a gap of more than a second is skipped with a warning instead of
// slept through.

#include <functional>
#include <optional>

namespace replay {

class PlaybackPacer {
public:
    using Clock = std::function<double()>; // seconds, monotonic
    using Sleep = std::function<void(double seconds)>;

    // The steady clock and a real sleep.
    PlaybackPacer();
    PlaybackPacer(Clock clock, Sleep sleep);

    // Seconds waited (never negative). Samples that are not frames (isFrame
    // false) are never held back. `speed` is read only at the first frame;
    // a speed <= 0 plays as fast as possible.
    double wait(double sampleTime, bool isFrame, double speed);

private:
    struct Anchor {
        double dataTime;
        double wallTime;
        double speed;
    };

    Clock clock;
    Sleep sleep;
    std::optional<Anchor> anchor;
};

} // namespace replay

#endif
