/*
 * Checks the wrapper that runs a callable and turns whatever it throws into a std::runtime_error
 * with the system's prefix. The system's own errors keep their text, while foreign ones also get
 * the name of the call in front. Results of successful calls come back unchanged.
 */
#include "support/exception_message.h"
#include "util/base/error_boundary.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

TEST(ErrorBoundary, EveryFailureLeavesAsTheSystemsOwnNamingTheCall) {
    struct Case {
        std::string what;
        std::function<void()> action;
        std::string message;
    };
    const std::vector<Case> cases = {
        {"own error", [] { util::throwError("Field `x` must be a number."); },
         "Orvanta error: Field `x` must be a number."},
        {"own invariant", [] { util::throwInternalError(12); }, "Orvanta error: x:12"},
        {"standard library", [] { throw std::invalid_argument("Unknown parameter set: x"); },
         "Orvanta error: call: Unknown parameter set: x"},
        {"runtime error without prefix", [] { throw std::runtime_error("key k not found"); },
         "Orvanta error: call: key k not found"},
        {"out of memory", [] { throw std::bad_alloc(); }, "Orvanta error: call: out of memory."},
        {"JSON", [] { nlohmann::json::parse("\"text\"").get<double>(); },
         "Orvanta error: call: [json.exception.type_error.302] type must be number, but is string"},
        {"not an exception", [] { throw 3; }, "Orvanta error: call: unknown failure."},
    };
    // The same call name is used for each case, so "call: " in an expected message shows that the
    // wrapper added it; the two own errors lack it.
    for (const Case &c : cases) {
        EXPECT_EQ(messageOf<std::runtime_error>([&] { util::translateErrors("call", c.action); }), c.message) << c.what;
    }
    // OpenCV's message is long; it is kept after the call's name.
    const std::string opencv = messageOf<std::runtime_error>([] {
        util::translateErrors("call", [] {
            // Matrix sums are lazy expressions in OpenCV. Storing the result in a Mat forces the
            // evaluation, where the differing sizes are refused.
            const cv::Mat sum = cv::Mat(2, 2, CV_8UC1) + cv::Mat(3, 3, CV_8UC1);
            (void)sum;
        });
    });
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(opencv.rfind("Orvanta error: call: ", 0), 0u) << opencv;
}

TEST(ErrorBoundary, ValuesPassThrough) {
    EXPECT_EQ(util::translateErrors("call", [] { return 42; }), 42);
    int calls = 0;
    // A callable without a result must compile and run exactly once too.
    util::translateErrors("call", [&] { ++calls; });
    EXPECT_EQ(calls, 1);
}

} // namespace
