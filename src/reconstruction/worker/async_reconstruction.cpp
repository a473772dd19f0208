// The background reconstruction: hand-overs on the SLAM thread, builds on
// the "dense reconstruction" thread, meshes from a pool, the export when the
// object goes.

#include "reconstruction/worker/reconstruction.h"

#include "parameters/parameters.h"
#include "reconstruction/fusion/sync_reconstruction.h"
#include "reconstruction/mesh/mesh.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/containers/allocator.h"
#include "util/image/bitmap.h"
#include "util/threads/thread_name.h"

#include <chrono>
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

    void updateKeyFrames(std::shared_ptr<const MapRecord> map) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || !map) return;
        pending.clear();
        std::int64_t largestId = 0;
        std::map<std::int64_t, bool> inMap;
        for (const auto &[id, record] : map->keyFrames) {
            if (!record) continue;
            KeyFrameInput input{record, nullptr};
            // The record holds a colour image only while its key frame is new.
            const auto copy = colourCopies.find(id);
            const auto fresh = map->newColourImages.find(id);
            if (copy != colourCopies.end()) {
                input.colourImage = copy->second;
            } else if (fresh != map->newColourImages.end()) {
                input.colourImage = fresh->second;
            }
            largestId = std::max(largestId, id);
            inMap[id] = true;
            pending.push_back(std::move(input));
        }
        // Copies of key frames the map no longer holds; newer ones wait for
        // a later map. A re-attached copy stays: later records do not hold
        // the key frame's image.
        for (auto it = colourCopies.begin(); it != colourCopies.end();) {
            const bool gone = it->first <= largestId && !inMap.count(it->first);
            it = gone ? colourCopies.erase(it) : std::next(it);
        }
    }

    void addKeyFrame(const KeyFrameRecord &keyFrame, const std::shared_ptr<const util::Bitmap> &colourImage) override {
        if (!keyFrame.hasColourFrame) util::throwInternalError(93);
        if (!colourImage) return;
        std::lock_guard<std::mutex> lock(mutex);
        if (stop || colourCopies.count(keyFrame.id)) return;
        // A copy of its own, so that the frame set's pooled image is not held
        // for the rest of the session.
        colourCopies[keyFrame.id] = colourImage->clone();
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
    std::map<std::int64_t, std::shared_ptr<const util::Bitmap>> colourCopies;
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
