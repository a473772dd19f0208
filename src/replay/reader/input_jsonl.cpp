#include "parameters/parameters.h"
#include "replay/reader/input.h"
#include "replay/reader/jsonl_line_parser.h"
#include "replay/reader/recording_folder.h"
#include "util/base/capped_warning.h"
#include "util/base/data_warnings.h"
#include "util/base/error.h"
#include "util/base/error_text.h"
#include "util/io/file_util.h"

#include <atomic>
#include <exception>
#include <fstream>
#include <limits>
#include <string>

namespace odometry {

InputFilter::~InputFilter() = default;

namespace {

replay::JsonlReaderSettings readerSettings(const Parameters &parameters) {
    replay::JsonlReaderSettings settings;
    settings.externalPoseName = parameters.core.externalPoseName;
    settings.lidarTimeOffset = parameters.core.lidarTimeOffset;
    settings.vpsCameraIndex = parameters.core.vpsCameraIndex;
    settings.vpsUsesPose = parameters.core.useVps && parameters.core.vpsUsePose;
    return settings;
}

class InputJSONLImpl : public InputI {
public:
    InputJSONLImpl(const std::string &folder, const Parameters &parameters, bool readGlobalPoses)
        : folder(folder), dataPath(util::joinPath(folder, "data.jsonl")),
          parser(folder, readerSettings(parameters), readGlobalPoses) {
        stream.open(dataPath);
        if (!stream) util::throwError("Could not open %s.", dataPath.c_str());
        bool isImageFolder = false;
        firstVideo = findVideo(0, isImageFolder);
        if (!firstVideo.empty()) {
            cameraCount = 1;
            while (!findVideo(cameraCount, isImageFolder).empty()) ++cameraCount;
        }
    }

    bool next(InputSample &sample) override {
        sample.clear();
        if (!replay::readLine(stream, line)) return false;
        ++lineNumber;
        ++linesRead;
        try {
            // The parser has warned about a line that is not JSON.
            if (!parser.parse(line, sample))
                ++linesSkipped;
            else
                checkTimeOrder(sample);
        } catch (const std::exception &e) {
            // Nothing of a line that cannot be used goes on.
            sample.clear();
            reportSkipped(e.what());
        }
        return true;
    }

    void rewind() override {
        stream.close();
        stream.open(dataPath);
        if (stream) {
            stream.clear();
            lineNumber = 0;
            latestTime = -std::numeric_limits<double>::infinity();
        } else {
            stream.setstate(std::ios::failbit);
        }
    }

    std::string findVideo(int cameraIndex, bool &isImageFolder) const override {
        return replay::findFrameSource(folder, cameraIndex, isImageFolder);
    }

    std::string path() const override { return dataPath; }
    int videoCount() const override { return cameraCount; }
    bool estimateFrameRate(double &rate) const override { return replay::estimateFrameRate(dataPath, rate); }

    ReadingCounts readingCounts() const override { return {linesRead, linesSkipped}; }

private:
    // The engine orders samples only within a small window; lines further
    // out of order lose their frames (or all of them, when every IMU line
    // comes first). Frames lines may trail the IMU lines of their time by a
    // camera's latency.
    static constexpr double TIME_ORDER_TOLERANCE_SECONDS = 1.0;

    void checkTimeOrder(const InputSample &sample) {
        if (!sample.gyroscope && !sample.accelerometer && !sample.frames) return;
        if (sample.time > latestTime) {
            latestTime = sample.time;
            latestLine = lineNumber;
            return;
        }
        if (orderWarned || sample.time >= latestTime - TIME_ORDER_TOLERANCE_SECONDS) return;
        orderWarned = true;
        util::countDataWarning();
        util::warn("%s line %zu: time %.6f s is %.4f s earlier than the %.6f s of line %zu: data.jsonl must be in time "
                   "order (sort its lines by time).",
                   dataPath.c_str(), lineNumber, sample.time, latestTime - sample.time, latestTime, latestLine);
    }

    void reportSkipped(const char *problem) {
        ++linesSkipped;
        skippedLines.report(dataPath + " line " + std::to_string(lineNumber) + ": " +
                            util::withoutErrorPrefix(problem) + "; line skipped.");
    }

    std::string folder;
    std::string dataPath;
    std::string firstVideo;
    std::ifstream stream;
    std::string line;
    std::size_t lineNumber = 0;
    std::atomic<std::size_t> linesRead{0};
    std::atomic<std::size_t> linesSkipped{0};
    // A file of many bad lines would bury everything else: the first few are
    // reported one by one, the rest only counted, and the count of all goes
    // to the replay's summary.
    util::CappedWarning skippedLines{"lines of " + dataPath + " that cannot be used", 10,
                                     util::CappedWarning::ClosingCount::LEFT_TO_THE_OWNER};
    double latestTime = -std::numeric_limits<double>::infinity();
    std::size_t latestLine = 0;
    bool orderWarned = false;
    replay::JsonlLineParser parser;
    int cameraCount = 0;
};

} // namespace

std::unique_ptr<InputI> createInputJSONL(const std::string &folder, const Parameters &parameters,
                                         bool readGlobalPoses) {
    return std::make_unique<InputJSONLImpl>(folder, parameters, readGlobalPoses);
}

} // namespace odometry
