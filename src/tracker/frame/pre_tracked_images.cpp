/*
 * Turns externally supplied features into tracker images, replacing image search with table
 * lookups. A primary image indexes its features both by first-view position and by id; tracking
 * goes from a previous point to its id in the older image and from there to the new position. The
 * second image of a pair either reads the primary's tables or carries points over through the
 * primary's depth. The factory creates the data shared by its images on first use and gives both
 * images of a pair one sequence number. On a primary, track has to run before detect, because it
 * removes the continued ids that detect would otherwise offer.
 */
#include "tracker/frame/pre_tracked_images.h"

#include "parameters/parameters.h"
#include "tracker/frame/image_factory.h"
#include "tracker/frame/image_with_depth_map.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <absl/container/flat_hash_map.h>
#include <opencv2/core.hpp>

#include <array>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>

namespace tracker {
namespace {

using Point = Image::Point;
using CameraPtr = std::shared_ptr<const Camera>;

// 64-bit FNV-1a over the float's bytes, with -0 hashed as 0.
std::uint64_t hashFloat(float value) {
    // PointEqual takes -0 and 0 as equal, so both must hash alike or a lookup could miss a stored
    // point. The test also holds for -0, and the assignment then drops its sign.
    if (value == 0.0f) value = 0.0f;
    unsigned char bytes[sizeof(float)];
    std::memcpy(bytes, &value, sizeof(float));
    std::uint64_t h = 14695981039346656037ull;
    for (unsigned char byte : bytes) {
        h ^= byte;
        h *= 1099511628211ull;
    }
    return h;
}

struct FloatHash {
    std::size_t operator()(const Point &p) const {
        std::uint64_t h = hashFloat(p.x);
        // Adding shifted copies of the x hash makes the order of the coordinates count. A plain
        // XOR of the two hashes would put (1, 2) and (2, 1) on the same value, and all points with
        // x equal to y on zero.
        h ^= hashFloat(p.y) + 0x9e3779b9ull + (h << 6) + (h >> 2);
        return std::size_t(h);
    }
};

// Exact float equality: a point moved by any amount is another point.
struct PointEqual {
    bool operator()(const Point &a, const Point &b) const { return a.x == b.x && a.y == b.y; }
};

using IdByPoint = absl::flat_hash_map<Point, std::int32_t, FloatHash, PointEqual>;
using PointsById = absl::flat_hash_map<std::int32_t, std::array<Point, 2>>;

// Adds an all-black image of the common size, which stands in for pixels when an image has no
// bitmap. Its dimensions also supply the width and height of every image built on this data.
struct PreTrackedShared : ImageWithDepthMap::SharedDataBase {
    PreTrackedShared(const odometry::Parameters &parameters, const std::vector<Eigen::Matrix4d> &imuToCamera, int width,
                     int height)
        : SharedDataBase(parameters, imuToCamera), blank(height, width, CV_8UC1, cv::Scalar(0)) {
        std::unique_ptr<orvanta::Bitmap> reference = orvanta::Bitmap::createReference(blank);
        // Ownership passes from the base-class pointer to the member. The bitmap is made from
        // blank and declared after it, so it is destroyed first.
        blankBitmap.reset(static_cast<util::Bitmap *>(reference.release()));
    }

    cv::Mat blank;
    std::unique_ptr<util::Bitmap> blankBitmap;
};

struct ImageSetup {
    CameraPtr camera;
    CameraPtr depthCamera;
    double depthScale = 0.0;
    bool aligned = true;
    std::shared_ptr<util::Bitmap> bitmap;
};

// Common behaviour of the three image kinds: pixel access with a black fallback, and the fixed
// answers that tell the tracker these images are pre-tracked. It keeps a plain pointer to the
// shared data, so the factory that owns that data must still exist when the image is used.
class PreTrackedBase : public ImageWithDepthMap {
public:
    PreTrackedBase(int sequence, PreTrackedShared &shared, const ImageSetup &setup)
        : ImageWithDepthMap(std::uint32_t(shared.blank.cols), std::uint32_t(shared.blank.rows), 0, setup.camera,
                            setup.depthCamera ? setup.depthCamera : setup.camera, setup.depthScale, setup.aligned,
                            shared),
          sequence(sequence), shared(&shared), bitmap(setup.bitmap) {
        // Assigning a cv::Mat copies only the header, so matrix and bitmap refer to the same
        // pixels.
        if (bitmap) matrix = bitmap->getMat();
    }

    // Only the primary offers new features and overrides this; reaching it on a second image is an
    // internal error.
    void detect(const std::vector<Point> &, int, std::vector<Point> &, odometry::FrameVisualization *) override {
        util::throwInternalError(137);
    }
    bool hasBitmap() const override { return bitmap != nullptr; }
    bool isPreTracked() const override { return true; }
    bool supportsEpipolarCheck(float) const override { return false; }
    bool isPlainTracking() const override { return false; }
    bool isNewImage(Image &) override { return true; }
    // Falls back to the black bitmap and so gives a usable pointer even without pixels, whereas
    // getBitmap returns null in that case. Use hasBitmap to tell the two cases apart.
    util::Bitmap *getBitmapPointer() override { return bitmap ? bitmap.get() : shared->blankBitmap.get(); }
    std::shared_ptr<util::Bitmap> getBitmap() override { return bitmap; }
    void visualize(cv::Mat &, int) override {}
    const cv::Mat &getMat() const override { return matrix.empty() ? shared->blank : matrix; }

    const int sequence;

private:
    PreTrackedShared *shared;
    cv::Mat matrix;
    std::shared_ptr<util::Bitmap> bitmap;
};

// Holds the features of one frame. The two tables are held by shared pointer because a stereo
// partner reads them too, while ids belongs to this image alone and shrinks as features are
// continued.
class PreTrackedPrimary final : public PreTrackedBase {
public:
    PreTrackedPrimary(int sequence, PreTrackedShared &shared, const ImageSetup &setup,
                      const std::vector<Feature> &features, const util::Bitmap *depth)
        : PreTrackedBase(sequence, shared, setup), idByPoint(std::make_shared<IdByPoint>()),
          pointsById(std::make_shared<PointsById>()),
          generator(std::uint32_t(shared.parameters->core.randomNumberSeed)) {
        // The bitmap is copied into the pool, so the caller's depth image need not outlive this
        // call.
        if (depth) depthFrame->setDepthBitmap(shared.copyDepthImage(*depth), nullptr);
        // All three containers are filled together, so an id found through idByPoint is also
        // present in pointsById. If two features share a first-view position, the later one owns
        // it in idByPoint, though both ids can still be detected. If an id repeats, its last
        // position wins.
        for (const Feature &feature : features) {
            ids.insert(feature.id);
            (*pointsById)[feature.id] = feature.point;
            (*idByPoint)[feature.point[0]] = feature.id;
        }
    }

    // Offers the first-view positions of the ids that track has not removed; the existing points
    // and the mask radius are ignored. On a first frame, where nothing was tracked, that is every
    // feature.
    void detect(const std::vector<Point> &, int, std::vector<Point> &detected,
                odometry::FrameVisualization *) override {
        detected.clear();
        for (std::int32_t id : ids) detected.push_back(pointsById->at(id)[0]);
        // A Fisher-Yates shuffle, so the points do not come out in id order. With three points,
        // slot 2 is swapped with one of slots 0 to 2, then slot 1 with slot 0 or 1. The fixed seed
        // and the ordered set make the result repeatable for the same input.
        for (std::size_t i = detected.size(); i >= 2; --i) std::swap(detected[i - 1], detected[generator() % i]);
    }

    // Continues points by id, without looking at pixels. If id 7 was at (10, 20) in the previous
    // image and is at (12, 21) here, the input (10, 20) yields (12, 21) as TRACKED. The input must
    // hold exactly the stored floats, since the lookup tolerates no rounding. Each input point
    // gives one output, and the input vector must not be passed as the output, which is cleared
    // first.
    void track(Image &previous, const std::vector<Point> &previousPoints, std::vector<Point> &points,
               std::vector<int> &statuses, bool, int) override {
        auto *before = dynamic_cast<PreTrackedPrimary *>(&previous);
        if (!before) util::throwError("Pre-tracked features continue only from a pre-tracked image.");
        points.clear();
        statuses.clear();
        for (const Point &p : previousPoints) {
            Point out = p;
            int status = Feature::LOST;
            const auto id = before->idByPoint->find(p);
            if (id != before->idByPoint->end()) {
                // A known id may have ended with the previous frame; the point then keeps its old
                // position and stays LOST.
                const auto now = pointsById->find(id->second);
                if (now != pointsById->end()) {
                    out = now->second[0];
                    status = Feature::TRACKED;
                    // From here on the id counts as continued, so detect will not offer the same
                    // feature a second time.
                    ids.erase(id->second);
                }
            }
            points.push_back(out);
            statuses.push_back(status);
        }
    }

    std::set<std::int32_t> ids;
    std::shared_ptr<IdByPoint> idByPoint;
    std::shared_ptr<PointsById> pointsById;
    std::mt19937 generator;
};

// Second view of a stereo pair. It shares ownership of the primary's tables, so its lookups keep
// working even if the primary is destroyed first.
class PreTrackedStereo final : public PreTrackedBase {
public:
    PreTrackedStereo(int sequence, PreTrackedShared &shared, const ImageSetup &setup, const PreTrackedPrimary &primary)
        : PreTrackedBase(sequence, shared, setup), idByPoint(primary.idByPoint), pointsById(primary.pointsById) {}

    // `points` are the primary's points of the same frame.
    void track(Image &, const std::vector<Point> &primaryPoints, std::vector<Point> &points, std::vector<int> &statuses,
               bool, int) override {
        ORVANTA_ASSERT(pointsById, 444);
        ORVANTA_ASSERT(idByPoint, 445);
        points.clear();
        statuses.clear();
        for (const Point &p : primaryPoints) {
            Point out = p;
            int status = Feature::LOST;
            const auto id = idByPoint->find(p);
            if (id != idByPoint->end()) {
                // The primary's constructor enters each id in both tables, so at() finds it. Index
                // 1 is the feature's position in the second view.
                out = pointsById->at(id->second)[1];
                status = Feature::TRACKED;
            }
            points.push_back(out);
            statuses.push_back(status);
        }
    }

private:
    std::shared_ptr<IdByPoint> idByPoint;
    std::shared_ptr<PointsById> pointsById;
};

// Second view that has no feature table of its own: its points are computed from the primary's
// depth and the shared transforms.
class PreTrackedDepth final : public PreTrackedBase {
public:
    using PreTrackedBase::PreTrackedBase;

    // `primary` is the image whose depth carries the points over.
    void track(Image &primary, const std::vector<Point> &primaryPoints, std::vector<Point> &points,
               std::vector<int> &statuses, bool, int) override {
        auto *source = dynamic_cast<ImageWithDepthMap *>(&primary);
        if (!source) util::throwError("Depth transfer needs a source image with depth.");
        source->transferPointsByDepth(primaryPoints, points, statuses);
    }
};

class PreTrackedFactoryImplementation final : public Image::PreTrackedFactory {
public:
    explicit PreTrackedFactoryImplementation(const odometry::Parameters &parameters)
        : parameters(&parameters), plainFactory(Image::Factory::create(parameters)) {}

    std::unique_ptr<Image> createPreTracked(int width, int height, const std::vector<Feature> &features,
                                            CameraPtr camera, const Transforms &imuToCamera) override {
        ensureShared(width, height, imuToCamera);
        return std::make_unique<PreTrackedPrimary>(counter++, *shared, ImageSetup{camera, camera, 0.0, true, nullptr},
                                                   features, nullptr);
    }

    ImagePair createPreTrackedStereo(int width, int height, const std::vector<Feature> &features, CameraPtr firstCamera,
                                     CameraPtr secondCamera, const util::Bitmap *firstBitmap,
                                     const util::Bitmap *secondBitmap, const Transforms &imuToCamera) override {
        ensureShared(width, height, imuToCamera);
        const int sequence = counter++;
        // The primary must exist before the secondary, which copies the table pointers from it.
        // Index 0 or 1 tells the plain factory which camera of the pair a bitmap belongs to.
        ImageSetup first = prepared(firstBitmap, firstCamera, 0, imuToCamera);
        auto primary = std::make_unique<PreTrackedPrimary>(sequence, *shared, first, features, nullptr);
        ImageSetup second = prepared(secondBitmap, secondCamera, 1, imuToCamera);
        auto secondary = std::make_unique<PreTrackedStereo>(sequence, *shared, second, *primary);
        return {std::move(primary), std::move(secondary)};
    }

    ImagePair createPreTrackedDepth(int width, int height, const std::vector<Feature> &features, CameraPtr camera,
                                    CameraPtr depthCamera, const util::Bitmap *depth, double depthScale, bool aligned,
                                    const Transforms &imuToCamera) override {
        return createPreTrackedDepthWithBitmaps(width, height, features, camera, depthCamera, depth, nullptr, nullptr,
                                                depthScale, aligned, imuToCamera);
    }

    ImagePair createPreTrackedDepthWithBitmaps(int width, int height, const std::vector<Feature> &features,
                                               CameraPtr camera, CameraPtr depthCamera, const util::Bitmap *depth,
                                               const util::Bitmap *colour, const util::Bitmap *second,
                                               double depthScale, bool aligned,
                                               const Transforms &imuToCamera) override {
        ensureShared(width, height, imuToCamera);
        const int sequence = counter++;
        ImageSetup primarySetup{camera, depthCamera, depthScale, aligned, nullptr};
        if (colour) primarySetup.bitmap = plainFactory->prepareBitmap(*colour, camera, 0, imuToCamera).first;
        auto primary = std::make_unique<PreTrackedPrimary>(sequence, *shared, primarySetup, features, depth);
        // Without a separate depth camera the second view uses the colour camera. The primary
        // falls back in the same way in its base constructor, so transferred points land in the
        // camera this image reports.
        CameraPtr secondaryCamera = depthCamera ? depthCamera : camera;
        ImageSetup secondarySetup{secondaryCamera, secondaryCamera, 1.0, true, nullptr};
        if (second) secondarySetup.bitmap = plainFactory->prepareBitmap(*second, camera, 1, imuToCamera).first;
        auto secondary = std::make_unique<PreTrackedDepth>(sequence, *shared, secondarySetup);
        return {std::move(primary), std::move(secondary)};
    }

private:
    // Only the first call has an effect; later sizes and transforms are not compared with it. It
    // must run before any image is built, since the constructors dereference shared.
    void ensureShared(int width, int height, const Transforms &imuToCamera) {
        if (!shared) shared = std::make_unique<PreTrackedShared>(*parameters, imuToCamera, width, height);
    }

    ImageSetup prepared(const util::Bitmap *bitmap, CameraPtr camera, int index, const Transforms &imuToCamera) {
        if (!bitmap) return {camera, camera, 0.0, true, nullptr};
        Image::Factory::PreparedBitmap result = plainFactory->prepareBitmap(*bitmap, camera, index, imuToCamera);
        // The camera returned with the prepared bitmap replaces the caller's, so that pixels and
        // camera model belong together.
        return {result.second, result.second, 0.0, true, std::move(result.first)};
    }

    std::int32_t counter = 0;
    const odometry::Parameters *parameters;
    std::unique_ptr<PreTrackedShared> shared;
    std::unique_ptr<Image::Factory> plainFactory;
};

} // namespace

Image::PreTrackedFactory::~PreTrackedFactory() = default;

std::unique_ptr<Image::PreTrackedFactory> Image::PreTrackedFactory::create(const odometry::Parameters &parameters) {
    return std::make_unique<PreTrackedFactoryImplementation>(parameters);
}

} // namespace tracker
