/*
 * Fixture that turns relative names into paths inside a scratch folder, which suites use under
 * their own names through an alias, with a helper to read back what was written.
 */
#ifndef ORVANTA_TESTS_RECONSTRUCTION_MESH_SCRATCH_FOLDER_H
#define ORVANTA_TESTS_RECONSTRUCTION_MESH_SCRATCH_FOLDER_H

// A fresh folder per test, removed afterwards, and reading a file by lines.

#include "support/scratch_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace mesh_test {

class ScratchFolder : public testing::Test {
protected:
    std::string path(const std::string &relative) const { return scratch.file(relative); }

    ::ScratchFolder scratch;
    // Must stay below scratch: members are built in declaration order, and this one reads it.
    const std::filesystem::path folder{scratch.str()};
};

// A file that cannot be opened gives an empty list, just like an empty file.
inline std::vector<std::string> readLines(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

} // namespace mesh_test

#endif
