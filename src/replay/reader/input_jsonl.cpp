#include "parameters/parameters.h"
#include "replay/reader/input.h"
#include "replay/reader/jsonl_line_parser.h"
#include "replay/reader/recording_folder.h"
#include "util/base/error.h"
#include "util/io/file_util.h"

#include <fstream>
#include <stdexcept>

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
        try {
            parser.parse(line, sample);
        } catch (const nlohmann::json::exception &e) {
            // A known line kind with a missing key or a value of another kind.
            throw std::runtime_error("Orvanta error: " + dataPath + " line " + std::to_string(lineNumber) + ": " +
                                     e.what());
        }
        return true;
    }

    void rewind() override {
        stream.close();
        stream.open(dataPath);
        if (stream) {
            stream.clear();
            lineNumber = 0;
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

private:
    std::string folder;
    std::string dataPath;
    std::string firstVideo;
    std::ifstream stream;
    std::string line;
    std::size_t lineNumber = 0;
    replay::JsonlLineParser parser;
    int cameraCount = 0;
};

} // namespace

std::unique_ptr<InputI> createInputJSONL(const std::string &folder, const Parameters &parameters,
                                         bool readGlobalPoses) {
    return std::make_unique<InputJSONLImpl>(folder, parameters, readGlobalPoses);
}

} // namespace odometry
