#ifndef ORVANTA_REPLAY_SESSION_REPLAY_PROGRESS_SETTINGS_H
#define ORVANTA_REPLAY_SESSION_REPLAY_PROGRESS_SETTINGS_H

// What a replay's progress report reads of the parameters, copied when the
// replay builds its session.

namespace odometry {
struct Parameters;
}

namespace replay {

struct ReplayProgressSettings {
    // SLAM runs, so its map events (loops closed or refused,
    // relocalisations) are counted.
    bool mapEventsCounted = false;

    static ReplayProgressSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace replay

#endif
