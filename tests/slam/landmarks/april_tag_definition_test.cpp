/*
 * Checks how tag definition files are read, by writing JSON text into a scratch folder and
 * comparing the resulting list or the exact error message. tag() builds one JSON object from raw
 * fragments; readText() writes the file, runs the reader and keeps both list and error, so one
 * result can show a failure together with the entries read before it. The expectations also pin
 * the order of the reader's steps: matrix read, repeated id, matrix check. The last two tests
 * leave files aside and cover the matrix reader and the corner layout.
 */
#include "slam/landmarks/april_tag_definition.h"

#include "../../support/exception_message.h"
#include "../../support/scratch_folder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using slam::AprilTagDefinition;

// Default matrix for tag(), so a test that varies another field still passes the transform check.
const std::string IDENTITY = "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]";

// The arguments are pasted in as raw JSON, not as values, which lets a test put a wrong type in a
// field. Text therefore needs its own quotes: tag("7") gives a numeric id, while tag("\"7\"")
// gives a string id.
std::string tag(const std::string &id, const std::string &matrix = IDENTITY, const std::string &size = "0.2",
                const std::string &family = "\"tag36h11\"") {
    return "{\"id\": " + id + ", \"tagToWorld\": " + matrix + ", \"size\": " + size + ", \"family\": " + family + "}";
}

// The list and the error are kept side by side because a failed read can still have added entries.
struct ReadResult {
    std::vector<AprilTagDefinition> definitions;
    std::string error;
};

// Writes to the same name, tags.json, on each call, so a test can work out the path in an expected
// message with folder.file("tags.json"). When nothing is thrown the error is the text "<no
// exception>", not an empty string.
ReadResult readText(const ScratchFolder &folder, const std::string &text) {
    ReadResult result;
    const std::string path = folder.write("tags.json", text);
    result.error = errorOf([&] { slam::readAprilTagDefinitions(result.definitions, path); });
    return result;
}

TEST(AprilTagDefinitionFile, ReadsTagsInFileOrderWithTheirPoses) {
    ScratchFolder folder;
    // A quarter turn about z and a translation; the JSON gives rows.
    const std::string turned = "[[0,-1,0,1.5],[1,0,0,-2],[0,0,1,0.25],[0,0,0,1]]";
    // The three ids cover a fraction, a boolean and a negative fraction: 3.7 gives 3, true gives 1
    // and -4.9 gives -4.
    const ReadResult r = readText(folder, "[" + tag("3.7", turned, "0.16", "\"tagStandard41h12\"") + ", " +
                                              tag("true", IDENTITY, "true") + ", " + tag("-4.9") + "]");
    ASSERT_EQ(r.error, "<no exception>");
    // Fatal on a wrong count, because the lines below index the list.
    ASSERT_EQ(r.definitions.size(), 3u);
    const AprilTagDefinition &first = r.definitions[0];
    EXPECT_EQ(first.id, 3); // fractions are cut toward zero
    EXPECT_EQ(first.size, 0.16f);
    EXPECT_EQ(first.family, "tagStandard41h12");
    // The rotation sends (1, 0, 0) to its first column, (0, 1, 0), and adding (1.5, -2, 0.25)
    // gives (1.5, -1, 0.25). A matrix read with rows and columns swapped would not land there.
    const Eigen::Vector3d moved = first.tagToWorld * Eigen::Vector3d(1.0, 0.0, 0.0);
    EXPECT_NEAR((moved - Eigen::Vector3d(1.5, -1.0, 0.25)).norm(), 0.0, 1e-12);
    // Booleans read as numbers.
    EXPECT_EQ(r.definitions[1].id, 1);
    EXPECT_EQ(r.definitions[1].size, 1.0f);
    // Tells cutting toward zero from rounding down, which would give -5.
    EXPECT_EQ(r.definitions[2].id, -4);
}

TEST(AprilTagDefinitionFile, EmptyArrayGivesNoDefinitions) {
    ScratchFolder folder;
    // Blanks around the array are accepted, unlike the other trailing text tried in
    // FileAndStructureErrors.
    const ReadResult r = readText(folder, " [ ] \n");
    EXPECT_EQ(r.error, "<no exception>");
    EXPECT_TRUE(r.definitions.empty());
}

TEST(AprilTagDefinitionFile, MatrixValidation) {
    struct Case {
        const char *name;
        std::string matrix;
        bool valid;
    };
    // The upper 3x3 block has to pass on more than its determinant: the shear has determinant 1,
    // but its first two columns have a dot product of 0.01. The reflection has orthonormal columns
    // but determinant -1. A stretch of 1.0002 along one axis is tolerated, one of 1.01 along three
    // is not. The bottom row is held much tighter, as deviations of 1e-7 and 1e-9 are already
    // refused.
    const std::vector<Case> cases = {
        {"scaled rotation", "[[1.01,0,0,0],[0,1.01,0,0],[0,0,1.01,0],[0,0,0,1]]", false},
        {"reflection", "[[1,0,0,0],[0,1,0,0],[0,0,-1,0],[0,0,0,1]]", false},
        {"sheared rotation (det 1)", "[[1,0.01,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]", false},
        {"bottom row just above 1", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1.0000001]]", false},
        {"bottom row with a non-zero entry", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,1e-9,0,1]]", false},
        {"bottom row exactly (0, 0, 0, 1)", "[[1,0,0,5],[0,1,0,6],[0,0,1,7],[0,0,0,1]]", true},
        {"rotation within the tolerances", "[[1.0002,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]", true},
    };
    for (const Case &c : cases) {
        ScratchFolder folder;
        const ReadResult r = readText(folder, "[" + tag("9", c.matrix) + "]");
        if (c.valid) {
            EXPECT_EQ(r.error, "<no exception>") << c.name;
            EXPECT_EQ(r.definitions.size(), 1u) << c.name;
        } else {
            // The message carries the id, so the id has to be read before the matrix is checked.
            EXPECT_EQ(r.error,
                      "Orvanta error: AprilTag with id=9 has invalid invalid tagToWorld transformation matrix!")
                << c.name;
        }
    }
}

TEST(AprilTagDefinitionFile, RepeatedIdIsFoundAfterItsMatrixIsReadAndBeforeItIsChecked) {
    ScratchFolder folder;
    // Four rows of four numbers, so it reads without error, but its determinant of 8 would fail
    // the transform check. That makes it show which of the two later checks runs first.
    const std::string invalid = "[[2,0,0,0],[0,2,0,0],[0,0,2,0],[0,0,0,1]]";
    // Fails while the matrix is still being read, one step earlier than the matrix above.
    const std::string threeRows = "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]";
    const std::string path = folder.file("tags.json");
    // An invalid matrix on the repeated id: the repeat is reported.
    ReadResult r = readText(folder, "[" + tag("5") + ", " + tag("5", invalid) + "]");
    EXPECT_EQ(r.error, "Orvanta error: AprilTag with id=5 is defined multiple times in " + path);
    // The definitions before the fault stay in the caller's list.
    EXPECT_EQ(r.definitions.size(), 1u);
    // A malformed matrix on the repeated id: the matrix is read first.
    r = readText(folder, "[" + tag("5") + ", " + tag("5", threeRows) + "]");
    // Together with the first half this fixes the order: read the matrix, look for a repeated id,
    // check the transform. Moving the repeat check to the front would change this message.
    EXPECT_EQ(r.error, "Orvanta error: Json key tagToWorld: the matrix must be an array of 4 rows; it has 3.");
}

TEST(AprilTagDefinitionFile, FileAndStructureErrors) {
    ScratchFolder folder;
    // Taken up front because several expected messages contain the full path.
    const std::string path = folder.file("tags.json");
    struct Case {
        const char *name;
        std::string text;
        std::string error;
    };
    // Rows are counted from 0 in the messages, so "row 1" is the second row. An element that is
    // not an object has no separate message: [1, 2] is reported as missing 'id', the field looked
    // up first. Text after a complete array counts as a parse failure, even when it is valid JSON
    // itself.
    const std::vector<Case> cases = {
        {"three rows", "[" + tag("1", "[[1,0,0,0],[0,1,0,0],[0,0,1,0]]") + "]",
         "Orvanta error: Json key tagToWorld: the matrix must be an array of 4 rows; it has 3."},
        {"matrix not a list", "[" + tag("1", "7") + "]",
         "Orvanta error: Json key tagToWorld: the matrix must be an array of 4 rows; it is a number."},
        {"row of three numbers", "[" + tag("1", "[[1,0,0,0],[0,1,0],[0,0,1,0],[0,0,0,1]]") + "]",
         "Orvanta error: Json key tagToWorld: row 1 must be an array of 4 numbers; it has 3."},
        {"row that is text", "[" + tag("1", "[[1,0,0,0],\"row\",[0,0,1,0],[0,0,0,1]]") + "]",
         "Orvanta error: Json key tagToWorld: row 1 must be an array of 4 numbers; it is a string."},
        {"missing size", "[{\"id\": 1, \"tagToWorld\": " + IDENTITY + ", \"family\": \"tag36h11\"}]",
         "Orvanta error: An AprilTag in " + path + " is missing field 'size'"},
        {"missing tagToWorld", "[{\"id\": 1, \"size\": 0.1, \"family\": \"tag36h11\"}]",
         "Orvanta error: An AprilTag in " + path + " is missing field 'tagToWorld'"},
        {"missing family", "[{\"id\": 1, \"size\": 0.1, \"tagToWorld\": " + IDENTITY + "}]",
         "Orvanta error: An AprilTag in " + path + " is missing field 'family'"},
        {"element not an object", "[[1, 2]]", "Orvanta error: An AprilTag in " + path + " is missing field 'id'"},
        {"not JSON", "[{\"id\": 1,", "Orvanta error: Could not parse json file: " + path},
        {"text after the array", "[] x", "Orvanta error: Could not parse json file: " + path},
        {"a second value after the array", "[] []", "Orvanta error: Could not parse json file: " + path},
        {"empty file", "", "Orvanta error: Could not parse json file: " + path},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(readText(folder, c.text).error, c.error) << c.name;
    }
}

// The tag's pose estimation aborts the process on a zero or non-finite
// size; the file's sizes are stored as float.
TEST(AprilTagDefinitionFile, SizesThatAreNotPositiveAndFiniteAreRefused) {
    // The second text is the size as the message prints it. 1e39 is above the largest float, about
    // 3.4e38, and would become infinite; 1e-50 is below the smallest, about 1.4e-45, and would
    // become zero. Both are printed with the value from the file, not the narrowed one.
    const std::pair<const char *, const char *> sizes[] = {{"0", "0"},     {"-0.0", "-0"},    {"-0.2", "-0.2"},
                                                           {"false", "0"}, {"1e39", "1e+39"}, {"1e-50", "1e-50"}};
    for (const auto &[size, shown] : sizes) {
        SCOPED_TRACE(size);
        ScratchFolder folder;
        // The valid tag in front makes sure the message names the tag at fault, id 8, and not the
        // first one.
        const ReadResult r = readText(folder, "[" + tag("1") + ", " + tag("8", IDENTITY, size) + "]");
        EXPECT_EQ(r.error, "Orvanta error: AprilTag with id=8 in " + folder.file("tags.json") + " has size " + shown +
                               "; it must be a positive, finite number of metres.");
    }
    // The largest and smallest sizes a float holds are taken.
    ScratchFolder folder;
    // 3e38 lies just under the float maximum of about 3.4e38, and 1e-44 is a denormal float that
    // is still above zero.
    const ReadResult r = readText(folder, "[" + tag("1", IDENTITY, "3e38") + ", " + tag("2", IDENTITY, "1e-44") + "]");
    ASSERT_EQ(r.error, "<no exception>");
    EXPECT_EQ(r.definitions[0].size, 3e38f);
    EXPECT_GT(r.definitions[1].size, 0.0f);
}

// The list is passed in empty and the path goes straight to the reader, as there is no text to
// write.
TEST(AprilTagDefinitionFile, MissingFile) {
    ScratchFolder folder;
    std::vector<AprilTagDefinition> out;
    const std::string path = folder.file("absent.json");
    EXPECT_EQ(errorOf([&] { slam::readAprilTagDefinitions(out, path); }), "Orvanta error: Cannot open file: " + path);
    // A folder is not a file.
    EXPECT_EQ(errorOf([&] { slam::readAprilTagDefinitions(out, folder.str()); }),
              "Orvanta error: Cannot open file: " + folder.str());
}

// Values of the wrong JSON type are refused with a message of our own, never
// read as something else or crashed on.
TEST(AprilTagDefinitionFile, WrongJsonTypesAreRefused) {
    // No expected message per case: the loop checks how the message starts, not its full wording.
    struct Case {
        const char *name;
        std::string text;
    };
    // Booleans pass as id and size but are refused inside the matrix. The objects with four
    // members matter because their member count equals that of a valid array, so a check on the
    // count alone would let them through. 1e12 does not fit an int32, whose maximum is 2147483647.
    const std::vector<Case> cases = {
        {"top level is an object", "{\"id\": 1}"},
        {"top level is a number", "42"},
        {"top level is text", "\"tags\""},
        {"id is text", "[" + tag("\"7\"") + "]"},
        {"id is null", "[" + tag("null") + "]"},
        {"id is an array", "[" + tag("[7]") + "]"},
        {"id beyond int32", "[" + tag("1e12") + "]"},
        {"size is text", "[" + tag("1", IDENTITY, "\"0.2\"") + "]"},
        {"size is null", "[" + tag("1", IDENTITY, "null") + "]"},
        {"family is a number", "[" + tag("1", IDENTITY, "0.2", "36") + "]"},
        {"family is null", "[" + tag("1", IDENTITY, "0.2", "null") + "]"},
        {"matrix element is text", "[" + tag("1", "[[1,0,0,0],[0,1,0,0],[0,0,\"1\",0],[0,0,0,1]]") + "]"},
        {"matrix element is a boolean", "[" + tag("1", "[[true,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]"},
        {"matrix element is null", "[" + tag("1", "[[1,0,0,0],[0,1,0,0],[0,0,1,0],[0,0,0,null]]") + "]"},
        {"matrix is an object of four",
         "[" + tag("1", "{\"a\":[1,0,0,0],\"b\":[0,1,0,0],\"c\":[0,0,1,0],\"d\":[0,0,0,1]}") + "]"},
        {"row is an object of four",
         "[" + tag("1", "[{\"a\":1,\"b\":0,\"c\":0,\"d\":0},[0,1,0,0],[0,0,1,0],[0,0,0,1]]") + "]"},
    };
    for (const Case &c : cases) {
        ScratchFolder folder;
        const std::string error = readText(folder, c.text).error;
        // Searching backwards from position 0 can match at the start and nowhere else, so this is
        // a prefix test.
        EXPECT_EQ(error.rfind("Orvanta error: ", 0), 0u) << c.name << ": " << error;
        EXPECT_EQ(error.find("Orvanta error: x:"), std::string::npos) << c.name << ": " << error;
    }
}

TEST(AprilTagDefinitionFile, MatrixReaderNeedsAnObjectWithTheKey) {
    // The element at row i, column j is 4i + j + 1, so its value tells where it came from.
    const nlohmann::json matrix = nlohmann::json::parse("[[1,2,3,4],[5,6,7,8],[9,10,11,12],[13,14,15,16]]");
    // The matrix itself is an array, not an object holding it. It gives the same message as an
    // object without the key.
    EXPECT_EQ(errorOf([&] { slam::readMatrix4FromJson(matrix, "m"); }), "Orvanta error: Json has no key: m");
    EXPECT_EQ(errorOf([&] { slam::readMatrix4FromJson(nlohmann::json::object(), "m"); }),
              "Orvanta error: Json has no key: m");
    // Row i, column j of the JSON.
    const Eigen::Matrix4d m = slam::readMatrix4FromJson(nlohmann::json{{"m", matrix}}, "m");
    // A transposed read would give 13 here and 4 in the next line.
    EXPECT_EQ(m(0, 3), 4.0);
    EXPECT_EQ(m(3, 0), 13.0);
    EXPECT_EQ(m(2, 1), 10.0);
}

// Fixes the corner order, (-h, +h), (+h, +h), (+h, -h), (-h, -h) with h half the size, which the
// rendering checks and the refinement's point ids build on.
TEST(AprilTagDefinition, CornersInTagCoordinates) {
    AprilTagDefinition definition;
    definition.size = 0.2f;
    // Half the size is computed in float and then widened, as the exact comparisons below require.
    // Halving 0.2 in double would differ in the last digits.
    const Eigen::Vector3d h(double(0.2f * 0.5f), double(0.2f * 0.5f), 0.0);
    EXPECT_EQ(definition.corner(0), Eigen::Vector3d(-h.x(), h.y(), 0.0));
    EXPECT_EQ(definition.corner(1), Eigen::Vector3d(h.x(), h.y(), 0.0));
    EXPECT_EQ(definition.corner(2), Eigen::Vector3d(h.x(), -h.y(), 0.0));
    EXPECT_EQ(definition.corner(3), Eigen::Vector3d(-h.x(), -h.y(), 0.0));
    // Ties the corner to plain decimal numbers. The tolerance leaves room for the float rounding
    // of 0.1, about 1.5e-9 per coordinate.
    EXPECT_NEAR((definition.corner(3) - Eigen::Vector3d(-0.1, -0.1, 0.0)).norm(), 0.0, 1e-8);
    // The indices just past both ends of the valid range 0 to 3.
    EXPECT_EQ(errorOf([&] { definition.corner(4); }), "Orvanta error: AprilTag: invalid corner id: 4");
    EXPECT_EQ(errorOf([&] { definition.corner(-1); }), "Orvanta error: AprilTag: invalid corner id: -1");
}

} // namespace
