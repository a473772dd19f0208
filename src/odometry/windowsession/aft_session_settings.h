#ifndef ORVANTA_ODOMETRY_WINDOWSESSION_AFT_SESSION_SETTINGS_H
#define ORVANTA_ODOMETRY_WINDOWSESSION_AFT_SESSION_SETTINGS_H

// What the sliding-window session reads of the parameters itself (its parts
// read their own).

#include <string>

namespace odometry {

struct Parameters;

struct AftSessionSettings {
    // External poses go through the external pose state (which the session
    // cannot apply as corrections).
    bool externalPoseStateEnabled = true;
    // The tracker starts from the estimator's predicted pose of the frame.
    bool predictedPoseForTracking = false;
    // Frames per second; not positive: unknown.
    double cameraFpsHint = -1.0;
    // Lidar sweeps of this kind are kept for the estimator; negative: all.
    int lidarKind = -1;
    // The estimator runs a SLAM side, on a worker of its own when
    // `slamOnWorker`, on the CPUs `slamWorkerCpus` lists.
    bool useSlam = false;
    bool slamOnWorker = false;
    std::string slamWorkerCpus;

    static AftSessionSettings fromParameters(const Parameters &parameters);
};

} // namespace odometry

#endif
