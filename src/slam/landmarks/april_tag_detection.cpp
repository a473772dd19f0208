// Detection on one camera: the library's tags with undistorted corners and,
// for defined tags, the library's pose estimate in the map camera's frame.

#include "slam/landmarks/april_tag_impl.h"

#include "slam/landmarks/april_tag_pose_estimate.h"
#include "slam/map/map.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

namespace slam {
namespace {

tracker::GrayImageView grayView(const util::Bitmap &bitmap) {
    const cv::Mat &mat = bitmap.getMat();
    if (mat.type() != CV_8UC1) util::throwError("AprilTag detection needs 8-bit grey images.");
    return {mat.cols, mat.rows, static_cast<int>(mat.step[0]), mat.data};
}

} // namespace

void AprilTagImpl::detect(const tracker::FrameSet &frameSet, const Map &map, int cameraIndex, DetectionTable &table) {
    table.clear();
    frameSet.getVioFrames(frames);
    if (std::size_t(cameraIndex) >= frames.size() || !frames[std::size_t(cameraIndex)]) {
        util::throwError("AprilTag: the frame set has no VIO frame %d.", cameraIndex);
    }
    const Camera &camera = map.camera(cameraIndex);
    const util::Bitmap *image = frameSet.vioFrameImage(std::size_t(cameraIndex), frames);
    // Feature-only input has no pixels to search.
    if (!image || image->isEmpty()) return;

    detector->detect(grayView(*image), [&](const tracker::DetectedAprilTag &tag) {
        if (definitions.empty()) addDefaultDefinition(settings.originTagId == -1 ? tag.id : settings.originTagId);
        if (table.count(tag.id)) {
            util::warn("Detected AprilTag with id=%d multiple times in the same image!", tag.id);
            return;
        }
        AprilTagDetection detection;
        detection.id = tag.id;
        detection.cameraIndex = cameraIndex;
        for (int i = 0; i < 4; ++i) {
            if (!camera.model->undistort(tag.corners[i].cast<float>(), detection.corners[i])) return;
        }
        if (!camera.model->undistort(tag.centre.cast<float>(), detection.centre)) return;
        if (const AprilTagDefinition *definition = findDefinition(tag.id)) {
            // Estimated on the undistorted corners: the library's own
            // estimate takes the pixels as a pinhole camera's, which puts a
            // tag seen off-centre by a fisheye camera degrees off.
            std::array<Eigen::Vector2d, 4> normalized;
            for (int i = 0; i < 4; ++i) {
                if (!camera.model->undistortedToNormalized(detection.corners[i], normalized[i])) return;
            }
            if (!estimateAprilTagPose(normalized, double(definition->size), detection.pose)) return;
            detection.poseValid = true;
        }
        table.emplace(tag.id, detection);
    });
}

} // namespace slam
