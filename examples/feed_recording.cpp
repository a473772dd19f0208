// feed_recording: feeds a recording folder to a VIO session through the public
// C++ interface and writes one JSON line per output, the lines that
// `orvanta-replay RECORDING --output FILE` writes.
//
//     feed_recording RECORDING OUTPUT.jsonl
//
// RECORDING holds data.jsonl (one JSON object per line: IMU samples and
// frames), calibration.json and one folder of numbered grey PNG files per
// camera (frames1/00000000.png, ..., and frames2/ for the right camera), and
// may hold vio_config.yaml, the recording's configuration, applied as
// orvanta-replay applies it (found in the folder or its parent).

#include <orvanta/vio.h>

#include <nlohmann/json.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace {

std::string readFile(const std::string &path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Frame `index` of camera `camera` (0 is frames1/, 1 is frames2/), as 8-bit grey.
cv::Mat readFrame(const std::string &recording, int camera, int index) {
    char name[32];
    std::snprintf(name, sizeof(name), "/frames%d/%08d.png", camera + 1, index);
    cv::Mat image = cv::imread(recording + name, cv::IMREAD_GRAYSCALE);
    if (image.empty()) throw std::runtime_error("cannot read " + recording + name);
    return image;
}

// The recording's vio_config.yaml, looked for in the folder and then in its
// parent, as orvanta-replay does; empty when there is none.
std::string recordingConfiguration(const std::string &recording) {
    const std::filesystem::path folder(recording);
    for (const std::filesystem::path &place : {folder, folder / ".."}) {
        const std::filesystem::path file = place / "vio_config.yaml";
        if (std::filesystem::is_regular_file(file)) return readFile(file.string());
    }
    return "";
}

orvanta::Vector3d vector(const nlohmann::json &values) { return {values[0], values[1], values[2]}; }

} // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::cerr << "Usage: feed_recording RECORDING OUTPUT.jsonl\n";
        return 2;
    }
    const std::string recording = argv[1];
    try {
        std::ofstream output(argv[2]);
        if (!output) throw std::runtime_error(std::string("cannot write ") + argv[2]);

        // By default a session processes on a thread of its own and drops
        // frames when input comes faster than it keeps up, as a loop reading
        // from disk does. Offline, let every input call process what it
        // completes on this thread (vioThread: false) and hand the outputs to
        // the callback before it returns (outputThreads: false): nothing is
        // dropped, and nothing is left queued when the session is destroyed.
        // These keys come after the recording's own, so they win over it.
        auto vio =
            orvanta::Vio::builder()
                .setConfigurationYAML(recordingConfiguration(recording) + "\nvioThread: false\noutputThreads: false\n")
                .setCalibrationJSON(readFile(recording + "/calibration.json"))
                .build();
        // Set before the first input. The output is the session's pooled
        // object: write it out and let it go.
        vio->setOutputCallback(
            [&output](std::shared_ptr<const orvanta::VioOutput> out) { output << out->asJson() << "\n"; });

        std::ifstream data(recording + "/data.jsonl");
        if (!data) throw std::runtime_error("cannot read " + recording + "/data.jsonl");
        int frameIndex = 0;
        for (std::string line; std::getline(data, line);) {
            const nlohmann::json sample = nlohmann::json::parse(line);
            const double time = sample.value("time", 0.0);
            if (sample.contains("sensor")) {
                const nlohmann::json &sensor = sample["sensor"];
                if (sensor["type"] == "gyroscope") vio->addGyro(time, vector(sensor["values"]));
                if (sensor["type"] == "accelerometer") vio->addAcc(time, vector(sensor["values"]));
            } else if (sample.contains("frames")) {
                const int number = sample.value("number", frameIndex);
                // The session copies the pixels during the call: the images may
                // go as soon as it returns.
                const cv::Mat left = readFrame(recording, 0, frameIndex);
                if (sample["frames"].size() >= 2) {
                    const cv::Mat right = readFrame(recording, 1, frameIndex);
                    vio->addStereoFrame(time, left.cols, left.rows, left.data, right.data, orvanta::ColorFormat::GRAY,
                                        number);
                } else {
                    vio->addMonoFrame(time, left.cols, left.rows, left.data, orvanta::ColorFormat::GRAY, number);
                }
                ++frameIndex;
            }
        }
    } catch (const std::exception &error) {
        // The session's own errors read "Orvanta error: ...".
        std::cerr << error.what() << "\n";
        return 1;
    }
    return 0;
}
