/*
 * Checks two filters that attach FREAK features from binary files to passing frames samples: a
 * parser that takes an absent file as no features, and a detector that reads cached files and ends
 * with an error when one is lacking. Tests write records byte by byte into a scratch folder, wrap
 * a scripted input in a filter, and pull samples through it. Where files are numbered, the number
 * counts the frames samples with images seen so far, so the order of the samples decides which
 * file a camera gets.
 */
#include "replay/filters/freak_filters.h"
#include "scripted_input.h"
#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

namespace {

using odometry::InputSample;

// A frames sample with `cameras` entries and images.
InputSample framesSample(std::size_t cameras, std::vector<std::string> descriptorPaths = {}) {
    InputSample s;
    s.frames = std::vector<InputSample::Frame>(cameras);
    s.images.emplace();
    for (std::size_t i = 0; i < cameras; ++i) {
        (*s.images)[static_cast<int>(i)] = util::Bitmap::create(4, 4, orvanta::ColorFormat::GRAY);
        // Cameras past the end of the list keep an empty path, which the parser takes as naming no
        // file.
        if (i < descriptorPaths.size()) (*s.frames)[i].descriptorPath = descriptorPaths[i];
    }
    return s;
}

// Copies the bytes in the machine's own order and without any need for alignment. The caller must
// keep the offset plus the value's size within the record.
template <class T>
void put(std::string &record, std::size_t offset, T value) {
    std::memcpy(&record[offset], &value, sizeof(T));
}

// One record of `size` bytes: descriptor bytes all `fill`, then x, y and the
// response; layout-specific tails are set by the caller.
std::string record(std::size_t size, std::uint8_t fill, float x, float y, float response) {
    // The size must be at least 76: 64 descriptor bytes, then three floats at 64, 68 and 72. Bytes
    // after that stay zero unless the caller fills them.
    std::string r(size, '\0');
    std::memset(&r[0], fill, 64);
    put(r, 64, x);
    put(r, 68, y);
    put(r, 72, response);
    return r;
}

// The 96-byte layout that the parser uses when info.json does not name one. It has the scale at
// 76; the 99 at 80 is there to show that this field is not taken over as `extra`.
std::string layout0(std::uint8_t fill, float x, float y, float response, float scale) {
    std::string r = record(96, fill, x, y, response);
    put(r, 76, scale);
    put(r, 80, std::int32_t(99));
    return r;
}

// The folder's info.json is read while the filter is being made, so tests of bad set-up can pass
// no samples at all.
std::shared_ptr<odometry::InputFilter> parserOver(std::vector<InputSample> samples, const std::string &folder) {
    return odometry::createFilterFreakParser(std::make_shared<test::ScriptedInput>(std::move(samples)), folder);
}

TEST(FreakParser, NumberedFilesFollowTheImageCarryingFramesSamples) {
    ScratchFolder folder;
    folder.write("freak1/00000000.bin", layout0(1, 10, 11, 0.5f, 2.0f) + layout0(2, 12, 13, 0.75f, 4.0f));
    folder.write("freak2/00000000.bin", layout0(3, 20, 21, 0.5f, 2.0f));
    // A NaN x is skipped with a warning; a partial last record is ignored.
    folder.write("freak1/00000001.bin", layout0(4, std::numeric_limits<float>::quiet_NaN(), 2, 0, 0) +
                                            layout0(5, 30, 31, 0.25f, 8.0f) + std::string(50, '\x07'));
    InputSample imu;
    imu.gyroscope = InputSample::Vector3{0, 0, 1};
    InputSample withoutImages = framesSample(1);
    withoutImages.images.reset();
    // The first, fourth and fifth samples carry images and so ask for files 0, 1 and 2; the two
    // between them must not move the count.
    auto stage = parserOver({framesSample(2), imu, withoutImages, framesSample(2), framesSample(1)}, folder.str());

    testing::internal::CaptureStderr();
    const auto out = test::drain(*stage);
    // An exact comparison, so it also shows that the cut-off record and the absent files cause no
    // warning of their own.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta WARN: Non-finite point coordinates: [nan, 2.000000].\n");
    ASSERT_EQ(out.size(), 5u);

    const auto &first = (*out[0].frames)[0].freakFeatures;
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1].descriptor[0], 2);
    EXPECT_EQ(first[1].descriptor[63], 2);
    EXPECT_FLOAT_EQ(first[1].x, 12.0f);
    EXPECT_FLOAT_EQ(first[1].y, 13.0f);
    EXPECT_FLOAT_EQ(first[1].response, 0.75f);
    EXPECT_FLOAT_EQ(first[1].scale, 4.0f);
    // The -1 marks a value this layout does not deliver, although the record holds 99 at offset
    // 80.
    EXPECT_FLOAT_EQ(first[1].extra, -1.0f);
    ASSERT_EQ((*out[0].frames)[1].freakFeatures.size(), 1u);
    EXPECT_FLOAT_EQ((*out[0].frames)[1].freakFeatures[0].x, 20.0f);

    EXPECT_TRUE((*out[2].frames)[0].freakFeatures.empty()) << "no images: not read, not counted";
    // The second image-carrying sample reads file 1; camera 1 has none.
    ASSERT_EQ((*out[3].frames)[0].freakFeatures.size(), 1u);
    // The record with the NaN comes first in the file, so the x of 30 shows that reading went on
    // with the next record.
    EXPECT_FLOAT_EQ((*out[3].frames)[0].freakFeatures[0].x, 30.0f);
    EXPECT_TRUE((*out[3].frames)[1].freakFeatures.empty());
    // File 2 does not exist: no features.
    EXPECT_TRUE((*out[4].frames)[0].freakFeatures.empty());
}

TEST(FreakParser, InfoJsonNamesTheLayoutAndTheFramesNameTheirFiles) {
    ScratchFolder folder;
    // The entry for "other/" has a layout that could not be parsed, yet set-up succeeds: the
    // parser looks at the layout of "freak1/" alone.
    folder.write("info.json", R"({"data": [{"name": "other/", "binary layout": "x"},
                                          {"name": "freak1/", "binary layout": "64BfffBB"}]})");
    // The layout text gives the size: 64 bytes, three floats of 4 bytes and two single bytes make
    // 78.
    std::string r = record(78, 9, 5, 6, 0.5f);
    // Of the two single bytes the second, 3, is the scale; the first, 100, must not turn up in the
    // feature.
    r[76] = 100;
    r[77] = 3;
    folder.write("features/a.bin", r + r);
    auto stage = parserOver({framesSample(2, {"features/a.bin", ""})}, folder.str());
    const auto out = test::drain(*stage);
    ASSERT_EQ(out.size(), 1u);
    const auto &features = (*out[0].frames)[0].freakFeatures;
    ASSERT_EQ(features.size(), 2u);
    EXPECT_FLOAT_EQ(features[0].x, 5.0f);
    EXPECT_FLOAT_EQ(features[0].scale, 3.0f);
    EXPECT_FLOAT_EQ(features[0].extra, -1.0f);
    EXPECT_TRUE((*out[0].frames)[1].freakFeatures.empty()) << "an empty descriptorPath names no file";
}

TEST(FreakParser, BadInfoJsonEndsTheSetUpWithAClearError) {
    struct Case {
        const char *info;
        const char *message; // the error's start
    };
    const Case cases[] = {
        {"{\"data\": [", "is not valid JSON"},
        {R"({"data": [{"name": "freak1/", "binary layout": "64Bff"}]})", "unknown FREAK binary layout \"64Bff\""},
        {R"({"data": [{"name": "freak1/", "binary layout": 5}]})", "\"binary layout\" of \"freak1/\" is not a text"},
        {R"({"data": 5})", "\"data\" is neither a list nor an object"},
    };
    for (const Case &c : cases) {
        ScratchFolder folder;
        folder.write("info.json", c.info);
        // The error is raised by making the filter, before a sample is asked for.
        const std::string message = errorOf([&] { parserOver({}, folder.str()); });
        // The prefix must stand at the very start, while the text of the case may occur anywhere
        // in the message.
        EXPECT_EQ(message.rfind("Orvanta error: ", 0), 0u) << message;
        EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
    // Without a "freak1/" entry the files are numbered.
    ScratchFolder folder;
    folder.write("info.json", R"({"data": [{"name": "gyro/"}]})");
    folder.write("freak1/00000000.bin", layout0(1, 1, 2, 3, 4));
    auto stage = parserOver({framesSample(1)}, folder.str());
    EXPECT_EQ((*test::drain(*stage)[0].frames)[0].freakFeatures.size(), 1u);
}

TEST(FreakDetector, ReadsTheCacheAndFailsAtTheFirstMissingFile) {
    ScratchFolder folder;
    // The cache uses records of 84 bytes, with an integer at 80 that becomes `extra`. There is no
    // scale in them, so that is expected as -1, the reverse of the parser's 96-byte layout.
    std::string r = record(84, 6, 7, 8, 0.5f);
    put(r, 80, std::int32_t(42));
    folder.write("freak-bin1/00000000.bin", r);
    folder.write("freak-bin2/00000000.bin", r + r);
    // An empty file is a valid answer of no features, unlike a missing one.
    folder.write("freak-bin1/00000001.bin", "");
    InputSample oneImage = framesSample(2);
    oneImage.images->erase(1);
    auto stage = odometry::createFilterFreakDetector(
        std::make_shared<test::ScriptedInput>(std::vector<InputSample>{framesSample(2), oneImage, framesSample(1)}),
        folder.str());
    InputSample s;
    // Samples are pulled one by one because the third call throws; draining the input would lose
    // the first two results.
    ASSERT_TRUE(stage->next(s));
    const auto &features = (*s.frames)[0].freakFeatures;
    ASSERT_EQ(features.size(), 1u);
    EXPECT_FLOAT_EQ(features[0].x, 7.0f);
    EXPECT_FLOAT_EQ(features[0].y, 8.0f);
    EXPECT_FLOAT_EQ(features[0].response, 0.5f);
    EXPECT_FLOAT_EQ(features[0].scale, -1.0f);
    EXPECT_FLOAT_EQ(features[0].extra, 42.0f);
    EXPECT_EQ((*s.frames)[1].freakFeatures.size(), 2u);
    // Camera 1 has no image: its file is not looked for.
    ASSERT_TRUE(stage->next(s));
    EXPECT_TRUE((*s.frames)[0].freakFeatures.empty());
    // The third sample needs file 2 of camera 0, which was not written. Without a detector to fall
    // back on, the filter reports an error where the parser would go on.
    EXPECT_EQ(errorOf([&] { stage->next(s); }), "Orvanta error: Built without FREAK detector support.");
}

} // namespace
