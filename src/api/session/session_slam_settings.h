#ifndef ORVANTA_API_SESSION_SESSION_SLAM_SETTINGS_H
#define ORVANTA_API_SESSION_SESSION_SLAM_SETTINGS_H

// What the session and its builder read of the SLAM parameters, copied when
// the session is built.

#include <string>

namespace odometry {
struct Parameters;
}

namespace api {

struct SessionSlamSettings {
    // SLAM runs: the caller's images go along with given features (SLAM's
    // key frames keep them) and auto exposure sees them.
    bool slamEnabled = false;
    // Where SLAM saves its map when the session ends; empty for nowhere.
    std::string mapSavePath;

    static SessionSlamSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace api

#endif
