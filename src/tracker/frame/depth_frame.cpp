/*
 * Answers depth queries for one frame: the distance or 3D point behind a colour pixel, and a point
 * cloud of the depth image. A reset sets cameras and transforms and drops the old depth; the new
 * bitmap must follow before the first cloud request, because the cloud is then kept until the next
 * reset. Lookups go through the disparity converter, read the depth pixel directly when the images
 * are aligned, or search along the pixel's ray. Point lookups return a squared distance, and the
 * code here uses -1 for no depth.
 */
#include "parameters/parameters.h"
#include "tracker/frame/image.h"
#include "tracker/frame/stereo_disparity.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"
#include "util/sensors/point_cloud.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>

namespace tracker {
namespace {

constexpr int MAX_SEARCH_STEPS = 10000;
// The centre point counts too, so at least four neighbours are needed.
constexpr std::size_t MIN_NORMAL_NEIGHBOURHOOD = 5;

// The division by w leaves the result unchanged for a rigid transform, whose w is 1.
Eigen::Vector3d transformPoint(const Eigen::Matrix4d &transform, const Eigen::Vector3d &point) {
    const Eigen::Vector4d h = transform * point.homogeneous();
    return h.head<3>() / h.w();
}

// Depth arrives as 16-bit units; 8-bit depth is widened (a 16-bit read of it
// would run past its rows) and any other layout is refused.
std::shared_ptr<util::Bitmap> asDepthUnits(std::shared_ptr<util::Bitmap> depth) {
    if (!depth) return depth;
    const int type = depth->getMat().type();
    if (type == CV_16UC1) return depth;
    if (type != CV_8UC1)
        util::throwError("Depth images must have one 8- or 16-bit unsigned channel (got %d channels, OpenCV depth %d).",
                         depth->getChannelCount(), depth->getMat().depth());
    std::shared_ptr<util::Bitmap> wide =
        util::Bitmap::createWithType(depth->getWidth(), depth->getHeight(), 1, util::Bitmap::DataType::UINT16);
    // No factor is given, so an 8-bit value of 200 stays 200 units and the depth scale applies to
    // it unchanged.
    depth->getMat().convertTo(wide->getMat(), CV_16U);
    return wide;
}

class DepthFrameImpl final : public DepthFrame {
public:
    // Only the address is kept, so the parameters must outlive this object.
    explicit DepthFrameImpl(const odometry::Parameters &parameters) : parameters(&parameters) {}

    void reset(int newWidth, int newHeight, double scale, bool isAligned, std::shared_ptr<const Camera> camera,
               std::shared_ptr<const Camera> newDepthCamera, const Eigen::Matrix4d &imuToColor,
               const Eigen::Matrix4d *imuToDepth) final {
        width = newWidth;
        height = newHeight;
        depthScale = scale;
        aligned = isAligned;
        colorCamera = std::move(camera);
        depthCamera = std::move(newDepthCamera);
        pointCloudReady = false;
        // The cloud is emptied in place, so a holder of the pointer from an earlier request sees
        // it cleared and later refilled.
        if (pointCloud) {
            pointCloud->positions.clear();
            pointCloud->normals.clear();
            pointCloud->colors.clear();
        }
        depthBitmap.reset();
        disparity = nullptr;
        // Colour camera to IMU, then IMU to depth camera. Without a depth transform both cameras
        // are taken to share one pose.
        colorToDepth = imuToDepth ? Eigen::Matrix4d(*imuToDepth * imuToColor.inverse()) : Eigen::Matrix4d::Identity();
        depthToColor = colorToDepth.inverse();
    }

    void setDepthBitmap(std::shared_ptr<util::Bitmap> depth, const StereoDisparity *converter) final {
        // A converter gets the bitmap in its own layout; only plain depth is checked and widened,
        // which may throw.
        depthBitmap = converter ? std::move(depth) : asDepthUnits(std::move(depth));
        disparity = converter;
    }

    float getDistance(const Image::Point &pixel) const final {
        if (!depthBitmap) return -1.0f;
        if (disparity) {
            const float p[2] = {pixel.x, pixel.y};
            return disparity->getDistance(*depthBitmap, p);
        }
        Eigen::Vector3d point;
        const float r = getPoint(pixel, point);
        // The lookup returns a square, so 6.25 becomes 2.5, while a negative result passes through
        // as it is.
        return r < 0.0f ? r : std::sqrt(r);
    }

    // The output point is written only on success; on a negative return it keeps its old value.
    float getPoint(const Image::Point &pixel, Eigen::Vector3d &point) const final {
        if (!depthBitmap) return -1.0f;
        if (!aligned) return searchAlongRay(pixel, point);
        int x = int(pixel.x), y = int(pixel.y);
        Eigen::Vector3f found;
        float r;
        if (disparity) {
            const float p[2] = {float(x), float(y)};
            r = disparity->getPoint(*depthBitmap, p, found);
        } else {
            toDepthPixel(x, y);
            r = unprojectDepth(x, y, found);
        }
        if (r >= 0.0f) point = found.cast<double>();
        return r;
    }

    // Computed on first request and then shared: every caller gets the same object, not a copy.
    std::shared_ptr<util::PointCloud> getPointCloud() final {
        if (!pointCloud) pointCloud = std::make_shared<util::PointCloud>();
        if (pointCloudReady) return pointCloud;
        computePointCloud(*pointCloud);
        pointCloudReady = true;
        return pointCloud;
    }

    bool hasDepthBitmap() const final { return depthBitmap != nullptr; }
    std::shared_ptr<const Camera> getCamera() const final { return colorCamera; }
    std::shared_ptr<util::Bitmap> getDepthBitmap() const final { return depthBitmap; }
    double getDepthScale() const final { return depthScale; }
    std::shared_ptr<const Camera> getDepthCamera() const final { return depthCamera; }

    // Takes colour pixels when aligned and scales them to the depth bitmap. With plain depth, a
    // failed lookup leaves the point as it was, which is the only sign of failure.
    void unprojectPixel(int x, int y, Image::Point3 &point) const final {
        if (!depthBitmap) return;
        if (disparity) {
            const float p[2] = {float(x), float(y)};
            disparity->getPoint(*depthBitmap, p, point);
            return;
        }
        if (aligned) toDepthPixel(x, y);
        unprojectDepth(x, y, point);
    }

    // Takes pixels of the depth bitmap itself, so no scaling is applied. The point cloud relies on
    // this when it walks the bitmap.
    float unprojectDepthPixel(int x, int y, Image::Point3 &point) const final {
        if (!depthBitmap) return -1.0f;
        if (disparity) {
            const float p[2] = {float(x), float(y)};
            return disparity->getPoint(*depthBitmap, p, point);
        }
        return unprojectDepth(x, y, point);
    }

private:
    // Colour-image pixel to the pixel of a depth bitmap of another resolution.
    void toDepthPixel(int &x, int &y) const {
        const int dw = depthBitmap->getWidth(), dh = depthBitmap->getHeight();
        if (dw == width && dh == height) return;
        // With a 640x480 colour image and a 320x240 depth bitmap, (101, 51) maps to (50.5, 25.5)
        // and is cut to (50, 25).
        x = int(float(x) / float(width) * float(dw));
        y = int(float(y) / float(height) * float(dh));
    }

    float unprojectDepth(int x, int y, Image::Point3 &point) const {
        const float raw = depthBitmap->getUint16AsFloat(x, y, 1);
        // A raw value of 0 means no measurement.
        if (!(raw > 0.0f)) return -1.0f;
        const float depth = float(double(raw) * depthScale);
        Eigen::Vector3d ray;
        if (!depthCamera->pixelToRay(Eigen::Vector2d(x, y), ray) || !(ray.z() > 0.0)) return -1.0f;
        // Depth is measured along the camera's z axis, not along the ray. Raw 2000 at scale 0.001
        // is depth 2; a ray (0.6, 0, 0.8) is stretched by 2.5 to (1.5, 0, 2), with squared length
        // 6.25.
        Eigen::Vector3d p = ray * (double(depth) / ray.z());
        // Unaligned points are moved into the colour camera's coordinates, where the callers
        // expect them.
        if (!aligned) p = transformPoint(depthToColor, p);
        point = p.cast<float>();
        return point.squaredNorm();
    }

    // The colour pixel's ray is walked through the depth image from the near
    // to the far limit; where the depth surface crosses the ray, its point is
    // the answer.
    float searchAlongRay(const Image::Point &pixel, Eigen::Vector3d &point) const {
        Eigen::Vector3d ray;
        if (!colorCamera->pixelToRay(Eigen::Vector2d(pixel.x, pixel.y), ray)) return -1.0f;
        const double nearLimit =
            std::max(float(parameters->core.minTriangulationDistance), parameters->tracker.pointCloudMinRange);
        // The far end is capped at 32768 raw units, which is 32.768 at a scale of 0.001.
        const double farLimit = std::min(parameters->core.maxTriangulationDistance, depthScale * 32768.0);
        Eigen::Vector2d a, b;
        // Without both ends of the search segment there is no depth to give.
        if (!depthCamera->rayToPixel(transformPoint(colorToDepth, ray * nearLimit), a) ||
            !depthCamera->rayToPixel(transformPoint(colorToDepth, ray * farLimit), b))
            return -1.0f;
        // The lower bound avoids a division by zero when both ends project to the same spot; the
        // loop then makes a single step.
        const double length = std::max(1e-6, (b - a).norm());
        const Eigen::Vector2d direction = (b - a) / length;
        bool haveReference = false;
        Eigen::Vector3d reference;
        int lastX = -1, lastY = -1;
        for (int t = 0; t < MAX_SEARCH_STEPS && t < length; ++t) {
            const Eigen::Vector2d p = a + double(t) * direction;
            // Positions outside the image are skipped until a first depth has been read; after
            // that, leaving the image ends the search.
            if (!depthCamera->isValidPixel(p)) {
                if (haveReference) break;
                continue;
            }
            const int x = int(p.x()), y = int(p.y());
            // Steps are one pixel long, so on a slanted line two in a row can land in the same
            // pixel: (0, 0) and (0.7, 0.7) both read pixel (0, 0).
            if (x == lastX && y == lastY) continue;
            lastX = x;
            lastY = y;
            const float raw = depthBitmap->getUint16AsFloat(x, y, 1);
            Eigen::Vector3d r2;
            // Pixels without depth are passed over, so a crossing can still be found across a
            // hole.
            if (!(raw > 0.0f) || !depthCamera->pixelToRay(p, r2) || !(r2.z() > 0.0)) continue;
            const Eigen::Vector3d q =
                transformPoint(depthToColor, r2 * (double(float(double(raw) * depthScale)) / r2.z()));
            // The cross product turns to the opposite direction when the surface point moves to
            // the other side of the ray. The first one serves as reference, and a negative dot
            // product with it marks the crossing.
            const Eigen::Vector3d c = q.cross(ray);
            if (!haveReference) {
                reference = c;
                haveReference = true;
            } else if (c.dot(reference) < 0.0) {
                // For a ray of unit length this projects the first point past the crossing onto
                // the ray, so the answer lies on the pixel's own line of sight.
                point = ray * ray.dot(q);
                return float(point.squaredNorm());
            }
        }
        return -1.0f;
    }

    void computePointCloud(util::PointCloud &cloud) const {
        cloud.positions.clear();
        cloud.normals.clear();
        cloud.colors.clear();
        cloud.center.setZero();
        if (!depthBitmap) return;
        const odometry::ParametersTracker &t = parameters->tracker;
        // A stride of 0 would keep the loops from advancing.
        const int stride = std::max(1, int(t.depthPointCloudStride));
        const float minSq = t.pointCloudMinRange * t.pointCloudMinRange;
        const float maxSq = t.pointCloudMaxRange * t.pointCloudMaxRange;
        const int w = depthBitmap->getWidth(), h = depthBitmap->getHeight();
        Eigen::Vector3d sum = Eigen::Vector3d::Zero();
        std::vector<Eigen::Vector3f> neighbours;
        for (int y = 0; y < h; y += stride) {
            for (int x = 0; x < w; x += stride) {
                Image::Point3 p;
                const float d = unprojectDepthPixel(x, y, p);
                // Both limits are squared like the distance: a range of 0.5 to 10 accepts values
                // between 0.25 and 100. A failed lookup's -1 lies below any squared minimum, so
                // its unset point is not used.
                if (!(minSq < d && d < maxSq)) continue;
                if (t.lidarNormals) {
                    Eigen::Vector3f normal;
                    // A point without a normal is dropped before either list grows, so positions
                    // and normals keep matching indices.
                    if (!normalAt(x, y, p, neighbours, normal)) continue;
                    cloud.normals.push_back(normal);
                }
                cloud.positions.push_back(p);
                sum += p.cast<double>();
            }
        }
        // An empty cloud keeps the zero centre set above.
        if (!cloud.positions.empty()) cloud.center = (sum / double(cloud.positions.size())).cast<float>();
    }

    // Fits a plane to the depth points around a pixel and takes its normal; returns false when too
    // few points are near.
    bool normalAt(int x, int y, const Image::Point3 &p, std::vector<Eigen::Vector3f> &neighbours,
                  Eigen::Vector3f &normal) const {
        const odometry::ParametersTracker &t = parameters->tracker;
        const int radius = t.normalWindow;
        const float maxSq = t.normalMaxDistance * t.normalMaxDistance;
        const int w = depthBitmap->getWidth(), h = depthBitmap->getHeight();
        // The list is reused from pixel to pixel, so it is reset here to the centre point alone.
        neighbours.assign(1, p);
        for (int j = -radius; j <= radius; ++j) {
            for (int i = -radius; i <= radius; ++i) {
                // Keeps the window round and skips the centre, which is already in the list. With
                // radius 2, offset (2, 0) stays and (2, 1) is left out, as 5 exceeds 4.
                if ((i == 0 && j == 0) || i * i + j * j > radius * radius) continue;
                if (x + i < 0 || x + i >= w || y + j < 0 || y + j >= h) continue;
                Image::Point3 n;
                // The distance limit keeps surfaces behind or in front of this one from tilting
                // the plane.
                if (unprojectDepthPixel(x + i, y + j, n) > 0.0f && (n - p).squaredNorm() < maxSq)
                    neighbours.push_back(n);
            }
        }
        if (neighbours.size() < MIN_NORMAL_NEIGHBOURHOOD) return false;
        Eigen::Vector3f mean = Eigen::Vector3f::Zero();
        for (const auto &n : neighbours) mean += n;
        mean /= float(neighbours.size());
        Eigen::Matrix3f scatter = Eigen::Matrix3f::Zero();
        for (const auto &n : neighbours) scatter += (n - mean) * (n - mean).transpose();
        Eigen::SelfAdjointEigenSolver<Eigen::Matrix3f> solver(scatter);
        // Eigen sorts the eigenvalues in increasing order, so column 0 is the direction in which
        // the points spread least, the plane's normal.
        normal = solver.eigenvectors().col(0);
        // An eigenvector's sign is arbitrary; this turns the normal towards the origin of the
        // coordinates.
        if (normal.dot(-p) < 0.0f) normal = -normal;
        if (normal.squaredNorm() > 0.0f) normal.normalize();
        return true;
    }

    const odometry::Parameters *parameters;
    int width = 0, height = 0;
    double depthScale = 0.0;
    // When true, the depth image shows the colour camera's view and may differ from it only in
    // resolution.
    bool aligned = false;
    std::shared_ptr<const Camera> colorCamera, depthCamera;
    Eigen::Matrix4d colorToDepth = Eigen::Matrix4d::Identity();
    Eigen::Matrix4d depthToColor = Eigen::Matrix4d::Identity();
    bool pointCloudReady = false;
    std::shared_ptr<util::PointCloud> pointCloud;
    std::shared_ptr<util::Bitmap> depthBitmap;
    // Not owned: the converter must live as long as lookups may use it; a reset clears the
    // pointer.
    const StereoDisparity *disparity = nullptr;
};

} // namespace

std::unique_ptr<DepthFrame> DepthFrame::create(const odometry::Parameters &parameters) {
    return std::make_unique<DepthFrameImpl>(parameters);
}

} // namespace tracker
