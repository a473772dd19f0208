/*
 * TagScene is the centre: a test adjusts its parameters, calls define() if it wants a definition
 * file, then build() for the component, and passes it images through render() and frames(). The
 * component writes into the scene's map under the pending key frame, while its refinement problems
 * end up in the scene's list through RecordingMapOptimizer. The optimiser keeps references into
 * the scene, so the scene has to outlive the component.
 */
#ifndef ORVANTA_TESTS_SLAM_LANDMARKS_APRIL_TAG_SCENE_H
#define ORVANTA_TESTS_SLAM_LANDMARKS_APRIL_TAG_SCENE_H

// AprilTags rendered into one or two cameras (pinhole or Kannala-Brandt) at
// known poses, the SLAM map with those cameras and a pending key frame, and a
// map optimiser double that records the refinement problems and leaves the
// key frame where it is.

#include "slam/landmarks/april_tag.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "tracker/camera/camera.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include "support/april_tag_rendering.h"
#include "support/scratch_folder.h"
#include "support/slam_optimizer_doubles.h"
#include "tracker/frame/frame_fixtures.h"

#include <apriltag/tag36h11.h>

#include <Eigen/Geometry>

#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace test {

constexpr int TAG_IMAGE_WIDTH = 640;
constexpr int TAG_IMAGE_HEIGHT = 480;
// In pixels, with the principal point at (320, 240). A point 0.08 off the axis at distance 1 thus
// lands 32 pixels from the centre.
constexpr double TAG_FOCAL = 400.0;
constexpr double TAG_BASELINE = 0.1;
// Differs from 0, the id of the key frame inside a refinement problem, so the two cannot be mixed
// up unnoticed.
constexpr int TAG_KEY_FRAME = 4;

// One refinement problem as the optimiser saw it.
struct RefinementProblem {
    std::vector<int> keyFrameIds;
    // Stays at its default when the problem has no key frame 0.
    util::SE3d keyFramePose;
    std::map<int, Eigen::Vector3d> points;
    std::vector<slam::VariableId> fixed;
    // By map point id.
    std::map<int, slam::Observation> observations;
};

// Both references belong to the caller and must stay valid while the optimiser is in use. Since
// the status is a reference too, a change made after construction still affects later solves.
class RecordingMapOptimizer : public MapOptimizerDouble {
public:
    RecordingMapOptimizer(BundleAdjusterCalls &calls, std::vector<RefinementProblem> &problems, const int &status)
        : MapOptimizerDouble(calls), problems(problems), status(status) {}

    // Copies what the tests look at out of the map and slice, so the record remains readable after
    // the solve. The map is not changed, so the poses the component reads back are its own
    // starting values.
    std::int32_t optimize(slam::Map &map, const slam::MapSlice &slice) override {
        RefinementProblem problem;
        for (const slam::KeyFrame &keyFrame : map.keyFrames()) problem.keyFrameIds.push_back(keyFrame.id);
        if (map.findKeyFrame(0, false)) problem.keyFramePose = map.keyFrame(0, false).pose;
        for (const slam::MapPoint &point : map.mapPoints()) {
            problem.points[point.id] = point.position;
            // Observations are looked up for key frame 0, and points without one are left out of
            // the record.
            if (map.hasObservation(0, point.id)) problem.observations[point.id] = map.observation(0, point.id);
        }
        problem.fixed.assign(slice.fixed.begin(), slice.fixed.end());
        problems.push_back(problem);
        return status;
    }

private:
    std::vector<RefinementProblem> &problems;
    const int &status;
};

// Both models share focal length and image centre, so a test can switch the lens model and keep
// its tag poses.
inline std::shared_ptr<const tracker::Camera> tagCamera(bool kannalaBrandt) {
    tracker::Camera::Parameters p = pinholeParameters(TAG_FOCAL, TAG_IMAGE_WIDTH / 2.0, TAG_IMAGE_HEIGHT / 2.0);
    if (kannalaBrandt) {
        p.model = tracker::Camera::KANNALA_BRANDT;
        p.distortionCoefficients = {-0.02, 0.01, -0.004, 0.001};
    }
    return tracker::Camera::create(p, TAG_IMAGE_WIDTH, TAG_IMAGE_HEIGHT);
}

inline std::string tagDefinitionJson(int id, double size, const Eigen::Matrix4d &tagToWorld,
                                     const std::string &family = "tag36h11") {
    std::ostringstream text;
    // 17 significant digits bring a double back unchanged from text. With the stream's default of
    // 6, the landmark poses could not match to 1e-12.
    text.precision(17);
    text << "{\"id\": " << id << ", \"size\": " << size << ", \"family\": \"" << family << "\", \"tagToWorld\": [";
    for (int r = 0; r < 4; ++r) {
        text << (r ? ", [" : "[");
        for (int c = 0; c < 4; ++c) text << (c ? ", " : "") << tagToWorld(r, c);
        text << "]";
    }
    text << "]}";
    return text.str();
}

struct TagScene {
    odometry::Parameters parameters;
    ScratchFolder folder{"AprilTagScene"};
    // The library's own destroy function is the deleter, as the family comes from its C create
    // function.
    std::unique_ptr<apriltag_family_t, void (*)(apriltag_family_t *)> family{tag36h11_create(), tag36h11_destroy};
    std::shared_ptr<const tracker::Camera> camera;
    std::unique_ptr<slam::Map> map = slam::Map::build();
    BundleAdjusterCalls calls;
    std::vector<RefinementProblem> problems;
    // Returned by the recording optimiser. It is read at solve time through a reference.
    int optimizerStatus = 0;
    int optimizersBuilt = 0;

    // Creates one map camera, or two with the same lens model for stereo, and opens the key frame
    // that observations are filed under.
    explicit TagScene(bool kannalaBrandt = false, bool stereo = false) : camera(tagCamera(kannalaBrandt)) {
        parameters.slam.useAprilTags = true;
        parameters.slam.useLandmarks = true;
        parameters.slam.aprilTagFamily = "tag36h11";
        parameters.tracker.useStereo = stereo;
        for (int id = 0; id < (stereo ? 2 : 1); ++id) {
            slam::Camera &c = map->addCamera(id);
            c.model = slam::Camera::Model::build(parameters.slam, camera);
            // Camera 1 sits TAG_BASELINE to the right of camera 0.
            if (id == 1) c.pose = util::SE3d::fromMatrix(cameraOneFromZero().matrix());
        }
        map->beginNewKeyFrame(TAG_KEY_FRAME);
    }

    // Takes points from camera 0 to camera 1. The shift is negative because a camera further right
    // sees things further left: x = 0.05 becomes -0.05.
    static Eigen::Isometry3d cameraOneFromZero() {
        Eigen::Isometry3d pose = Eigen::Isometry3d::Identity();
        pose.translation() = Eigen::Vector3d(-TAG_BASELINE, 0.0, 0.0);
        return pose;
    }

    // Writes the definitions (one JSON object each) and points the
    // parameters at them.
    void define(const std::vector<std::string> &definitions) {
        // An empty list writes "[]", a valid file that defines no tags.
        std::string text = "[";
        for (std::size_t i = 0; i < definitions.size(); ++i) text += (i ? ", " : "") + definitions[i];
        parameters.slam.aprilTagPath = folder.write("tags.json", text + "]");
    }

    // Uses the parameters as they stand at the call, so they have to be set first. The factory
    // counts its calls, which shows whether and how often the component builds an optimiser.
    std::unique_ptr<slam::AprilTag> build() {
        return slam::AprilTag::build(parameters, nullptr, [this](const odometry::Parameters &) {
            ++optimizersBuilt;
            return std::make_unique<RecordingMapOptimizer>(calls, problems, optimizerStatus);
        });
    }

    // Draws with the tag36h11 family. A non-zero stride is the row length in bytes and may exceed
    // the width.
    cv::Mat render(const std::vector<PlacedTag> &tags, int stride = 0) const {
        return renderTags(*camera, *family, tags, stride);
    }

    // A frame set of the given images (camera 0 first), each frame with the
    // scene's camera.
    struct Frames {
        SetBuilder builder;
        std::shared_ptr<tracker::FrameSetConfig> layout = tracker::FrameSetConfig::create();
    };

    std::unique_ptr<Frames> frames(const std::vector<std::shared_ptr<util::Bitmap>> &images) const {
        auto result = std::make_unique<Frames>();
        for (std::size_t i = 0; i < images.size(); ++i) {
            result->builder.add(images[i]).camera = camera;
            result->layout->imageFrames.push_back(i);
        }
        // The set and the layout member refer to the same object, so DepthScene can still
        // rearrange the layout after this returns.
        result->builder.set.config = result->layout;
        return result;
    }
};

// A bitmap over the given matrix's pixels and row stride.
inline std::shared_ptr<util::Bitmap> bitmapOver(cv::Mat &image) {
    std::shared_ptr<util::Bitmap> bitmap = util::Bitmap::createEmpty();
    // step[0] is the matrix's row length in bytes, so padding at the row ends is described to the
    // bitmap and not read as pixels.
    bitmap->wrap(image.cols, image.rows, 1, util::Bitmap::DataType::UINT8, image.data, int(image.step[0]));
    return bitmap;
}

} // namespace test

#endif
