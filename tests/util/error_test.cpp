/*
 * Checks the error and warning helpers: the text each one builds, whether it throws, and what it
 * prints. Thrown texts are read through errorOf, printed ones by capturing standard error around
 * the call. The last test covers element access and number parsing helpers that throw with fixed
 * texts.
 */
#include "support/exception_message.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <unordered_map>
#include <vector>

#include <stdexcept>
#include <string>

namespace {

TEST(Error, RuntimeErrorCarriesPrefixAndFormattedMessage) {
    EXPECT_EQ(errorOf([] { util::throwError("Allocator `%s` reached max capacity: %zu.", "pool", size_t(100)); }),
              "Orvanta error: Allocator `pool` reached max capacity: 100.");
}

TEST(Error, InternalErrorNamesOnlyTheCode) {
    EXPECT_EQ(errorOf([] { util::throwInternalError(54); }), "Orvanta error: x:54");
    // A false condition throws with the given code, just as throwInternalError does; a true one
    // has no effect.
    EXPECT_EQ(errorOf([] { ORVANTA_ASSERT(1 + 1 == 3, 686); }), "Orvanta error: x:686");
    EXPECT_EQ(errorOf([] { ORVANTA_ASSERT(true, 1); }), "<no exception>");
}

TEST(Error, ReportedErrorsArePrintedThenThrownWithoutTheErrorWord) {
    // Capturing has to start before the call, because the line is printed before the exception
    // leaves.
    testing::internal::CaptureStderr();
    EXPECT_EQ(errorOf([] { util::throwReportedError("invalid camera type %s", "Pinhole"); }),
              "Orvanta invalid camera type Pinhole");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "Orvanta ERROR: invalid camera type Pinhole\n");
}

TEST(Error, MessagesAreCutAtTheBufferSize) {
    std::string longText(1000, 'a');
    std::string message = util::formatMessage("%s", longText.c_str());
    // One byte of the buffer goes to the terminating null, so the longest message is one character
    // shorter than the buffer.
    EXPECT_EQ(message.size(), util::MESSAGE_BUFFER_SIZE - 1);
}

TEST(Error, WarningsGoToStandardErrorAsOneLine) {
    testing::internal::CaptureStderr();
    util::warn("value %d", 3);
    util::printError("broken");
    // A failure's text printed as an error line keeps one prefix.
    util::printError("Orvanta error: refused");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "Orvanta WARN: value 3\nOrvanta ERROR: broken\nOrvanta ERROR: refused\n");
}

TEST(Error, WarnEveryNLetsThroughFirstAndEveryNth) {
    util::WarnEveryN counter(3);
    std::string pattern;
    // With a period of 3, calls 1, 4 and 7 are let through.
    for (int i = 0; i < 7; ++i) pattern += counter.due() ? 'x' : '.';
    EXPECT_EQ(pattern, "x..x..x");
}

TEST(CheckedAccess, UsesTheStandardLibraryTexts) {
    std::vector<int> v{1};
    std::array<int, 2> a{};
    std::map<int, int> m;
    std::unordered_map<int, int> u;
    // Indexes lie one past the end, keys are absent from empty maps, and the number texts have no
    // digits.
    struct Case {
        std::function<void()> access;
        std::string text;
    } cases[] = {
        {[&] { util::at(v, 1); }, "invalid vector subscript"},
        {[&] { util::at(a, 2); }, "invalid array<T, N> subscript"},
        {[&] { util::at(m, 5); }, "invalid map<K, T> key"},
        {[&] { util::at(u, 5); }, "invalid unordered_map<K, T> key"},
        {[&] { util::stod("abc"); }, "invalid stod argument"},
        {[&] { util::stoi("x"); }, "invalid stoi argument"},
    };
    for (const Case &c : cases) {
        try {
            c.access();
            // Reached only if the access did not throw; without it such a case would pass
            // unnoticed.
            ADD_FAILURE() << "no exception for " << c.text;
        } catch (const std::logic_error &e) {
            // std::out_of_range and std::invalid_argument both derive from std::logic_error, so
            // one handler serves subscripts and parsing.
            EXPECT_EQ(std::string(e.what()), c.text);
        }
    }
    EXPECT_EQ(util::at(v, 0), 1);
}

} // namespace
