/*
 * Writes files through POSIX descriptors and keeps the reason for a failed open, write or close as
 * text. The length found at opening grows with each complete write, and a write that fails part
 * way cuts the file back to it and gives up the descriptor. After that the object refuses further
 * writes, while the reason stays readable.
 */
#include "recorder/output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace recorder {
namespace {

class OutputFileImpl : public OutputFile {
public:
    OutputFileImpl(const std::string &path, Mode mode) {
        const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == Mode::APPEND ? O_APPEND : O_TRUNC);
        do {
            fd = ::open(path.c_str(), flags, 0666);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            failure = std::strerror(errno);
            return;
        }
        struct stat info {};
        // An appended file may already hold data: if it starts at 500 bytes, a failed write of 80
        // must cut it back to 500, not to 0.
        if (::fstat(fd, &info) == 0) length = info.st_size;
    }

    ~OutputFileImpl() override { close(); }

    bool isOpen() const override { return fd >= 0; }

    bool write(const void *data, std::size_t size) override {
        if (fd < 0) return false;
        const char *bytes = static_cast<const char *>(data);
        std::size_t left = size;
        while (left > 0) {
            // The system may take only part of the data: if 60 of 100 bytes go in, the next round
            // sends the other 40.
            const ssize_t written = ::write(fd, bytes, left);
            if (written < 0 && errno == EINTR) continue;
            if (written <= 0) {
                // Taken first, because ftruncate and close can change errno.
                failure = written < 0 ? std::strerror(errno) : "nothing written";
                // Whatever part of the record did go in would leave the file
                // ending in a torn line or frame.
                if (::ftruncate(fd, length) != 0) {
                    // The file keeps the torn piece; nothing better is left to do.
                }
                closeDescriptor();
                return false;
            }
            bytes += written;
            left -= std::size_t(written);
        }
        length += off_t(size);
        return true;
    }

    bool close() override {
        if (fd < 0) return false;
        return closeDescriptor();
    }

    std::string error() const override { return failure; }

private:
    bool closeDescriptor() {
        // Linux releases the descriptor even when close reports an error.
        const bool closed = ::close(fd) == 0;
        // A reason left by a failed write is kept, since it explains more than the close that
        // follows it.
        if (!closed && failure.empty()) failure = std::strerror(errno);
        fd = -1;
        return closed;
    }

    int fd = -1;
    off_t length = 0;
    std::string failure;
};

} // namespace

OutputFile::~OutputFile() = default;

std::unique_ptr<OutputFile> OutputFile::open(const std::string &path, Mode mode) {
    return std::make_unique<OutputFileImpl>(path, mode);
}

// Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole path comes back.
std::string fileNameOf(const std::string &path) { return path.substr(path.rfind('/') + 1); }

std::string writeWholeFile(const std::string &path, const std::string &text) {
    const std::unique_ptr<OutputFile> file = OutputFile::open(path, OutputFile::Mode::TRUNCATE);
    if (file->isOpen() && file->write(text.data(), text.size()) && file->close()) return std::string();
    return file->error();
}

} // namespace recorder
