#ifndef ORVANTA_SLAM_PIPELINE_SHUTDOWN_STEP_H
#define ORVANTA_SLAM_PIPELINE_SHUTDOWN_STEP_H

// One step of finishing a SLAM session (a final adjustment, saving the map),
// run from a destructor: a failure becomes an error line, and goes to
// `report` when one is given, so that the remaining steps still run and
// nothing leaves the destructor.

#include <functional>
#include <string>

namespace slam {

void runShutdownStep(const std::function<void()> &step,
                     const std::function<void(const std::string &message)> &report = {});

} // namespace slam

#endif
