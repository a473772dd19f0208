#include "replay/session/playback_pacer.h"

#include "util/base/error.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace replay {

PlaybackPacer::PlaybackPacer()
    : PlaybackPacer(
          [] { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); },
          [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }) {}

PlaybackPacer::PlaybackPacer(Clock clock, Sleep sleep) : clock(std::move(clock)), sleep(std::move(sleep)) {}

double PlaybackPacer::wait(double sampleTime, bool isFrame, double speed) {
    if (!isFrame) return 0;
    if (!anchor) anchor = Anchor{sampleTime, clock(), speed};
    if (!(anchor->speed > 0)) return 0;
    const double waitSeconds = (sampleTime - anchor->dataTime) / anchor->speed - (clock() - anchor->wallTime);
    if (waitSeconds > 1.0) {
        util::warn("Long gap in the data: %f seconds", waitSeconds);
        // Later frames keep their spacing from here on.
        anchor->dataTime += waitSeconds * anchor->speed;
    } else if (waitSeconds > 0) {
        sleep(waitSeconds);
    }
    return std::max(waitSeconds, 0.0);
}

} // namespace replay
