#ifndef ORVANTA_SLAM_MAPPING_KEY_FRAME_CREATOR_H
#define ORVANTA_SLAM_MAPPING_KEY_FRAME_CREATOR_H

// Turns one SLAM input into the map's pending key frame: its poses from the
// pose trail, the VIO constraint to the previous key frame, priors, cameras,
// the rolling-shutter record, map points of VIO tracks with depth and then
// those of the map point creator. Also keeps the correction that carries VIO
// poses into the map frame.

#include "slam/records/slam_input.h"
#include "util/math/se3.h"

#include <memory>

namespace odometry {
struct Parameters;
}
namespace tracker {
class FrameSet;
}

namespace slam {

class DebugPublisher;
class Map;

class KeyFrameCreator {
public:
    // Copied from the parameters at construction.
    struct Settings {
        // The input's external pose becomes an absolute-pose prior.
        bool absolutePosePrior = false;
        // Off: every key frame gets the odometry-pose prior marker.
        bool mapless = false;
        // The key frame's height is held at 0.
        bool planar = false;
        bool rollingShutter = true;
        // Map points of VIO tracks with depth, then the map point creator.
        bool vioTrackMapPoints = true;
        // A track's second view is a measurement of its own.
        bool stereoViews = false;
        // Fraction of the way the VIO-to-map correction moves per update.
        float correctionBlend = 0.01f;

        static Settings from(const odometry::Parameters &parameters);
    };

    // The counter is shared with the other map-point creators and must
    // outlive this one; the publisher may be null. The map point creator is
    // built for `layout` unless its frame sets carry key points of their own.
    static std::unique_ptr<KeyFrameCreator> build(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                                                  const odometry::Parameters &parameters,
                                                  DebugPublisher *debugPublisher);
    static std::unique_ptr<KeyFrameCreator> build(unsigned &nextMapPointId, const tracker::FrameSet &layout,
                                                  const odometry::Parameters &parameters, const Settings &settings,
                                                  DebugPublisher *debugPublisher);
    virtual ~KeyFrameCreator();

    // Starts the map's pending key frame from the input. While notTracking
    // it gets no previous key frame and no VIO constraint.
    virtual void createKeyFrame(Map &map, const Slam::Input &input, bool notTracking) = 0;
    // Forgets the motion pending since the last constraint.
    virtual void resetVioConstraint() = 0;
    // Throws for ids that are not positive or below the next id.
    virtual void setNextKeyFrameId(int id) = 0;
    // Moves the correction (a yaw and a translation) towards the one that
    // puts the newest key frame's VIO pose at `pose`; all the way when
    // immediate.
    virtual void updateVioToMapCorrection(const util::SE3d &pose, bool immediate) = 0;
    virtual const util::SE3d &vioToMapCorrection() const = 0;
    // Always false.
    virtual bool falseQuery(int a, int b, int c) const = 0;
    // The VIO track of a map point, or -1.
    virtual int trackOfMapPoint(int mapPointId) const = 0;
};

} // namespace slam

#endif
