#ifndef ORVANTA_ODOMETRY_SENSORS_EXTERNAL_POSE_SETTINGS_H
#define ORVANTA_ODOMETRY_SENSORS_EXTERNAL_POSE_SETTINGS_H

// The settings the external pose state reads.

namespace odometry {

struct Parameters;

struct ExternalPoseSettings {
    bool fusion = true; // updates, not only queueing
    bool horizontalOnly = false; // re-anchor and update horizontally
    bool useOrientation = true;
    bool alwaysReanchor = false;
    bool alignHeadingFromPositions = false;
    double alignDistance = 30.0; // m
    double altitudeStd = 0.001;
    // By pose sample kind (GNSS, external).
    double positionStd[2] = {0.01, 0.01};
    double orientationStd[2] = {0.01, 0.01};
    bool slamUsesOrientation = true;

    static ExternalPoseSettings fromParameters(const Parameters &parameters);
    // An unknown kind is refused.
    static int kindIndex(int kind);
};

} // namespace odometry

#endif
