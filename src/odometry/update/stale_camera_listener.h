#ifndef ORVANTA_ODOMETRY_UPDATE_STALE_CAMERA_LISTENER_H
#define ORVANTA_ODOMETRY_UPDATE_STALE_CAMERA_LISTENER_H

// Told by the duplicate-frame check when a camera's image has stopped
// changing while the other cameras' images change: its frames went stale.

namespace odometry {

class StaleCameraListener {
public:
    virtual ~StaleCameraListener();
    virtual void staleCamera() = 0;
};

} // namespace odometry

#endif
