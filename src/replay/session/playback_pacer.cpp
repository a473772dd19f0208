#include "replay/session/playback_pacer.h"

#include "util/base/error.h"

#include <algorithm>
#include <chrono>

namespace replay {

PlaybackPacer::PlaybackPacer()
    : PlaybackPacer(
          [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
          [this](double seconds) { sleepUnlessInterrupted(seconds); }) {}

PlaybackPacer::PlaybackPacer(Clock clock, Sleep sleep) : clock(std::move(clock)), sleep(std::move(sleep)) {}

double PlaybackPacer::wait(double sampleTime, bool isFrame, double speed) {
    if (!isFrame) return 0;
    if (!anchor) anchor = Anchor{sampleTime, clock(), speed};
    if (!(anchor->speed > 0)) return 0;
    const double waitSeconds = (sampleTime - anchor->dataTime) / anchor->speed - (clock() - anchor->wallTime);
    // How far the frame runs ahead of the replay, in recorded time: the data's
    // doing, whatever the speed.
    const double aheadSeconds = waitSeconds * anchor->speed;
    if (aheadSeconds > 1.0) {
        util::warn("Long gap in the data: %f seconds", aheadSeconds);
        // Later frames keep their spacing from here on.
        anchor->dataTime += aheadSeconds;
    } else if (waitSeconds > 0 && !interrupted) {
        sleep(waitSeconds);
    }
    return std::max(waitSeconds, 0.0);
}

void PlaybackPacer::interrupt() {
    {
        std::lock_guard<std::mutex> guard(lock);
        interrupted = true;
    }
    wake.notify_all();
}

void PlaybackPacer::sleepUnlessInterrupted(double seconds) {
    std::unique_lock<std::mutex> guard(lock);
    // Bounded so that the deadline stays representable for any speed.
    const double bounded = std::min(seconds, 1e9);
    wake.wait_for(guard, std::chrono::duration<double>(bounded), [this] { return interrupted.load(); });
}

} // namespace replay
