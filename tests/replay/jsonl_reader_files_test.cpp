// What the reader finds beside its data lines: lidar point files, frame
// sources, and the frame rate of the frames lines.

#include "jsonl_test_helpers.h"
#include "support/exception_message.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>

namespace {

using odometry::InputSample;

// Little-endian records built field by field.
class Record {
public:
    // Bytes that no put touches stay zero, and several cases rely on that for an absent intensity
    // or an all-zero point.
    explicit Record(std::size_t size) : bytes(size, 0) {}
    template <class T>
    Record &put(std::size_t offset, T value) {
        // Copying bytes allows fields at odd offsets, such as the double at 15 in the 23-byte
        // record. The byte order is the machine's, so the records are little-endian on a
        // little-endian machine.
        std::memcpy(bytes.data() + offset, &value, sizeof(T));
        return *this;
    }
    Record &xyz(float x, float y, float z) { return put(0, x).put(4, y).put(8, z); }
    std::string bytes;
};

// The trailing bytes imitate a file cut off in the middle of a record; they must be fewer than one
// record to do so.
std::string join(const std::vector<Record> &records, std::size_t trailingBytes = 0) {
    std::string text;
    for (const Record &record : records) text += record.bytes;
    return text + std::string(trailingBytes, '\x7f');
}

// A scan file, the data line's time and the offset setting, with a check that is run on the scan
// the reader makes of them.
struct LidarCase {
    const char *model;
    std::size_t recordSize;
    std::string file;
    double lineTime;
    double timeOffset;
    std::function<void(const InputSample::Lidar &)> check;
};

std::vector<double> timesOf(const InputSample::Lidar &scan) {
    std::vector<double> times;
    for (const auto &point : scan.points) times.push_back(point.time);
    return times;
}

TEST(InputJSONL, LidarFilesOfEveryLayout) {
    const std::vector<LidarCase> cases = {
        {"Livox MID-70", 19,
         join({Record(19).xyz(1, 2, 3).put<std::uint32_t>(12, 500000000).put<std::uint8_t>(16, 7),
               Record(19).xyz(4, 5, 6).put<std::uint32_t>(12, 250000000)},
              10),
         10, 0,
         [](const InputSample::Lidar &scan) {
             ASSERT_EQ(scan.points.size(), 2u); // the partial record is dropped
             EXPECT_EQ(scan.model, 0);
             EXPECT_EQ(scan.points[0].x, 1);
             EXPECT_EQ(scan.points[0].z, 3);
             EXPECT_EQ(scan.points[0].reflectivity, 7);
             EXPECT_EQ(scan.points[0].intensity, 0);
             EXPECT_TRUE(scan.points[0].valid);
             // The field at 12 counts nanoseconds from the line's time: 10 + 500000000 ns is 10.5.
             // Points keep the file's order, even where time runs backwards.
             EXPECT_EQ(timesOf(scan), (std::vector<double>{10.5, 10.25}));
             // The end is the latest point time, not that of the last record, which is 10.25.
             EXPECT_EQ(scan.endTime, 10.5);
             EXPECT_EQ(scan.time, 10);
         }},
        {"Ouster OS0-64", 48,
         join({Record(48).put<std::uint32_t>(20, 1000),
               Record(48).xyz(1, 0, 0).put(16, 3.5f).put<std::uint32_t>(20, 100000000).put<std::uint16_t>(24, 300)}),
         2, 0,
         [](const InputSample::Lidar &scan) {
             ASSERT_EQ(scan.points.size(), 1u); // the all-zero point is dropped
             EXPECT_EQ(scan.points[0].intensity, 3.5f);
             // A value above 255 shows that this layout's reflectivity is read as 16 bits.
             EXPECT_EQ(scan.points[0].reflectivity, 300);
             EXPECT_DOUBLE_EQ(scan.points[0].time, 2.1);
         }},
        {"Hesai PandarXT-32", 48,
         join({Record(48).xyz(1, 1, 1).put(16, 9.0f).put(24, 3.0).put<std::uint16_t>(32, 0),
               Record(48).xyz(2, 2, 2).put(24, 3.1).put<std::uint16_t>(32, 1),
               Record(48).xyz(3, 3, 3).put(24, 3.4).put<std::uint16_t>(32, 4)}),
         1, 0,
         [](const InputSample::Lidar &scan) {
             // The rings are 0, 1 and 4, so two invalid points stand in for rings 2 and 3 and
             // three records become five points.
             ASSERT_EQ(scan.points.size(), 5u);
             // These times are absolute, so the line's time of 1 is not added. The filled-in
             // points repeat 3.1, the time of the record before the gap.
             EXPECT_EQ(timesOf(scan), (std::vector<double>{3.0, 3.1, 3.1, 3.1, 3.4}));
             for (std::size_t i : {2u, 3u}) {
                 EXPECT_FALSE(scan.points[i].valid);
                 EXPECT_EQ(scan.points[i].x, 0);
             }
             EXPECT_TRUE(scan.points[4].valid);
             EXPECT_EQ(scan.points[4].x, 3);
             EXPECT_EQ(scan.points[0].intensity, 9);
             EXPECT_EQ(scan.endTime, 3.4);
         }},
        {"RoboSense M1", 32,
         join({Record(32).xyz(1, 1, 1).put(16, 1.0f).put(24, 100.0), Record(32).xyz(9, 9, 9).put(24, 100.05),
               Record(32).xyz(2, 2, 2).put(16, 2.0f).put(24, 100.1)}),
         5, 0,
         [](const InputSample::Lidar &scan) {
             ASSERT_EQ(scan.points.size(), 2u); // intensity 0 gives no point
             // This layout's clock is unrelated to the line's: 100.0, where the scan starts, is
             // mapped to the line's time of 5, and 100.1 then becomes 5.1.
             EXPECT_EQ(scan.points[0].time, 5.0);
             // The subtraction 100.1 - 100.0 is not exact in floating point, hence a tolerance.
             EXPECT_NEAR(scan.points[1].time, 5.1, 1e-12);
             EXPECT_NEAR(scan.endTime, 5.1, 1e-12);
         }},
        {"RoboSense M1 XYZIRT", 23,
         join({Record(23).xyz(1, 1, 1).put<std::uint8_t>(12, 5).put<std::uint16_t>(13, 3).put(15, 7.2),
               Record(23).xyz(2, 2, 2).put<std::uint8_t>(12, 6).put(15, 7.1), Record(23).xyz(3, 3, 3).put(15, 9.0)}),
         1, 0.5,
         [](const InputSample::Lidar &scan) {
             ASSERT_EQ(scan.points.size(), 2u);
             EXPECT_EQ(scan.points[0].intensity, 5);
             // The scan's time is taken from its points and not from the line: the earliest, 7.1,
             // plus the offset of 0.5.
             EXPECT_DOUBLE_EQ(scan.time, 7.6);
             // From 7.2 + 0.5. The third record has no intensity and is dropped, so its 9.0 must
             // not stretch the scan.
             EXPECT_DOUBLE_EQ(scan.endTime, 7.7);
             EXPECT_DOUBLE_EQ(scan.points[1].time, 7.6);
         }},
    };
    for (const LidarCase &c : cases) {
        SCOPED_TRACE(c.model);
        ScratchFolder folder;
        folder.write("lidar/scan.bin", c.file);
        // The line names the file relative to the recording's folder.
        writeDataFile(folder, {R"({"time":)" + std::to_string(c.lineTime) + R"(,"lidar":{"model":")" + c.model +
                               R"(","dataFile":"lidar/scan.bin"}})"});
        odometry::Parameters parameters;
        parameters.core.lidarTimeOffset = c.timeOffset;
        auto input = odometry::createInputJSONL(folder.str(), parameters, false);
        InputSample sample;
        ASSERT_TRUE(input->next(sample));
        ASSERT_TRUE(sample.lidar);
        c.check(*sample.lidar);
    }
}

TEST(InputJSONL, LidarFileErrors) {
    ScratchFolder folder;
    folder.write("scan.bin", std::string(48, '\0'));
    folder.write("ring.bin", Record(48).xyz(1, 1, 1).put<std::uint16_t>(32, 40).bytes);
    const std::string missing = R"({"time":1,"lidar":{"model":"Livox MID-70","dataFile":"missing.bin"}})";
    // The missing file is named on two lines so that the test can see the warning come once.
    writeDataFile(folder, {missing, missing, R"({"time":1,"lidar":{"model":"Velodyne","dataFile":"scan.bin"}})",
                           R"({"time":1,"lidar":{"model":"Hesai PandarXT-32","dataFile":"ring.bin"}})"});
    auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
    InputSample sample;
    testing::internal::CaptureStderr();
    // A line whose lidar file is missing still gives a sample, just one without a scan.
    ASSERT_TRUE(input->next(sample));
    EXPECT_FALSE(sample.lidar);
    ASSERT_TRUE(input->next(sample));
    // The capture covers both reads, so a second warning would fail the comparison.
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: Lidar data file(s) not found: " + folder.file("missing.bin") + "\n");
    // Bad scans are skipped lines.
    testing::internal::CaptureStderr();
    // The file exists this time; the unknown model is what makes the line bad.
    ASSERT_TRUE(input->next(sample));
    EXPECT_FALSE(sample.lidar);
    // A ring beyond 31 would never be reached by the gap filling.
    ASSERT_TRUE(input->next(sample));
    EXPECT_FALSE(sample.lidar);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: " + folder.file("data.jsonl") +
                  " line 3: lidar.model has an unknown value `Velodyne`; line skipped.\n"
                  "Orvanta WARN: " +
                  folder.file("data.jsonl") +
                  " line 4: lidar.dataFile holds bad data: Lidar ring 40 is out of the range 0 to 31; line skipped.\n");
}

TEST(InputJSONL, FindVideoTakesTheFirstExtensionInOrder) {
    const std::vector<std::string> order = {"ts", "mov", "avi", "mp4", "mkv", "bin"};
    ScratchFolder folder;
    writeDataFile(folder, {});
    // All candidates exist at the start, and each turn removes the current winner, so the next
    // extension in the order has to take over.
    for (const std::string &extension : order) folder.write("data2." + extension, "x");
    auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
    for (const std::string &extension : order) {
        // Starts as the opposite of the expected value, so the check fails if findVideo leaves the
        // flag unset.
        bool isImageFolder = true;
        // Cameras count from 0 but files from 1, so camera 1 belongs to data2.
        EXPECT_EQ(input->findVideo(1, isImageFolder), folder.file("data2." + extension));
        EXPECT_FALSE(isImageFolder);
        std::filesystem::remove(folder.file("data2." + extension));
    }
    bool isImageFolder = true;
    EXPECT_EQ(input->findVideo(1, isImageFolder), "");
    EXPECT_FALSE(isImageFolder);
    // With no video file left, an image folder is accepted by its first picture, and the folder
    // itself is returned.
    folder.write("frames2/00000000.png", "x");
    EXPECT_EQ(input->findVideo(1, isImageFolder), folder.file("frames2"));
    EXPECT_TRUE(isImageFolder);
}

TEST(InputJSONL, VideoCountCountsCamerasWithoutGaps) {
    struct Case {
        std::vector<std::string> files;
        int count;
    };
    // Camera 0 is data.* or frames1, and counting stops at the first camera without a source:
    // data2 alone gives 0, and data4 adds nothing while camera 2 is absent. Videos and image
    // folders may be mixed.
    const std::vector<Case> cases = {
        {{}, 0},
        {{"data2.mkv"}, 0},
        {{"data.mkv"}, 1},
        {{"data.mp4", "frames2/00000000.png", "data4.ts"}, 2},
        {{"frames1/00000000.png", "data2.bin", "data3.avi"}, 3},
    };
    for (const Case &c : cases) {
        ScratchFolder folder;
        writeDataFile(folder, {});
        for (const std::string &file : c.files) folder.write(file, "x");
        EXPECT_EQ(odometry::createInputJSONL(folder.str(), odometry::Parameters(), false)->videoCount(), c.count);
    }
}

// std::to_string writes six decimals, so a time of 1/30 reaches the file as 0.033333.
std::string framesLine(int number, double time) {
    return R"({"frames":[{"cameraInd":0}],"number":)" + std::to_string(number) + R"(,"time":)" + std::to_string(time) +
           "}";
}

TEST(InputJSONL, EstimateFrameRate) {
    struct Case {
        const char *name;
        std::vector<std::string> lines;
        bool found;
        double rate;
        std::string warning;
    };
    std::vector<std::string> steady = {R"({"sdkVersion":"1.53.1","version":"1.0.0"})"};
    // The first frames line stands apart and is not used.
    steady.push_back(framesLine(0, 5.0));
    for (int i = 1; i <= 300; ++i) {
        // Lines of other kinds stand between the frames lines and must be passed over by the
        // estimate.
        steady.push_back(R"({"sensor":{"type":"gyroscope","values":[0,0,0]},"time":1})");
        steady.push_back(framesLine(i, i / 30.0));
    }
    // The rate is the difference of frame numbers over that of times, between usable frames lines
    // after the first: numbers 2 and 5 at 0.2 and 0.5 give 3 / 0.3 = 10. Two frames lines leave a
    // single usable one and so no rate. In the last row 2147483646 / 1e-300 exceeds the range of a
    // double, which must count as not found instead of giving infinity.
    const std::vector<Case> cases = {
        {"301 frames lines at 30 fps", steady, true, 30, ""},
        {"two frames lines", {framesLine(0, 0), framesLine(1, 0.1)}, false, -1, ""},
        {"no frames lines", {R"({"time":1})"}, false, -1, "Orvanta WARN: No frame data found in data.jsonl.\n"},
        {"time going back", {framesLine(0, 0), framesLine(1, 1), framesLine(2, 0.5)}, false, -1, ""},
        {"unparsable second frames line",
         {framesLine(0, 0), "frames{", framesLine(2, 0.2), framesLine(5, 0.5)},
         true,
         10,
         ""},
        // The reader skips such lines; the estimate passes over them.
        {"second frames line without number",
         {framesLine(0, 0), R"({"frames":[],"time":1})", framesLine(2, 0.2), framesLine(5, 0.5)},
         true,
         10,
         ""},
        {"frame numbers beyond int",
         {framesLine(0, 0), R"({"frames":[],"number":1e300,"time":1})", framesLine(2, 0.2), framesLine(5, 0.5)},
         true,
         10,
         ""},
        {"last frames line without time",
         {framesLine(0, 0), framesLine(1, 0.1), R"({"frames":[],"number":3})"},
         false,
         -1,
         ""},
        {"times a hair apart",
         {framesLine(0, 0), framesLine(1, 0), R"({"frames":[],"number":2147483647,"time":1e-300})"},
         false,
         -1,
         ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ScratchFolder folder;
        writeDataFile(folder, c.lines);
        auto input = odometry::createInputJSONL(folder.str(), odometry::Parameters(), false);
        InputSample sample;
        // Moves the reader past the first line, so that the estimate is made in the middle of
        // reading.
        ASSERT_TRUE(input->next(sample) || c.lines.empty());
        // Neither a rate nor the -1 of a failed estimate, so the test sees that the call writes
        // the value in both outcomes.
        double rate = 0;
        testing::internal::CaptureStderr();
        EXPECT_EQ(input->estimateFrameRate(rate), c.found);
        // A recording without frames lines is worth a warning; the other failures are expected to
        // stay silent.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.warning);
        // Compared exactly, although the 30 fps times were rounded to six decimals when written.
        EXPECT_EQ(rate, c.rate);
        // The reading position is untouched.
        if (c.lines.size() > 1) {
            // Had the estimate used up the reader's own stream, no line would be left to read
            // here.
            ASSERT_TRUE(input->next(sample));
        }
    }
}

} // namespace
