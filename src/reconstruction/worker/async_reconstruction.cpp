// The background reconstruction: hand-overs on the SLAM thread, builds on
// the "dense reconstruction" thread, meshes from a pool, the export when the
// object goes.

#include "reconstruction/worker/reconstruction.h"

#include "orvanta/mapping.h"
#include "parameters/parameters.h"
#include "reconstruction/fusion/sync_reconstruction.h"
#include "reconstruction/mesh/mesh.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/containers/allocator.h"
#include "util/threads/thread_name.h"

#include <opencv2/core.hpp>

#include <chrono>
#include <cstring>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace reconstruction {
namespace {

constexpr auto POLL_INTERVAL = std::chrono::milliseconds(20);

// Prints a failure as an error line; nothing leaves.
template <class Action>
void reportFailures(const Action &action) {
    try {
        action();
    } catch (const std::exception &error) {
        util::printError(util::withoutErrorPrefix(error.what()));
    } catch (...) {
        util::printError("unknown failure in dense reconstruction");
    }
}

std::shared_ptr<orvanta::mapping::Frame> deepCopy(const orvanta::mapping::Frame &frame) {
    auto copy = std::make_shared<orvanta::mapping::Frame>();
    copy->cameraPose = frame.cameraPose;
    copy->image = frame.image;
    copy->depthScale = frame.depthScale;
    copy->sparseFeatures = frame.sparseFeatures;
    copy->visualMarkers = frame.visualMarkers;
    const orvanta::Bitmap &source = *frame.image;
    std::unique_ptr<orvanta::Bitmap> image =
        orvanta::Bitmap::create(source.getWidth(), source.getHeight(), source.getColorFormat());
    const cv::Mat view = image->asOpenCV(false);
    std::memcpy(image->getData(), source.getConstData(), view.total() * view.elemSize());
    copy->image = std::move(image);
    return copy;
}

class AsyncReconstruction final : public Reconstruction {
public:
    AsyncReconstruction(const odometry::ParametersSlam &parameters, const TexturerBuilder &buildTexturer)
        : meshSavePath(parameters.meshSavePath),
          sync(SyncReconstruction::create(FusionSettings::fromParameters(parameters), buildTexturer)),
          meshPool(std::make_unique<util::Allocator<Mesh>>("Mesh allocator")) {
        worker = std::thread([this] { run(); });
    }

    ~AsyncReconstruction() override {
        // With an output path the final map handed over last must reach
        // the exported mesh, so pending input is built first.
        if (!meshSavePath.empty()) waitUntilIdle();
        {
            std::lock_guard<std::mutex> lock(mutex);
            stop = true;
        }
        worker.join();
        if (!meshSavePath.empty() && latestMesh) reportFailures([&] { latestMesh->exportObj(meshSavePath); });
    }

    void updateKeyFrames(std::shared_ptr<orvanta::mapping::MapperOutput> output) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || !output) return;
        pending.clear();
        std::int64_t largestId = 0;
        std::map<std::int64_t, bool> inMap;
        if (output->map) {
            for (const auto &entry : output->map->keyFrames) {
                if (!entry.second) continue;
                KeyFrameInput input = KeyFrameInput::fromKeyFrame(*entry.second);
                const auto copy = colourCopies.find(input.id);
                if (copy != colourCopies.end()) input.colourFrame = copy->second;
                largestId = std::max(largestId, input.id);
                inMap[input.id] = true;
                pending.push_back(std::move(input));
            }
        }
        // Copies of key frames the map no longer holds; newer ones wait for
        // a later map. A re-attached copy stays: the published frame's own
        // image may be released after its first output.
        for (auto it = colourCopies.begin(); it != colourCopies.end();) {
            const bool gone = it->first <= largestId && !inMap.count(it->first);
            it = gone ? colourCopies.erase(it) : std::next(it);
        }
    }

    void addKeyFrame(const orvanta::mapping::KeyFrame &keyFrame) override {
        if (!keyFrame.frameSet || !keyFrame.frameSet->rgbFrame) util::throwInternalError(93);
        const orvanta::mapping::Frame &colour = *keyFrame.frameSet->rgbFrame;
        if (!colour.image) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || colourCopies.count(keyFrame.id)) return;
        colourCopies[keyFrame.id] = deepCopy(colour);
    }

    std::shared_ptr<const Mesh> getMesh() override {
        std::lock_guard<std::mutex> lock(mutex);
        return latestMesh;
    }

    bool isBusy() override {
        std::lock_guard<std::mutex> lock(mutex);
        return building || !pending.empty();
    }

    void waitUntilIdle() override {
        while (isBusy()) std::this_thread::sleep_for(POLL_INTERVAL);
    }

private:
    void run() {
        util::setThreadName("dense reconstruction");
        while (true) {
            {
                std::lock_guard<std::mutex> lock(mutex);
                if (stop) return;
                // The list is taken, not read in place, so that a hand-over
                // out of turn cannot change it under the build.
                building = !pending.empty();
                if (building) taken.swap(pending);
                pending.clear();
            }
            if (!building) {
                std::this_thread::sleep_for(POLL_INTERVAL);
                continue;
            }
            bool built = false;
            reportFailures([&] {
                currentMesh = meshPool->acquire();
                currentMesh->clear();
                sync->reconstruct(taken, *currentMesh);
                built = true;
            });
            // A failed build publishes nothing; its input is dropped and the
            // last mesh stays.
            if (!built) currentMesh.reset();
            taken.clear();
            std::lock_guard<std::mutex> lock(mutex);
            if (built) latestMesh = currentMesh;
            building = false;
        }
    }

    const std::string meshSavePath;
    bool stop = false;
    bool building = false;
    std::vector<KeyFrameInput> pending;
    // The list of the build in progress (worker only).
    std::vector<KeyFrameInput> taken;
    std::map<std::int64_t, std::shared_ptr<const orvanta::mapping::Frame>> colourCopies;
    std::unique_ptr<SyncReconstruction> sync;
    std::unique_ptr<util::Allocator<Mesh>> meshPool;
    std::shared_ptr<Mesh> currentMesh;
    std::shared_ptr<Mesh> latestMesh;
    std::mutex mutex;
    std::thread worker;
};

} // namespace

std::unique_ptr<Reconstruction> Reconstruction::create(const odometry::ParametersSlam &parameters,
                                                       const TexturerBuilder &buildTexturer) {
    if (!parameters.useReconstruction) return nullptr;
    return std::make_unique<AsyncReconstruction>(parameters, buildTexturer);
}

} // namespace reconstruction
