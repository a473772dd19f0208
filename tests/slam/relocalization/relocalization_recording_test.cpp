// Relocalisation on the generated stereo walk: a map made from the stereo
// key points of one frame (rendered ORB descriptors, triangulated by stereo
// flow), and a later frame of the walk entered with a drifted pose and its
// own stereo points, placed back by the single-shot localiser and compared
// with the recording's ground truth.

#include "slam/relocalization/single_shot_localizer.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_camera.h"
#include "slam/mapping/triangulator.h"
#include "tracker/descriptors/descriptors.h"
#include "tracker/descriptors/key_points_with_descriptors.h"

#include "support/generated_walk_test.h"
#include "support/synthetic_recording.h"

#include <gtest/gtest.h>

#include <cmath>
#include <exception>
#include <memory>
#include <string>
#include <vector>

namespace {

class RelocalizationOnGeneratedWalk : public test::GeneratedStereoWalkTest {
protected:
    // Camera 0 is the key frame's origin, camera 1 its stereo partner.
    void addCameras() {
        const odometry::Parameters &parameters = *walk->parameters;
        const test::SyntheticFrame &frame = walk->frames.front();
        map->addCamera(0).model = slam::Camera::Model::build(parameters.slam, walk->cameras[0]);
        slam::Camera &camera1 = map->addCamera(1);
        camera1.model = slam::Camera::Model::build(parameters.slam, walk->cameras[1]);
        camera1.pose = util::SE3d::fromMatrix(frame.worldToCamera[1] * frame.worldToCamera[0].inverse());
    }

    static util::SE3d truePose(std::size_t index) {
        return util::SE3d::fromMatrix(walk->frames.at(index).worldToCamera[0].inverse());
    }

    // Frame `index` as pending key frame `id` at `pose`, with the map points
    // its stereo pair gives (placed from that pose).
    slam::KeyFrame &addStereoKeyFrame(int id, std::size_t index, double time, const util::SE3d &pose) {
        const odometry::Parameters &parameters = *walk->parameters;
        slam::KeyFrame &keyFrame = map->beginNewKeyFrame(id);
        keyFrame.time = time;
        keyFrame.pose = pose;
        keyFrame.odometryPose = pose;
        tracker::FrameSet::FrameList scratch;
        const tracker::FrameSet &set = *walk->frames.at(index).frameSet;
        const cv::Mat &image = *set.vioFrameMat(0, scratch);
        slam::KeyPointsWithDescriptors keyPoints, leftover;
        slam::Descriptors::build(parameters)
            ->buildDetector(image.cols, image.rows, 500, 0.0f, parameters)
            ->detect(image, keyPoints, nullptr);
        slam::TriangulatorSettings settings = slam::TriangulatorSettings::fromParameters(parameters);
        settings.stereoAsTwoViews = true;
        auto triangulator = slam::Triangulator::build(set, nextMapPointId, settings, parameters);
        std::vector<int> newIds;
        triangulator->triangulateStereo(*map, set, map->camera(0), map->camera(1),
                                        float(walk->cameras[0]->focalLength()), keyPoints, leftover, newIds, keyFrame);
        EXPECT_GT(newIds.size(), 100u) << "frame " << index;
        return keyFrame;
    }

    std::unique_ptr<slam::Map> map = slam::Map::build();
    unsigned nextMapPointId = 1;
};

TEST_F(RelocalizationOnGeneratedWalk, SingleShotLocalizerFindsTheTruePoseOfALaterFrame) {
    const std::size_t oldIndex = 10, queryIndex = 25;
    addCameras();
    addStereoKeyFrame(1, oldIndex, 0.0, truePose(oldIndex));
    map->commitNewKeyFrame();

    // Entered 40 cm and 8 degrees off; re-recognition ignores key frames
    // less than 5 s apart, so the query comes 10 s later.
    const util::SE3d drift = util::SE3d::fromTranslationQuaternion(
        Eigen::Vector3d(0.3, -0.2, 0.15), Eigen::Quaterniond(Eigen::AngleAxisd(0.14, Eigen::Vector3d::UnitZ())));
    const util::SE3d truth = truePose(queryIndex);
    addStereoKeyFrame(2, queryIndex, 10.0, drift * truth);

    auto reRecognition = slam::ReRecognition::build(*walk->parameters, nullptr);
    auto localizer = slam::SingleShotLocalizer::build(*reRecognition);
    slam::ReRecognition::Result result;
    ASSERT_TRUE(localizer->localize(*map, map->camera(0), result));
    ASSERT_NE(result.matchedKeyFrame, nullptr);
    EXPECT_EQ(result.matchedKeyFrame->id, 1);
    EXPECT_GE(result.matches.size(), 75u);

    const slam::KeyFrame &keyFrame = *map->newKeyFrame();
    const double positionError = (keyFrame.pose.translation() - truth.translation()).norm();
    const double angleError =
        Eigen::AngleAxisd(keyFrame.pose.rotationMatrix() * truth.rotationMatrix().transpose()).angle() * 180.0 / M_PI;
    RecordProperty("positionErrorMetres", std::to_string(positionError));
    RecordProperty("angleErrorDegrees", std::to_string(angleError));
    EXPECT_LT(positionError, 0.05);
    EXPECT_LT(angleError, 1.0);
    // The frames are apart along the walk: the test is not a copy of one view.
    EXPECT_GT((truePose(oldIndex).translation() - truth.translation()).norm(), 0.1);
}

} // namespace
