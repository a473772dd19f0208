// The channel with a worker thread: messages wait in a bounded slot queue,
// the worker runs the step and publishes each finished response; the reader
// takes the newest one. The pending, free-set and response mutexes are never
// held together, and none is held while the step or a fill or read runs.

#include "aft/exchange/channel_kinds.h"
#include "aft/exchange/message_slot_queue.h"
#include "aft/exchange/slam_to_vio_response.h"
#include "util/base/error.h"
#include "util/io/process.h"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

namespace aft {
namespace {

constexpr std::chrono::milliseconds POLL_SLEEP(2);

class ChannelAsync : public Channel {
public:
    ChannelAsync(std::unique_ptr<SyncSlam> step, std::size_t queueLength, std::string cpuList)
        : step(std::move(step)), cpuList(std::move(cpuList)), queue(queueLength) {
        worker = std::thread([this] { work(); });
    }

    ~ChannelAsync() override {
        queue.close();
        worker.join();
        // The step goes last, on this thread: it runs the final adjustment.
    }

    bool push(const Fill &fill) override {
        while (!queue.canPush()) std::this_thread::sleep_for(POLL_SLEEP);
        queue.push(fill);
        return true;
    }

    bool poll(const Read &read, bool wait) override {
        while (true) {
            {
                std::lock_guard<std::mutex> lock(responseMutex);
                if (responseAvailable) {
                    // Taken into the reader's own buffer, so that the worker
                    // may publish the next response while `read` runs.
                    std::swap(readerResponse, publishedResponse);
                    responseAvailable = false;
                    break;
                }
                // A stopped worker publishes nothing more.
                if (!wait || workerStopped) return false;
            }
            std::this_thread::sleep_for(POLL_SLEEP);
        }
        read(readerResponse);
        return true;
    }

private:
    void work() {
        bool failed = !pinWorker();
        std::size_t index = 0;
        while (!failed && queue.take(index)) {
            try {
                step->step(queue.slot(index), workerResponse);
            } catch (const std::exception &error) {
                // An exception must not end the host process from this thread.
                util::printError(error.what());
                workerResponse.failed = true;
            }
            queue.release(index);
            failed = workerResponse.failed;
            // Closed before the failure is published, so that no push after
            // its reader saw it is taken.
            if (failed) queue.close();
            publish();
        }
        std::lock_guard<std::mutex> lock(responseMutex);
        workerStopped = true;
    }

    // A CPU list the system refuses stops the channel with a failed response.
    bool pinWorker() {
        try {
            util::setCpuAffinity(cpuList);
            return true;
        } catch (const std::exception &error) {
            util::printError(error.what());
        }
        workerResponse.failed = true;
        queue.close();
        publish();
        return false;
    }

    void publish() {
        std::lock_guard<std::mutex> lock(responseMutex);
        std::swap(publishedResponse, workerResponse);
        responseAvailable = true;
    }

    // Destroyed after the queue and the responses.
    std::unique_ptr<SyncSlam> step;
    const std::string cpuList;
    MessageSlotQueue queue;
    // The worker's only.
    SlamToVioResponse workerResponse;
    std::mutex responseMutex;
    bool responseAvailable = false;
    bool workerStopped = false;
    SlamToVioResponse publishedResponse;
    // The VIO thread's only.
    SlamToVioResponse readerResponse;
    std::thread worker;
};

} // namespace

std::unique_ptr<Channel> buildChannelAsync(std::unique_ptr<SyncSlam> step, std::size_t queueLength,
                                           const std::string &cpuList) {
    return std::make_unique<ChannelAsync>(std::move(step), queueLength, cpuList);
}

} // namespace aft
