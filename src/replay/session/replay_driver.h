#ifndef ORVANTA_REPLAY_SESSION_REPLAY_DRIVER_H
#define ORVANTA_REPLAY_SESSION_REPLAY_DRIVER_H

// A replay reads one input chain, which only one thread at a time may pull
// from: either the replay's own thread (startReplay) or one caller's thread
// (runReplay, replayOneLine). This keeps the others out with a clear error.

#include <functional>
#include <mutex>
#include <thread>

namespace replay {

class ReplayDriver {
public:
    // Leaves on destruction.
    class Turn {
    public:
        explicit Turn(ReplayDriver &driver) : driver(&driver) {}
        Turn(Turn &&other) noexcept : driver(other.driver) { other.driver = nullptr; }
        Turn(const Turn &) = delete;
        Turn &operator=(const Turn &) = delete;
        Turn &operator=(Turn &&) = delete;
        ~Turn() {
            if (driver) driver->leave();
        }

    private:
        ReplayDriver *driver;
    };

    // The calling thread drives (again, when it already does). Throws when
    // another thread drives.
    Turn enter();

    // Starts the replay's own thread through `start`, which returns the new
    // thread's id (or no id when it started none), and makes that thread the
    // driver before any other thread can enter. Throws, without calling
    // `start`, when a caller's thread drives. The new thread calls leave() when
    // it ends.
    void startThread(const std::function<std::thread::id()> &start);
    void leave();

private:
    std::mutex lock;
    std::thread::id driver;
    int depth = 0;
    bool ownThread = false;
};

} // namespace replay

#endif
