/*
 * Each accessor returns a reference to a thread_local object, so its state carries over between
 * calls and the reference must not outlive the thread.
 */
#include "util/threads/thread_local_objects.h"

namespace util {

std::mt19937 &threadRandomEngine() {
    thread_local std::mt19937 engine; // std::mt19937::default_seed, 5489
    return engine;
}

Eigen::VectorXd &threadScratchVector() {
    thread_local Eigen::VectorXd scratch;
    return scratch;
}

AbsolutePoseSolverWorkspace &threadAbsolutePoseSolverWorkspace() {
    thread_local AbsolutePoseSolverWorkspace workspace;
    return workspace;
}

} // namespace util
