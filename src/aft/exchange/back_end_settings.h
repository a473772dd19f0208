#ifndef ORVANTA_AFT_EXCHANGE_BACK_END_SETTINGS_H
#define ORVANTA_AFT_EXCHANGE_BACK_END_SETTINGS_H

// What the VIO side's handle on SLAM reads of the parameters.

#include <cstdint>

namespace odometry {
struct Parameters;
}

namespace aft {

struct BackEndSettings {
    // The first this many exchanges that find key frames send nothing.
    std::int32_t warmUpLength = 2;
    // Responses are taken when ready instead of waited for; a response naming
    // key frames the window has dropped meanwhile is then expected.
    bool pipelined = true;
    // Responses carry a dense prior, and messages share older co-visible key
    // frames too.
    bool densePrior = false;
    // No inertial constraints: the first message gets no inertial prior.
    bool visualOnly = false;
    // Responses carry fixed anchor key frames that the window may lack.
    bool fixedKeyFrames = false;
    // Most key frames one message shares in dense-prior mode: the window's
    // size less the exchange interval less one.
    std::int64_t sharedKeyFrameLimit = 11;
    // An older key frame is shared only when it sees more than this many of
    // the newest key frame's map points.
    std::int32_t covisibilityThreshold = 10;
    // SLAM adjusts its map on every exchange, from the window's own
    // estimates: messages carry the window's estimates of the key frames sent
    // before, and an answer for a key frame the window estimates itself is
    // SLAM's correction of what it was sent (see response_application.h).
    bool slamAdjustsOnSchedule = false;
    // Share of SLAM's correction of a sent key frame the window takes (see
    // `applyResponse`); 1 takes all of it.
    double correctionShare = 1.0;

    static BackEndSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace aft

#endif
