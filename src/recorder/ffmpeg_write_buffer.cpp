/*
 * Passes bytes from one thread to another through a ring of fixed size. push() adds at
 * writePosition and pop() removes at readPosition, both under the mutex, and used tells a full
 * ring from an empty one when the two positions are equal. close() ends the waiting on both sides.
 */
#include "recorder/ffmpeg_write_buffer.h"

#include "util/base/error.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace recorder {

FfmpegWriteBuffer::FfmpegWriteBuffer(std::uint64_t capacity, bool dropWhenFull)
    : capacity(capacity), dropWhenFull(dropWhenFull), storage(capacity, 0) {}

bool FfmpegWriteBuffer::push(const std::uint8_t *data, std::size_t size) {
    if (size > capacity) {
        util::printError(util::formatMessage("ffmpegWriteBuffer is too small (%llu bytes). For troubleshooting "
                                             "steps, refer to the user manual.",
                                             static_cast<unsigned long long>(capacity)));
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex);
    if (capacity - used < size) {
        if (dropWhenFull) {
            lock.unlock();
            util::warn("ffmpegWriteBuffer exceeded. Video file will be corrupted. For troubleshooting steps, refer to "
                       "the user manual.");
            return false;
        }
        notFull.wait(lock, [&] { return closed || capacity - used >= size; });
    }
    if (closed) return false;
    // What does not fit before the end of the storage goes to its start: with capacity 10 and
    // writePosition 8, 5 bytes split into 2 and 3, and writePosition becomes 3.
    const std::size_t first = std::min<std::size_t>(size, capacity - writePosition);
    std::memcpy(storage.data() + writePosition, data, first);
    std::memcpy(storage.data(), data + first, size - first);
    writePosition = (writePosition + size) % capacity;
    used += size;
    lock.unlock();
    notEmpty.notify_one();
    return true;
}

std::size_t FfmpegWriteBuffer::pop(std::vector<std::uint8_t> &out, std::size_t maxSize) {
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [&] { return closed || used > 0; });
    // A closed ring that still holds data goes on past this line, so bytes pushed before close()
    // are still delivered.
    if (used == 0) return 0;
    // Stops at the end of the storage, so wrapped data takes two calls: with capacity 10,
    // readPosition 8 and used 5, the first gives 2 bytes and the next 3.
    const std::size_t chunk = std::min<std::uint64_t>({capacity - readPosition, used.load(), maxSize});
    out.assign(storage.begin() + std::ptrdiff_t(readPosition), storage.begin() + std::ptrdiff_t(readPosition + chunk));
    readPosition = (readPosition + chunk) % capacity;
    used -= chunk;
    lock.unlock();
    notFull.notify_one();
    return chunk;
}

void FfmpegWriteBuffer::close() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        closed = true;
    }
    notFull.notify_all();
    notEmpty.notify_all();
}

double FfmpegWriteBuffer::fill() const {
    if (capacity == 0) return std::numeric_limits<double>::quiet_NaN();
    // used is atomic for the sake of this read without the mutex; the result may be out of date at
    // once.
    return double(used.load()) / double(capacity);
}

} // namespace recorder
