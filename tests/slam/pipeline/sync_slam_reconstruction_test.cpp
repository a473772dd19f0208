// Dense reconstruction in the classic pipeline: every published map is
// handed to it on the SLAM thread before the mapper's output, the mapper
// builds that output from the same record, the latest mesh reaches each
// result and the mapper, and the final map is handed over before it is
// destroyed.

#include "reconstruction/mesh/mesh.h"
#include "reconstruction/worker/reconstruction.h"
#include "slam/pipeline/pipeline_walk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using test::walkInput;

// The reconstruction and the mapper write to one list, which is what lets a test check the order
// between the two. Pipelines log until they are destroyed, so the log has to outlive them.
struct ReconstructionLog {
    // The reconstruction's calls and the mapper's, in their order.
    std::vector<std::string> calls;
    bool busy = false;
    // The mesh is set from the start so that tests can recognise it by its pointer in results and
    // in what the mapper receives.
    std::shared_ptr<const reconstruction::Mesh> mesh = std::make_shared<reconstruction::Mesh>();
    // The maps handed to the reconstruction and to the mapper.
    std::vector<std::shared_ptr<const reconstruction::MapRecord>> handedOver;
    // These pointers are only for comparing identity. They keep no record alive, so they must not
    // be followed.
    std::vector<const reconstruction::MapRecord *> published;
    // The records of the key frames the mapper was given.
    std::vector<std::shared_ptr<const reconstruction::KeyFrameRecord>> keyFrames;
};

class LoggingReconstruction : public reconstruction::Reconstruction {
public:
    explicit LoggingReconstruction(ReconstructionLog &log) : log(log) {}
    ~LoggingReconstruction() override { log.calls.push_back("destroyed"); }
    void updateKeyFrames(std::shared_ptr<const reconstruction::MapRecord> map) override {
        // The flag has to be read before the next line moves the map into the log.
        log.calls.push_back(map->finalMap ? "update final" : "update");
        log.handedOver.push_back(std::move(map));
    }
    void addKeyFrame(const reconstruction::KeyFrameRecord &, const std::shared_ptr<const util::Bitmap> &) override {
        // No expected list contains this entry, so a key frame handed over singly, and not as part
        // of a map, makes the comparisons fail.
        log.calls.push_back("add");
    }
    std::shared_ptr<const reconstruction::Mesh> getMesh() override { return log.mesh; }
    bool isBusy() override { return log.busy; }
    void waitUntilIdle() override {
        log.calls.push_back("wait");
        // Waiting ends the pretended build at once, so a later isBusy answers false and the final
        // map can be taken.
        log.busy = false;
    }

private:
    ReconstructionLog &log;
};

// Only updates and outputs go into the ordered list. Key-frame records and meshes are kept apart,
// so the expected call lists do not depend on how many key frames a step adds.
class LoggingMapper : public slam::Mapper {
public:
    LoggingMapper(ReconstructionLog &log, std::vector<std::shared_ptr<const reconstruction::Mesh>> &meshes)
        : log(log), meshes(meshes) {}
    void addKeyFrame(const slam::Map &, const slam::KeyFrame &, const tracker::FrameSet &,
                     std::shared_ptr<const reconstruction::KeyFrameRecord> record) override {
        log.keyFrames.push_back(std::move(record));
    }
    void updateKeyFrames(const slam::Map &, const reconstruction::MapRecord &published) override {
        log.calls.push_back("mapper update");
        log.published.push_back(&published);
    }
    void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) override { meshes.push_back(std::move(mesh)); }
    void triggerCallback(bool finalMap) override { log.calls.push_back(finalMap ? "output final" : "output"); }
    void waitForFinalOutput() override {}

private:
    ReconstructionLog &log;
    std::vector<std::shared_ptr<const reconstruction::Mesh>> &meshes;
};

class SlamReconstructionOnWalk : public test::PipelineOnWalk {
protected:
    std::unique_ptr<slam::SyncSlamImpl> buildWithReconstruction(const odometry::Parameters &p) {
        slam::SlamParts table = parts();
        // The builders capture the fixture, whose log and mesh list outlive each pipeline a test
        // makes.
        table.buildReconstruction = [this](const odometry::ParametersSlam &) {
            return std::make_unique<LoggingReconstruction>(log);
        };
        table.buildMapper = [this](const tracker::FrameSet &) {
            return std::make_unique<LoggingMapper>(log, mapperMeshes);
        };
        return std::make_unique<slam::SyncSlamImpl>(p, walkInput(*walk, 0, 0), false, nullptr, table);
    }

    odometry::Parameters reconstructing(const std::string &meshPath) const {
        odometry::Parameters p = parameters();
        p.slam.useReconstruction = true;
        p.slam.meshSavePath = meshPath;
        return p;
    }

    ReconstructionLog log;
    std::vector<std::shared_ptr<const reconstruction::Mesh>> mapperMeshes;
};

TEST_F(SlamReconstructionOnWalk, EveryStepHandsItsMapOverBeforeTheOutputAndCarriesTheLatestMesh) {
    auto pipeline = buildWithReconstruction(reconstructing(""));
    slam::Slam::Result result;
    stepThrough(*pipeline, {0, 8}, result);
    EXPECT_EQ(result.mesh, log.mesh);
    ASSERT_EQ(mapperMeshes.size(), 2u);
    EXPECT_EQ(mapperMeshes.back(), log.mesh);
    EXPECT_EQ(log.calls,
              (std::vector<std::string>{"mapper update", "update", "output", "mapper update", "update", "output"}));
    // One record for both, holding the very records the mapper was given.
    ASSERT_EQ(log.handedOver.size(), 2u);
    ASSERT_EQ(log.published.size(), 2u);
    // Equal addresses show that the mapper and the reconstruction got the same record, not two
    // equal copies.
    EXPECT_EQ(log.published.back(), log.handedOver.back().get());
    ASSERT_FALSE(log.keyFrames.empty());
    for (const auto &record : log.keyFrames) {
        const auto &kept = log.handedOver.back()->keyFrames;
        // This has to stop the test when the id is absent, because the lookup with at on the next
        // line would throw.
        ASSERT_EQ(kept.count(record->id), 1u) << record->id;
        const reconstruction::KeyFrameRecord &now = *kept.at(record->id);
        EXPECT_TRUE(now.pointCloud);
        // The cloud is compared by pointer: even a record made anew for a moved key frame must
        // share the cloud and not copy it.
        EXPECT_EQ(now.pointCloud, record->pointCloud);
        // A record is re-made only for a key frame the map moved.
        if (&now == record.get()) continue;
        // A different record object is allowed only if translation or rotation changed, and the
        // comparison is exact, with no tolerance.
        EXPECT_FALSE(now.pose.translation() == record->pose.translation() &&
                     now.pose.rotation().coeffs() == record->pose.rotation().coeffs())
            << record->id;
    }
    // While it builds, a step's map is dropped; the output still goes.
    log.busy = true;
    stepThrough(*pipeline, {16}, result, 8);
    // The two steps before logged three calls each. This one adds only the mapper's update and the
    // output, which makes 6 + 2 = 8.
    EXPECT_EQ(log.calls.size(), 8u);
    EXPECT_EQ(log.calls.back(), "output");
}

// Both cases shut down while a build is running. With a mesh path the pipeline waits and then
// hands over the final map; without one it does neither. In both, the mapper's final output comes
// before the reconstruction is destroyed.
TEST_F(SlamReconstructionOnWalk, TheFinalMapWaitsForABuildWithAMeshPathAndComesBeforeDestruction) {
    struct Case {
        std::string meshPath;
        std::vector<std::string> calls;
    };
    const std::vector<std::string> step{"mapper update", "update", "output"};
    for (const Case &c : {Case{"mesh.obj", {"mapper update", "wait", "update final", "output final", "destroyed"}},
                          Case{"", {"mapper update", "output final", "destroyed"}}}) {
        // Besides the calls this clears the busy flag, which would otherwise make the first step
        // of the next case drop its map.
        log = ReconstructionLog();
        {
            auto pipeline = buildWithReconstruction(reconstructing(c.meshPath));
            slam::Slam::Result result;
            stepThrough(*pipeline, {0}, result);
            // The flag is set after the step, so that step hands its map over normally and only
            // the destructor, at the end of the block, meets a running build.
            log.busy = true;
        }
        std::vector<std::string> expected = step;
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        EXPECT_EQ(log.calls, expected) << c.meshPath;
    }
}

TEST_F(SlamReconstructionOnWalk, WithoutDenseReconstructionResultsCarryNoMesh) {
    auto pipeline = build(parameters());
    slam::Slam::Result result;
    stepThrough(*pipeline, {0, 8}, result);
    EXPECT_EQ(result.mesh, nullptr);
}

} // namespace
