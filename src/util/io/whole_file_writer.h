#ifndef ORVANTA_UTIL_IO_WHOLE_FILE_WRITER_H
#define ORVANTA_UTIL_IO_WHOLE_FILE_WRITER_H

// Files that are written whole or not at all: the content goes to a new
// temporary file beside the target, which is flushed to disk and then
// renamed over the target. A failure (a full disk, a missing folder, a
// writer that gives up) leaves the target as it was, whether it existed or
// not, and removes the temporary file.

#include <functional>
#include <ostream>
#include <string>

namespace util {

// `write` fills the stream and returns false when it failed. Throws
// "Orvanta error: failed to write <what> to <path>: <cause>"; an exception
// thrown by `write` itself is passed on unchanged.
void writeWholeFile(const std::string &path, const std::string &what, bool binary,
                    const std::function<bool(std::ostream &)> &write);

} // namespace util

#endif
