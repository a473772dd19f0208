#ifndef ORVANTA_TESTS_RECONSTRUCTION_MESH_SCRATCH_FOLDER_H
#define ORVANTA_TESTS_RECONSTRUCTION_MESH_SCRATCH_FOLDER_H

// A fresh folder per test, removed afterwards, and whole-file reading.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace mesh_test {

class ScratchFolder : public testing::Test {
protected:
    void SetUp() override {
        const auto *info = testing::UnitTest::GetInstance()->current_test_info();
        folder = std::filesystem::temp_directory_path() /
                 ("orvanta-mesh-" + std::to_string(::getpid()) + "-" + info->test_suite_name() + "-" + info->name());
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
    }
    void TearDown() override { std::filesystem::remove_all(folder); }

    std::string path(const std::string &relative) const { return (folder / relative).string(); }

    std::filesystem::path folder;
};

inline std::string readText(const std::string &path) {
    std::ifstream file(path, std::ios::binary);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

inline std::vector<std::string> readLines(const std::string &path) {
    std::ifstream file(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

} // namespace mesh_test

#endif
