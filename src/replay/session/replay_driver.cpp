/*
 * Admits one driving thread at a time by keeping its id and a nesting depth under one mutex. A
 * successful enter() is paired with the leave() of its Turn, and the driver is released when the
 * depth returns to zero.
 */
#include "replay/session/replay_driver.h"

#include "util/base/error.h"

namespace replay {
namespace {

[[noreturn]] void refuse(bool ownThread) {
    if (ownThread) {
        util::throwError("The replay is already running on its own thread (startReplay()); a replay runs on one "
                         "thread at a time.");
    }
    util::throwError("The replay is already running on another thread (runReplay() or replayOneLine()); a replay "
                     "runs on one thread at a time.");
}

} // namespace

ReplayDriver::Turn ReplayDriver::enter() {
    std::lock_guard<std::mutex> guard(lock);
    const std::thread::id self = std::this_thread::get_id();
    if (depth > 0 && driver != self) refuse(ownThread);
    if (depth == 0) {
        driver = self;
        ownThread = false;
    }
    ++depth;
    return Turn(*this);
}

void ReplayDriver::startThread(const std::function<std::thread::id()> &start) {
    std::lock_guard<std::mutex> guard(lock);
    // A second start while the own thread runs is for `start` to answer.
    if (depth > 0 && !ownThread) refuse(false);
    // Runs with the lock held, so a new thread that calls enter() waits until it is recorded as
    // the driver. `start` must not call back into this object, or it deadlocks.
    const std::thread::id started = start();
    if (started == std::thread::id()) return;
    driver = started;
    ownThread = true;
    depth = 1;
}

void ReplayDriver::leave() {
    std::lock_guard<std::mutex> guard(lock);
    if (depth > 0 && --depth == 0) driver = std::thread::id();
}

} // namespace replay
