#ifndef ORVANTA_API_INPUTS_VISUALIZATION_SETTINGS_H
#define ORVANTA_API_INPUTS_VISUALIZATION_SETTINGS_H

// What the input visualization reads of the parameters, copied when the
// helper is made.

namespace odometry {
struct Parameters;
}

namespace api {

struct VisualizationSettings {
    // Two views per frame: stereo pairs, or a colour image with its depth.
    bool stereo = false;
    // SLAM runs: a depth view also shows the grey image pair it keeps.
    bool slamEnabled = false;
    // The layout of a pair, modulo 4: side by side or stacked, either view leading.
    int pairLayout = 0;

    static VisualizationSettings fromParameters(const odometry::Parameters &parameters);
};

} // namespace api

#endif
