#ifndef ORVANTA_RECORDER_FFMPEG_WRITE_BUFFER_H
#define ORVANTA_RECORDER_FFMPEG_WRITE_BUFFER_H

// Byte ring between the thread that reads ffmpeg's output and the thread that
// writes it to the video file, so that a slow disk does not stall ffmpeg
// (and through it the camera thread) until the ring fills.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace recorder {

class FfmpegWriteBuffer {
public:
    FfmpegWriteBuffer(std::uint64_t capacity, bool dropWhenFull);

    // Copies the bytes in, waiting for room unless drops are allowed. Returns
    // false when the chunk was dropped (too large, no room, or closed); the
    // reason has been printed, except for a closed ring.
    bool push(const std::uint8_t *data, std::size_t size);
    // Waits for data and copies at most maxSize bytes (one contiguous piece)
    // into out; 0 once the ring is closed and empty.
    std::size_t pop(std::vector<std::uint8_t> &out, std::size_t maxSize);
    // Wakes all waiters; later pushes are dropped, pops drain what is left.
    void close();
    // Used bytes / capacity (NaN for a ring of 0 bytes); no lock.
    double fill() const;

private:
    const std::uint64_t capacity;
    const bool dropWhenFull;
    std::vector<std::uint8_t> storage;
    std::uint64_t writePosition = 0;
    std::uint64_t readPosition = 0;
    std::atomic<std::uint64_t> used{0};
    std::mutex mutex;
    std::condition_variable notFull;
    std::condition_variable notEmpty;
    bool closed = false;
};

} // namespace recorder

#endif
