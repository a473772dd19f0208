#ifndef ORVANTA_CALIBCORE_CALIBRATION_ASSERTION_H
#define ORVANTA_CALIBCORE_CALIBRATION_ASSERTION_H

// Broken internal invariants of the calibration code. The tool runs inside
// the caller's (Python) process, so the report is written and then thrown as
// std::runtime_error with the same text instead of ending the process.

namespace calibcore {

// Writes "***** Assertion (<expression>) failed in <function>:\n<file>:<line>:\n"
// on standard error (flushed), then throws it.
[[noreturn]] void abortOnAssertion(const char *expression, const char *function, const char *file, int line);

} // namespace calibcore

#define CALIBCORE_ASSERT(expression)                                                                                   \
    do {                                                                                                               \
        if (!(expression)) ::calibcore::abortOnAssertion(#expression, __PRETTY_FUNCTION__, __FILE__, __LINE__);        \
    } while (false)

#endif
