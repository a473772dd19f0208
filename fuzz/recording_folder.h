#ifndef ORVANTA_FUZZ_RECORDING_FOLDER_H
#define ORVANTA_FUZZ_RECORDING_FOLDER_H

// A recording folder of this fuzzing process, rewritten for each input: the
// replay reads files, not text. It lies in shared memory when the machine
// has it, so that writing it costs little.

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fuzz {

inline std::filesystem::path &processFolder() {
    static std::filesystem::path folder;
    return folder;
}

// <shared memory or temporary folder>/orvanta-fuzz-<pid>/recording, made on
// first use and removed when the process exits; its parent holds nothing
// else a replay looks for.
inline const std::string &recordingFolder() {
    static const std::string folder = [] {
        const std::filesystem::path base =
            std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : std::filesystem::temp_directory_path();
        processFolder() = base / ("orvanta-fuzz-" + std::to_string(::getpid()));
        const std::filesystem::path path = processFolder() / "recording";
        std::filesystem::create_directories(path);
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(processFolder(), ignored);
        });
        return path.string();
    }();
    return folder;
}

// <process folder>/<name>, beside the recording folder: removed with it when
// the process exits, so a fuzz run leaves no file behind.
inline std::string processFile(const std::string &name) {
    recordingFolder();
    return (processFolder() / name).string();
}

inline void writeFile(const std::string &path, const std::string &text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

} // namespace fuzz

#endif
