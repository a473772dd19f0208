/*
 * Runs the mapper through MapperScene and checks what each MapperOutput contains. A test adds key
 * frames and observations to the SLAM map, publishes the key frames with a frame set, and calls
 * step, which records the map, updates the mapper's key frames and returns the next output. The
 * outputs are judged by their frames, cameras, poses and markers, by the ids listed as changed,
 * and by when images are dropped. Some tests also receive outputs through a callback on the
 * calling thread or on the delivery thread, where the scene's mutex guards the shared results.
 */
#include "api/mapping/mapper_scene.h"
#include "api/public/camera_impl.h"
#include "reconstruction/mesh/mesh.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <thread>

namespace {

using orvanta::mapping::Frame;
using orvanta::mapping::MapperOutput;
using test::Delivery;
using test::KeyFrameSource;
using test::MapperScene;
using Measurement = slam::Observation::Measurement;

// Throws std::out_of_range when the output lacks the key frame, which fails the test. The
// reference is good for as long as the caller holds the output.
const orvanta::mapping::FrameSet &frameSetOf(const MapperOutput &output, std::int64_t id) {
    return *output.map->keyFrames.at(id)->frameSet;
}

// Keeps the order in which the output's map iterates, so the comparisons check ascending ids as
// well as the set of ids.
std::vector<std::int64_t> keyFrameIdsOf(const MapperOutput &output) {
    std::vector<std::int64_t> ids;
    for (const auto &entry : output.map->keyFrames) ids.push_back(entry.first);
    return ids;
}

std::vector<std::int64_t> mapPointIdsOf(const MapperOutput &output) {
    std::vector<std::int64_t> ids;
    for (const auto &entry : output.map->mapPoints) ids.push_back(entry.first);
    return ids;
}

// Gives Eigen's norm, difference and exact comparison to the public vector type.
Eigen::Vector3d vectorOf(const orvanta::Vector3d &v) { return {v.x, v.y, v.z}; }

TEST(Mapper, DepthCameraFollowsTheFrameSetsDepthImage) {
    struct Case {
        const char *name;
        // A factory instead of a finished source, so that each case builds its own images, cameras
        // and frame set when its turn comes.
        std::function<std::unique_ptr<KeyFrameSource>()> source;
        // 0 no depth frame, 1 the primary camera, 2 a scaled camera.
        int depthCamera;
        // What errorOf must report for publishing; "<no exception>" stands for a call that
        // returned normally.
        const char *error;
    };
    const int w = test::MAPPER_WIDTH, h = test::MAPPER_HEIGHT;
    const Case cases[] = {
        {"no depth", [] { return KeyFrameSource::stereo(); }, 0, "<no exception>"},
        {"aligned, primary size", [=] { return KeyFrameSource::alignedDepth(w, h, true); }, 1, "<no exception>"},
        {"aligned, camera calibrated at twice the size",
         [=] { return KeyFrameSource::alignedDepth(2 * w, 2 * h, true); }, 2, "<no exception>"},
        {"depth source without depth image", [=] { return KeyFrameSource::alignedDepth(w, h, false); }, 0,
         "Orvanta error: no depth frame available"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        const std::unique_ptr<KeyFrameSource> source = c.source();
        // The scene is built from the same frame set that is published later, so the mapper sees
        // one consistent set of cameras.
        MapperScene scene(source->set(), Delivery::NONE);
        scene.keyFrame(1, {0, 0, 0});
        EXPECT_EQ(errorOf([&] { scene.publish(1, source->set()); }), c.error);
        // The step runs even after a failed publication. The key frame is still in the SLAM map
        // then, so this shows that being in the map is not enough to appear in the output.
        const std::shared_ptr<const MapperOutput> output = scene.step();
        if (c.error != std::string("<no exception>")) {
            EXPECT_TRUE(output->map->keyFrames.empty()) << "nothing of the key frame is published";
            EXPECT_TRUE(output->updatedKeyFrames.empty());
            // With no key frame in the output, the frame checks below would have nothing to look
            // at.
            continue;
        }
        const orvanta::mapping::FrameSet &frames = frameSetOf(*output, 1);
        ASSERT_TRUE(frames.primaryFrame);
        const auto &primaryCamera = frames.primaryFrame->cameraPose.camera;
        ASSERT_TRUE(primaryCamera);
        if (c.depthCamera == 0) {
            EXPECT_FALSE(frames.depthFrame);
            continue;
        }
        ASSERT_TRUE(frames.depthFrame);
        // The same bitmap object is handed on, without a copy of the depth image.
        EXPECT_EQ(frames.depthFrame->image, source->second);
        EXPECT_EQ(frames.depthFrame->depthScale, 0.001);
        const auto &depthCamera = frames.depthFrame->cameraPose.camera;
        if (c.depthCamera == 1) {
            // An aligned depth image of the camera's own size needs no second camera, so the
            // frames share one object.
            EXPECT_EQ(depthCamera, primaryCamera);
        } else {
            // The camera is calibrated at 64 x 48 but the depth image has 32 x 24 pixels. The
            // wrapper must report the image's size and halve the focal length from 30 to 15.
            const auto *scaled = dynamic_cast<const api::ScaledCamera *>(depthCamera.get());
            ASSERT_NE(scaled, nullptr);
            EXPECT_EQ(scaled->width, w);
            EXPECT_EQ(scaled->height, h);
            EXPECT_DOUBLE_EQ(scaled->getIntrinsicMatrix()[0][0], 15.0) << "the focal length at the depth image's size";
        }
    }
}

TEST(Mapper, CamerasAreMadeOnceAndSharedByTheKeyFrames) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::NONE);
    for (int id = 1; id <= 2; ++id) {
        scene.keyFrame(id, {double(id), 0, 0});
        // Publishes the same frame set twice under different ids, which gives the mapper a second
        // chance to create the cameras.
        scene.publish(id, source->set());
    }
    const std::shared_ptr<const MapperOutput> output = scene.step();
    const auto &a = frameSetOf(*output, 1), &b = frameSetOf(*output, 2);
    // These are pointer comparisons: equal parameters in two separate camera objects would not
    // pass.
    EXPECT_EQ(a.primaryFrame->cameraPose.camera, b.primaryFrame->cameraPose.camera);
    EXPECT_EQ(a.secondaryFrame->cameraPose.camera, b.secondaryFrame->cameraPose.camera);
    // The two pinholes have equal parameters, yet each physical camera keeps an object of its own.
    EXPECT_NE(a.primaryFrame->cameraPose.camera, a.secondaryFrame->cameraPose.camera);
    EXPECT_EQ(a.rgbFrame->cameraPose.camera, a.primaryFrame->cameraPose.camera);
}

// The frames' poses and velocities against the motion of a rigid body: the
// secondary camera's centre is moved along with the key frame for ±h seconds
// and differentiated.
TEST(Mapper, FramePosesAndVelocitiesFollowTheKeyFrameMotion) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::NONE);
    // A rotation about a skew axis, so that a mixed-up axis, a transposed matrix or a wrong
    // multiplication order changes the result.
    const Eigen::Quaterniond orientation(Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, 2, 3).normalized()));
    slam::KeyFrame &keyFrame = scene.keyFrame(4, {1, -2, 0.5}, orientation);
    // Motion in primary-camera coordinates.
    const Eigen::Vector3d angularVelocity(0.3, -0.2, 0.9), velocity(0.5, 0.1, -0.4);
    // The motion is stored in the map under the key frame's id before publishing, so the mapper
    // can find it when it derives the frames.
    slam::RollingShutterMotion &motion = scene.map->addRollingShutterMotion(4);
    motion.motionA = angularVelocity;
    motion.motionB = velocity;
    scene.publish(4, source->set());
    const std::shared_ptr<const MapperOutput> output = scene.step();
    const orvanta::mapping::KeyFrame &published = *output->map->keyFrames.at(4);
    const orvanta::mapping::FrameSet &frames = *published.frameSet;

    const Eigen::Matrix3d rotation = orientation.toRotationMatrix();
    // Rotates the angular velocity from primary-camera into world coordinates, in which the
    // published velocities are expressed.
    const Eigen::Vector3d worldAngularVelocity = rotation * angularVelocity;
    EXPECT_LT((vectorOf(published.angularVelocity) - worldAngularVelocity).norm(), 1e-12);

    // The secondary camera sits 10 cm along the primary camera's x axis.
    const util::SE3d offset = test::poseOf({0.1, 0, 0}, Eigen::Quaterniond::Identity());
    // The turn is multiplied from the left because its axis is in world coordinates, and the
    // offset is applied last because it is fixed to the moving body. At dt = 0 this is the plain
    // position of the secondary camera.
    auto secondaryCentreAt = [&](double dt) {
        const Eigen::Quaterniond turn(
            Eigen::AngleAxisd(worldAngularVelocity.norm() * dt, worldAngularVelocity.normalized()));
        const util::SE3d moved =
            test::poseOf(keyFrame.pose.translation() + rotation * velocity * dt, turn * orientation);
        // Converting to a vector here copies the numbers out of the temporary product before the
        // lambda returns.
        return Eigen::Vector3d((moved * offset).translation());
    };
    // The central difference has an error that shrinks with the square of dt, while rounding grows
    // as dt gets smaller. At 1e-5 both stay far below the 1e-8 allowed for the velocity.
    const double dt = 1e-5;
    const Eigen::Vector3d expectedVelocity = (secondaryCentreAt(dt) - secondaryCentreAt(-dt)) / (2 * dt);

    const orvanta::CameraPose &secondary = frames.secondaryFrame->cameraPose;
    EXPECT_LT((vectorOf(secondary.pose.position) - secondaryCentreAt(0)).norm(), 1e-12);
    // Covers the part of the velocity that rotation adds: the centre lies 10 cm off the turning
    // point, so it moves even where the key frame itself would only turn.
    EXPECT_LT((vectorOf(secondary.velocity) - expectedVelocity).norm(), 1e-8);
    EXPECT_DOUBLE_EQ(secondary.pose.time, keyFrame.time);

    const orvanta::CameraPose &primary = frames.primaryFrame->cameraPose;
    EXPECT_LT((vectorOf(primary.pose.position) - keyFrame.pose.translation()).norm(), 1e-12);
    EXPECT_LT((vectorOf(primary.velocity) - rotation * velocity).norm(), 1e-12) << "no lever arm";
    // Eigen's constructor takes w first, whatever order the components are stored in.
    const Eigen::Quaterniond primaryOrientation(primary.pose.orientation.w, primary.pose.orientation.x,
                                                primary.pose.orientation.y, primary.pose.orientation.z);
    // The angular distance ignores the sign of a quaternion, so either of the two representations
    // of the same rotation passes.
    EXPECT_LT(primaryOrientation.angularDistance(orientation), 1e-9);
    const orvanta::CameraPose &color = frames.rgbFrame->cameraPose;
    // Compared exactly, without a tolerance: the colour frame has to carry the primary frame's
    // very values.
    EXPECT_EQ(vectorOf(color.pose.position), vectorOf(primary.pose.position));
    EXPECT_EQ(vectorOf(color.velocity), vectorOf(primary.velocity));
}

TEST(Mapper, SparseFeaturesAreTheKeyFramesObservationsInEachCamera) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::NONE);
    scene.keyFrame(1, {0, 0, 0});
    // Each measurement is a camera id with undistorted coordinates. Point 7 is seen by both
    // cameras, point 8 by camera 0 and point 9 by camera 1, so each frame gets a different list.
    scene.observe(1, 7, {1, 2, 3}, {{0, 5.0f, 6.0f}, {1, 4.0f, 6.0f}});
    scene.observe(1, 8, {4, 5, 6}, {{0, -1.0f, 6.0f}}); // no pixel: not a feature, still an update
    scene.observe(1, 9, {7, 8, 9}, {{1, 2.0f, 3.0f}});
    scene.publish(1, source->set());
    const std::shared_ptr<const MapperOutput> output = scene.step();
    const orvanta::mapping::FrameSet &frames = frameSetOf(*output, 1);

    ASSERT_EQ(frames.primaryFrame->sparseFeatures.size(), 1u);
    const orvanta::FeaturePoint &feature = frames.primaryFrame->sparseFeatures[0];
    EXPECT_EQ(feature.id, 7);
    // Camera 0's model has a shift of 0, so the pixel equals the undistorted coordinate.
    EXPECT_EQ(feature.pixelCoordinates.x, 5.0f);
    EXPECT_EQ(vectorOf(feature.position), Eigen::Vector3d(1, 2, 3));
    EXPECT_EQ(frames.rgbFrame->sparseFeatures.size(), 1u);
    ASSERT_EQ(frames.secondaryFrame->sparseFeatures.size(), 2u);
    // The second feature is point 9, whose undistorted x of 2 becomes 2 + 100 through the shift of
    // camera 1's model.
    EXPECT_EQ(frames.secondaryFrame->sparseFeatures[1].pixelCoordinates.x, 102.0f) << "camera 1's model";
    EXPECT_FALSE(frames.depthFrame);
    // Point 9 enters the map though the primary camera does not see it. Point 8 is left out
    // because its only observation has no pixel.
    EXPECT_EQ(mapPointIdsOf(*output), (std::vector<std::int64_t>{7, 9}));
    // The secondary camera's features do not record updates.
    EXPECT_EQ(output->updatedMapPoints, (std::vector<std::int64_t>{7, 8, 9}));
}

TEST(Mapper, OutputsListChangedIdsInOrder) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::NONE);
    // Added out of order on purpose, so that the expected lists cannot come from the order of
    // insertion. The points get ids 1, 7 and 4 for key frames 3, 1 and 2.
    for (int id : {3, 1, 2}) {
        scene.keyFrame(id, {double(id), 0, 0});
        scene.observe(id, 10 - 3 * id, {0, 0, 1}, {{0, 1.0f, 1.0f}});
        scene.publish(id, source->set());
    }
    std::shared_ptr<const MapperOutput> output = scene.step();
    // Key frames are listed from the highest id down and map points from the lowest id up,
    // whatever order they were published in.
    EXPECT_EQ(output->updatedKeyFrames, (std::vector<std::int64_t>{3, 2, 1}));
    EXPECT_EQ(output->updatedMapPoints, (std::vector<std::int64_t>{1, 4, 7}));
    EXPECT_FALSE(output->finalMap);

    output = scene.step();
    EXPECT_TRUE(output->updatedKeyFrames.empty()) << "an unchanged map changes nothing";
    EXPECT_TRUE(output->updatedMapPoints.empty());
    // The change lists being empty does not empty the map: an output still carries all published
    // key frames and their points.
    EXPECT_EQ(keyFrameIdsOf(*output), (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(mapPointIdsOf(*output), (std::vector<std::int64_t>{1, 4, 7}));

    // A moved key frame is derived again; its points count as updated.
    scene.map->keyFrame(2, false).pose = test::poseOf({5, 0, 0}, Eigen::Quaterniond::Identity());
    output = scene.step(true);
    EXPECT_EQ(output->updatedKeyFrames, (std::vector<std::int64_t>{2}));
    // Point 4 is the one key frame 2 observes, by 10 - 3 * 2. The other points belong to key
    // frames that did not move.
    EXPECT_EQ(output->updatedMapPoints, (std::vector<std::int64_t>{4}));
    EXPECT_EQ(frameSetOf(*output, 2).primaryFrame->cameraPose.pose.position.x, 5.0);
    EXPECT_TRUE(output->finalMap);
}

TEST(Mapper, RemovalsAreListedOnceAndLeaveTheMap) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::NONE);
    // Key frame 1 is in the map but never published, as those of a loaded
    // map are; it must not make the others look removed.
    scene.keyFrame(1, {0, 0, 0});
    // Each key frame gets one point of its own, with ten times its id, so removals can be traced
    // from one list to the other.
    for (int id : {2, 3, 4}) {
        scene.keyFrame(id, {double(id), 0, 0});
        scene.observe(id, id * 10, {0, 0, 1}, {{0, 1.0f, 1.0f}});
        scene.publish(id, source->set());
    }
    // The first output must be made before anything is removed; otherwise the removals would
    // concern key frames no output had contained.
    scene.step();

    // Two different removals: key frame 3 takes its point with it, while point 40 goes and leaves
    // key frame 4 in place.
    scene.map->removeKeyFrame(3, false);
    scene.map->removeMapPoint(40);
    std::shared_ptr<const MapperOutput> output = scene.step();
    // A removed id appears among the updated ones. A consumer recognises the removal by the id
    // being absent from the output's map.
    EXPECT_EQ(output->updatedKeyFrames, (std::vector<std::int64_t>{3}));
    EXPECT_EQ(keyFrameIdsOf(*output), (std::vector<std::int64_t>{2, 4}));
    // Point 30 went with its only key frame.
    EXPECT_EQ(output->updatedMapPoints, (std::vector<std::int64_t>{30, 40}));
    EXPECT_EQ(mapPointIdsOf(*output), (std::vector<std::int64_t>{20}));

    // A further step without changes shows that a removal is not reported again.
    output = scene.step();
    EXPECT_TRUE(output->updatedKeyFrames.empty());
    EXPECT_TRUE(output->updatedMapPoints.empty());
}

// Listing the frames whose images the output releases used to look up every
// new id, so a key frame removed before its first output threw
// std::out_of_range.
TEST(Mapper, KeyFrameRemovedBeforeItsFirstOutputIsListedAsRemoved) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    for (Delivery delivery : {Delivery::NONE, Delivery::DIRECT}) {
        MapperScene scene(source->set(), delivery);
        for (int id : {1, 2}) {
            scene.keyFrame(id, {double(id), 0, 0});
            scene.publish(id, source->set());
        }
        // Key frame 2 was handed to the mapper but no output has been made yet, so its first
        // mention is its removal.
        scene.map->removeKeyFrame(2, false);
        std::shared_ptr<const MapperOutput> output;
        // The output is assigned inside the lambda, so after an exception it stays null and the
        // next assertion stops the test before it is used.
        EXPECT_EQ(errorOf([&] { output = scene.step(); }), "<no exception>");
        ASSERT_TRUE(output);
        EXPECT_EQ(output->updatedKeyFrames, (std::vector<std::int64_t>{2, 1}));
        EXPECT_EQ(keyFrameIdsOf(*output), (std::vector<std::int64_t>{1}));
        // The release shows in the following output, which copies the frames after the first one
        // has been consumed.
        EXPECT_FALSE(scene.step()->map->keyFrames.at(1)->frameSet->primaryFrame->image) << "1's images released";
    }
}

TEST(Mapper, RepublishedKeyFrameKeepsThePoseOfItsFirstPublication) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::NONE);
    slam::KeyFrame &keyFrame = scene.keyFrame(1, {1, 0, 0});
    scene.publish(1, source->set());
    // Consumes the first output, after which the published frames lose their images. The image
    // check at the end depends on this.
    scene.step();

    // Moved before the second publication, so the two publications differ in pose: x = 1 first,
    // then x = 2.
    keyFrame.pose = test::poseOf({2, 0, 0}, Eigen::Quaterniond::Identity());
    scene.publish(1, source->set());
    // Back at the first pose: against the first publication's pose nothing
    // moved, so the frames keep the pose they were re-published with.
    keyFrame.pose = test::poseOf({1, 0, 0}, Eigen::Quaterniond::Identity());
    const std::shared_ptr<const MapperOutput> output = scene.step();
    EXPECT_EQ(frameSetOf(*output, 1).primaryFrame->cameraPose.pose.position.x, 2.0);
    // Publishing again brings the image back, although the earlier output had already released it.
    EXPECT_EQ(frameSetOf(*output, 1).primaryFrame->image, source->first) << "a new frame set with its images";
    EXPECT_EQ(output->updatedKeyFrames, (std::vector<std::int64_t>{1}));
}

TEST(Mapper, PublishedImagesAreReleasedOnceTheirFirstOutputIsConsumed) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    // The rule is the same with and without a callback: where nobody receives outputs, making one
    // already counts as consuming it.
    for (Delivery delivery : {Delivery::NONE, Delivery::DIRECT}) {
        SCOPED_TRACE(delivery == Delivery::NONE ? "no mapper callback" : "mapper callback");
        MapperScene scene(source->set(), delivery);
        scene.keyFrame(1, {0, 0, 0});
        scene.publish(1, source->set());
        const std::shared_ptr<const MapperOutput> first = scene.step();
        // A second key frame lets one output show both states side by side: a new frame with its
        // images and an old one without.
        scene.keyFrame(2, {1, 0, 0});
        scene.publish(2, source->set());
        const std::shared_ptr<const MapperOutput> second = scene.step();

        // Each output keeps the images it was made with.
        EXPECT_EQ(frameSetOf(*first, 1).primaryFrame->image, source->first);
        EXPECT_EQ(frameSetOf(*first, 1).secondaryFrame->image, source->second);
        // The colour frame uses the first grey image, the same object as the primary frame.
        EXPECT_EQ(frameSetOf(*second, 2).rgbFrame->image, source->first);
        // Later outputs copy frames whose images are gone.
        const orvanta::mapping::FrameSet &old = frameSetOf(*second, 1);
        // The old frames themselves must survive with their cameras and poses; just the image
        // pointer is empty.
        for (const auto &frame : {old.primaryFrame, old.secondaryFrame, old.rgbFrame}) {
            ASSERT_TRUE(frame);
            EXPECT_FALSE(frame->image);
        }
        if (delivery == Delivery::DIRECT) {
            // The callback has already run on this thread, but the delivered list is still read
            // under the mutex that guards it.
            std::lock_guard<std::mutex> lock(scene.mutex);
            ASSERT_EQ(scene.delivered.size(), 2u);
            // The callback receives the same object that step returned, not a copy made for
            // delivery.
            EXPECT_EQ(scene.delivered[1].get(), second.get()) << "both callbacks get the same output";
        }
    }
}

TEST(Mapper, VisualMarkersArePublishedOnlyWhenEveryPointHasAPixel) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::NONE);
    slam::KeyFrame &keyFrame = scene.keyFrame(1, {0, 0, 0});
    // A third camera in the map has no published frame all the same.
    scene.map->addCamera(2).model = std::make_unique<test::ShiftedPixelModel>(0.0f);
    struct Marker {
        int tag;
        int camera;
        Eigen::Vector2f center;
        // Varying this one corner is enough to test that each corner is checked, since the centre
        // and the other corners stay valid.
        float firstCornerX;
    };
    // Tags 1 and 2 are seen by the two cameras; the others fail.
    const Marker markers[] = {
        {1, 0, {5, 5}, 1}, {2, 1, {5, 5}, 1}, {3, 0, {-1, 5}, 1}, {4, 0, {5, 5}, -1}, {5, 2, {5, 5}, 1},
    };
    const util::SE3d cameraToMarker = test::poseOf({0, 0, 2}, Eigen::Quaterniond::Identity());
    for (const Marker &m : markers) {
        slam::LandmarkObservation &observation = scene.map->addLandmarkObservation(1, m.tag, m.camera);
        observation.center = m.center;
        observation.corners = {{m.firstCornerX, 1}, {9, 1}, {9, 9}, {1, 9}};
        observation.size = 0.2f;
        // All observations receive a pose but just tag 1 marks it valid, so hasPose has to follow
        // the flag and not the presence of numbers.
        observation.poseValid = m.tag == 1;
        observation.pose = cameraToMarker;
    }
    scene.publish(1, source->set());
    const std::shared_ptr<const MapperOutput> output = scene.step();
    const orvanta::mapping::FrameSet &frames = frameSetOf(*output, 1);

    ASSERT_EQ(frames.primaryFrame->visualMarkers.size(), 1u);
    const orvanta::mapping::VisualMarker &marker = frames.primaryFrame->visualMarkers[0];
    EXPECT_EQ(marker.id, 1);
    EXPECT_EQ(marker.size, 0.2f);
    EXPECT_TRUE(marker.hasPose);
    EXPECT_EQ(marker.pose.position.z, 2.0);
    // The marker's pose takes its time from the key frame, as the observation is given none here.
    EXPECT_EQ(marker.pose.time, keyFrame.time);
    // The corners keep their order: index 2 is (9, 9) and index 3 is (1, 9).
    EXPECT_EQ(marker.corners[2].x, 9.0f);
    EXPECT_EQ(marker.corners[3].y, 9.0f);
    ASSERT_EQ(frames.rgbFrame->visualMarkers.size(), 1u);
    ASSERT_EQ(frames.secondaryFrame->visualMarkers.size(), 1u);
    EXPECT_EQ(frames.secondaryFrame->visualMarkers[0].id, 2);
    // The centre passes through the model of the camera that saw the marker: 5 + 100 = 105.
    EXPECT_EQ(frames.secondaryFrame->visualMarkers[0].center.x, 105.0f) << "camera 1's model";
    EXPECT_FALSE(frames.secondaryFrame->visualMarkers[0].hasPose);
}

TEST(Mapper, MeshWrapperIsReplacedOnlyForAnotherMesh) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::NONE);
    // Before a mesh is set, outputs carry a null mesh.
    EXPECT_FALSE(scene.step()->mesh);
    const auto mesh = std::make_shared<reconstruction::Mesh>();
    scene.mapper->setMesh(mesh);
    // Holding both the mesh and the wrapper keeps their addresses in use, so the pointer
    // comparisons below cannot match a new object placed at an old address.
    const std::shared_ptr<const orvanta::mapping::Mesh> wrapper = scene.step()->mesh;
    ASSERT_TRUE(wrapper);
    // Setting the same mesh again must keep the wrapper, so that consumers can detect a new mesh
    // by comparing pointers.
    scene.mapper->setMesh(mesh);
    EXPECT_EQ(scene.step()->mesh, wrapper);
    scene.mapper->setMesh(nullptr);
    // A null mesh does not clear the earlier one: outputs go on carrying the last wrapper.
    EXPECT_EQ(scene.step()->mesh, wrapper);
    scene.mapper->setMesh(std::make_shared<reconstruction::Mesh>());
    EXPECT_NE(scene.step()->mesh, wrapper);
}

TEST(Mapper, WaitForFinalOutputReturnsOnceTheFinalOutputIsReleased) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    for (Delivery delivery : {Delivery::NONE, Delivery::THREADED}) {
        SCOPED_TRACE(delivery == Delivery::NONE ? "no mapper callback" : "delivery thread");
        MapperScene scene(source->set(), delivery);
        // Written by the callback on the delivery thread and read here, so both sides hold the
        // scene's mutex.
        bool callbackReturned = false;
        if (delivery == Delivery::THREADED) {
            // Takes the place of the callback the scene installed, so the scene's delivered list
            // is not filled in this test.
            scene.processor->setMapperCallback([&](std::shared_ptr<const MapperOutput> output) {
                if (!output->finalMap) return;
                // A mapper that did not wait would be done long before this.
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
                std::lock_guard<std::mutex> lock(scene.mutex);
                callbackReturned = true;
            });
        }
        scene.keyFrame(1, {0, 0, 0});
        scene.publish(1, source->set());
        // An ordinary output goes first, so waiting has to single out the final one and must not
        // be satisfied by the first completion.
        scene.step();
        scene.step(true);
        // Run on another thread, so that a mapper that never returns fails the
        // test instead of hanging it.
        auto waited = std::async(std::launch::async, [&] { scene.mapper->waitForFinalOutput(); });
        ASSERT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        std::lock_guard<std::mutex> lock(scene.mutex);
        // With the delivery thread the flag must already be set, which proves the wait lasted
        // until the final output had been handled. Without a callback nobody sets it, and the wait
        // must end all the same.
        EXPECT_EQ(callbackReturned, delivery == Delivery::THREADED);
    }
}

TEST(Mapper, WaitForFinalOutputWithoutAFinalOutputReturnsAtOnce) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    MapperScene scene(source->set(), Delivery::THREADED);
    // Makes an output that is not final. The mapper must not wait for a final one that nobody has
    // announced.
    scene.step();
    auto waited = std::async(std::launch::async, [&] { scene.mapper->waitForFinalOutput(); });
    EXPECT_EQ(waited.wait_for(std::chrono::seconds(30)), std::future_status::ready);
}

// The completion of a delivered output drops the images of published frames
// on the "mapperOutput" thread while the SLAM thread copies and re-derives
// the same frames: the images are guarded by the mapper's lock (run under
// ThreadSanitizer).
TEST(Mapper, ReleasingImagesOnTheDeliveryThreadRacesWithNothing) {
    const std::unique_ptr<KeyFrameSource> source = KeyFrameSource::stereo();
    // A queue of two is much shorter than the 40 steps, so the producing thread and the delivery
    // thread keep overlapping instead of running one after the other.
    MapperScene scene(source->set(), Delivery::THREADED, 2);
    constexpr int STEPS = 40;
    for (int id = 1; id <= STEPS; ++id) {
        scene.keyFrame(id, {double(id), 0, 0});
        scene.publish(id, source->set());
        // Every key frame moves, so every step re-derives all frames.
        for (slam::KeyFrame &keyFrame : scene.map->keyFrames()) {
            // A small shift along y is enough to count as a move. The new key frame is shifted
            // too, before its first output is made.
            keyFrame.pose =
                test::poseOf(keyFrame.pose.translation() + Eigen::Vector3d(0, 0.01, 0), Eigen::Quaterniond::Identity());
        }
        // Marks the last output as final, which gives the wait below something to wait for.
        scene.step(id == STEPS);
    }
    // Has to come before the delivered list is examined, since the delivery thread may still be
    // adding outputs until the final one is done.
    scene.mapper->waitForFinalOutput();
    std::lock_guard<std::mutex> lock(scene.mutex);
    ASSERT_EQ(scene.delivered.size(), std::size_t(STEPS)); // the queue waits rather than drops
    for (int id = 1; id <= STEPS; ++id) {
        // Each step makes one output and they arrive in order, so index id - 1 is the output in
        // which key frame id first appeared.
        const MapperOutput &output = *scene.delivered[id - 1];
        // A release on the other thread must not reach into an output already handed out, so each
        // one still shows the image of its own new key frame.
        EXPECT_EQ(frameSetOf(output, id).primaryFrame->image, source->first) << "its own announcement, " << id;
    }
    const MapperOutput &last = *scene.delivered.back();
    // Counts the key frames in the final output whose images were still there when it was made.
    const int withImages = int(std::count_if(last.map->keyFrames.begin(), last.map->keyFrames.end(), [](auto &entry) {
        return entry.second->frameSet->primaryFrame->image != nullptr;
    }));
    // Only the key frames whose first output was still queued keep theirs.
    EXPECT_LE(withImages, 4);
    // The final output introduces key frame 40 itself, so at least that one has its image. The
    // upper limit goes with the queue length chosen above: a longer queue lets more first outputs
    // wait, and more images stay.
    EXPECT_GE(withImages, 1);
}

} // namespace
