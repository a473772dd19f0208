/*
 * Holds the first failure of a recording behind a mutex, with an atomic flag beside it so that the
 * frequent failed() checks take no lock. Both fail variants go through keep(), whose result
 * decides whether fail() prints.
 */
#include "recorder/recording_status.h"

#include "util/base/error.h"

#include <atomic>
#include <mutex>

namespace recorder {
namespace {

class RecordingStatusImpl : public RecordingStatus {
public:
    explicit RecordingStatusImpl(const std::string &folder) : folder(folder) {}

    void fail(const std::string &reason) override {
        if (keep(reason)) util::printError("recording to " + folder + " failed: " + reason);
    }

    void failQuietly(const std::string &reason) override { keep(reason); }

    bool failed() const override { return hasFailed.load(std::memory_order_acquire); }

    std::string failure() const override {
        std::lock_guard<std::mutex> lock(mutex);
        return reason;
    }

private:
    // True for the first failure.
    bool keep(const std::string &text) {
        std::lock_guard<std::mutex> lock(mutex);
        if (hasFailed.load(std::memory_order_relaxed)) return false;
        reason = text;
        // Set after the reason, with release order to pair with the acquire in failed(). The
        // relaxed load above is enough because the mutex already orders competing failures.
        hasFailed.store(true, std::memory_order_release);
        return true;
    }

    const std::string folder;
    mutable std::mutex mutex;
    std::string reason;
    std::atomic<bool> hasFailed{false};
};

} // namespace

void reportFailure(const FailureReporter &reporter, const std::string &reason) {
    if (reporter) {
        reporter(reason);
    } else {
        util::printError(reason);
    }
}

RecordingStatus::~RecordingStatus() = default;

FailureReporter RecordingStatus::reporter() {
    // The callback holds a plain pointer to this status, which must therefore outlive every
    // component given one.
    return [this](const std::string &reason) { fail(reason); };
}

std::unique_ptr<RecordingStatus> RecordingStatus::create(const std::string &folder) {
    return std::make_unique<RecordingStatusImpl>(folder);
}

} // namespace recorder
