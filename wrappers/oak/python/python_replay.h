#ifndef ORVANTA_PYTHON_PYTHON_REPLAY_H
#define ORVANTA_PYTHON_PYTHON_REPLAY_H

// The object behind the Python class Replay: a native replay and the Python
// callables it delivers outputs to.

#include "python_callable.h"

#include "orvanta/replay.h"

#include <pybind11/pybind11.h>

#include <atomic>
#include <memory>
#include <optional>

namespace orvanta_python {

class PythonReplay {
public:
    // Python-side callables of one replay. The native callbacks are installed
    // once and read these slots under the interpreter lock, so Python may
    // replace or remove a callable while outputs are being delivered.
    struct CallbackSlots {
        pybind11::object output;
        pybind11::object extended;
        std::atomic<bool> hasOutput{false};
        std::atomic<bool> hasExtended{false};

        void deliver(const std::shared_ptr<const orvanta::VioOutput> &output) const;
        void deliverExtended(const std::shared_ptr<const orvanta::VioOutput> &output,
                             const std::vector<std::shared_ptr<const orvanta::Frame>> &frames) const;
    };

    // Call with the interpreter lock held.
    explicit PythonReplay(std::unique_ptr<orvanta::Replay> replay);
    // Closes the native replay (joining its thread) and then drops the
    // callables; see makeShared for the lock.
    ~PythonReplay();

    // The holder of the Python object: its deleter releases the interpreter
    // lock while the replay closes, so that a callback waiting for the lock
    // on an engine thread can finish.
    static std::shared_ptr<PythonReplay> makeShared(std::unique_ptr<orvanta::Replay> replay);

    void setPlaybackSpeed(double speed);
    // Refused while runReplay runs.
    void startReplay();
    // Replays on the calling thread without the lock, and runs the signal
    // handlers after every line; an exception they raise is rethrown. At the
    // end of the input it closes the replay, which raises a failure met while
    // replaying. Refused while the replay runs here on another thread.
    void runReplay();
    void close();
    // None removes the callable.
    void setOutputCallback(const std::optional<pybind11::function> &callback);
    void setExtendedOutputCallback(const std::optional<pybind11::function> &callback);

    // Closes every replay still alive, from the interpreter's exit handlers:
    // a replay thread left running would otherwise call into an interpreter
    // that is being torn down. Call with the lock held.
    static void closeAllAtExit();

private:
    void requireNotStarted();

    std::shared_ptr<CallbackSlots> slots;
    std::unique_ptr<orvanta::Replay> replay;
    bool outputInstalled = false;
    bool extendedInstalled = false;
    std::atomic<bool> started{false};
    // True while runReplay runs.
    std::atomic<bool> runningHere{false};
};

} // namespace orvanta_python

#endif
