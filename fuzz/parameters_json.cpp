// Configuration JSON into the parameter record.

#include "fuzz_input.h"
#include "parameters/parameters.h"

#include <sstream>

// Reads each input into a record built for it alone; a standard exception just counts as refused
// input.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    fuzz::allowStandardErrors([&] {
        odometry::Parameters record;
        std::istringstream text(fuzz::textOf(data, size));
        record.setFromJson(text);
    });
    return 0;
}
