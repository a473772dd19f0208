// Command-line arguments, one per input line, into the tool's settings and
// the parameter record.

#include "fuzz_input.h"
#include "parameters/command_line_parameters.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    std::vector<std::string> arguments = fuzz::split(fuzz::textOf(data, size), "\n");
    arguments.insert(arguments.begin(), "orvanta");
    std::vector<const char *> pointers;
    for (const std::string &argument : arguments) pointers.push_back(argument.c_str());
    fuzz::allowStandardErrors([&] {
        CommandLineParameters settings(static_cast<int>(pointers.size()), pointers.data());
        (void)settings;
    });
    return 0;
}
