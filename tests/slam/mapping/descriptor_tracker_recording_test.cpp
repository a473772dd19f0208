// The map point creator on frame sets that carry their own ORB key points:
// the descriptor tracker follows them across the two cameras of the
// generated stereo walk, and the tracks become map points at the rendered
// distance.

#include "slam/mapping/map_point_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"
#include "tracker/frame/image.h"

#include "support/generated_walk_test.h"
#include "support/synthetic_recording.h"
#include "tracker/frame/frame_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

namespace {

class DescriptorTrackerOnGeneratedWalk : public test::GeneratedStereoWalkTest {};

TEST_F(DescriptorTrackerOnGeneratedWalk, KeyFramesWithTheirOwnKeyPointsGetStereoTrackPoints) {
    const std::size_t index = 12;
    const test::SyntheticFrame &frame = walk->frames[index];
    const Eigen::Matrix4d firstToSecond = frame.worldToCamera[1] * frame.worldToCamera[0].inverse();

    // The walk's images and cameras in a layout whose frames carry ORB key
    // points; the first camera is the rig's origin.
    test::SetBuilder frames;
    frames.parameters = *walk->parameters;
    frames.parameters.tracker.trackAllFrames = true;
    const std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::build(frames.parameters);
    const auto detector = descriptors->buildDetector(640, 400, 500, 0.0f, frames.parameters);
    for (int i = 0; i < 2; ++i) {
        tracker::Frame &f = frames.add(frame.frameSet->frames[std::size_t(i)]->bitmap);
        f.camera = walk->cameras[std::size_t(i)];
        slam::KeyPointsWithDescriptors keyPoints;
        detector->detect(f.bitmap->getMat(), keyPoints, nullptr);
        for (std::size_t k = 0; k < keyPoints.size(); ++k) {
            const slam::DescriptorRange range = keyPoints.descriptorRange(k);
            if (range.begin == range.end) continue;
            const slam::DescriptorRange::View view = slam::DescriptorRange::resolve(range.begin);
            tracker::OrbDescriptorFeature feature;
            feature.x = keyPoints.keyPoints[k].x;
            feature.y = keyPoints.keyPoints[k].y;
            std::copy(view.bytes, view.bytes + feature.descriptor.size(), feature.descriptor.begin());
            feature.octave = view.octave;
            feature.angle = view.angle;
            f.orbFeatures.push_back(feature);
        }
    }
    frames.transforms[0] = Eigen::Matrix4d::Identity();
    frames.transforms[1] = firstToSecond;
    frames.build();
    ASSERT_TRUE(frames.set.usesAllFrames());

    const std::unique_ptr<slam::Map> map = slam::Map::build();
    for (int i = 0; i < 2; ++i) {
        slam::Camera &camera = map->addCamera(i);
        camera.model = slam::Camera::Model::build(frames.parameters.slam, walk->cameras[std::size_t(i)]);
    }
    map->camera(1).pose = util::SE3d::fromMatrix(firstToSecond);
    unsigned nextMapPointId = 1;
    auto creator = slam::MapPointCreator::build(nextMapPointId, frames.set, frames.parameters, nullptr);
    absl::flat_hash_map<int, int> trackToMapPoint, mapPointToTrack;
    const auto create = [&](int id, const slam::KeyFrame *previous) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(id);
        keyFrame.pose = util::SE3d::fromMatrix(frame.worldToCamera[0].inverse());
        return creator->createMapPoints(*map, keyFrame, previous, frames.set, nullptr, map->camera(0),
                                        float(walk->cameras[0]->focalLength()), 1, trackToMapPoint, mapPointToTrack,
                                        util::SE3d(), false, false);
    };

    // Without a previous key frame the tracker does not run.
    EXPECT_EQ(create(1, nullptr), 1);
    EXPECT_EQ(map->mapPointCount(), 0u);
    // With one, the key points seen by both cameras become points.
    EXPECT_EQ(create(2, &map->keyFrame(1, false)), 1);
    const slam::KeyFrame &keyFrame = map->keyFrame(2, false);
    ASSERT_GT(map->mapPointCount(), 100u);
    EXPECT_EQ(mapPointToTrack.size(), map->mapPointCount());

    tracker::FrameSet::FrameList scratch;
    const auto depth = frame.frameSet->depthSourceFrame(scratch);
    std::vector<double> errors;
    for (const slam::MapPoint &point : map->mapPoints()) {
        const Eigen::Vector3d inCamera = keyFrame.pose.inverse() * point.position;
        Eigen::Vector2f pixel;
        if (!map->camera(0).model->projectToPixel(inCamera, pixel)) continue;
        const double rendered = depth->getDistance({pixel.x(), pixel.y()});
        if (rendered > 0.0) errors.push_back(std::abs(inCamera.norm() / rendered - 1.0));
    }
    ASSERT_GT(errors.size(), map->mapPointCount() * 9 / 10);
    std::sort(errors.begin(), errors.end());
    // Both views are detected key points, whole pixels apart at the finer
    // octaves, over a disparity of about ten pixels: a few per cent, unlike
    // the sub-pixel stereo flow of the triangulator.
    const double median = errors[errors.size() / 2], percentile95 = errors[errors.size() * 95 / 100];
    std::cout << "descriptor-track map points at the rendered distance: median relative error " << median
              << ", 95th percentile " << percentile95 << " (" << errors.size() << " points)\n";
    EXPECT_LT(median, 0.05);
    EXPECT_LT(percentile95, 0.20);
}

} // namespace
