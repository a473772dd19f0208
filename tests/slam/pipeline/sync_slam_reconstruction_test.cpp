// Dense reconstruction in the classic pipeline: every mapper output is
// handed to it on the SLAM thread, its latest mesh reaches each result and
// the mapper, and the final map is handed over before it is destroyed.

#include "orvanta/mapping.h"
#include "reconstruction/mesh/mesh.h"
#include "reconstruction/worker/reconstruction.h"
#include "slam/pipeline/pipeline_walk.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using test::walkInput;

struct ReconstructionLog {
    std::vector<std::string> calls;
    bool busy = false;
    std::shared_ptr<const reconstruction::Mesh> mesh = std::make_shared<reconstruction::Mesh>();
};

class LoggingReconstruction : public reconstruction::Reconstruction {
public:
    explicit LoggingReconstruction(ReconstructionLog &log) : log(log) {}
    ~LoggingReconstruction() override { log.calls.push_back("destroyed"); }
    void updateKeyFrames(std::shared_ptr<orvanta::mapping::MapperOutput> output) override {
        log.calls.push_back(output->finalMap ? "update final" : "update");
    }
    void addKeyFrame(const orvanta::mapping::KeyFrame &) override { log.calls.push_back("add"); }
    std::shared_ptr<const reconstruction::Mesh> getMesh() override { return log.mesh; }
    bool isBusy() override { return log.busy; }
    void waitUntilIdle() override {
        log.calls.push_back("wait");
        log.busy = false;
    }

private:
    ReconstructionLog &log;
};

// Publishes an output (without map) through the pipeline's callback.
class CallbackMapper : public slam::Mapper {
public:
    CallbackMapper(OutputCallback callback, std::vector<std::shared_ptr<const reconstruction::Mesh>> &meshes)
        : callback(std::move(callback)), meshes(meshes) {}
    void addKeyFrame(const slam::Map &, const slam::KeyFrame &, const tracker::FrameSet &) override {}
    void updateKeyFrames(const slam::Map &) override {}
    void setMesh(std::shared_ptr<const reconstruction::Mesh> mesh) override { meshes.push_back(std::move(mesh)); }
    void triggerCallback(bool finalMap) override {
        auto output = std::make_shared<orvanta::mapping::MapperOutput>();
        output->finalMap = finalMap;
        if (callback) callback(output);
    }
    void waitForFinalOutput() override {}

private:
    OutputCallback callback;
    std::vector<std::shared_ptr<const reconstruction::Mesh>> &meshes;
};

class SlamReconstructionOnWalk : public test::PipelineOnWalk {
protected:
    std::unique_ptr<slam::SyncSlamImpl> buildWithReconstruction(const odometry::Parameters &p) {
        slam::SlamParts table = parts();
        table.buildReconstruction = [this](const odometry::ParametersSlam &) {
            return std::make_unique<LoggingReconstruction>(log);
        };
        table.buildMapper = [this](slam::Mapper::OutputCallback callback, const tracker::FrameSet &) {
            mapperHasCallback = static_cast<bool>(callback);
            return std::make_unique<CallbackMapper>(std::move(callback), mapperMeshes);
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
    bool mapperHasCallback = false;
    std::vector<std::shared_ptr<const reconstruction::Mesh>> mapperMeshes;
};

TEST_F(SlamReconstructionOnWalk, EveryStepHandsItsOutputOverAndCarriesTheLatestMesh) {
    auto pipeline = buildWithReconstruction(reconstructing(""));
    EXPECT_TRUE(mapperHasCallback);
    slam::Slam::Result result;
    stepThrough(*pipeline, {0, 8}, result);
    EXPECT_EQ(result.mesh, log.mesh);
    ASSERT_EQ(mapperMeshes.size(), 2u);
    EXPECT_EQ(mapperMeshes.back(), log.mesh);
    EXPECT_EQ(log.calls, (std::vector<std::string>{"update", "update"}));
    // While it builds, a step's output is dropped.
    log.busy = true;
    stepThrough(*pipeline, {16}, result, 8);
    EXPECT_EQ(log.calls.size(), 2u);
}

TEST_F(SlamReconstructionOnWalk, TheFinalMapWaitsForABuildWithAMeshPathAndComesBeforeDestruction) {
    struct Case {
        std::string meshPath;
        std::vector<std::string> calls;
    };
    for (const Case &c :
         {Case{"mesh.obj", {"update", "wait", "update final", "destroyed"}}, Case{"", {"update", "destroyed"}}}) {
        log = ReconstructionLog();
        {
            auto pipeline = buildWithReconstruction(reconstructing(c.meshPath));
            slam::Slam::Result result;
            stepThrough(*pipeline, {0}, result);
            log.busy = true;
        }
        EXPECT_EQ(log.calls, c.calls) << c.meshPath;
    }
}

TEST_F(SlamReconstructionOnWalk, WithoutDenseReconstructionResultsCarryNoMesh) {
    auto pipeline = build(parameters());
    slam::Slam::Result result;
    stepThrough(*pipeline, {0, 8}, result);
    EXPECT_EQ(result.mesh, nullptr);
}

} // namespace
