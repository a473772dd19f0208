#ifndef ORVANTA_SLAM_OPTIMIZATION_POSE_OPTIMIZER_H
#define ORVANTA_SLAM_OPTIMIZATION_POSE_OPTIMIZER_H

// Refines the pose of one key frame on a private copy of the map part it
// needs, so that a failed or rejected optimisation leaves the map as it was.
// A key frame with an absolute pose prior pulls the whole key-frame graph
// towards it; any other is optimised alone against its fixed map points,
// whose outlier observations are removed afterwards.

#include <memory>

namespace cv {
class Mat;
}
namespace odometry {
struct Parameters;
}

namespace slam {

class Map;
struct KeyFrame;

class PoseOptimizer {
public:
    static std::unique_ptr<PoseOptimizer> build(const odometry::Parameters &parameters);

    virtual ~PoseOptimizer() = default;
    // On success the key frame's map pose (and, with an absolute prior, the
    // poses of the key frames that moved noticeably) is written back.
    virtual bool optimize(Map &map, KeyFrame &keyFrame, bool withoutMapPoints) = 0;
    // Draws nothing: hands the image back.
    virtual std::shared_ptr<cv::Mat> debugImage(const Map &map, std::shared_ptr<cv::Mat> image,
                                                const KeyFrame &keyFrame) = 0;
    virtual bool isMarkedMapPoint(int mapPointId) const = 0;
    // The map point was an outlier in the last call that judged outliers.
    virtual bool isOutlierMapPoint(int mapPointId) const = 0;
};

} // namespace slam

#endif
