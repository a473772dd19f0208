#include "python_replay.h"

#include "owned_outputs.h"

#include <pybind11/stl.h>

#include <cstdio>
#include <exception>
#include <mutex>
#include <set>
#include <stdexcept>
#include <vector>

namespace py = pybind11;

namespace orvanta_python {
namespace {

// The replays alive in this process, for closeAllAtExit.
std::mutex liveLock;
std::set<PythonReplay *> &liveReplays() {
    static std::set<PythonReplay *> live;
    return live;
}

} // namespace

namespace {

// Python's own copies of one output and its frames, made before the lock is
// taken; a failure to make them is kept for the report.
struct OwnedDelivery {
    std::shared_ptr<orvanta::VioOutput> output;
    std::vector<std::shared_ptr<orvanta::Frame>> frames;
    std::exception_ptr failure;

    OwnedDelivery(const orvanta::VioOutput &pooled,
                  const std::vector<std::shared_ptr<const orvanta::Frame>> &pooledFrames) {
        try {
            output = ownedOutput(pooled);
            for (const auto &frame : pooledFrames) frames.push_back(ownedFrame(*frame));
        } catch (...) {
            failure = std::current_exception();
        }
    }
};

// Between two lines of runReplay the native replay sees no thread driving
// it; this refuses a second run in that gap with the replay's own words.
[[noreturn]] void refuseSecondRun() {
    throw std::runtime_error("Orvanta error: The replay is already running on another thread (runReplay() or "
                             "replayOneLine()); a replay runs on one thread at a time.");
}

} // namespace

void PythonReplay::CallbackSlots::deliver(const std::shared_ptr<const orvanta::VioOutput> &output) const {
    // No lock and no copy while no callable is set, nor once the interpreter
    // is shutting down.
    if (!hasOutput.load(std::memory_order_acquire) || !interpreterRunning()) return;
    const OwnedDelivery owned(*output, {});
    py::gil_scoped_acquire lock;
    const py::object callable = this->output;
    if (!callable || callable.is_none()) return;
    if (owned.failure) return reportUnraisable(callable, owned.failure);
    callReporting(callable, owned.output);
}

void PythonReplay::CallbackSlots::deliverExtended(
    const std::shared_ptr<const orvanta::VioOutput> &output,
    const std::vector<std::shared_ptr<const orvanta::Frame>> &frames) const {
    if (!hasExtended.load(std::memory_order_acquire) || !interpreterRunning()) return;
    const OwnedDelivery owned(*output, frames);
    py::gil_scoped_acquire lock;
    const py::object callable = extended;
    if (!callable || callable.is_none()) return;
    if (owned.failure) return reportUnraisable(callable, owned.failure);
    py::list list(owned.frames.size());
    for (std::size_t i = 0; i < owned.frames.size(); ++i) list[i] = py::cast(owned.frames[i]);
    callReporting(callable, owned.output, list);
}

PythonReplay::PythonReplay(std::unique_ptr<orvanta::Replay> replay)
    : slots(new CallbackSlots, &deleteUnderLock<CallbackSlots>), replay(std::move(replay)) {
    std::lock_guard<std::mutex> guard(liveLock);
    liveReplays().insert(this);
}

PythonReplay::~PythonReplay() {
    {
        std::lock_guard<std::mutex> guard(liveLock);
        liveReplays().erase(this);
    }
    // The native replay goes first: its destructor closes it and joins the
    // thread that may still be delivering to the slots.
    replay.reset();
}

void PythonReplay::closeAllAtExit() {
    py::gil_scoped_release unlocked;
    std::lock_guard<std::mutex> guard(liveLock);
    for (PythonReplay *live : liveReplays()) {
        try {
            live->replay->close();
        } catch (const std::exception &error) {
            std::fprintf(stderr, "Orvanta ERROR: %s\n", error.what());
        }
    }
}

std::shared_ptr<PythonReplay> PythonReplay::makeShared(std::unique_ptr<orvanta::Replay> replay) {
    return std::shared_ptr<PythonReplay>(new PythonReplay(std::move(replay)), [](PythonReplay *held) {
        if (PyGILState_Check()) {
            py::gil_scoped_release unlocked;
            delete held;
        } else {
            delete held;
        }
    });
}

void PythonReplay::setPlaybackSpeed(double speed) { replay->setPlaybackSpeed(speed); }

void PythonReplay::startReplay() {
    if (runningHere) refuseSecondRun();
    started = true;
    replay->startReplay();
}

void PythonReplay::runReplay() {
    if (runningHere.exchange(true)) refuseSecondRun();
    struct Leave {
        std::atomic<bool> &running;
        ~Leave() { running = false; }
    } leave{runningHere};
    started = true;
    bool interrupted = false;
    {
        py::gil_scoped_release unlocked;
        while (replay->replayOneLine()) {
            py::gil_scoped_acquire lock;
            // A raising handler (KeyboardInterrupt on Ctrl+C) leaves its
            // exception set on this thread, to be raised below.
            if (PyErr_CheckSignals() != 0) {
                interrupted = true;
                break;
            }
        }
        // The input has ended: a failure met on the way (a frame the session
        // refuses, a broken line) is raised here rather than left for close().
        if (!interrupted) replay->close();
    }
    if (interrupted) throw py::error_already_set();
}

void PythonReplay::close() {
    py::gil_scoped_release unlocked;
    replay->close();
}

void PythonReplay::requireNotStarted() {
    // The native replay's callbacks may not change under a running replay.
    if (started) throw std::runtime_error("Orvanta error: Set a new kind of output callback before the replay starts.");
}

void PythonReplay::setOutputCallback(const std::optional<py::function> &callback) {
    const bool set = callback.has_value();
    if (set && !outputInstalled) {
        requireNotStarted();
        std::shared_ptr<const CallbackSlots> target = slots;
        replay->setOutputCallback(
            [target](std::shared_ptr<const orvanta::VioOutput> output) { target->deliver(output); });
        outputInstalled = true;
    }
    slots->output = set ? py::object(*callback) : py::object();
    slots->hasOutput.store(set, std::memory_order_release);
}

void PythonReplay::setExtendedOutputCallback(const std::optional<py::function> &callback) {
    const bool set = callback.has_value();
    // Installing it makes the replay copy every output's images, so only
    // when asked for.
    if (set && !extendedInstalled) {
        requireNotStarted();
        std::shared_ptr<const CallbackSlots> target = slots;
        replay->setExtendedOutputCallback([target](std::shared_ptr<const orvanta::VioOutput> output,
                                                   const std::vector<std::shared_ptr<const orvanta::Frame>> &frames) {
            target->deliverExtended(output, frames);
        });
        extendedInstalled = true;
    }
    slots->extended = set ? py::object(*callback) : py::object();
    slots->hasExtended.store(set, std::memory_order_release);
}

} // namespace orvanta_python
