/*
 * Exercises corner detection from the parallel workers up to the cache file that spares a second
 * run. The first group replaces the real detector with targets that project known corners and
 * report to a shared probe, which reveals how many workers ran and lets a test hold one of them
 * back. The second writes and reads cache files, comparing them byte by byte and feeding in
 * damaged ones. The last drives both through CamCalibState, which tries the cache first and
 * detects when there is none it can use.
 */
#include "calibration/cam_calib_state.h"
#include "calibration/corners/corner_cache.h"
#include "calibration/corners/corner_detection.h"

#include "byte_layout.h"
#include "state_fixtures.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <set>
#include <thread>

namespace {

using calibcore_test::FakeDataset;

// Counts the target instances made and the threads that detect.
struct DetectionProbe {
    // Raised in the target's constructor without the mutex, so it has to be atomic in case targets
    // are made on several threads.
    std::atomic<int> instances{0};
    std::mutex mutex;
    // A set keeps each thread once, so its size is the number of workers that handled at least one
    // image. Guarded by the mutex.
    std::set<std::thread::id> threads;
    // Called around each detection, on the worker's thread.
    std::function<void(std::int64_t)> beforeDetect;
    // Both hooks are read without the mutex, so a test must set them before it calls detect().
    std::function<void(std::int64_t)> afterDetect;
};

// Adds the probe's bookkeeping around the projecting detector. The probe is held by reference and
// must outlive the targets that share it.
class ProbedTarget : public calibcore_test::ProjectingTarget {
public:
    ProbedTarget(DetectionProbe &probe, const calibcore_test::TrueRig &rig, const calibcore::Vector4dList &corners3d,
                 std::function<bool(std::size_t, std::size_t)> blind, bool slow)
        : ProjectingTarget(rig, corners3d, std::move(blind)), probe(probe), slow(slow) {
        ++probe.instances;
    }
    void detectCorners(const std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> &image,
                       calibcore::DetectedCorners &accepted, calibcore::DetectedCorners &rejected, std::int64_t time,
                       int camera) override {
        {
            // The lock covers the insertion alone. If it were held during the hook, a worker
            // waiting in beforeDetect would block the others, and the image it waits for could not
            // be detected.
            std::lock_guard<std::mutex> lock(probe.mutex);
            probe.threads.insert(std::this_thread::get_id());
        }
        // The delay makes detection slower than queueing, so that the queue has a chance to fill.
        if (slow) std::this_thread::sleep_for(std::chrono::microseconds(200));
        if (probe.beforeDetect) probe.beforeDetect(time);
        ProjectingTarget::detectCorners(image, accepted, rejected, time, camera);
        if (probe.afterDetect) probe.afterDetect(time);
    }

private:
    DetectionProbe &probe;
    bool slow;
};

class CornerDetection : public ::testing::Test {
protected:
    // Returns the largest number of tasks that were queued at once. The results go to the
    // fixture's two maps.
    std::size_t detect(FakeDataset &dataset, std::function<bool(std::size_t, std::size_t)> blind = {},
                       bool slow = false) {
        // The rig is stored in the fixture before detection starts because the factory below
        // passes it to each target it makes.
        rig = calibcore_test::twoCameraRig(pattern, dataset);
        return calibcore::detectCornersParallel(
            dataset, [&] { return std::make_unique<ProbedTarget>(probe, rig, pattern.corners3d, blind, slow); },
            pattern.corners3d.size(), corners, rejected);
    }

    calibcore::CalibrationPattern pattern{calibcore_test::APRILGRID_6X6};
    calibcore_test::TrueRig rig;
    DetectionProbe probe;
    calibcore::CornerMap corners, rejected;
};

TEST_F(CornerDetection, TenWorkersShareAQueueOfAtMostTenTasks) {
    FakeDataset dataset(60, 2);
    testing::internal::CaptureStdout();
    const std::size_t maxQueued = detect(dataset, {}, true);
    testing::internal::GetCapturedStdout();
    // One target is made per worker, so the count is exact. The number of threads is just an upper
    // bound, since a fast worker may leave another without an image.
    EXPECT_EQ(probe.instances, 10);
    EXPECT_LE(probe.threads.size(), 10u);
    EXPECT_GE(maxQueued, 1u);
    EXPECT_LE(maxQueued, 10u);
    // 60 frames from 2 cameras are 120 images. Both maps get an entry per image, even where a list
    // is empty.
    EXPECT_EQ(corners.size(), 120u);
    EXPECT_EQ(rejected.size(), 120u);
    const calibcore::ImageCorners &record = corners.at({dataset.times[7], 1});
    EXPECT_GT(record.corners.size(), 100u);
    EXPECT_EQ(record.corners.size(), record.corner_ids.size());
}

TEST_F(CornerDetection, ReportsProgressAtFrames1And101And201) {
    // Frames count from zero and the percentage is cut to a whole number: 1/250 is 0.4 %, 101/250
    // is 40.4 % and 201/250 is 80.4 %.
    FakeDataset dataset(250, 1);
    testing::internal::CaptureStdout();
    detect(dataset);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\rCorner detection progress 0%\rCorner detection progress 40%\rCorner detection progress 80%\n");
}

TEST_F(CornerDetection, ProgressRisesWhenMarkedImagesFinishOutOfOrder) {
    // The 0 % image is held until the 80 % image has been detected, so the
    // marked tasks finish last-first; the line must still rise.
    FakeDataset dataset(250, 1);
    std::mutex mutex;
    std::condition_variable released;
    bool lastMarkDone = false;
    probe.beforeDetect = [&](std::int64_t time) {
        // Frame 1 carries the 0 % mark. Its worker waits here while the remaining workers empty
        // the queue.
        if (time != dataset.recorded[1]) return;
        std::unique_lock<std::mutex> lock(mutex);
        // The predicate is checked before waiting, so a notification that came earlier is not
        // lost. The time limit keeps the test from hanging if the other image is never reached.
        released.wait_for(lock, std::chrono::seconds(10), [&] { return lastMarkDone; });
    };
    probe.afterDetect = [&](std::int64_t time) {
        if (time != dataset.recorded[201]) return;
        std::lock_guard<std::mutex> lock(mutex);
        // Set under the same mutex the waiting worker uses, so that it cannot miss the change
        // between its check and its sleep.
        lastMarkDone = true;
        released.notify_all();
    };
    testing::internal::CaptureStdout();
    detect(dataset);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "\rCorner detection progress 0%\rCorner detection progress 40%\rCorner detection progress 80%\n");
    EXPECT_TRUE(lastMarkDone);
}

TEST_F(CornerDetection, MissingImagesGetNoEntryAndEmptyImagesCountAsFailed) {
    // Camera 1 has images at even frames only; camera 0 sees nothing at frame 2.
    FakeDataset dataset(4, 2, [](std::size_t frame, std::size_t camera) { return camera == 0 || frame % 2 == 0; });
    testing::internal::CaptureStdout();
    detect(dataset, [](std::size_t frame, std::size_t camera) { return frame == 2 && camera == 0; });
    // Camera 0 has 4 images and camera 1 has 2, but the total of 8 counts frames times cameras.
    // The single failure is the blind image; missing ones are not failures. Frame 1 of 4 gives the
    // one progress mark, 25 %.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\rCorner detection progress 25%\nFailed detections 1/8.\n");
    EXPECT_EQ(corners.size(), 6u);
    EXPECT_EQ(corners.count({dataset.times[1], 1}), 0u);
    // An image without detections keeps an empty record, which tells it apart from an image that
    // does not exist.
    EXPECT_TRUE(corners.at({dataset.times[2], 0}).corners.empty());
    EXPECT_TRUE(rejected.at({dataset.times[2], 0}).corners.empty());
}

// A detector that names corners the target does not have.
class WrongIdTarget : public calibcore::AbstractCalibrationPattern {
public:
    void detectCorners(const std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> &,
                       calibcore::DetectedCorners &accepted, calibcore::DetectedCorners &rejected, std::int64_t,
                       int) override {
        accepted.corners = {{1, 1}, {2, 2}, {3, 3}};
        // Valid ids run from 0 to 143, so −1 and 144 lie just outside on either side and 5 is the
        // one to keep.
        accepted.corner_ids = {-1, 5, 144};
        accepted.radii = {2, 2, 2};
        rejected.corners = {{4, 4}};
        // A rejected corner without an id cannot be matched to the target either, so it is
        // expected to be dropped as well.
        rejected.corner_ids = {};
    }
    std::vector<std::vector<int>> collinearCornerIds() override { return {}; }
};

TEST_F(CornerDetection, DropsDetectionsThatNameNoTargetCorner) {
    FakeDataset dataset(1, 1);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    calibcore::detectCornersParallel(
        dataset, [] { return std::make_unique<WrongIdTarget>(); }, 144, corners, rejected);
    testing::internal::GetCapturedStdout();
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Orvanta WARN: Detector returned corners that name no"),
              std::string::npos);
    const calibcore::ImageCorners &record = corners.at({dataset.times[0], 0});
    // The three lists are parallel: dropping an id must drop the corner and the radius at the same
    // position.
    EXPECT_EQ(record.corner_ids, std::vector<std::int32_t>{5});
    EXPECT_EQ(record.corners.size(), 1u);
    EXPECT_EQ(record.radii.size(), 1u);
    EXPECT_TRUE(rejected.at({dataset.times[0], 0}).corners.empty());
}

TEST(CornerCache, WritesTheDocumentedLayoutAndReadsItBack) {
    ScratchFolder folder;
    calibcore::ImageCorners record;
    record.corners = {{1.5, -2.0}};
    record.corner_ids = {7};
    record.radii = {2.0};
    // The eight bytes of this timestamp all differ, so a wrong width or byte order would show up
    // in the comparison.
    const calibcore::FrameCameraKey key{0x0102030405060708LL, 1};
    calibcore::CornerMap corners{{key, record}}, rejected{{key, {}}};
    const std::string path = folder.file(calibcore::CORNER_CACHE_FILE_NAME);
    calibcore::writeCornerCache(path, corners, rejected);

    calibcore_test::Bytes expected;
    // A map is its entry count followed by the entries. An entry is its key and then three lists,
    // each with its own count: corners as pairs of doubles, ids as 32-bit integers, radii as
    // doubles. This part takes 76 bytes.
    expected << std::uint64_t(1) << key.timestamp_ns << key.cam_id << std::uint64_t(1) << 1.5 << -2.0
             << std::uint64_t(1) << std::int32_t(7) << std::uint64_t(1) << 2.0;
    // The rejected map follows without a separator. Its empty record is a key and three zero
    // counts, 48 bytes with the entry count.
    expected << std::uint64_t(1) << key.timestamp_ns << key.cam_id << std::uint64_t(0) << std::uint64_t(0)
             << std::uint64_t(0);
    EXPECT_EQ(calibcore_test::fileBytes(path), expected.text);

    // The scope names the images a cache may refer to and the number of corners on the target,
    // which bounds the ids.
    calibcore::CornerCacheScope scope{{key}, 144};
    calibcore::CornerMap readCorners, readRejected;
    ASSERT_EQ(calibcore::readCornerCache(path, scope, readCorners, readRejected), calibcore::CacheReadResult::Loaded);
    EXPECT_EQ(readCorners.at(key).corners, record.corners);
    EXPECT_EQ(readCorners.at(key).corner_ids, record.corner_ids);
    EXPECT_EQ(readCorners.at(key).radii, record.radii);
    EXPECT_EQ(readRejected.size(), 1u);
    // A file that does not exist is reported apart from one that exists but cannot be used.
    EXPECT_EQ(calibcore::readCornerCache(folder.file("none"), scope, readCorners, readRejected),
              calibcore::CacheReadResult::Missing);
}

TEST(CornerCache, RejectsFilesThatDoNotFitTheDatasetOrTarget) {
    ScratchFolder folder;
    const calibcore::FrameCameraKey key{10, 0};
    const calibcore::CornerCacheScope scope{{key}, 144};
    // Builds one entry with a single corner and a single id. The number of radii can vary, so 0
    // gives lists of unequal length in an otherwise well-formed file.
    auto entry = [&](std::int64_t t, std::uint64_t cam, std::int32_t id, std::uint64_t radii) {
        calibcore_test::Bytes b;
        b << t << cam << std::uint64_t(1) << 1.0 << 2.0 << std::uint64_t(1) << id << radii;
        for (std::uint64_t r = 0; r < radii; ++r) b << 2.0;
        return b.text;
    };
    calibcore_test::Bytes one, none, huge;
    one << std::uint64_t(1);
    none << std::uint64_t(0);
    // Announces one corner, which needs 16 bytes, but just the four bytes of an int follow.
    huge << std::uint64_t(1) << std::int64_t(10) << std::uint64_t(0) << std::uint64_t(1) << 40;
    // The bad files below differ from this one in a single respect, apart from the huge one. It
    // loads at the end of the test, which shows that the rejections come from those differences.
    const std::string good = one.text + entry(10, 0, 3, 1) + none.text;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"negative id", one.text + entry(10, 0, -1, 1) + none.text},
        {"id past the target", one.text + entry(10, 0, 144, 1) + none.text},
        {"unequal lists", one.text + entry(10, 0, 3, 0) + none.text},
        {"another camera", one.text + entry(10, 1, 3, 1) + none.text},
        {"another frame", one.text + entry(11, 0, 3, 1) + none.text},
        {"count past the end", huge.text},
        {"cut short", good.substr(0, good.size() - 3)},
    };
    for (const auto &[name, bytes] : files) {
        SCOPED_TRACE(name);
        const std::string path = folder.write("cache", bytes);
        // The map starts with an entry, so the check for emptiness below proves that a rejected
        // read clears it.
        calibcore::CornerMap corners{{key, {}}}, rejected;
        testing::internal::CaptureStderr();
        EXPECT_EQ(calibcore::readCornerCache(path, scope, corners, rejected), calibcore::CacheReadResult::Rejected);
        EXPECT_NE(testing::internal::GetCapturedStderr().find("Orvanta WARN: Ignoring the corner cache"),
                  std::string::npos);
        EXPECT_TRUE(corners.empty());
    }
    calibcore::CornerMap corners, rejected;
    EXPECT_EQ(calibcore::readCornerCache(folder.write("cache", good), scope, corners, rejected),
              calibcore::CacheReadResult::Loaded);
}

TEST(CamCalibStateDetection, LoadsAPresentCacheWithoutDetecting) {
    ScratchFolder folder;
    auto dataset = std::make_shared<FakeDataset>(2, 2);
    // The cache path is joined by plain concatenation, so the folder needs its trailing slash.
    calibcore::CamCalibState state(0, 5, folder.str() + "/", calibcore_test::APRILGRID_6X6, "kb4");
    state.dataset = dataset;
    calibcore::ImageCorners record;
    record.corners = {{1, 2}, {3, 4}};
    record.corner_ids = {0, 143};
    record.radii = {2, 2};
    calibcore::writeCornerCache(folder.file(calibcore::CORNER_CACHE_FILE_NAME),
                                {{{dataset->times[1], 1}, record}, {{dataset->times[0], 0}, record}},
                                {{{dataset->times[1], 1}, {}}});
    testing::internal::CaptureStdout();
    // The result counts corners, not images: two records with two corners each. Rejected corners
    // are not included.
    EXPECT_EQ(state.detectCorners(), 4u);
    // The load message is the entire output; a detection run would have added at least a line end.
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Loaded detected corners from: " + folder.str() + "/detected_corners.cereal\n");
    EXPECT_EQ(state.corners.size(), 2u);
    EXPECT_EQ(state.rejected_corners.size(), 1u);
}

TEST(CamCalibStateDetection, NothingFoundWritesNoCacheAndATamperedCacheIsDetectedAnew) {
    ScratchFolder folder;
    auto dataset = std::make_shared<FakeDataset>(1, 2);
    dataset->imageSide = 64;
    calibcore::CamCalibState state(0, 5, folder.str() + "/", calibcore_test::APRILGRID_6X6, "kb4");
    state.dataset = dataset;
    const std::string path = folder.file(calibcore::CORNER_CACHE_FILE_NAME);

    // Blank images: the grid is nowhere.
    testing::internal::CaptureStdout();
    EXPECT_EQ(state.detectCorners(), 0u);
    // There is no progress mark because a single frame has no frame 1, but the line end that
    // closes the progress line is still printed.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nFailed detections 2/2.\nFailed to detect any corners.\n");
    // Without a file, a later call detects again instead of loading an empty result.
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_EQ(state.corners.size(), 2u);

    // A cache of another dataset is ignored and detection runs.
    calibcore::ImageCorners record;
    record.corners = {{1, 2}};
    record.corner_ids = {0};
    record.radii = {2};
    // The record is well formed and its id is valid; its key alone does not belong to the dataset.
    calibcore::writeCornerCache(path, {{{99, 0}, record}}, {});
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(state.detectCorners(), 0u);
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Ignoring the corner cache"), std::string::npos);
    // The same output as the first run shows that detection took place after the cache had been
    // turned down.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "\nFailed detections 2/2.\nFailed to detect any corners.\n");
}

} // namespace
