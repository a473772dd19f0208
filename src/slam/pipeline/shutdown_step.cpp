/*
 * Runs one shutdown step and turns whatever it throws into a printed error line and an optional
 * report instead of letting it propagate.
 */
#include "slam/pipeline/shutdown_step.h"

#include "util/base/error.h"
#include "util/base/error_text.h"

#include <exception>

namespace slam {

void runShutdownStep(const std::function<void()> &step, const std::function<void(const std::string &)> &report) {
    try {
        step();
    } catch (const std::exception &error) {
        // Only the printed line loses the prefix; report gets the text unchanged.
        util::printError(util::withoutErrorPrefix(error.what()));
        if (report) report(error.what());
    } catch (...) {
        util::printError("unknown failure while shutting down SLAM");
        if (report) report("Orvanta error: unknown failure while shutting down SLAM");
    }
}

} // namespace slam
