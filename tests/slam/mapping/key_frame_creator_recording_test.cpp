// Key frames made from the generated stereo walk as SLAM would get them: the
// rendered frame sets, ground-truth pose trails and VIO tracks with the
// rendered depth. The map stays consistent after every key frame, track
// points keep their ids, and points lie at the rendered distance.

#include "slam/mapping/key_frame_creator.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "slam/mapping/map_search.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/frame/image.h"

#include "support/generated_walk_test.h"
#include "support/synthetic_recording.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace {

class KeyFrameCreatorOnGeneratedWalk : public test::GeneratedStereoWalkTest {};

TEST_F(KeyFrameCreatorOnGeneratedWalk, TwentyKeyFramesStayConsistentWithPointsAtTheRenderedDistance) {
    const odometry::Parameters &parameters = *walk->parameters;
    const std::unique_ptr<slam::Descriptors> descriptors = slam::Descriptors::build(parameters);
    const auto detector = descriptors->buildDetector(640, 400, 500, 0.0f, parameters);
    std::vector<Eigen::Vector3d> trackedPoints;
    for (const Eigen::Vector3d &p : test::groundTruthKeyPoints(*walk, 0, *detector).worldPoints) {
        if (p.allFinite()) trackedPoints.push_back(p);
    }

    unsigned nextMapPointId = 1;
    const std::unique_ptr<slam::Map> map = slam::Map::build();
    const auto creator = slam::KeyFrameCreator::build(nextMapPointId, *walk->frames[0].frameSet, parameters, nullptr);
    const auto search = slam::MapSearch::build();
    std::map<int, int> pointOfTrack;
    // Relative distance errors of track points and of the points the key
    // frames' own key points made.
    std::vector<double> trackErrors, keyPointErrors;
    std::size_t keptTrackPoints = 0;
    const std::size_t step = 2;
    for (std::size_t k = 0; k < 20; ++k) {
        const std::size_t index = k * step;
        SCOPED_TRACE(index);
        slam::Slam::Input input;
        input.frameSet = walk->frames[index].frameSet;
        input.frameNumber = walk->frames[index].number;
        input.poseTrail = test::groundTruthPoseTrail(*walk, index, step + 2);
        input.cameraMotion = test::groundTruthCameraMotion(*walk, index);
        input.tracks = test::groundTruthTracks(*walk, index, trackedPoints);
        creator->createKeyFrame(*map, input, false);
        const slam::KeyFrame &keyFrame = map->commitNewKeyFrame();
        // As the SLAM step does at the end of every step.
        creator->resetVioConstraint();
        ASSERT_NO_THROW(search->fullConsistencyCheck(*map));

        const std::vector<int> &observed = map->observedMapPointIds(keyFrame.id);
        EXPECT_GT(observed.size(), 100u);
        // The key frame sits where the walk's first camera was.
        const util::SE3d truth = util::SE3d::fromMatrix(walk->frames[index].worldToCamera[0].inverse());
        EXPECT_LT((keyFrame.pose.translation() - truth.translation()).norm(), 1e-6);

        const slam::Camera &camera = map->camera(0);
        tracker::FrameSet::FrameList scratch;
        const auto depth = walk->frames[index].frameSet->depthSourceFrame(scratch);
        for (int id : observed) {
            const int track = creator->trackOfMapPoint(id);
            if (track >= 0) {
                const auto [entry, inserted] = pointOfTrack.emplace(track, id);
                if (!inserted) {
                    EXPECT_EQ(entry->second, id) << "track " << track;
                    ++keptTrackPoints;
                }
            }
            const Eigen::Vector3d inCamera = keyFrame.pose.inverse() * map->mapPoint(id).position;
            Eigen::Vector2f pixel;
            if (!camera.model->projectToPixel(inCamera, pixel)) continue;
            const double rendered = depth->getDistance({pixel.x(), pixel.y()});
            if (!(rendered > 0.0)) continue;
            (track >= 0 ? trackErrors : keyPointErrors).push_back(std::abs(inCamera.norm() / rendered - 1.0));
        }
    }
    EXPECT_GT(keptTrackPoints, 1000u);
    for (auto *errors : {&trackErrors, &keyPointErrors}) {
        ASSERT_GT(errors->size(), 1000u);
        std::sort(errors->begin(), errors->end());
        const double median = (*errors)[errors->size() / 2], percentile95 = (*errors)[errors->size() * 95 / 100];
        std::cout << (errors == &trackErrors ? "track" : "key-point") << " map points at the rendered distance: median "
                  << "relative error " << median << ", 95th percentile " << percentile95 << " (" << errors->size()
                  << " observations)\n";
        EXPECT_LT(median, 0.02);
        EXPECT_LT(percentile95, 0.10);
    }
}

} // namespace
