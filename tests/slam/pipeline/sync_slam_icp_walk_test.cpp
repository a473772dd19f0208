// Point-cloud registration on the generated two-lap walk round the room,
// with key-frame clouds from the rendered depth (normals computed by the
// registration): a disturbed odometry link between consecutive key frames is
// refined to the true relative pose, a second-lap key frame finds a
// first-lap one by proximity and registers it, and the pipeline with ICP on
// refines its odometry links on the way.

#include "slam/registration/icp.h"

#include "slam/mapping/map_search.h"
#include "slam/pipeline/pipeline_walk.h"
#include "tracker/frame/frame_set.h"
#include "tracker/frame/image.h"

#include <gtest/gtest.h>

#include <exception>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

namespace {

class IcpOnTwoLaps : public testing::Test {
protected:
    static void SetUpTestSuite() {
        if (laps || !readError.empty()) return;
        try {
            laps = std::make_unique<test::SyntheticRecording>(
                test::readSyntheticRecording(test::generatedRecordingFolder("stereo-two-laps")));
        } catch (const std::exception &error) {
            laps.reset();
            readError = error.what();
        }
    }
    void SetUp() override {
        if (!laps) FAIL() << readError;
    }

    static odometry::Parameters parameters() {
        odometry::Parameters p = *laps->parameters;
        // The registration computes normals from each cloud's neighbourhoods.
        p.slam.icpComputeNormals = true;
        return p;
    }

    static util::SE3d truePose(std::size_t index) {
        return util::SE3d::fromMatrix(test::walkCameraToWorld(*laps, index));
    }

    // The rendered depth of the frame as a cloud in the first camera's frame.
    static std::shared_ptr<util::PointCloud> depthCloud(std::size_t index) {
        tracker::FrameSet::FrameList scratch;
        const auto depth = laps->frames[index].frameSet->depthSourceFrame(scratch);
        if (!depth) return nullptr;
        return std::make_shared<util::PointCloud>(*depth->getPointCloud());
    }

    // Links the key frame to the one before (when there is one) by an
    // odometry link made from their poses.
    static slam::OdometryLink *linkToPrevious(slam::Map &map, slam::KeyFrame &keyFrame) {
        slam::KeyFrame *previous = map.findKeyFrame(keyFrame.id - 1, false);
        if (!previous) return nullptr;
        keyFrame.previous = previous;
        slam::OdometryLink &link = map.addOdometryLink(previous->id, keyFrame.id);
        link.kind = slam::OdometryLink::RELATIVE_POSE;
        link.weights.fill(1.0f);
        link.relativePose = keyFrame.pose.inverse() * previous->pose;
        return &link;
    }

    inline static std::unique_ptr<test::SyntheticRecording> laps;
    inline static std::string readError;
};

util::SE3d yawAndShift(double degrees, const Eigen::Vector3d &shift) {
    return util::SE3d::fromTranslationQuaternion(
        shift, Eigen::Quaterniond(Eigen::AngleAxisd(degrees * M_PI / 180.0, Eigen::Vector3d::UnitZ())));
}

TEST_F(IcpOnTwoLaps, ADisturbedOdometryLinkIsRefinedToTheTruePose) {
    const odometry::Parameters p = parameters();
    auto map = slam::Map::build();
    auto search = slam::MapSearch::build();
    auto icp = slam::ICP::build(p, *search);
    const std::size_t frames = laps->frames.size() / 2;
    int accepted = 0, refused = 0;
    double worstMetres = 0.0, worstDegrees = 0.0;
    for (std::size_t index = 0; index < frames; ++index) {
        const int id = static_cast<int>(index) + 1;
        slam::KeyFrame &k = map->addKeyFrame(id);
        k.pose = truePose(index);
        k.time = laps->frames[index].time;
        k.pointCloud = depthCloud(index);
        slam::OdometryLink *link = linkToPrevious(*map, k);
        if (!link) continue;
        const slam::KeyFrame *previous = k.previous;
        // The odometry is 5 cm and 2 degrees of yaw off.
        const util::SE3d truth = k.pose;
        k.pose = util::SE3d::fromTranslationQuaternion(truth.translation() + Eigen::Vector3d(0.03, 0.04, 0.0),
                                                       (yawAndShift(2.0, Eigen::Vector3d::Zero()) * truth).rotation());
        link->relativePose = k.pose.inverse() * previous->pose;
        const slam::ICP::Result result = icp->refineVioTransform(*map, *previous, k);
        // Later key frames follow the true chain.
        k.pose = truth;
        link->relativePose = k.pose.inverse() * previous->pose;
        if (!result.ok) {
            ++refused;
            continue;
        }
        ++accepted;
        const util::SE3d relative = previous->pose.inverse() * truth;
        const double metres = (result.pose.translation() - relative.translation()).norm();
        const double degrees = result.pose.rotation().angularDistance(relative.rotation()) * 180.0 / M_PI;
        worstMetres = std::max(worstMetres, metres);
        worstDegrees = std::max(worstDegrees, degrees);
        SCOPED_TRACE(index);
        EXPECT_LT(metres, 0.005);
        EXPECT_LT(degrees, 0.2);
    }
    std::cout << "odometry links refined " << accepted << ", refused " << refused << "; worst " << worstMetres << " m, "
              << worstDegrees << " deg\n";
    EXPECT_GT(accepted, 0);
}

TEST_F(IcpOnTwoLaps, ASecondLapKeyFrameFindsAFirstLapOneByProximityAndRegistersIt) {
    const odometry::Parameters p = parameters();
    auto map = slam::Map::build();
    auto search = slam::MapSearch::build();
    auto icp = slam::ICP::build(p, *search);
    // The odometry of the second lap has drifted by 5 cm and 2 degrees.
    const std::size_t secondLap = laps->frames.size() / 2;
    const util::SE3d drift = yawAndShift(2.0, {0.03, -0.04, 0.0});
    int proposals = 0, registered = 0;
    for (std::size_t index = 0; index < laps->frames.size(); ++index) {
        const int id = static_cast<int>(index) + 1;
        slam::KeyFrame &k = map->beginNewKeyFrame(id);
        const util::SE3d truth = truePose(index);
        k.pose = index >= secondLap ? drift * truth : truth;
        k.time = laps->frames[index].time;
        k.pointCloud = depthCloud(index);
        linkToPrevious(*map, k);
        const slam::KeyFrame *candidate = nullptr;
        const slam::ICP::Result result = icp->proximityDetection(*map, candidate, k);
        if (candidate) {
            SCOPED_TRACE(index);
            ++proposals;
            const std::size_t candidateIndex = static_cast<std::size_t>(candidate->id - 1);
            // Never one of the 30 key frames before, and near the true place
            // (the end of the first lap comes back to where it started).
            EXPECT_GT(index, candidateIndex + 30);
            EXPECT_LT((truePose(candidateIndex).translation() - truth.translation()).norm(), 3.0);
            // Once the clouds merged for the current key frame are all of the
            // drifted lap, the registration measures the true relative pose.
            if (result.ok && index >= secondLap + 10) {
                ++registered;
                EXPECT_LT(candidateIndex, secondLap);
                const util::SE3d relative = truePose(candidateIndex).inverse() * truth;
                EXPECT_LT((result.pose.translation() - relative.translation()).norm(), 0.01);
                EXPECT_LT(result.pose.rotation().angularDistance(relative.rotation()) * 180.0 / M_PI, 0.3);
            }
        }
        map->commitNewKeyFrame();
    }
    std::cout << "proximity proposals " << proposals << ", registered on the second lap " << registered << "\n";
    EXPECT_GT(registered, 0);
}

TEST_F(IcpOnTwoLaps, ThePipelineWithIcpRefinesItsOdometryLinks) {
    odometry::Parameters p = parameters();
    p.slam.icpEnabled = true;
    test::OptimizerDoubles doubles;
    slam::SlamParts parts = doubles.parts();
    parts.buildIcp = [](const odometry::Parameters &q, slam::MapSearch &search) { return slam::ICP::build(q, search); };
    slam::SyncSlamImpl pipeline(p, test::walkInput(*laps, 0, 0), false, nullptr, parts);
    slam::Slam::Result result;
    int refined = 0, steps = 0;
    // Half a lap, through the first turn.
    for (std::size_t index = 0; index < laps->frames.size() / 4; ++index) {
        pipeline.step(test::walkInput(*laps, index, index == 0 ? 0 : index - 1), result);
        ++steps;
        if (result.icpRefined) ++refined;
    }
    std::cout << "steps " << steps << ", odometry links refined by ICP " << refined << "\n";
    EXPECT_GT(refined, steps / 2);
}

} // namespace
