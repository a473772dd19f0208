/*
 * Holds the lock only around the set, not during the process check, so a slow check holds up no
 * other thread; a missing program is checked again on the next call.
 */
#include "replay/command_availability.h"

#include "util/process.h"

#include <mutex>
#include <set>

namespace replay {

bool isCommandAvailableCached(const std::string &program) {
    static std::mutex mutex;
    static std::set<std::string> available;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (available.count(program)) return true;
    }
    if (!util::isCommandAvailable(program)) return false;
    std::lock_guard<std::mutex> lock(mutex);
    available.insert(program);
    return true;
}

} // namespace replay
