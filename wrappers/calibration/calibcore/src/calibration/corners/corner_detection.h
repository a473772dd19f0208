#ifndef ORVANTA_CALIBCORE_CALIBRATION_CORNER_DETECTION_H
#define ORVANTA_CALIBCORE_CALIBRATION_CORNER_DETECTION_H

// Target corner detection over a whole dataset on a fixed pool of worker
// threads, each with its own target instance (a detector is not shared
// between threads), fed through a queue bounded to the number of workers.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibration/corners/corner_maps.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace calibcore {

// Number of detection threads, and the capacity of their queue.
constexpr std::size_t CORNER_DETECTION_THREADS = 10;

using PatternFactory = std::function<std::unique_ptr<AbstractCalibrationPattern>()>;

// One image handed to a worker.
struct CornerDetectionTask {
    float progress = -1.0f; // printed once this task and every earlier marked one are done; negative: nothing
    std::uint64_t cam_id = 0;
    std::int64_t source_time_ns = 0;
    FrameCameraKey key;
    DatasetImage image;
};

// Where the workers write, under the pool's mutex.
struct CornerDetectionResults {
    CornerMap *corners = nullptr;
    CornerMap *rejected_corners = nullptr;
    std::uint64_t num_failed = 0; // images whose accepted list came back empty
    std::size_t num_target_corners = 0; // detections naming another corner are dropped
};

class CornerDetectionWorkers {
public:
    // Starts num_threads threads, each with its own target from makePattern.
    CornerDetectionWorkers(CornerDetectionResults *results, const PatternFactory &makePattern, std::size_t num_threads);
    // Stops and joins the threads if finish() was not called.
    ~CornerDetectionWorkers();
    CornerDetectionWorkers(const CornerDetectionWorkers &) = delete;
    CornerDetectionWorkers &operator=(const CornerDetectionWorkers &) = delete;

    // Waits for room in the queue, then appends the task.
    void push(CornerDetectionTask task);
    // Waits until the queue is empty, stops the workers and joins them.
    void finish();

    std::size_t threadCount() const { return threads.size(); }
    // The most tasks the queue ever held.
    std::size_t maxQueueLength() const;

private:
    void workerLoop(AbstractCalibrationPattern &pattern);

    CornerDetectionResults *results;
    std::vector<std::shared_ptr<AbstractCalibrationPattern>> patterns;
    std::vector<std::thread> threads;
    std::deque<CornerDetectionTask> queue;
    mutable std::mutex mutex;
    std::condition_variable cond;
    bool stop = false;
    std::size_t max_queue_length = 0;
    // Progress marks in queueing order, true once their task is done. Workers
    // finish out of order; printing only the done front keeps the line rising.
    std::map<float, bool> progressMarks;
};

// Clears both maps and detects every image of the dataset with
// CORNER_DETECTION_THREADS workers, each with its own instance of the target;
// prints the progress and the count of failed images.
void detectCornersParallel(VioDataset &dataset, CalibrationPattern &pattern, CornerMap &corners,
                           CornerMap &rejected_corners);
// The same with any target factory (num_target_corners: the target's corner
// count, against which the detected ids are checked) and worker count;
// returns the most tasks queued at once.
std::size_t detectCornersParallel(VioDataset &dataset, const PatternFactory &makePattern,
                                  std::size_t num_target_corners, CornerMap &corners, CornerMap &rejected_corners,
                                  std::size_t num_threads = CORNER_DETECTION_THREADS);

// True when the record's three lists have equal lengths and every id names a
// target corner.
bool cornerRecordIsConsistent(const ImageCorners &record, std::size_t num_target_corners);

} // namespace calibcore

#endif
