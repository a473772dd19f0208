/*
 * Checks how a pattern type and a size become the pattern's JSON text, and how setupPattern fills
 * that text into Args from a size or from a file. patternJsonFromType is first pinned to literal
 * texts and then serves as the expected value for setupPattern. Because setupPattern changes the
 * Args it is given, the cases also check which fields a successful or refused call leaves behind.
 * Failures arrive as exceptions, whose text errorOf returns; it gives "<no exception>" when
 * nothing was thrown.
 */
#include "orvanta/calibration/pattern_setup.h"

#include "support/exception_message.h"
#include "support/scratch_folder.h"

#include <gtest/gtest.h>

namespace {

using orvanta::calibration::Args;
using orvanta::calibration::patternJsonFromType;
using orvanta::calibration::setupPattern;

// The whole text is compared, so key order, indentation and the missing final line break are part
// of the contract.
TEST(PatternJson, EachKindLineForLine) {
    EXPECT_EQ(patternJsonFromType("aprilgrid-6x6", 0.05f), "{\n"
                                                           "  \"kind\": \"aprilgrid\",\n"
                                                           "  \"tagCols\": 6,\n"
                                                           "  \"tagRows\": 6,\n"
                                                           "  \"tagSize\": 0.05,\n"
                                                           "  \"tagSpacing\": 0.3\n"
                                                           "}");
    // The first number of the type is the columns and the second the rows, so 4x11 gives 4 columns
    // and 11 rows.
    EXPECT_EQ(patternJsonFromType("circlegrid-4x11", 0.02f), "{\n"
                                                             "  \"kind\": \"circlegrid\",\n"
                                                             "  \"cols\": 4,\n"
                                                             "  \"rows\": 11,\n"
                                                             "  \"pointDistanceMeters\": 0.02\n"
                                                             "}");
    // A checkerboard has two spacings but the caller gives one size, which is used for both.
    EXPECT_EQ(patternJsonFromType("checkerboard-9x6", 0.025f), "{\n"
                                                               "  \"kind\": \"checkerboard\",\n"
                                                               "  \"targetCols\": 9,\n"
                                                               "  \"targetRows\": 6,\n"
                                                               "  \"rowSpacingMeters\": 0.025,\n"
                                                               "  \"colSpacingMeters\": 0.025\n"
                                                               "}");
}

TEST(PatternJson, SizeHasSixSignificantDigitsAndDimensionsStayText) {
    // The float nearest to 0.05 is not exactly 0.05, and six digits hide that difference.
    // 0.123456789 shows the rounding, to 0.123457. The comma in each expected text makes sure that
    // the number ends there.
    const std::pair<float, const char *> sizes[] = {
        {0.05f, "\"tagSize\": 0.05,"}, {0.0175f, "\"tagSize\": 0.0175,"}, {0.123456789f, "\"tagSize\": 0.123457,"}};
    for (const auto &[size, line] : sizes) {
        EXPECT_NE(patternJsonFromType("aprilgrid-6x6", size).find(line), std::string::npos) << line;
    }
    // N and M are copied as written, words after the second are ignored.
    const std::string text = patternJsonFromType("aprilgrid-06x7x8", 0.1f);
    // A conversion to an integer would have turned 06 into 6.
    EXPECT_NE(text.find("\"tagCols\": 06,"), std::string::npos);
    EXPECT_NE(text.find("\"tagRows\": 7,"), std::string::npos);
}

TEST(PatternJson, UnparsableOrUnknownTypesGiveNothing) {
    // The texts lack both dimensions, lack the second one, name an unknown kind, separate with a
    // capital X, are empty, or capitalize the kind. The answer is an empty string and not an
    // exception, so the caller has to check for it.
    for (const char *type : {"aprilgrid", "aprilgrid-6", "board-6x6", "aprilgrid-6X6", "", "Aprilgrid-6x6"}) {
        EXPECT_EQ(patternJsonFromType(type, 0.05f), "") << type;
    }
}

// One row of the table below. The camera and IMU flags become arguments of setupPattern, while
// visualOnly is set in Args before the call.
struct SetupCase {
    const char *name;
    bool singleCamera;
    bool hasImu;
    bool visualOnly;
    bool accepted;
};

TEST(PatternSetup, DefaultSizeOnlyForOneCameraWithoutImuOrVisualOnly) {
    // The rows follow one rule: a single camera, and either no IMU or visual-only already
    // requested. Two cameras are refused even in visual-only mode, because the default size is for
    // one camera alone.
    const SetupCase cases[] = {
        {"one camera, no IMU", true, false, false, true},
        {"one camera, IMU", true, true, false, false},
        {"one camera, IMU, visual-only", true, true, true, true},
        {"two cameras, no IMU", false, false, false, false},
        {"two cameras, no IMU, visual-only", false, false, true, false},
    };
    for (const SetupCase &c : cases) {
        // Fresh Args leave tag_size at -1, which stands for no size given.
        Args args;
        args.visual_only = c.visualOnly;
        testing::internal::CaptureStdout();
        const std::string error = errorOf([&] { setupPattern(args, c.singleCamera, c.hasImu); });
        const std::string out = testing::internal::GetCapturedStdout();
        if (c.accepted) {
            EXPECT_EQ(error, "<no exception>") << c.name;
            EXPECT_FLOAT_EQ(args.tag_size, 0.05f) << c.name;
            // In the first row the flag started as false, so setupPattern itself must have
            // switched it on.
            EXPECT_TRUE(args.visual_only) << c.name;
            // The message is expected in the third row too, where visual-only was already set.
            EXPECT_EQ(out, "Enabling visual-only calibration mode.\n") << c.name;
            EXPECT_EQ(args.pattern_json, patternJsonFromType("aprilgrid-6x6", 0.05f)) << c.name;
        } else {
            EXPECT_EQ(error, "Orvanta No calibration pattern provided. Please provide --tag_size.") << c.name;
            // A refused call must not leave the default size or a pattern behind.
            EXPECT_FLOAT_EQ(args.tag_size, -1.0f) << c.name;
            EXPECT_TRUE(args.pattern_json.empty()) << c.name;
        }
    }
}

TEST(PatternSetup, GivenSizeKeepsTheImuPhase) {
    Args args;
    args.tag_size = 0.025f;
    args.pattern_type = "checkerboard-9x6";
    testing::internal::CaptureStdout();
    setupPattern(args, false, true);
    // A given size needs no default, so the mode is not switched and nothing is announced, even
    // with two cameras and an IMU.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_FALSE(args.visual_only);
    EXPECT_EQ(args.pattern_json, patternJsonFromType("checkerboard-9x6", 0.025f));
}

TEST(PatternSetup, SizeAndFileTogetherAreRejectedBeforeReading) {
    Args args;
    args.tag_size = 0.05f;
    // The path does not exist, so getting the message about two options, and not one about
    // reading, shows that the conflict is checked first.
    args.calib_pattern_path = "/nonexistent/pattern.json";
    EXPECT_EQ(errorOf([&] { setupPattern(args, true, false); }),
              "Orvanta Both --tag_size and --calib_pattern_path provided. Please provide only one.");
}

TEST(PatternSetup, InvalidTypesNameTheTextAndTheSize) {
    for (const char *type : {"aprilgrid", "aprilgrid-6", "board-6x6", "aprilgrid-6X6"}) {
        Args args;
        args.pattern_type = type;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const std::string error = errorOf([&] { setupPattern(args, true, false); });
        testing::internal::GetCapturedStdout();
        const std::string stderrText = testing::internal::GetCapturedStderr();
        // No size was given, so the default of 0.05 was filled in before the type was examined.
        // The message prints it with six decimals.
        const std::string message = std::string("Invalid pattern definition: ") + type + ", 0.050000";
        EXPECT_EQ(error, "Orvanta " + message);
        EXPECT_EQ(stderrText, "Orvanta ERROR: " + message + "\n");
        // What the earlier steps completed stays.
        EXPECT_FLOAT_EQ(args.tag_size, 0.05f);
        EXPECT_TRUE(args.visual_only);
    }
}

TEST(PatternSetup, PatternFileIsTakenUnchangedEvenWhenEmpty) {
    ScratchFolder folder;
    // The second line makes this invalid as JSON, so the test passes only if the file is copied
    // without being parsed.
    const std::string custom = "{\"kind\": \"custom\"}\nsecond line";
    for (const std::string &content : {custom, std::string()}) {
        Args args;
        args.calib_pattern_path = folder.write("pattern.json", content);
        // Two cameras and an IMU would be refused without a size, but a pattern file takes the
        // place of the size.
        args.visual_only = true;
        testing::internal::CaptureStdout();
        setupPattern(args, false, true);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(args.pattern_json, content);
        // The size stays unset, since the pattern comes entirely from the file.
        EXPECT_FLOAT_EQ(args.tag_size, -1.0f);
    }
}

TEST(PatternSetup, UnreadablePatternFileIsNamed) {
    Args args;
    args.calib_pattern_path = "/nonexistent/pattern.json";
    // The earlier text makes it visible that a failed read leaves pattern_json untouched.
    args.pattern_json = "before";
    EXPECT_EQ(errorOf([&] { setupPattern(args, true, true); }),
              "Orvanta Could not read calibration pattern file: /nonexistent/pattern.json");
    EXPECT_EQ(args.pattern_json, "before");
}

} // namespace
