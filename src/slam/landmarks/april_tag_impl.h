#ifndef ORVANTA_SLAM_LANDMARKS_APRIL_TAG_IMPL_H
#define ORVANTA_SLAM_LANDMARKS_APRIL_TAG_IMPL_H

// The AprilTag component's state and steps, shared by its source files:
// construction and the three modes (april_tag.cpp), detection on one camera
// (april_tag_detection.cpp), pose refinement and the corner check
// (april_tag_refinement.cpp).

#include "parameters/parameters.h"
#include "slam/landmarks/april_tag.h"
#include "slam/landmarks/april_tag_definition.h"
#include "slam/landmarks/april_tag_family.h"
#include "slam/landmarks/april_tag_settings.h"
#include "slam/map/map_camera.h"
#include "tracker/detect/april_tag_detector.h"
#include "tracker/frame/frame_set.h"

#include <Eigen/Core>

#include <array>
#include <cstdint>
#include <map>
#include <memory>

namespace slam {

// One tag as one camera saw it.
struct AprilTagDetection {
    std::int32_t id = 0;
    std::int32_t cameraIndex = 0;
    // Camera coordinates into tag coordinates.
    util::SE3d pose;
    // Undistorted, as the camera model gives them.
    std::array<Eigen::Vector2f, 4> corners;
    bool depthValid = false;
    std::array<float, 4> depths{};
    bool reprojectionOk = false;
    // The tag has a definition, so the pose was estimated.
    bool poseValid = false;
    Eigen::Vector2f centre = Eigen::Vector2f::Zero();
};

class AprilTagImpl final : public AprilTag {
public:
    using DetectionTable = std::map<std::int32_t, AprilTagDetection>;

    AprilTagImpl(const odometry::Parameters &parameters, const MapOptimizerBuilder &buildMapOptimizer);
    ~AprilTagImpl() override;

    void process(const tracker::FrameSet &frameSet, Map &map) override;

private:
    enum class Mode { SINGLE, STEREO, DEPTH };

    Mode chooseMode(const tracker::FrameSet &frameSet) const;
    void processSingle(const tracker::FrameSet &frameSet, Map &map, int keyFrameId);
    void processStereo(const tracker::FrameSet &frameSet, Map &map, int keyFrameId);
    void processDepth(const tracker::FrameSet &frameSet, Map &map, int keyFrameId);
    void readCornerDepths(const tracker::FrameSet &frameSet, const Camera &camera, AprilTagDetection &detection);

    void detect(const tracker::FrameSet &frameSet, const Map &map, int cameraIndex, DetectionTable &table);
    void addDefaultDefinition(std::int32_t id);
    const AprilTagDefinition *findDefinition(std::int32_t id) const;

    bool refinePose(const AprilTagDefinition &definition, AprilTagDetection &detection, const Map &map);
    bool refineStereoPose(const AprilTagDefinition &definition, AprilTagDetection &detection0,
                          AprilTagDetection &detection1, const Map &map);
    // Fills the private map with the SLAM map's cameras, key frame 0 and the
    // tag's four fixed corners, solves it and returns key frame 0's pose;
    // false on a numerical failure.
    bool solveKeyFramePose(const AprilTagDefinition &definition, const AprilTagDetection &detection0,
                           const AprilTagDetection *detection1, const Map &map, util::SE3d &keyFramePose);
    bool checkReprojection(const AprilTagDefinition &definition, const AprilTagDetection &detection,
                           const Camera::Model &model) const;
    void storeObservations(int keyFrameId, Map &map, const DetectionTable &table) const;

    // The parameters as the pose refinement's optimiser sees them: without
    // the IMU's terms.
    odometry::Parameters parameters;
    AprilTagSettings settings;
    std::unique_ptr<MapOptimizer> optimizer;
    std::unique_ptr<AprilTagFamily> family;
    // After the family it decodes, so that it goes first.
    std::unique_ptr<tracker::AprilTagDetector> detector;
    std::map<std::int32_t, AprilTagDefinition> definitions;
    DetectionTable stereo0, stereo1, single;
    tracker::FrameSet::FrameList frames;
    std::unique_ptr<Map> privateMap;
};

} // namespace slam

#endif
