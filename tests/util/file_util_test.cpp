/*
 * Checks helpers for folders, paths, file reading, upward file search, string splitting and upper
 * case, and a modulo that is not negative for a positive modulus. Tests that touch the disk use a
 * fixture that moves the process into a fresh temporary folder, so their relative paths resolve
 * there. The rest are tables of inputs and expected results. The working folder belongs to the
 * whole process, so the disk tests must not run on parallel threads of one process.
 */
#include "util/io/file_util.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <limits>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

// Binary mode keeps line endings and null bytes as given. The stream closes on return, so the
// content is on hand for the next read.
void writeFile(const std::string &path, const std::string &content) {
    std::ofstream file(path, std::ios::binary);
    file << content;
}

// A fresh temporary folder that is also the working folder during the test.
class InTemporaryFolder : public testing::Test {
protected:
    void SetUp() override {
        // mkdtemp replaces the X characters in place, so the pattern must be a writable array and
        // not a string literal.
        char pattern[] = "/tmp/orvanta_file_util_XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        char previous[4096];
        ASSERT_NE(getcwd(previous, sizeof(previous)), nullptr);
        // Saved before chdir, because TearDown needs it to find the way back.
        previousFolder = previous;
        ASSERT_EQ(chdir(folder.c_str()), 0);
    }
    void TearDown() override {
        // Leave the folder before deleting it, so the process does not stay in a folder that no
        // longer exists and the next test can ask for its working folder.
        ASSERT_EQ(chdir(previousFolder.c_str()), 0);
        std::string command = "rm -rf '" + folder + "'";
        ASSERT_EQ(std::system(command.c_str()), 0);
    }
    std::string folder;
    std::string previousFolder;
};

using MakeDirectories = InTemporaryFolder;

TEST_F(MakeDirectories, CreatesMissingParents) {
    ASSERT_TRUE(util::makeDirectories("out"));
    EXPECT_TRUE(util::makeDirectories("out/a/b"));
    EXPECT_TRUE(util::isDirectory("out/a"));
    EXPECT_TRUE(util::isDirectory("out/a/b"));
    // Creating a folder that already exists counts as success.
    EXPECT_TRUE(util::makeDirectories("out/a/b"));
}

TEST_F(MakeDirectories, EdgeCases) {
    // The cases share one temporary folder, and this file is what makes "file" and "file/sub"
    // fail.
    writeFile("file", "x");
    const std::string absolute = folder + "/abs/c";
    struct Case {
        const char *path;
        bool result;
        bool isFolderAfter;
    };
    for (Case c : {
             Case{"file", false, false}, // an existing file is not a folder
             Case{"file/sub", false, false}, // below a file
             Case{"", false, false}, // nothing to create
             Case{"x/y/z/", true, true}, // trailing separator with missing parents
             Case{"p\\q", true, true}, // a plain name on this system
             Case{"/", true, true}, // exists
             Case{absolute.c_str(), true, true},
         }) {
        EXPECT_EQ(util::makeDirectories(c.path), c.result) << c.path;
        EXPECT_EQ(util::isDirectory(c.path), c.isFolderAfter) << c.path;
    }
}

TEST(JoinPath, Cases) {
    struct Case {
        const char *folder, *name, *joined;
    };
    // A separator is added only if the folder is not empty and does not end in one. Doubled
    // slashes are kept, not tidied up.
    for (Case c : {
             Case{"data/", "x.json", "data/x.json"},
             Case{"data", "x.json", "data/x.json"},
             Case{"", "x.json", "x.json"},
             Case{"/", "x.json", "/x.json"},
             Case{"a//", "x", "a//x"},
         }) {
        EXPECT_EQ(util::joinPath(c.folder, c.name), c.joined) << c.folder << " + " << c.name;
    }
}

TEST(StripTrailingSlash, RemovesOnlyOneSlash) {
    EXPECT_EQ(util::stripTrailingSlash("a/"), "a");
    EXPECT_EQ(util::stripTrailingSlash("a//"), "a/");
    EXPECT_EQ(util::stripTrailingSlash("a"), "a");
    // A backslash is an ordinary character here, so it stays.
    EXPECT_EQ(util::stripTrailingSlash("a\\"), "a\\");
    EXPECT_EQ(util::stripTrailingSlash(""), "");
}

TEST(SplitExtension, Cases) {
    struct Case {
        const char *name, *extension;
    };
    // The extension is what follows the last dot. "noextension" and "trailing." both give an empty
    // result, so callers cannot tell them apart by it.
    for (Case c : {
             Case{"video.mp4.json", "json"},
             Case{"video.mp4", "mp4"},
             Case{"noextension", ""},
             Case{"trailing.", ""},
             Case{".hidden", "hidden"},
             Case{"", ""},
         }) {
        EXPECT_EQ(util::splitExtension(c.name), c.extension) << c.name;
    }
}

TEST(PositiveModulo, Cases) {
    struct Case {
        int a, b, result;
    };
    // For -6 and 5 the built-in remainder is -1, and adding 5 gives 4. The smallest int leaves -2
    // for 3, hence 1. With -1 the built-in operator would overflow, so that pair needs its own
    // handling.
    for (Case c : {
             Case{-1, 5, 4},
             Case{7, 5, 2},
             Case{-5, 5, 0},
             Case{-6, 5, 4},
             Case{0, 3, 0},
             Case{std::numeric_limits<int>::min(), 3, 1},
             Case{std::numeric_limits<int>::min(), -1, 0},
         }) {
        EXPECT_EQ(util::positiveModulo(c.a, c.b), c.result) << c.a << " mod " << c.b;
    }
}

TEST(PositiveModulo, ZeroModulusIsAnError) { EXPECT_THROW(util::positiveModulo(3, 0), std::runtime_error); }

TEST(SplitString, Cases) {
    using Pieces = std::vector<std::string>;
    struct Case {
        const char *text;
        Pieces pieces;
    };
    // A separator ends a piece instead of standing between two. "a,,b," therefore has no empty
    // piece after its last comma, and "," alone gives one empty piece, not two.
    for (const Case &c : {
             Case{"a,,b,", Pieces{"a", "", "b"}},
             Case{",a", Pieces{"", "a"}},
             Case{"", Pieces{}},
             Case{",", Pieces{""}},
             Case{"abc", Pieces{"abc"}},
             Case{"a b,c", Pieces{"a b", "c"}},
         }) {
        Pieces pieces;
        util::splitString(c.text, pieces, ',');
        EXPECT_EQ(pieces, c.pieces) << c.text;
    }
}

// The output vector is not cleared, so callers that reuse one must empty it themselves.
TEST(SplitString, AppendsToExistingPieces) {
    std::vector<std::string> pieces{"keep"};
    util::splitString("x;y", pieces, ';');
    EXPECT_EQ(pieces, (std::vector<std::string>{"keep", "x", "y"}));
}

TEST(ToUpperCase, ChangesOnlyAsciiLetters) {
    EXPECT_EQ(util::toUpperCase("gftt_Orb-1.5"), "GFTT_ORB-1.5");
    EXPECT_EQ(util::toUpperCase(""), "");
    // Bytes above 127 must survive unchanged, or UTF-8 text would be damaged; only the x between
    // them changes.
    const std::string bytes = "\xc3\xa4x\xff";
    EXPECT_EQ(util::toUpperCase(bytes), "\xc3\xa4X\xff");
}

using FileQueries = InTemporaryFolder;

TEST_F(FileQueries, ExistenceAndReading) {
    // The explicit length of 20 keeps the null byte and the text after it, which a plain C string
    // would cut off.
    const std::string content = std::string("line 1\r\nline 2\n\0tail", 20);
    writeFile("data.jsonl", content);
    util::makeDirectories("folder");
    EXPECT_TRUE(util::fileExists("data.jsonl"));
    EXPECT_FALSE(util::fileExists("missing"));
    EXPECT_FALSE(util::fileExists("folder"));
    EXPECT_TRUE(util::isDirectory("folder"));
    EXPECT_FALSE(util::isDirectory("data.jsonl"));
    EXPECT_FALSE(util::isDirectory("missing"));
    EXPECT_EQ(util::readFile("data.jsonl"), content);
    // A missing file, a folder and an empty file all read as an empty string, so the result alone
    // does not tell failure from emptiness.
    EXPECT_EQ(util::readFile("missing"), "");
    EXPECT_EQ(util::readFile("folder"), "");
    writeFile("empty", "");
    EXPECT_EQ(util::readFile("empty"), "");
}

using FindFileInParentFolders = InTemporaryFolder;

// The path a/b/c/f.json itself never exists here; the table says where the
// only f.json lies and what the search with maxLevels finds.
TEST_F(FindFileInParentFolders, SearchesUpwardsThenTheWorkingFolder) {
    struct Case {
        const char *existing; // the only f.json, or nullptr
        unsigned maxLevels;
        const char *found;
    };
    // Each level drops one folder from the path: level 1 looks in a/b, level 2 in a, and level 3
    // in the working folder. A file in a is therefore missed with 1 and found with 2.
    for (Case c : {
             Case{"a/b/f.json", 1, "a/b/f.json"}, Case{"a/f.json", 1, ""}, Case{"a/f.json", 2, "a/f.json"},
             Case{"a/f.json", 0, ""}, Case{"f.json", 2, ""}, Case{"f.json", 3, "f.json"}, Case{"f.json", 10, "f.json"},
             Case{nullptr, 10, ""}, Case{"a/b/c/d/f.json", 10, ""}, // never searched downwards
         }) {
        util::makeDirectories("a/b/c/d");
        if (c.existing) writeFile(c.existing, "{}");
        EXPECT_EQ(util::findFileInParentFolders("a/b/c/f.json", c.maxLevels), c.found)
            << (c.existing ? c.existing : "none") << ", levels " << c.maxLevels;
        // Removed so that the next case starts without a leftover f.json that could be found
        // instead.
        if (c.existing) std::remove(c.existing);
    }
}

TEST_F(FindFileInParentFolders, ExistingPathAndBareNames) {
    util::makeDirectories("a/b");
    writeFile("a/b/f.json", "{}");
    // Zero levels still accept the path itself if it exists.
    EXPECT_EQ(util::findFileInParentFolders("a/b/f.json", 0), "a/b/f.json");
    EXPECT_EQ(util::findFileInParentFolders("g.json", 5), "");
    writeFile("g.json", "{}");
    EXPECT_EQ(util::findFileInParentFolders("g.json", 5), "g.json");
    // A root-level name falls back to the working folder too.
    EXPECT_EQ(util::findFileInParentFolders("/g.json", 5), "g.json");
}

} // namespace
