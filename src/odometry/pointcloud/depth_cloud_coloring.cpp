/*
 * Finds a depth point cloud and the image that belongs to it, projects each point through the
 * first VIO camera and takes the colour at that pixel. The search prefers the set's front image
 * and turns to the depth frame only when there is none. The coloured copy is built in the scratch
 * cloud, and its colours are then written back to the source cloud. With nothing to colour, an
 * empty cloud still goes to the visualisation.
 */
#include "odometry/pointcloud/depth_cloud_coloring.h"

#include "odometry/pointcloud/image_colors.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/image.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <memory>

namespace odometry {
namespace {

// Holds shared ownership of both parts while the points are coloured. Either one being null means
// there is nothing to colour.
struct ColorSource {
    std::shared_ptr<util::PointCloud> cloud;
    std::shared_ptr<util::Bitmap> image;
};

// The colour copy of a frame when it keeps one, else its own image.
std::shared_ptr<util::Bitmap> colorOf(const tracker::Frame *frame) {
    if (!frame) return nullptr;
    return frame->colorBitmap ? frame->colorBitmap : frame->bitmap;
}

// The image that goes with the set's depth frame: the aligned pair's, the
// unaligned pair's, else the first VIO frame's.
std::shared_ptr<util::Bitmap> imageOfDepthSource(const tracker::FrameSet &frameSet,
                                                 const tracker::FrameSet::FrameList &vioFrames) {
    // The first frame of a depth pair is the one that supplies the colour.
    if (frameSet.hasAlignedDepthPair()) return colorOf(frameSet.getAlignedDepthPair().first);
    if (frameSet.hasUnalignedDepthPair()) return colorOf(frameSet.getUnalignedDepthPair().first);
    return vioFrames.empty() ? nullptr : colorOf(vioFrames[0]);
}

ColorSource findSource(tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &vioFrames,
                       tracker::FrameSet::FrameList &frameScratch) {
    ColorSource source;
    if (const std::shared_ptr<tracker::Image> &front = frameSet.images[0]) {
        // A front image without depth ends the search: the depth frame below is not tried as a
        // substitute.
        if (!front->hasDepth()) return source;
        source.cloud = front->getPointCloud();
        source.image = front->getAttachment();
        return source;
    }
    if (vioFrames.empty() || !vioFrames[0]) return source;
    const std::shared_ptr<tracker::DepthFrame> depth = frameSet.depthSourceFrame(frameScratch);
    if (!depth || !depth->hasDepthBitmap()) return source;
    source.cloud = depth->getPointCloud();
    source.image = imageOfDepthSource(frameSet, vioFrames);
    return source;
}

void clearCloud(util::PointCloud &cloud) {
    cloud.positions.clear();
    cloud.normals.clear();
    cloud.colors.clear();
    cloud.center.setZero();
}

} // namespace

void colorDepthCloud(tracker::FrameSet &frameSet, const tracker::FrameSet::FrameList &vioFrames,
                     util::PointCloud &scratch, tracker::FrameSet::FrameList &frameScratch,
                     PointCloudVisualization *visualization) {
    const ColorSource source = findSource(frameSet, vioFrames, frameScratch);
    const tracker::Frame *first = vioFrames.empty() ? nullptr : vioFrames[0];
    // Without an image there is nothing to colour from: the cloud stays as it is.
    if (!source.cloud || !source.image || source.image->isEmpty()) {
        // Emptying the scratch cloud keeps the previous call's points from being shown under this
        // frame number.
        clearCloud(scratch);
        if (visualization) visualization->addPointCloud(frameSet.number, scratch, &scratch.colors, false);
        return;
    }
    // Checked only once there is something to colour, so a set without depth or image passes
    // without a camera.
    if (!first || !first->camera) util::throwError("Colouring a depth point cloud needs the first camera's model.");
    const ImageColorReader reader(source.image->getMat());
    const tracker::Camera &camera = *first->camera;

    scratch.positions = source.cloud->positions;
    scratch.normals = source.cloud->normals;
    scratch.center = source.cloud->center;
    scratch.colors.clear();
    for (const Eigen::Vector3f &point : scratch.positions) {
        ImageColorReader::Rgb rgb{{0, 0, 0}};
        Eigen::Vector2d pixel;
        // A point that does not project stays black but still gets a colour below, so that colours
        // and positions keep matching indices.
        if (camera.rayToPixel(point.cast<double>(), pixel)) rgb = reader.at(pixel);
        // The image's channel count is the same for every point, so the cloud's colours are all
        // RGB or all grey.
        if (reader.channels() > 1) {
            scratch.colors.addRgb(rgb[0], rgb[1], rgb[2]);
        } else {
            scratch.colors.addGray(rgb[0]);
        }
    }
    source.cloud->colors = scratch.colors;
    if (visualization) visualization->addPointCloud(frameSet.number, scratch, &scratch.colors, false);
}

} // namespace odometry
