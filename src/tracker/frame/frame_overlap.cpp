/*
 * Projects pixels of one frame into another and derives from that which part of the second frame
 * the first one sees. A pixel becomes a ray of camera A, is moved into camera B and projected
 * there; the rectangle comes from doing this for the four edge midpoints of A. Sizes and
 * transforms are read from the layout records, so both frames need theirs linked.
 */
#include "tracker/frame/frame_set_config.h"

#include "tracker/camera/camera.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <limits>

namespace tracker {

bool mapPixelToOtherFrame(const double pixel[2], double out[2], const Frame &frameA, const Frame &frameB, float depth) {
    // Infinity keeps the output defined on early returns and fails the final range test if the
    // projection leaves it untouched.
    out[0] = out[1] = std::numeric_limits<double>::infinity();
    // Frames whose cameras are not known yet cannot be related.
    if (!frameA.camera || !frameB.camera) return false;
    Eigen::Vector3d ray = Eigen::Vector3d::Zero();
    frameA.camera->pixelToRay(Eigen::Vector2d(pixel[0], pixel[1]), ray);
    if (!ray.allFinite()) return false;
    const Eigen::Matrix4d imuToA = frameA.imuToCamera(), imuToB = frameB.imuToCamera();
    // A negative depth stands for a point infinitely far away, where only the rotation between the
    // cameras matters and their distance does not.
    if (depth < 0.0f) {
        ray = imuToB.topLeftCorner<3, 3>() * imuToA.topLeftCorner<3, 3>().inverse() * ray;
    } else {
        const Eigen::Vector4d point = (imuToB * imuToA.inverse()) * (ray * double(depth)).homogeneous();
        ray = point.head<3>();
    }
    Eigen::Vector2d mapped(out[0], out[1]);
    frameB.camera->rayToPixel(ray, mapped);
    out[0] = mapped.x();
    out[1] = mapped.y();
    return out[0] >= 0.0 && out[0] < frameB.width() && out[1] >= 0.0 && out[1] < frameB.height();
}

bool computeOverlapRect(std::size_t a, std::size_t b, const Frame &frameA, const Frame &frameB, OverlapRect &out,
                        float depth) {
    // Starts with all of B; an edge moves only if its midpoint lands inside B. For B 640 wide, a
    // left midpoint at x = 200 and a right one outside give 200 to 640.
    out = {a, b, 0.0f, 0.0f, float(frameB.width()), float(frameB.height())};
    const int wA = frameA.width(), hA = frameA.height();
    bool found = false;
    double mapped[2];
    const double left[2] = {0.0, double(hA / 2)}, right[2] = {double(wA), double(hA / 2)};
    const double top[2] = {double(wA / 2), 0.0}, bottom[2] = {double(wA / 2), double(hA)};
    if (mapPixelToOtherFrame(left, mapped, frameA, frameB, depth)) {
        out.left = float(mapped[0]);
        found = true;
    }
    // The extra comparison keeps the rectangle from turning inside out when A is mirrored or
    // rotated in B.
    if (mapPixelToOtherFrame(right, mapped, frameA, frameB, depth) && mapped[0] > out.left) {
        out.right = float(mapped[0]);
        found = true;
    }
    if (mapPixelToOtherFrame(top, mapped, frameA, frameB, depth)) {
        out.top = float(mapped[1]);
        found = true;
    }
    if (mapPixelToOtherFrame(bottom, mapped, frameA, frameB, depth) && mapped[1] > out.top) {
        out.bottom = float(mapped[1]);
        found = true;
    }
    return found;
}

} // namespace tracker
