/*
 * Names the calling thread through pthreads.
 */
#include "util/threads/thread_name.h"

#include <pthread.h>

namespace util {

void setThreadName(const std::string &name) {
    // Linux rejects a longer name instead of cutting it.
    const std::string shortName = name.substr(0, 15);
    pthread_setname_np(pthread_self(), shortName.c_str());
}

} // namespace util
