// Calibration JSON through the reader, as a session reads it.

#include "fuzz_input.h"
#include "parameters/command_line_parameters.h"

#include <sstream>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::allowStandardErrors([&] {
        CommandLineParameters settings;
        std::istringstream text(fuzz::textOf(data, size));
        settings.readCalibration(text);
    });
    return 0;
}
