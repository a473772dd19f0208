#ifndef ORVANTA_PARAMETERS_COMMAND_LINE_FLAGS_H
#define ORVANTA_PARAMETERS_COMMAND_LINE_FLAGS_H

// The command-line tool's own flags as its help listing shows them, in
// listing order; CommandLineParameters::Options has one field per row, in the
// same order.

#include <array>
#include <cstddef>

struct CommandLineFlag {
    const char *name; // written after a single dash
    const char *shortForm; // a second, shorter key; "" when none
    const char *defaultValue;
    const char *help;
};

constexpr std::size_t COMMAND_LINE_FLAG_COUNT = 56;

extern const std::array<CommandLineFlag, COMMAND_LINE_FLAG_COUNT> commandLineFlags;

#endif
