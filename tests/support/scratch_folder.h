#ifndef ORVANTA_TESTS_SUPPORT_SCRATCH_FOLDER_H
#define ORVANTA_TESTS_SUPPORT_SCRATCH_FOLDER_H

// A fresh folder under the test's temporary folder, named after the running
// test (or, outside a test, after the given suite) and the process, removed
// with its contents at the end.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

class ScratchFolder {
public:
    explicit ScratchFolder(const std::string &suite = "") {
        const auto *test = testing::UnitTest::GetInstance()->current_test_info();
        const std::string owner = test ? std::string(test->test_suite_name()) + "_" + test->name() : suite;
        std::string name = "orvanta_" + owner + "_" + std::to_string(::getpid());
        for (char &c : name) {
            if (c == '/') c = '_';
        }
        path = std::filesystem::path(testing::TempDir()) / name;
        std::filesystem::remove_all(path);
        std::filesystem::create_directories(path);
    }
    ~ScratchFolder() { std::filesystem::remove_all(path); }

    std::string str() const { return path.string(); }
    std::string file(const std::string &name) const { return (path / name).string(); }

    // Writes the text as the file `name` (sub-folders are created).
    std::string write(const std::string &name, const std::string &text) const {
        const std::filesystem::path target = path / name;
        std::filesystem::create_directories(target.parent_path());
        std::ofstream(target, std::ios::binary) << text;
        return target.string();
    }

private:
    std::filesystem::path path;
};

#endif
