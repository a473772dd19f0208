#ifndef ORVANTA_UTIL_THREADS_THREAD_NAME_H
#define ORVANTA_UTIL_THREADS_THREAD_NAME_H

#include <string>

namespace util {

// Names the calling thread for debuggers and `top`; the system keeps at most
// 15 characters.
void setThreadName(const std::string &name);

} // namespace util

#endif
