// The triangulator on the generated stereo walk: ORB key points of the
// rendered images become map points by stereo flow, by the rendered depth
// image and between two frames of the walk, and are measured against the
// distances the depth image gives.

#include "slam/mapping/triangulator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/image.h"
#include "util/image/bitmap.h"

#include "support/generated_walk_test.h"
#include "support/synthetic_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

// The walk's room (tools/synthetic/scene.py): every pixel sees one of its walls.
const Eigen::Vector3d triangulatorRoomLow(-4.0, -3.0, 0.0);
// Together with the low corner this spans a box of 8 x 6 x 3 m whose sides are parallel to the
// axes, so a wall's distance is a difference in one coordinate.
const Eigen::Vector3d triangulatorRoomHigh(4.0, 3.0, 3.0);

// Takes the smallest distance to the six wall planes. The point (3.99, 0, 1) is 0.01 from the wall
// at x = 4 and at least 1 from the others, so the result is 0.01. A point beyond a wall also gets
// a positive distance.
double triangulatorWallDistance(const Eigen::Vector3d &point) {
    const Eigen::Vector3d toLow = (point - triangulatorRoomLow).cwiseAbs(),
                          toHigh = (triangulatorRoomHigh - point).cwiseAbs();
    return std::min(toLow.minCoeff(), toHigh.minCoeff());
}

util::SE3d triangulatorRecordingPose(const Eigen::Matrix4d &m) { return util::SE3d::fromMatrix(m); }

// Sorted relative errors; empty input gives none.
struct TriangulatorRelativeErrors {
    std::vector<double> values;
    // An estimate of 2.1 for a true 2.0 gives 0.05. The truth is a divisor, so callers first check
    // that it is above 0.
    void add(double estimate, double truth) { values.push_back(std::abs(estimate / truth - 1.0)); }
    // Sorts the values in place and rounds the position down: with 200 values, the 0.95 quantile
    // is the one at index 189. There must be at least one value.
    double quantile(double q) {
        std::sort(values.begin(), values.end());
        return values.at(std::size_t(q * double(values.size() - 1)));
    }
};

class TriangulatorOnGeneratedWalk : public test::GeneratedStereoWalkTest {
protected:
    // A map whose pending key frame 1 sits at camera 0 of frame `index`,
    // with both cameras in it (camera 0 at the key frame's origin).
    struct KeyFrameScene {
        std::unique_ptr<slam::Map> map = slam::Map::build();
        slam::KeyFrame *keyFrame = nullptr;
        slam::Camera *camera0 = nullptr, *camera1 = nullptr;
        unsigned nextMapPointId = 1;
        // keyPoints is filled by setUpScene, while leftover and newIds start empty and are handed
        // to the triangulator as outputs.
        slam::KeyPointsWithDescriptors keyPoints, leftover;
        std::vector<int> newIds;
    };

    // Fills a fresh scene from one frame of the walk. The key frame sits at camera 0, so camera 0
    // keeps the pose it was built with.
    static void setUpScene(KeyFrameScene &scene, std::size_t index) {
        const test::SyntheticFrame &frame = walk->frames.at(index);
        const odometry::Parameters &parameters = *walk->parameters;
        scene.camera0 = &scene.map->addCamera(0);
        scene.camera0->model = slam::Camera::Model::build(parameters.slam, walk->cameras[0]);
        scene.camera1 = &scene.map->addCamera(1);
        scene.camera1->model = slam::Camera::Model::build(parameters.slam, walk->cameras[1]);
        // Goes from camera 0 to the world and on to camera 1. As the key frame coincides with
        // camera 0, this is the camera's pose in the key frame.
        scene.camera1->pose = triangulatorRecordingPose(frame.worldToCamera[1] * frame.worldToCamera[0].inverse());
        scene.keyFrame = &scene.map->beginNewKeyFrame(1);
        // The recording stores world-to-camera matrices, while a key frame's pose leads to the
        // world, hence the inverse.
        scene.keyFrame->pose = triangulatorRecordingPose(frame.worldToCamera[0].inverse());
        detect(index, scene.keyPoints);
    }

    // Finds key points in camera 0's image with a detector built for that image's size. The
    // triangulation tests depend on a good number of them, so more than 100 are required.
    static void detect(std::size_t index, slam::KeyPointsWithDescriptors &keyPoints) {
        const odometry::Parameters &parameters = *walk->parameters;
        tracker::FrameSet::FrameList scratch;
        const cv::Mat &image = *walk->frames.at(index).frameSet->vioFrameMat(0, scratch);
        auto kind = slam::Descriptors::build(parameters);
        kind->buildDetector(image.cols, image.rows, 500, 0.0f, parameters)->detect(image, keyPoints, nullptr);
        ASSERT_GT(keyPoints.size(), 100u);
    }

    // Gives the distance along the pixel's ray, which can be compared with an observation's depth.
    // Callers leave out pixels where the result is not above 0.
    static double renderedDistance(std::size_t index, float x, float y) {
        tracker::FrameSet::FrameList scratch;
        return walk->frames.at(index).frameSet->depthSourceFrame(scratch)->getDistance({x, y});
    }

    static float focalLength() { return float(walk->cameras[0]->focalLength()); }
};

TEST_F(TriangulatorOnGeneratedWalk, StereoPointsLieAtTheRenderedDistance) {
    TriangulatorRelativeErrors errors;
    std::size_t keyPointCount = 0;
    // Errors from three places along the walk are pooled. Each pass builds its own map and its own
    // id counter, so points from one frame cannot affect the next.
    for (std::size_t index : {0u, 20u, 40u}) {
        KeyFrameScene scene;
        setUpScene(scene, index);
        slam::TriangulatorSettings settings = slam::TriangulatorSettings::fromParameters(*walk->parameters);
        // Two views: the flow, not the depth image, places the points.
        settings.stereoAsTwoViews = true;
        const tracker::FrameSet &set = *walk->frames[index].frameSet;
        auto triangulator = slam::Triangulator::build(set, scene.nextMapPointId, settings, *walk->parameters);
        triangulator->triangulateStereo(*scene.map, set, *scene.camera0, *scene.camera1, focalLength(), scene.keyPoints,
                                        scene.leftover, scene.newIds, *scene.keyFrame);
        keyPointCount += scene.keyPoints.size();
        for (int id : scene.newIds) {
            const slam::Observation &o = scene.map->observation(1, id);
            ASSERT_EQ(o.measurements.size(), 2u);
            // The first measurement is undistorted; find the key point's pixel
            // again through the camera.
            Eigen::Vector2f pixel;
            // The inverse pose takes the world position back to the key frame, which is also
            // camera 0's frame, and the model then gives the pixel at which the depth image is
            // read.
            ASSERT_TRUE(scene.camera0->model->projectToPixel(
                scene.keyFrame->pose.inverse() * scene.map->mapPoint(id).position, pixel));
            const double truth = renderedDistance(index, pixel.x(), pixel.y());
            if (truth > 0.0) errors.add(o.depth, truth);
        }
    }
    // Half of the detected key points must yield a measured error. Otherwise a triangulator that
    // kept just a few easy points could pass the error limits, and the quantiles need values to
    // work on.
    ASSERT_GE(errors.values.size(), keyPointCount / 2);
    const double median = errors.quantile(0.5), percentile95 = errors.quantile(0.95);
    EXPECT_LT(median, 0.02);
    EXPECT_LT(percentile95, 0.10);
    // The figures go into the test report, where a slow loss of accuracy shows before a limit is
    // crossed.
    RecordProperty("points", std::to_string(errors.values.size()));
    RecordProperty("medianRelativeError", std::to_string(median));
    RecordProperty("percentile95RelativeError", std::to_string(percentile95));
}

TEST_F(TriangulatorOnGeneratedWalk, DepthPointsTakeTheRenderedDepth) {
    const std::size_t index = 10;
    KeyFrameScene scene;
    setUpScene(scene, index);
    const tracker::FrameSet &set = *walk->frames[index].frameSet;
    auto triangulator = slam::Triangulator::build(
        set, scene.nextMapPointId, slam::TriangulatorSettings::fromParameters(*walk->parameters), *walk->parameters);
    const int created = triangulator->triangulateStereo(*scene.map, set, *scene.camera0, *scene.camera1, focalLength(),
                                                        scene.keyPoints, scene.leftover, scene.newIds, *scene.keyFrame);
    // Multiplied before dividing to stay in whole numbers: 457 key points require 457 * 9 / 10 =
    // 411 points.
    EXPECT_GE(std::size_t(created), scene.keyPoints.size() * 9 / 10);
    // The image holds z in millimetres: read as distances along the rays, the
    // points land on the room's walls (within the depth of one pixel's
    // footprint where two walls meet), not up to a fifth short of them.
    std::vector<double> wallDistances;
    std::size_t checked = 0;
    for (int id : scene.newIds) {
        const slam::Observation &o = scene.map->observation(1, id);
        EXPECT_TRUE(o.useDepth);
        const Eigen::Vector3d &position = scene.map->mapPoint(id).position;
        // The stored depth is the straight-line distance from the key frame's centre and not the z
        // coordinate. For a point at (3, 0, 4) in the camera it would be 5, not 4.
        EXPECT_NEAR(o.depth, (position - scene.keyFrame->pose.translation()).norm(), 1e-5);
        wallDistances.push_back(triangulatorWallDistance(position));
        // The limit of 1 cm for a single point leaves room for pixels at the edge between two
        // walls. The median below has to be within 2 mm, which a general offset in depth would
        // break.
        EXPECT_LT(wallDistances.back(), 0.01) << position.transpose();
        ++checked;
    }
    ASSERT_FALSE(wallDistances.empty());
    std::sort(wallDistances.begin(), wallDistances.end());
    EXPECT_LT(wallDistances[wallDistances.size() / 2], 0.002);
    RecordProperty("medianWallDistance", std::to_string(wallDistances[wallDistances.size() / 2]));
    // The returned count has to agree with the number of ids handed out.
    EXPECT_EQ(checked, std::size_t(created));
}

TEST_F(TriangulatorOnGeneratedWalk, MonocularPointsBetweenTwoFramesOfTheWalk) {
    // The first frame and the first one whose camera is 0.3 m from it.
    const Eigen::Vector3d start = walk->frames[0].worldToCamera[0].inverse().topRightCorner<3, 1>();
    std::size_t later = 1;
    // Stops at the last frame if the camera never gets 0.3 m away, so later is a valid index in
    // either case. The baseline is therefore measured again below and must exceed 0.1 m.
    while (later + 1 < walk->frames.size() &&
           (walk->frames[later].worldToCamera[0].inverse().topRightCorner<3, 1>() - start).norm() < 0.3)
        ++later;
    const double baseline = (walk->frames[later].worldToCamera[0].inverse().topRightCorner<3, 1>() - start).norm();
    ASSERT_GT(baseline, 0.1);
    RecordProperty("baseline", std::to_string(baseline));

    KeyFrameScene scene;
    setUpScene(scene, later);
    // The older frame becomes key frame 0, next to the pending key frame 1 from setUpScene. Both
    // poses come from the recording, so the errors measured below come from the matching and
    // triangulation and not from tracking.
    scene.map->addKeyFrame(0).pose = triangulatorRecordingPose(walk->frames[0].worldToCamera[0].inverse());
    slam::KeyPointsWithDescriptors previousKeyPoints;
    detect(0, previousKeyPoints);
    // Leads from the older camera to the world and on to the current camera. Swapping the two
    // would give the motion in the wrong direction.
    const util::SE3d previousToCurrent = scene.keyFrame->pose.inverse() * scene.map->keyFrame(0, false).pose;
    auto triangulator = slam::Triangulator::build(*walk->frames[later].frameSet, scene.nextMapPointId,
                                                  slam::TriangulatorSettings::fromParameters(*walk->parameters),
                                                  *walk->parameters);
    const int created = triangulator->triangulateMono(*scene.map, *scene.camera0, focalLength(), 0, 1,
                                                      previousKeyPoints, scene.keyPoints, previousToCurrent);
    ASSERT_GE(created, 50);
    TriangulatorRelativeErrors errors;
    // The map held no points before triangulateMono, so these are the ones it created. Each must
    // have an observation in key frame 1, whose depth is compared with the depth image of the same
    // later frame.
    for (const slam::MapPoint &point : scene.map->mapPoints()) {
        const slam::Observation &o = scene.map->observation(1, point.id);
        Eigen::Vector2f pixel;
        ASSERT_TRUE(scene.camera0->model->projectToPixel(scene.keyFrame->pose.inverse() * point.position, pixel));
        const double truth = renderedDistance(later, pixel.x(), pixel.y());
        if (truth > 0.0) errors.add(o.depth, truth);
    }
    const double median = errors.quantile(0.5), percentile95 = errors.quantile(0.95);
    // The median may reach 5 percent here, against 2 percent for stereo. The 95th percentile is
    // recorded but not limited.
    EXPECT_LT(median, 0.05);
    RecordProperty("points", std::to_string(created));
    RecordProperty("medianRelativeError", std::to_string(median));
    RecordProperty("percentile95RelativeError", std::to_string(percentile95));
}

} // namespace
