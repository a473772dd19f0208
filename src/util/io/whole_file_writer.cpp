#include "util/io/whole_file_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <fstream>
#include <stdexcept>

namespace util {
namespace {

std::atomic<unsigned> temporaryFileCount{0};

[[noreturn]] void throwWriteFailure(const std::string &path, const std::string &what, const std::string &cause) {
    throw std::runtime_error("Orvanta error: failed to write " + what + " to " + path + ": " + cause);
}

// The cause of the last failed call, or a plain statement when the C
// library left none.
std::string writeFailureCause(int error) { return error != 0 ? std::strerror(error) : "the write did not complete"; }

// A new file of a name no other writer uses, created with the usual
// permissions (the umask applies, unlike a file from mkstemp).
std::string createTemporaryBeside(const std::string &path, int &error) {
    const std::string name =
        path + ".partial-" + std::to_string(::getpid()) + "-" + std::to_string(temporaryFileCount++);
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) {
        error = errno;
        return "";
    }
    ::close(fd);
    return name;
}

// On disk before the rename, so that a crash right after cannot leave an
// empty file under the target's name.
bool syncToDisk(const std::string &name, int &error) {
    const int fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = errno;
        return false;
    }
    const bool synced = ::fsync(fd) == 0;
    if (!synced) error = errno;
    ::close(fd);
    return synced;
}

// False when closing fails. A file stream whose buffer failed to flush
// while its locale changed throws std::bad_cast from close() (libstdc++):
// that is a failed write too.
bool closeFile(std::ofstream &file) {
    try {
        file.close();
    } catch (const std::exception &) {
        return false;
    }
    return static_cast<bool>(file);
}

} // namespace

void writeWholeFile(const std::string &path, const std::string &what, bool binary,
                    const std::function<bool(std::ostream &)> &write) {
    if (path.empty()) throwWriteFailure(path, what, "the path is empty");
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode))
        throwWriteFailure(path, what, std::strerror(EISDIR));
    int error = 0;
    const std::string temporary = createTemporaryBeside(path, error);
    if (temporary.empty()) throwWriteFailure(path, what, writeFailureCause(error));
    bool written = false;
    try {
        std::ofstream file(temporary, binary ? std::ios::out | std::ios::trunc | std::ios::binary
                                             : std::ios::out | std::ios::trunc);
        errno = 0;
        written = file && write(file) && file.flush();
        // The cause of a failed write, before closing can overwrite it.
        if (!written) error = errno;
        errno = 0;
        if (!closeFile(file)) {
            if (written) error = errno;
            written = false;
        }
        written = written && syncToDisk(temporary, error);
    } catch (...) {
        std::remove(temporary.c_str());
        throw;
    }
    if (written && std::rename(temporary.c_str(), path.c_str()) == 0) return;
    if (written) error = errno;
    std::remove(temporary.c_str());
    throwWriteFailure(path, what, writeFailureCause(error));
}

} // namespace util
