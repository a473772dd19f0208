// AprilTag landmarks on tags rendered from the library's own bits into
// cameras at known poses: detection and the stored poses, the refinement
// problem, the stereo and depth modes, the component's refusals and the
// records it leaves in the map.

#include "slam/landmarks/april_tag_definition.h"
#include "slam/landmarks/april_tag_family.h"
#include "tracker/detect/april_tag_detector.h"

#include "slam/landmarks/april_tag_scene.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using test::PlacedTag;
using test::TAG_KEY_FRAME;
using test::tagPose;
using test::TagScene;

// Camera coordinates into tag coordinates, as the map stores it.
util::SE3d cameraToTag(const PlacedTag &tag) { return util::SE3d::fromMatrix(tag.tagToCamera.inverse().matrix()); }

// Compares positions and ignores rotation, so two poses that differ by a turn alone give zero.
double translationError(const util::SE3d &a, const util::SE3d &b) { return (a.translation() - b.translation()).norm(); }

double rotationErrorDegrees(const util::SE3d &a, const util::SE3d &b) {
    return a.rotation().angularDistance(b.rotation()) * 180.0 / M_PI;
}

// Deliberately far from identity, so a landmark pose taken from the detection instead of the
// definition file would show up.
Eigen::Matrix4d worldPoseOfTag() { return tagPose({2.0, -1.0, 0.5}, {0.3, 1.0, 0.2}, 35.0).matrix(); }

// Undistorted corner -> normalised image point through the camera's model.
Eigen::Vector2d normalizedOf(const slam::Camera &camera, const Eigen::Vector2f &undistorted) {
    // The result is in the same units as x / z and y / z of a point in camera coordinates, so it
    // can be compared with a projected 3D point directly.
    Eigen::Vector2d normalized;
    EXPECT_TRUE(camera.model->undistortedToNormalized(undistorted, normalized));
    return normalized;
}

struct PoseCase {
    const char *name;
    bool kannalaBrandt;
    Eigen::Isometry3d tagToCamera;
};

// Runs the whole path for a single tag: render at a known pose, detect, refine, then read back
// both the observation and the landmark. The optimiser double moves nothing, so the accuracy
// measured here is that of the detection itself.
TEST(AprilTagLandmarks, TagsAreFoundAtTheirTruePoses) {
    // The tags are tilted by 35 to 40 degrees. Seen straight on, a small square changes little in
    // the image when it tilts slightly, which leaves its rotation poorly determined.
    const std::vector<PoseCase> cases = {
        {"pinhole, centred", false, tagPose({0.03, -0.02, 0.5}, {1.0, 0.3, 0.0}, 35.0)},
        {"pinhole, off-centre", false, tagPose({-0.15, 0.08, 0.6}, {0.2, 1.0, 0.1}, 40.0)},
        {"Kannala-Brandt, centred", true, tagPose({0.0, 0.03, 0.5}, {0, 1, 0}, 35.0)},
        {"Kannala-Brandt, off-centre", true, tagPose({0.25, -0.12, 0.6}, {0.3, 1.0, 0.4}, 40.0)},
    };
    for (const PoseCase &c : cases) {
        SCOPED_TRACE(c.name);
        TagScene scene(c.kannalaBrandt);
        scene.define({test::tagDefinitionJson(3, 0.16, worldPoseOfTag())});
        const PlacedTag tag{3, 0.16, c.tagToCamera};
        cv::Mat image = scene.render({tag});
        auto frames = scene.frames({test::bitmapOf(image)});
        auto component = scene.build();
        component->process(frames->builder.set, *scene.map);

        // The arguments are key frame, tag id and camera. This is fatal on failure because the
        // observation is fetched right after it.
        ASSERT_TRUE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME, 3, 0));
        const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 3, 0);
        EXPECT_TRUE(o.poseValid);
        // Set by the corner check that follows a successful refinement, so it also shows that the
        // solve was accepted.
        EXPECT_TRUE(o.reprojectionOk);
        EXPECT_FALSE(o.depthValid);
        // The size comes from the definition, narrowed to float, which allows an exact comparison.
        EXPECT_EQ(o.size, 0.16f);
        // The map stores camera to tag, hence the inverse of the rendering pose. The limit of
        // 0.005 is about one percent of the distance to the tag.
        EXPECT_LT(translationError(o.pose, cameraToTag(tag)), 0.005);
        EXPECT_LT(rotationErrorDegrees(o.pose, cameraToTag(tag)), 0.5);
        // The corners are undistorted: through the model they are the true
        // corners' normalised points (within a pixel and a half).
        slam::AprilTagDefinition definition;
        definition.size = 0.16f;
        ASSERT_EQ(o.corners.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            const Eigen::Vector3d p = c.tagToCamera * definition.corner(i);
            const Eigen::Vector2d expected(p.x() / p.z(), p.y() / p.z());
            // Multiplying by the focal length turns the normalised difference into pixels: the
            // limit of 1.5 pixels equals 0.00375 in normalised units.
            EXPECT_LT((normalizedOf(scene.map->camera(0), o.corners[i]) - expected).norm() * test::TAG_FOCAL, 1.5)
                << "corner " << i;
        }
        // The tag's origin is its centre, so the pose's translation projects to the expected
        // centre. The mean of the four image corners would not do, as perspective shifts it on a
        // tilted tag.
        const Eigen::Vector3d centre = c.tagToCamera.translation();
        EXPECT_LT((normalizedOf(scene.map->camera(0), o.center) - centre.head<2>() / centre.z()).norm() *
                      test::TAG_FOCAL,
                  1.5);

        // The landmark is the definition's.
        ASSERT_TRUE(scene.map->hasLandmark(3));
        const slam::Landmark &landmark = scene.map->landmark(3);
        const util::SE3d world = util::SE3d::fromMatrix(worldPoseOfTag());
        // Far tighter than the detection limits above, because this value passes through JSON text
        // and not through an image.
        EXPECT_LT(translationError(landmark.pose, world), 1e-12);
        ASSERT_EQ(landmark.corners.size(), 4u);
        for (int i = 0; i < 4; ++i) {
            // Landmark corners are stored in world coordinates, so the tag's local corners are
            // first moved by its world pose.
            EXPECT_LT((landmark.corners[i] - world * definition.corner(i)).norm(), 1e-12);
        }
    }
}

// Looks at what the component hands to the optimiser: a small problem of its own in which the
// camera pose is free and the tag's corners are held.
TEST(AprilTagLandmarks, TheRefinementSolvesOneKeyFrameAgainstFourFixedCorners) {
    TagScene scene;
    // With the tag at the world origin, tag and world coordinates coincide, so the points can be
    // compared with the local corners and the key frame pose with the detection.
    scene.define({test::tagDefinitionJson(3, 0.16, Eigen::Matrix4d::Identity())});
    const PlacedTag tag{3, 0.16, tagPose({0.05, 0.0, 0.5}, {1, 1, 0}, 35.0)};
    auto frames = scene.frames({test::bitmapOf(scene.render({tag}))});
    scene.build()->process(frames->builder.set, *scene.map);

    ASSERT_EQ(scene.problems.size(), 1u);
    const test::RefinementProblem &problem = scene.problems[0];
    const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 3, 0);
    // The refinement runs on a separate map with its own key frame 0, so the scene's key frame 4
    // does not appear in it.
    EXPECT_EQ(problem.keyFrameIds, std::vector<int>{0});
    // Key frame 0 starts where the detection puts camera 0 (at the key
    // frame's origin here).
    EXPECT_LT(translationError(problem.keyFramePose, o.pose), 1e-9);
    slam::AprilTagDefinition definition;
    definition.size = 0.16f;
    ASSERT_EQ(problem.points.size(), 4u);
    ASSERT_EQ(problem.fixed.size(), 4u);
    // The fixed variables are the four points and nothing else. If a point were free, the solver
    // could move the tag instead of the camera.
    for (const slam::VariableId &v : problem.fixed) EXPECT_EQ(v.kind, slam::VariableId::MAP_POINT);
    for (int i = 0; i < 4; ++i) {
        // Point ids start at 1, so corner i is map point i + 1.
        EXPECT_EQ(problem.points.at(i + 1), definition.corner(i));
        const slam::Observation &observation = problem.observations.at(i + 1);
        ASSERT_EQ(observation.measurements.size(), 1u);
        EXPECT_EQ(observation.measurements[0].cameraId, 0);
        // The measurements are the undistorted corners that the observation keeps, passed on
        // unchanged, so exact equality holds.
        EXPECT_EQ(observation.measurements[0].x, o.corners[i].x());
        EXPECT_EQ(observation.measurements[0].y, o.corners[i].y());
        EXPECT_FALSE(observation.useDepth);
    }
    // Solved on the optimiser built from the component's copy, once.
    EXPECT_EQ(scene.optimizersBuilt, 1);
}

// A failed solve must not cost the detection: the pose stays valid and close to the truth, but is
// not marked as checked.
TEST(AprilTagLandmarks, ANumericalFailureLeavesTheDetectionAsTheLibraryEstimatedIt) {
    TagScene scene;
    scene.define({test::tagDefinitionJson(3, 0.16, Eigen::Matrix4d::Identity())});
    // The status the component treats as a numerical failure. The double returns it without
    // touching the map.
    scene.optimizerStatus = 2;
    const PlacedTag tag{3, 0.16, tagPose({0.0, 0.0, 0.5}, {0, 1, 0}, 35.0)};
    auto frames = scene.frames({test::bitmapOf(scene.render({tag}))});
    scene.build()->process(frames->builder.set, *scene.map);
    const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 3, 0);
    EXPECT_TRUE(o.poseValid);
    // Unrefined: the corner check did not run.
    EXPECT_FALSE(o.reprojectionOk);
    EXPECT_LT(translationError(o.pose, cameraToTag(tag)), 0.005);
}

// Both cameras see the same tag, and the two sets of corners go into one common problem instead of
// one per camera.
TEST(AprilTagLandmarks, StereoRefinesWithBothCameras) {
    TagScene scene(false, true);
    scene.define({test::tagDefinitionJson(5, 0.16, Eigen::Matrix4d::Identity())});
    const PlacedTag left{5, 0.16, tagPose({0.05, 0.02, 0.5}, {0.2, 1, 0}, 35.0)};
    PlacedTag right = left;
    // Chains tag to camera 0 with camera 0 to camera 1, so the tag at x = 0.05 appears at x =
    // -0.05 in the right image.
    right.tagToCamera = TagScene::cameraOneFromZero() * left.tagToCamera;
    auto frames = scene.frames({test::bitmapOf(scene.render({left})), test::bitmapOf(scene.render({right}))});
    scene.build()->process(frames->builder.set, *scene.map);

    ASSERT_EQ(scene.problems.size(), 1u);
    for (const auto &[id, observation] : scene.problems[0].observations) {
        // Fatal, because both measurements are indexed next, and indexed by camera number further
        // down.
        ASSERT_EQ(observation.measurements.size(), 2u) << id;
        EXPECT_EQ(observation.measurements[0].cameraId, 0);
        EXPECT_EQ(observation.measurements[1].cameraId, 1);
        EXPECT_FALSE(observation.useDepth);
    }
    for (int camera : {0, 1}) {
        ASSERT_TRUE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME, 5, camera)) << camera;
        const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 5, camera);
        // The refined pose is stored once per camera, each relative to that camera. With a
        // baseline of 0.1, storing the same pose for both would miss the 0.005 limit by far.
        const util::SE3d truth = cameraToTag(camera == 0 ? left : right);
        EXPECT_LT(translationError(o.pose, truth), 0.005) << camera;
        EXPECT_LT(rotationErrorDegrees(o.pose, truth), 0.5) << camera;
        EXPECT_TRUE(o.reprojectionOk) << camera;
        // Each measurement is the camera's own corner.
        for (int i = 0; i < 4; ++i) {
            // Using the camera number as index relies on the order checked in the loop above.
            const slam::Observation::Measurement &m = scene.problems[0].observations.at(i + 1).measurements[camera];
            EXPECT_EQ(Eigen::Vector2f(m.x, m.y), o.corners[i]);
        }
    }
}

// With strict validity on, a tag found in just one of the two images is still stored and refined,
// but its reprojection flag stays false. With it off, the one camera is enough.
TEST(AprilTagLandmarks, ATagSeenByOneStereoCameraFailsTheAgreementCheck) {
    for (const bool agreement : {true, false}) {
        SCOPED_TRACE(agreement);
        TagScene scene(false, true);
        scene.parameters.slam.aprilTagStrictValidity = agreement;
        scene.define({test::tagDefinitionJson(5, 0.16, Eigen::Matrix4d::Identity())});
        // The pose is given directly in camera 1's coordinates, and the left image is rendered
        // without tags.
        PlacedTag right{5, 0.16, tagPose({0.0, 0.0, 0.5}, {0, 1, 0}, 35.0)};
        auto frames = scene.frames({test::bitmapOf(scene.render({})), test::bitmapOf(scene.render({right}))});
        scene.build()->process(frames->builder.set, *scene.map);
        EXPECT_FALSE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME, 5, 0));
        ASSERT_TRUE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME, 5, 1));
        const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 5, 1);
        // Refined alone, with camera 1's measurements only.
        ASSERT_EQ(scene.problems.size(), 1u);
        // A missing camera adds no measurement, so the first corner has a single entry, and that
        // entry names camera 1.
        EXPECT_EQ(scene.problems[0].observations.at(1).measurements.size(), 1u);
        EXPECT_EQ(scene.problems[0].observations.at(1).measurements[0].cameraId, 1);
        EXPECT_LT(translationError(o.pose, cameraToTag(right)), 0.005);
        // The flag is the one expected difference between the two runs; the pose and the recorded
        // problem are checked the same way in both.
        EXPECT_EQ(o.reprojectionOk, !agreement);
    }
}

// A depth image aligned with camera 0 in a frame pair (image, depth).
struct DepthScene : TagScene {
    std::shared_ptr<tracker::DepthFrame> depth;
    std::unique_ptr<Frames> pair;

    // Uses the stereo scene, so the map has two cameras, although the second frame carries depth
    // and not a second picture.
    DepthScene(const PlacedTag &tag, const cv::Mat &depthImage) : TagScene(false, true) {
        pair = frames({test::bitmapOf(render({tag})), test::bitmapOf(depthImage)});
        // frames() listed both bitmaps as image frames. The list is cut back to frame 0, so that
        // the depth image is not searched for tags, and the next line declares the two as an image
        // and depth pair.
        pair->layout->imageFrames = {0};
        pair->layout->alignedDepthPair = {0, 1};
        depth = tracker::DepthFrame::create(parameters);
        // The same camera on both sides and an identity transform mean that a pixel in the image
        // and in the depth map look along the same ray.
        depth->reset(test::TAG_IMAGE_WIDTH, test::TAG_IMAGE_HEIGHT, 0.001, true, camera, camera,
                     Eigen::Matrix4d::Identity(), nullptr);
        depth->setDepthBitmap(test::bitmapOf(depthImage), nullptr);
        pair->builder.set.frames[1]->depthFrame = depth;
    }
};

// Follows the depth values from the depth image into the observation and on into the refinement
// problem.
TEST(AprilTagLandmarks, DepthModeReadsTheCornerDepths) {
    const PlacedTag tag{3, 0.16, tagPose({0.02, 0.03, 0.6}, {1, 0, 0}, 35.0)};
    slam::AprilTagDefinition definition;
    definition.size = 0.16f;
    const cv::Mat depthImage = test::renderTagDepth(*test::tagCamera(false), {tag});
    DepthScene scene(tag, depthImage);
    scene.define({test::tagDefinitionJson(3, 0.16, Eigen::Matrix4d::Identity())});
    scene.build()->process(scene.pair->builder.set, *scene.map);

    ASSERT_TRUE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME, 3, 0));
    const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 3, 0);
    ASSERT_TRUE(o.depthValid);
    ASSERT_EQ(scene.problems.size(), 1u);
    for (int i = 0; i < 4; ++i) {
        // Distances along the corner's ray (the depth image holds z).
        const double distance = (tag.tagToCamera * definition.corner(i)).norm();
        EXPECT_NEAR(o.cornerDepths[i], distance, 0.01) << i;
        const slam::Observation &observation = scene.problems[0].observations.at(i + 1);
        EXPECT_TRUE(observation.useDepth);
        // The solver gets the stored value itself, so this is an exact comparison, unlike the one
        // against the rendered geometry.
        EXPECT_EQ(observation.depth, o.cornerDepths[i]);
        // The second frame adds depth but no image measurement, even though the stereo parameter
        // is on.
        EXPECT_EQ(observation.measurements.size(), 1u);
    }
    EXPECT_LT(translationError(o.pose, cameraToTag(tag)), 0.005);
}

// Depth is used for the whole tag or not at all: one unreadable corner switches it off for the
// other three as well.
TEST(AprilTagLandmarks, ACornerWithoutDepthLeavesTheDepthsOut) {
    // The tag faces the camera at distance 1, so corner 2 at (0.08, -0.08) projects 400 * 0.08 =
    // 32 pixels right of and above the centre, to (352, 208). The area cleared below covers x 340
    // to 399 and y 180 to 219, which contains that pixel.
    const PlacedTag tag{3, 0.16, tagPose({0.0, 0.0, 1.0}, {1, 0, 0}, 0.0)};
    cv::Mat depthImage = test::renderTagDepth(*test::tagCamera(false), {tag});
    // No depth around corner 2 (+h, -h): right and up of the centre.
    depthImage(cv::Rect(test::TAG_IMAGE_WIDTH / 2 + 20, test::TAG_IMAGE_HEIGHT / 2 - 60, 60, 40)).setTo(0);
    DepthScene scene(tag, depthImage);
    scene.define({test::tagDefinitionJson(3, 0.16, Eigen::Matrix4d::Identity())});
    scene.build()->process(scene.pair->builder.set, *scene.map);
    const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 3, 0);
    EXPECT_FALSE(o.depthValid);
    // The depths of the readable corners are not kept either, so the array is entirely zero.
    EXPECT_EQ(o.cornerDepths, (std::array<float, 4>{}));
    ASSERT_EQ(scene.problems.size(), 1u);
    for (const auto &[id, observation] : scene.problems[0].observations) EXPECT_FALSE(observation.useDepth) << id;
}

// Without definitions, one tag fixes the world frame, and other tags are recorded without a pose.
TEST(AprilTagLandmarks, WithoutAFileTheFirstTagDefinesTheWorld) {
    struct Case {
        const char *name;
        int originId;
        int defined, undefined;
    };
    // An origin id of -1 takes the first tag detected, here 7. Naming 9 makes tag 7 the undefined
    // one, although it is seen a frame earlier.
    for (const Case &c : {Case{"first detected", -1, 7, 9}, Case{"named origin", 9, 9, 7}}) {
        SCOPED_TRACE(c.name);
        TagScene scene;
        scene.parameters.slam.aprilTagSize = 0.16f;
        scene.parameters.slam.aprilTagId = c.originId;
        const PlacedTag seven{7, 0.16, tagPose({-0.15, 0.0, 0.6}, {0, 1, 0}, 35.0)};
        const PlacedTag nine{9, 0.16, tagPose({0.15, 0.0, 0.6}, {0, 1, 0}, -35.0)};
        auto component = scene.build();
        // Tag 7 alone first, then both.
        auto first = scene.frames({test::bitmapOf(scene.render({seven}))});
        component->process(first->builder.set, *scene.map);
        // Observations are filed under the pending key frame, so the second image needs a new one
        // to keep its results apart from the first.
        scene.map->beginNewKeyFrame(TAG_KEY_FRAME + 1);
        auto second = scene.frames({test::bitmapOf(scene.render({seven, nine}))});
        component->process(second->builder.set, *scene.map);

        slam::AprilTagDefinition definition;
        definition.size = 0.16f;
        const slam::Landmark &defined = scene.map->landmark(c.defined);
        EXPECT_LT(translationError(defined.pose, util::SE3d()), 1e-12);
        ASSERT_EQ(defined.corners.size(), 4u);
        // The world frame is the tag's own frame here, so the landmark's world corners equal its
        // local corners exactly.
        EXPECT_EQ(defined.corners[3], definition.corner(3));
        const slam::Landmark &undefined = scene.map->landmark(c.undefined);
        EXPECT_LT(translationError(undefined.pose, util::SE3d()), 1e-12);
        // The undefined tag's position is zero as well, like that of the tag at the origin. The
        // empty corner list is what tells the two apart.
        EXPECT_TRUE(undefined.corners.empty());

        const slam::LandmarkObservation &withPose = scene.map->landmarkObservation(TAG_KEY_FRAME + 1, c.defined, 0);
        EXPECT_TRUE(withPose.poseValid);
        EXPECT_EQ(withPose.size, 0.16f);
        const PlacedTag &definedTag = c.defined == 7 ? seven : nine;
        EXPECT_LT(translationError(withPose.pose, cameraToTag(definedTag)), 0.005);
        const slam::LandmarkObservation &without = scene.map->landmarkObservation(TAG_KEY_FRAME + 1, c.undefined, 0);
        EXPECT_FALSE(without.poseValid);
        EXPECT_FALSE(without.reprojectionOk);
        // A size of 0 goes with the missing pose: without a known size the distance to the tag
        // cannot be worked out from its corners.
        EXPECT_EQ(without.size, 0.0f);
        EXPECT_LT(translationError(without.pose, util::SE3d()), 1e-12);
        // The image corners are still stored, since finding them needs neither a size nor a pose.
        EXPECT_EQ(without.corners.size(), 4u);
    }
}

TEST(AprilTagLandmarks, WithoutAFileATagSizeIsNeeded) {
    // Zero and non-finite sizes would abort the process in the library's
    // pose estimation.
    const std::pair<float, const char *> sizes[] = {
        {-1.0f, "-1.000000"}, {0.0f, "0.000000"}, {NAN, "nan"}, {INFINITY, "inf"}};
    for (const auto &[size, shown] : sizes) {
        SCOPED_TRACE(shown);
        TagScene scene;
        scene.parameters.slam.aprilTagSize = size;
        // Building succeeds even with a bad size. The refusal comes from process(), once a tag is
        // actually found.
        auto component = scene.build();
        auto frames = scene.frames({test::bitmapOf(scene.render({{7, 0.16, tagPose({0, 0, 1}, {0, 1, 0}, 0.0)}}))});
        EXPECT_EQ(errorOf([&] { component->process(frames->builder.set, *scene.map); }),
                  std::string("Orvanta error: Invalid aprilTagSize: ") + shown);
        // An image without tags needs no size.
        auto empty = scene.frames({test::bitmapOf(scene.render({}))});
        // Uses the same component after it has thrown, so the earlier error must not prevent later
        // images from being processed.
        EXPECT_EQ(errorOf([&] { component->process(empty->builder.set, *scene.map); }), "<no exception>");
    }
}

// Configuration errors that have to surface in build(), before an image is processed.
TEST(AprilTagLandmarks, ConstructionRefusals) {
    const Eigen::Matrix4d identity = Eigen::Matrix4d::Identity();
    struct Case {
        const char *name;
        std::vector<std::string> definitions; // none: no file
        std::string family;
        std::string error;
    };
    // Where a file is given, its family takes precedence: the parameter says tag36h11, yet the
    // refused name is the file's tag36h10. The %s stands for the definition file's path, which is
    // not known until the scene has written it.
    const std::vector<Case> cases = {
        {"two families",
         {test::tagDefinitionJson(1, 0.1, identity, "tag36h11"), test::tagDefinitionJson(2, 0.1, identity, "tag25h9")},
         "tag36h11",
         "Orvanta error: All AprilTags must have the same family!"},
        {"family tag36h10", {}, "tag36h10", "Orvanta error: Unrecognized tag family name: tag36h10."},
        {"file family tag36h10",
         {test::tagDefinitionJson(1, 0.1, identity, "tag36h10")},
         "tag36h11",
         "Orvanta error: Unrecognized tag family name: tag36h10."},
        {"empty family", {}, "", "Orvanta error: Unrecognized tag family name: ."},
        // The file's size is refused when read, not when the tag is seen.
        {"file size 0",
         {test::tagDefinitionJson(1, 0.0, identity, "tag36h11")},
         "tag36h11",
         "Orvanta error: AprilTag with id=1 in %s has size 0; it must be a positive, finite number of metres."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        TagScene scene;
        scene.parameters.slam.aprilTagFamily = c.family;
        if (!c.definitions.empty()) scene.define(c.definitions);
        std::string error = c.error;
        const std::size_t pathAt = error.find("%s");
        if (pathAt != std::string::npos) error.replace(pathAt, 2, scene.parameters.slam.aprilTagPath);
        EXPECT_EQ(errorOf([&] { scene.build(); }), error);
    }
    TagScene empty;
    // Writes "[]", which the reader accepts as an empty list. The refusal comes from the
    // component, which needs at least one tag once a file is named.
    empty.define({});
    EXPECT_EQ(errorOf([&] { empty.build(); }),
              "Orvanta error: AprilTag: 0 markers defined in " + empty.parameters.slam.aprilTagPath + "!");
    // The definition file's own errors come through.
    TagScene missing;
    missing.parameters.slam.aprilTagPath = missing.folder.file("absent.json");
    EXPECT_EQ(errorOf([&] { missing.build(); }),
              "Orvanta error: Cannot open file: " + missing.parameters.slam.aprilTagPath);
    // With detection on, the refinement's optimiser must exist.
    TagScene noOptimizer;
    // No definition file is set here and none is required, so the construction gets as far as the
    // empty optimiser factory.
    EXPECT_EQ(errorOf([&] { slam::AprilTag::build(noOptimizer.parameters, nullptr, nullptr); }),
              "Orvanta error: The map optimizer is not available in this build.");
}

TEST(AprilTagFamilies, EachOfferedNameMakesThatFamily) {
    // The number after the family's kind is its count of data bits, as in tag36h11 with 36, so the
    // names can be checked against the library's nbits field.
    const std::vector<std::pair<const char *, unsigned>> families = {
        {"tag36h11", 36},       {"tag25h9", 25},          {"tag16h5", 16},          {"tagCircle21h7", 21},
        {"tagCircle49h12", 49}, {"tagStandard41h12", 41}, {"tagStandard52h13", 52}, {"tagCustom48h12", 48}};
    for (const auto &[name, bits] : families) {
        auto family = slam::AprilTagFamily::create(name);
        // The library keeps the name as a C string, so the contents are compared and not the
        // pointers.
        EXPECT_STREQ(family->library().name, name);
        EXPECT_EQ(family->library().nbits, bits) << name;
    }
}

// The scene's own render() draws tag36h11, so this test renders through the family under test and
// names the same family in the parameters.
TEST(AprilTagLandmarks, TagsOfTheConfiguredFamilyAreFound) {
    // The decoding tables of the larger families take seconds to build, so
    // detection runs on the smaller ones and the default family.
    for (const char *name : {"tag16h5", "tag25h9", "tagCircle21h7", "tagStandard41h12"}) {
        SCOPED_TRACE(name);
        TagScene scene;
        scene.parameters.slam.aprilTagFamily = name;
        // Given as a parameter because there is no definition file. It matches the size of the
        // rendered tag below, otherwise the estimated distance would be scaled wrongly.
        scene.parameters.slam.aprilTagSize = 0.2f;
        auto component = scene.build();
        // A separate instance for drawing; the component creates its own from the configured name.
        auto family = slam::AprilTagFamily::create(name);
        const PlacedTag tag{1, 0.2, tagPose({0.0, 0.0, 0.6}, {0, 1, 0}, 35.0)};
        auto frames = scene.frames({test::bitmapOf(test::renderTags(*scene.camera, family->library(), {tag}))});
        component->process(frames->builder.set, *scene.map);
        ASSERT_TRUE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME, 1, 0));
        const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 1, 0);
        EXPECT_TRUE(o.poseValid);
        EXPECT_LT(translationError(o.pose, cameraToTag(tag)), 0.005);
    }
}

TEST(AprilTagLandmarks, SwitchedOffItBuildsNothingAndFindsNothing) {
    TagScene scene;
    // The next two settings would both be refused by build() if detection were on, so a build that
    // goes through shows that they were not consulted.
    scene.parameters.slam.useAprilTags = false;
    // Neither the file nor the family is looked at.
    scene.parameters.slam.aprilTagPath = scene.folder.file("absent.json");
    scene.parameters.slam.aprilTagFamily = "tag36h10";
    auto component = scene.build();
    EXPECT_EQ(scene.optimizersBuilt, 0);
    auto frames = scene.frames({test::bitmapOf(scene.render({{3, 0.16, tagPose({0, 0, 1}, {0, 1, 0}, 0.0)}}))});
    component->process(frames->builder.set, *scene.map);
    EXPECT_EQ(scene.map->landmarkCount(), 0u);
}

// The two switches are independent: detection and refinement still run, while landmarks and their
// observations stay out of the map.
TEST(AprilTagLandmarks, WithoutLandmarksNothingIsWrittenButTagsAreStillRefined) {
    TagScene scene;
    scene.parameters.slam.useLandmarks = false;
    scene.define({test::tagDefinitionJson(3, 0.16, Eigen::Matrix4d::Identity())});
    auto frames = scene.frames({test::bitmapOf(scene.render({{3, 0.16, tagPose({0, 0, 1}, {0, 1, 0}, 5.0)}}))});
    scene.build()->process(frames->builder.set, *scene.map);
    EXPECT_EQ(scene.problems.size(), 1u);
    EXPECT_EQ(scene.map->landmarkCount(), 0u);
    EXPECT_FALSE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME, 3, 0));
}

// The detector is also run on its own, to learn which copy of tag 3 it reports first; the
// component has to keep that one.
TEST(AprilTagLandmarks, AnIdSeenTwiceInOneImageWarnsOnceAndKeepsTheFirst) {
    TagScene scene;
    scene.define({test::tagDefinitionJson(3, 0.16, Eigen::Matrix4d::Identity())});
    // The two copies of tag 3 project to about (200, 240) and (440, 260), far enough apart for a
    // half-pixel check to tell which was kept. Tag 4 is not in the definition file and must be
    // recorded all the same.
    const std::vector<PlacedTag> tags = {{3, 0.12, tagPose({-0.3, 0.0, 1.0}, {0, 1, 0}, 0.0)},
                                         {3, 0.12, tagPose({0.3, 0.05, 1.0}, {0, 1, 0}, 0.0)},
                                         {4, 0.12, tagPose({0.0, -0.25, 1.0}, {0, 1, 0}, 0.0)}};
    cv::Mat image = scene.render(tags);
    // Which copy comes first is the library's order.
    std::vector<tracker::DetectedAprilTag> library;
    auto family = slam::AprilTagFamily::create("tag36h11");
    tracker::AprilTagDetector::build(family->library(), {})
        ->detect({image.cols, image.rows, int(image.step[0]), image.data},
                 [&](const tracker::DetectedAprilTag &tag) { library.push_back(tag); });
    // Both copies come out of the detector, so dropping the second one is the component's work.
    ASSERT_EQ(library.size(), 3u);
    const tracker::DetectedAprilTag *first = nullptr;
    for (const tracker::DetectedAprilTag &tag : library) {
        if (tag.id == 3 && !first) first = &tag;
    }
    ASSERT_TRUE(first);

    auto frames = scene.frames({test::bitmapOf(image)});
    auto component = scene.build();
    // Capturing starts after build(), so the text compared below contains only what process()
    // prints.
    testing::internal::CaptureStderr();
    component->process(frames->builder.set, *scene.map);
    const std::string errors = testing::internal::GetCapturedStderr();
    // Comparing the complete output proves that the warning is printed once, and that tag 4 causes
    // none.
    EXPECT_EQ(errors, "Orvanta WARN: Detected AprilTag with id=3 multiple times in the same image!\n");
    const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 3, 0);
    Eigen::Vector2d normalized = normalizedOf(scene.map->camera(0), o.center);
    // The detector reports pixels. With no distortion, subtracting the principal point (320, 240)
    // and dividing by the focal length gives the normalised point.
    const Eigen::Vector2d firstCentre = (first->centre - Eigen::Vector2d(320, 240)) / test::TAG_FOCAL;
    EXPECT_LT((normalized - firstCentre).norm() * test::TAG_FOCAL, 0.5);
    // The other tag is unaffected.
    EXPECT_TRUE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME, 4, 0));
}

// Images may have unused bytes at the end of each row. Code that took the row length from the
// width would slip by a further 37 pixels with each row and lose the tag.
TEST(AprilTagLandmarks, PaddedRowsDetectLikePackedRows) {
    TagScene scene;
    scene.define({test::tagDefinitionJson(3, 0.16, Eigen::Matrix4d::Identity())});
    const std::vector<PlacedTag> tags = {{3, 0.16, tagPose({0.1, -0.05, 0.6}, {1, 1, 0}, 35.0)}};
    cv::Mat packed = scene.render(tags);
    cv::Mat padded = scene.render(tags, test::TAG_IMAGE_WIDTH + 37);
    ASSERT_EQ(padded.step[0], std::size_t(test::TAG_IMAGE_WIDTH + 37));
    auto component = scene.build();
    auto packedFrames = scene.frames({test::bitmapOver(packed)});
    component->process(packedFrames->builder.set, *scene.map);
    // Keeps the second result beside the first in the same map, so the two can be compared.
    scene.map->beginNewKeyFrame(TAG_KEY_FRAME + 1);
    auto paddedFrames = scene.frames({test::bitmapOver(padded)});
    component->process(paddedFrames->builder.set, *scene.map);
    const slam::LandmarkObservation &a = scene.map->landmarkObservation(TAG_KEY_FRAME, 3, 0);
    ASSERT_TRUE(scene.map->hasLandmarkObservation(TAG_KEY_FRAME + 1, 3, 0));
    const slam::LandmarkObservation &b = scene.map->landmarkObservation(TAG_KEY_FRAME + 1, 3, 0);
    // Exact equality is right here, as the visible pixels are identical and padding must not
    // influence the result.
    EXPECT_EQ(a.corners, b.corners);
    EXPECT_EQ(a.center, b.center);
}

// Hands the refinement to the engine's own map optimiser and keeps what it
// answered.
class ForwardingMapOptimizer : public test::MapOptimizerDouble {
public:
    ForwardingMapOptimizer(test::BundleAdjusterCalls &calls, const odometry::Parameters &parameters,
                           std::vector<int> &statuses)
        : MapOptimizerDouble(calls), engine(slam::MapOptimizer::build(parameters, 0)), statuses(statuses) {}
    // Passes the engine's status through unchanged, so the component reacts just as it would to
    // the engine's optimiser directly.
    std::int32_t optimize(slam::Map &map, const slam::MapSlice &slice) override {
        statuses.push_back(engine->optimize(map, slice));
        return statuses.back();
    }

private:
    std::unique_ptr<slam::MapOptimizer> engine;
    // Belongs to the test and has to outlive the component that owns this optimiser.
    std::vector<int> &statuses;
};

// Repeats the pose check with a real solve in place of the recording double, on the distorted lens
// and both with and without the second camera. It shows that the refinement does not pull a good
// detection away from the truth.
TEST(AprilTagLandmarks, TheEnginesOptimiserKeepsTagsAtTheirTruePoses) {
    for (const bool stereo : {false, true}) {
        SCOPED_TRACE(stereo);
        TagScene scene(true, stereo);
        scene.define({test::tagDefinitionJson(3, 0.16, Eigen::Matrix4d::Identity())});
        const PlacedTag left{3, 0.16, tagPose({0.22, -0.1, 0.6}, {0.3, 1.0, 0.4}, 40.0)};
        PlacedTag right = left;
        // As in the stereo test above, the right view follows from the left by the camera offset,
        // so both images show one consistent tag.
        right.tagToCamera = TagScene::cameraOneFromZero() * left.tagToCamera;
        std::vector<std::shared_ptr<util::Bitmap>> images = {test::bitmapOf(scene.render({left}))};
        if (stereo) images.push_back(test::bitmapOf(scene.render({right})));
        auto frames = scene.frames(images);
        std::vector<int> statuses;
        auto component = slam::AprilTag::build(scene.parameters, nullptr, [&](const odometry::Parameters &copy) {
            // The component's copy leaves the IMU's terms out.
            EXPECT_TRUE(copy.slam.slamWithoutImu);
            return std::make_unique<ForwardingMapOptimizer>(scene.calls, copy, statuses);
        });
        component->process(frames->builder.set, *scene.map);
        ASSERT_EQ(statuses.size(), 1u);
        // Status 2 would leave the library's estimate in place, and the pose checks below could
        // then pass without any refinement.
        EXPECT_NE(statuses[0], 2);
        for (int camera = 0; camera < (stereo ? 2 : 1); ++camera) {
            const slam::LandmarkObservation &o = scene.map->landmarkObservation(TAG_KEY_FRAME, 3, camera);
            const util::SE3d truth = cameraToTag(camera == 0 ? left : right);
            EXPECT_LT(translationError(o.pose, truth), 0.005) << camera;
            EXPECT_LT(rotationErrorDegrees(o.pose, truth), 0.5) << camera;
            EXPECT_TRUE(o.reprojectionOk) << camera;
        }
    }
}

} // namespace
