/*
 * Makes undistorted or rectified copies of the first one or two image frames of each set. The
 * constructor studies the first set once: it picks the sources, stores one undistorter for each
 * (null where the source can be used as it is), and fixes the output positions and the pair's
 * reprojection. rectify then walks the same sources in the same order, so undistorters and sources
 * stay matched by index. Later sets must therefore hold their frames in the first set's order.
 */
#include "tracker/frame/frame_rectifier.h"

#include "parameters/parameters.h"
#include "tracker/camera/stereo_rectifier.h"
#include "tracker/camera/undistorter.h"
#include "tracker/frame/frame_set.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"

#include <opencv2/imgproc.hpp>

#include <optional>
#include <utility>

namespace tracker {
namespace {

// Point (x, y, disparity, 1) to camera-0 coordinates for a pair taken as it
// stands (already rectified): the first camera's own focal lengths and
// principal point, the second's principal point and the distance between the
// cameras. The rectifier's own matrix describes the images it would make
// (one focal length, the cameras turned into a common plane), which such a
// pair does not have: with unequal focal lengths it scaled every depth. A
// pair whose lenses distort is matched in its rectified version instead
// (RectifiedStereoDepth); the matrix then only marks the pair.
Eigen::Matrix4d inputPairReprojection(const Camera::Parameters &first, const Camera::Parameters &second,
                                      const Eigen::Matrix4d &imuToFirst, const Eigen::Matrix4d &imuToSecond) {
    // Only the length of the translation is used, so the direction from one camera to the other
    // does not matter here.
    const double baseline = (imuToSecond * imuToFirst.inverse()).topRightCorner<3, 1>().norm();
    const double fx = first.focalLengthX, yScale = first.focalLengthX / first.focalLengthY;
    // The result (X, Y, Z, W) is divided by W = (disparity - (cx1 - cx2)) / baseline. With fx =
    // 500, baseline 0.1, equal principal points and disparity 25, W is 250 and the depth 500 / 250
    // = 2; a pixel 50 right of the centre gets X = 50 / 250 = 0.2. yScale makes up for a differing
    // vertical focal length.
    Eigen::Matrix4d m;
    // clang-format off
    m << 1, 0, 0, -first.principalPointX,
         0, yScale, 0, -first.principalPointY * yScale,
         0, 0, 0, fx,
         0, 0, 1.0 / baseline, -(first.principalPointX - second.principalPointX) / baseline;
    // clang-format on
    return m;
}

class FrameRectifierImpl final : public FrameRectifier {
public:
    FrameRectifierImpl(const FrameSet &firstSet, const std::vector<std::size_t> &frameToCameraInd,
                       const std::vector<Eigen::Matrix4d> &imuToCamera, const odometry::Parameters &parameters)
        : frameToCameraInd(frameToCameraInd), imuToCamera(imuToCamera) {
        for (std::size_t p = 0; p < firstSet.frames.size(); ++p) {
            const Frame &frame = *firstSet.frames[p];
            if (frame.bitmap && !frame.isDepth()) imagePositions.push_back(int(p));
        }
        // Copies go right behind the first set's frames, and addUndistorter raises the count for
        // each. Two frames that both need a copy give output positions 2 and 3 and a count of 4.
        firstOutput = outputCount = firstSet.frames.size();
        // Without image frames sourcePairs stays empty, and rectify copies nothing.
        if (imagePositions.empty()) return;
        // -1 marks a missing second image. Images after the second get no copy.
        const int a = imagePositions[0], b = imagePositions.size() > 1 ? imagePositions[1] : -1;
        sourcePairs.push_back({a, b});
        const Frame &first = *firstSet.frames[std::size_t(a)];
        const int width = first.bitmap->getWidth(), height = first.bitmap->getHeight();
        if (b >= 0) {
            const Frame &second = *util::at(firstSet.frames, std::size_t(b));
            const Camera::Parameters cameras[2] = {cameraOf(first).parameters(), cameraOf(second).parameters()};
            const std::vector<Eigen::Matrix4d> pair = {transformOf(a), transformOf(b)};
            const auto rectifier = StereoRectifier::create(width, height, cameras, pair, parameters);
            // The cameras come in the order of the pair, so undistorter 0 belongs to a and 1 to b.
            for (const auto &camera : rectifier->getCameras())
                addUndistorter(Undistorter::createForCamera(width, height, camera, parameters.tracker));
            // Only if neither image needs a copy do the input cameras describe the matched pixels.
            // One undistorter is enough to call for the rectifier's matrix.
            const bool inputAsItStands = !undistorters[0] && !undistorters[1];
            stereoReprojection = inputAsItStands ? inputPairReprojection(cameras[0], cameras[1], pair[0], pair[1])
                                                 : rectifier->getStereoReprojection();
        } else {
            addUndistorter(
                Undistorter::create(width, height, float(cameraOf(first).focalLength()), parameters.tracker, false));
        }
    }

    void rectify(FrameSet &set) final {
        // Makes room for the copies. Frames added here count as absent until they are filled
        // below.
        if (set.frames.size() < outputCount) set.resize(outputCount);
        std::size_t out = firstOutput, j = 0;
        for (const auto &[a, b] : sourcePairs) {
            for (int d : {a, b}) {
                if (d < 0) continue;
                const bool firstOfStereo = d == a && b >= 0;
                // j advances for a source without an undistorter too, while out advances only for
                // a real copy. A missing second image is skipped before either moves.
                Undistorter *undistorter = util::at(undistorters, j++).get();
                Frame &source = *util::at(set.frames, std::size_t(d));
                if (!undistorter) {
                    // No copy is made, so the source itself carries the matrix that marks the
                    // pair.
                    if (firstOfStereo) source.stereoReprojection = stereoReprojection;
                    continue;
                }
                // The colour version is preferred, so that the copy can have colour as well.
                const util::Bitmap &image = source.colorBitmap ? *source.colorBitmap : *sourceBitmap(source);
                Undistorter::Result result = undistorter->undistort(image, source.camera);
                Frame &copy = *set.frames[out++];
                // Frames are reused from set to set. The reset has to come first, because it would
                // wipe the flags, source index, camera and transform set below.
                copy.reset();
                copy.setPresent(true);
                copy.setUndistorted(true);
                copy.setSourceIndex(d);
                if (result.image->getChannelCount() < 2) {
                    copy.bitmap = result.image;
                    // reset() leaves colorBitmap alone, so a colour image from an earlier set has
                    // to be dropped here.
                    copy.colorBitmap.reset();
                } else {
                    copy.bitmap = copyAsGrayFrame(*result.image);
                    copy.colorBitmap = result.image;
                }
                copy.camera = result.camera;
                // This is the transform passed to create for the source's camera, not one turned
                // by the rectification.
                copy.setImuToCamera(transformOf(d));
                if (firstOfStereo) copy.stereoReprojection = stereoReprojection;
            }
        }
    }

private:
    static const Camera &cameraOf(const Frame &frame) {
        if (!frame.camera) util::throwError("Frame to undistort has no camera.");
        return *frame.camera;
    }

    static const std::shared_ptr<util::Bitmap> &sourceBitmap(const Frame &frame) {
        if (!frame.bitmap) util::throwError("Frame to undistort has no image.");
        return frame.bitmap;
    }

    Eigen::Matrix4d transformOf(int position) const {
        // Goes from frame position to camera index to transform, with both lookups checked.
        return util::at(imuToCamera, util::at(frameToCameraInd, std::size_t(position)));
    }

    void addUndistorter(std::unique_ptr<Undistorter> undistorter) {
        // A null undistorter is stored as well, to keep the indices aligned, but takes no output
        // position.
        if (undistorter) ++outputCount;
        undistorters.push_back(std::move(undistorter));
    }

    std::shared_ptr<util::Bitmap> copyAsGrayFrame(const util::Bitmap &input) {
        // The pool is made at the first colour image, because its bitmaps need that image's size.
        if (!grayPool) {
            const int w = input.getWidth(), h = input.getHeight();
            grayPool.emplace([w, h] { return util::Bitmap::createWithType(w, h, 1, util::Bitmap::DataType::UINT8); },
                             "Frame Rectifier copy as gray frame", 0);
        }
        std::shared_ptr<util::Bitmap> out = grayPool->acquire();
        // Two-channel images have no grey conversion and end in the error.
        switch (input.getChannelCount()) {
        case 1: input.getMat().copyTo(out->getMat()); break;
        case 3: cv::cvtColor(input.getMat(), out->getMat(), cv::COLOR_RGB2GRAY); break;
        case 4: cv::cvtColor(input.getMat(), out->getMat(), cv::COLOR_RGBA2GRAY); break;
        default: util::throwError("unsuppored number of channels %d", input.getChannelCount());
        }
        return out;
    }

    // Positions of the sources in a set; the second is -1 for a single image.
    std::vector<std::pair<int, int>> sourcePairs;
    std::vector<std::size_t> frameToCameraInd;
    std::vector<Eigen::Matrix4d> imuToCamera;
    Eigen::Matrix4d stereoReprojection = Eigen::Matrix4d::Zero();
    std::vector<std::unique_ptr<Undistorter>> undistorters;
    std::vector<int> imagePositions;
    std::size_t firstOutput = 0;
    std::size_t outputCount = 0;
    std::optional<util::Allocator<util::Bitmap>> grayPool;
};

} // namespace

FrameRectifier::~FrameRectifier() = default;

std::unique_ptr<FrameRectifier> FrameRectifier::create(const FrameSet &firstSet,
                                                       const std::vector<std::size_t> &frameToCameraInd,
                                                       const std::vector<Eigen::Matrix4d> &imuToCamera,
                                                       const odometry::Parameters &parameters) {
    return std::make_unique<FrameRectifierImpl>(firstSet, frameToCameraInd, imuToCamera, parameters);
}

} // namespace tracker
