#ifndef ORVANTA_TESTS_REPLAY_JSONL_TEST_HELPERS_H
#define ORVANTA_TESTS_REPLAY_JSONL_TEST_HELPERS_H

#include "parameters/parameters.h"
#include "replay/reader/input.h"
#include "support/scratch_folder.h"

#include <string>
#include <vector>

// Writes the lines as `folder`/data.jsonl, one line feed after each.
inline void writeDataFile(const ScratchFolder &folder, const std::vector<std::string> &lines) {
    std::string text;
    for (const std::string &line : lines) text += line + "\n";
    folder.write("data.jsonl", text);
}

// Every sample of the file, header line included.
inline std::vector<odometry::InputSample> readAll(odometry::InputI &input) {
    std::vector<odometry::InputSample> samples;
    odometry::InputSample sample;
    while (input.next(sample)) samples.push_back(sample);
    return samples;
}

#endif
