/*
 * Reports a failed check on stderr and throws the same text as std::runtime_error, so despite its
 * name a caller can catch it.
 */
#include "calibcore/calibration/assertion.h"

#include <iostream>
#include <sstream>
#include <stdexcept>

namespace calibcore {

void abortOnAssertion(const char *expression, const char *function, const char *file, int line) {
    std::ostringstream report;
    report << "***** Assertion (" << expression << ") failed in " << function << ":\n" << file << ":" << line << ":";
    std::cerr << report.str() << std::endl;
    throw std::runtime_error(report.str());
}

} // namespace calibcore
