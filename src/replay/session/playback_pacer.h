#ifndef ORVANTA_REPLAY_SESSION_PLAYBACK_PACER_H
#define ORVANTA_REPLAY_SESSION_PLAYBACK_PACER_H

// Holds frame samples back until their recorded time at the playback speed.
// The first frame fixes the anchor (data time, wall time, speed) for the whole
// replay. A frame more than a second of recorded time ahead of the replay is
// a gap in the data: it is skipped with a warning instead of slept through.
// Slow pacing is not a gap, however long it makes the waits.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>

namespace replay {

class PlaybackPacer {
public:
    using Clock = std::function<double()>; // seconds, monotonic
    using Sleep = std::function<void(double seconds)>;

    // The steady clock and a real sleep that interrupt() cuts short.
    PlaybackPacer();
    PlaybackPacer(Clock clock, Sleep sleep);
    PlaybackPacer(const PlaybackPacer &) = delete;
    PlaybackPacer &operator=(const PlaybackPacer &) = delete;

    // Seconds to wait (never negative; not all of it slept over a gap).
    // Samples that are not frames (isFrame false) are never held back.
    // `speed` is read only at the first frame; a speed <= 0 plays as fast as
    // possible.
    double wait(double sampleTime, bool isFrame, double speed);

    // From any thread: a wait in progress ends, and no later one sleeps.
    void interrupt();

private:
    struct Anchor {
        double dataTime;
        double wallTime;
        double speed;
    };

    void sleepUnlessInterrupted(double seconds);

    Clock clock;
    Sleep sleep;
    std::optional<Anchor> anchor;
    std::atomic<bool> interrupted{false};
    std::mutex lock;
    std::condition_variable wake;
};

} // namespace replay

#endif
