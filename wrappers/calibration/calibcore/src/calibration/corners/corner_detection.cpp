/*
 * Detects the target's corners in a dataset's images with a pool of worker threads.
 * detectCornersParallel pushes one task per image into a bounded queue; each worker takes a task,
 * runs its own pattern instance without holding the lock, drops unusable corners and stores both
 * records under the lock. One mutex guards the queue, the stop flag, the progress marks and the
 * result maps, and one condition variable serves both the producer and the workers. After the last
 * push, finish has to run before the results are read.
 */
#include "calibration/corners/corner_detection.h"

#include "util/base/error.h"

#include <cstdio>

namespace calibcore {

namespace {

// Ids run from 0 to num_target_corners - 1: with 144 corners, 143 is accepted, while 144 and -1
// are not.
bool detectedIdIsValid(std::int32_t id, std::size_t num_target_corners) {
    return id >= 0 && static_cast<std::size_t>(id) < num_target_corners;
}

// A detector's record with ids that name no target corner would later index
// the target out of range: such corners are dropped, and a record whose lists
// do not pair up is emptied. Returns false when something was removed.
bool keepValidDetections(ImageCorners &record, std::size_t num_target_corners) {
    if (record.corners.size() != record.corner_ids.size() ||
        (!record.radii.empty() && record.radii.size() != record.corners.size())) {
        record = ImageCorners();
        return false;
    }
    const bool withRadii = !record.radii.empty();
    std::size_t kept = 0;
    for (std::size_t i = 0; i < record.corners.size(); ++i) {
        if (!detectedIdIsValid(record.corner_ids[i], num_target_corners)) continue;
        // Compacts the lists in place: kept never exceeds i, so no unread element is overwritten.
        // With 8 target corners, the ids 3, -1, 7 become 3, 7 and the result is false.
        record.corners[kept] = record.corners[i];
        record.corner_ids[kept] = record.corner_ids[i];
        if (withRadii) record.radii[kept] = record.radii[i];
        ++kept;
    }
    // Compared before the resize, after which the two sizes would be equal in any case.
    const bool complete = kept == record.corners.size();
    record.corners.resize(kept);
    record.corner_ids.resize(kept);
    if (withRadii) record.radii.resize(kept);
    return complete;
}

} // namespace

bool cornerRecordIsConsistent(const ImageCorners &record, std::size_t num_target_corners) {
    if (record.corners.size() != record.corner_ids.size() || record.radii.size() != record.corners.size()) {
        return false;
    }
    for (std::int32_t id : record.corner_ids) {
        if (!detectedIdIsValid(id, num_target_corners)) return false;
    }
    return true;
}

CornerDetectionWorkers::CornerDetectionWorkers(CornerDetectionResults *results, const PatternFactory &makePattern,
                                               std::size_t num_threads)
    : results(results) {
    // All instances exist before the first thread starts, so makePattern does not run alongside a
    // worker.
    for (std::size_t i = 0; i < num_threads; ++i) patterns.push_back(makePattern());
    threads.reserve(num_threads);
    for (const auto &pattern : patterns) threads.emplace_back([this, pattern] { workerLoop(*pattern); });
}

CornerDetectionWorkers::~CornerDetectionWorkers() {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // Queued tasks are dropped, but a running detection ends normally before its thread is
        // joined. After finish the threads are no longer joinable and are skipped below.
        stop = true;
        queue.clear();
    }
    cond.notify_all();
    for (std::thread &thread : threads) {
        if (thread.joinable()) thread.join();
    }
}

void CornerDetectionWorkers::push(CornerDetectionTask task) {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // Holds the producer back once as many tasks wait as there are threads, which bounds the
        // images in memory: 4 threads mean at most 4 queued and 4 in work. At least one thread is
        // needed, or the wait would not end.
        cond.wait(lock, [this] { return queue.size() < threads.size(); });
        if (task.progress > 0) progressMarks.emplace(task.progress, false);
        queue.push_back(std::move(task));
        if (queue.size() > max_queue_length) max_queue_length = queue.size();
    }
    cond.notify_one();
}

void CornerDetectionWorkers::finish() {
    {
        std::unique_lock<std::mutex> lock(mutex);
        // An empty queue does not mean the work is done: tasks may still be in detection, and the
        // joins below wait for them. Call this once, since joining a thread a second time throws.
        cond.wait(lock, [this] { return queue.empty(); });
        stop = true;
    }
    cond.notify_all();
    for (std::thread &thread : threads) thread.join();
}

std::size_t CornerDetectionWorkers::maxQueueLength() const {
    std::lock_guard<std::mutex> lock(mutex);
    return max_queue_length;
}

void CornerDetectionWorkers::workerLoop(AbstractCalibrationPattern &pattern) {
    std::unique_lock<std::mutex> lock(mutex);
    while (true) {
        cond.wait(lock, [this] { return stop || !queue.empty(); });
        if (stop) return;
        CornerDetectionTask task = std::move(queue.front());
        queue.pop_front();
        lock.unlock();
        // Wakes all waiters because a producer waiting for room, finish and idle workers share the
        // condition variable.
        cond.notify_all();

        ImageCorners accepted;
        ImageCorners rejected;
        pattern.detectCorners(task.image.image, accepted, rejected, task.source_time_ns, static_cast<int>(task.cam_id));
        const bool acceptedComplete = keepValidDetections(accepted, results->num_target_corners);
        const bool rejectedComplete = keepValidDetections(rejected, results->num_target_corners);

        lock.lock();
        if (!acceptedComplete || !rejectedComplete) {
            util::warn("Detector returned corners that name no target corner at time %lld, camera %llu; "
                       "they are ignored.",
                       static_cast<long long>(task.key.timestamp_ns), static_cast<unsigned long long>(task.cam_id));
        }
        results->corners->emplace(task.key, accepted);
        results->rejected_corners->emplace(task.key, rejected);
        if (accepted.corners.empty()) ++results->num_failed;
        if (task.progress > 0) {
            progressMarks[task.progress] = true;
            // Marks are printed in ascending order: if 20% is done before 10%, nothing appears
            // until 10% is done, then both are printed in turn.
            while (!progressMarks.empty() && progressMarks.begin()->second) {
                std::printf("\rCorner detection progress %.0f%%", double(progressMarks.begin()->first) * 100.0);
                std::fflush(stdout);
                progressMarks.erase(progressMarks.begin());
            }
        }
    }
}

std::size_t detectCornersParallel(VioDataset &dataset, const PatternFactory &makePattern,
                                  std::size_t num_target_corners, CornerMap &corners, CornerMap &rejected_corners,
                                  std::size_t num_threads) {
    corners.clear();
    rejected_corners.clear();
    CornerDetectionResults results;
    results.corners = &corners;
    results.rejected_corners = &rejected_corners;
    results.num_target_corners = num_target_corners;
    std::size_t maxQueued = 0;
    {
        CornerDetectionWorkers workers(&results, makePattern, num_threads);
        const std::vector<std::int64_t> &times = dataset.frameTimestamps();
        const std::vector<std::int64_t> &sourceTimes = dataset.recordedFrameTimestamps();
        const std::size_t n = times.size();
        for (std::size_t i = 0; i < n; ++i) {
            std::vector<DatasetImage> images = dataset.imagesAt(times[i]);
            for (std::size_t j = 0; j < images.size(); ++j) {
                if (!images[j].image) continue;
                CornerDetectionTask task;
                // The first camera of every hundredth time carries a mark: with 1000 times, i = 1
                // gives 0.001 and i = 101 gives 0.101. The value -1 means no mark.
                task.progress = (j == 0 && i % 100 == 1) ? float(i) / float(n) : -1.0f;
                task.cam_id = j;
                // The detector gets the recorded time where there is one, while the result is
                // keyed by the dataset's frame time.
                task.source_time_ns = i < sourceTimes.size() ? sourceTimes[i] : times[i];
                task.key = FrameCameraKey{times[i], j};
                task.image = images[j];
                workers.push(std::move(task));
            }
        }
        workers.finish();
        maxQueued = workers.maxQueueLength();
        std::printf("\n");
        if (results.num_failed > 0) {
            std::printf("Failed detections %zu/%zu.\n", static_cast<std::size_t>(results.num_failed),
                        n * dataset.cameraCount());
        }
        std::fflush(stdout);
    }
    return maxQueued;
}

void detectCornersParallel(VioDataset &dataset, CalibrationPattern &pattern, CornerMap &corners,
                           CornerMap &rejected_corners) {
    // The instances are made before any thread starts, so the pattern's own
    // lists are not rewritten while a worker runs.
    detectCornersParallel(
        dataset, [&pattern] { return pattern.makePattern(); }, pattern.corners3d.size(), corners, rejected_corners);
}

} // namespace calibcore
