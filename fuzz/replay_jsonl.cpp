// The replay's data.jsonl reader: a fuzzed data file read to its end as a
// replay pulls it, its frame rate estimated and its frame sources looked up.
// Every line must give a sample (a line that cannot be used is skipped with a
// warning); nothing may be thrown. A lidar scan lies beside the data file.

#include "fuzz_input.h"
#include "parameters/parameters.h"
#include "recording_folder.h"
#include "replay/reader/input.h"

#include <cstdlib>

namespace {

// Every layout's record size divides neither this nor its neighbours evenly,
// so partial last records are read too.
std::string lidarScan() {
    std::string bytes(1000, '\0');
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = char((i * 37 + 11) % 251);
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const std::string &folder = fuzz::recordingFolder();
    static const bool prepared = (fuzz::writeFile(folder + "/scan.bin", lidarScan()), true);
    (void)prepared;
    fuzz::writeFile(folder + "/data.jsonl", fuzz::textOf(data, size));

    odometry::Parameters parameters;
    // Visual-positioning poses and lidar time offsets have their own paths.
    parameters.core.useVps = true;
    parameters.core.lidarTimeOffset = 0.25;
    try {
        auto input = odometry::createInputJSONL(folder, parameters, true);
        odometry::InputSample sample;
        std::size_t lines = 0;
        while (input->next(sample)) ++lines;
        const odometry::ReadingCounts counts = input->readingCounts();
        if (counts.linesRead != lines || counts.linesSkipped > lines) {
            std::fprintf(stderr, "read %zu lines, counted %zu (%zu skipped)\n", lines, counts.linesRead,
                         counts.linesSkipped);
            std::abort();
        }
        double rate = 0;
        input->estimateFrameRate(rate);
        bool imageFolder = false;
        input->findVideo(0, imageFolder);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "the reader threw: %s\n", error.what());
        std::abort();
    }
    return 0;
}
