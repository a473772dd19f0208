#ifndef ORVANTA_BENCH_RECORDED_WALK_H
#define ORVANTA_BENCH_RECORDED_WALK_H

// The phone-class walks the whole-session benchmarks feed through the public
// interface: 40 s synthetic walks at 640x400, 20 Hz frames (stereo or mono),
// a 200 Hz consumer-grade IMU and 1 grey level of pixel noise (the walks of
// bench/python_vio_quality.py, seed 11, written as PNG folders; made once and
// kept under build/synthetic/whole-session), with their inputs in file order
// and their frames read by the replay's own reader.

#include "orvanta/vio.h"
#include "replay/video/video_input.h"
#include "util/io/process.h"
#include "util/timing/time_statistics.h"

#include <nlohmann/json.hpp>
#include <opencv2/core.hpp>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace bench_walk {

inline std::string readFile(const std::string &path) {
    std::ifstream file(path);
    if (!file) throw std::runtime_error("cannot read " + path);
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// The walk of bench/python_vio_quality.py (same arguments, seed 11), as PNG
// folders.
inline std::string recordingFolder(bool stereo) {
    const std::string folder =
        std::string(ORVANTA_BUILD_DIR) + "/synthetic/whole-session/walk-" + (stereo ? "stereo" : "mono");
    if (!std::filesystem::exists(folder + "/data.jsonl")) {
        const std::string partial = folder + ".partial";
        std::filesystem::remove_all(partial);
        std::vector<std::string> arguments = {"/usr/bin/python3",
                                              std::string(ORVANTA_SOURCE_DIR) + "/tools/synthetic/generate.py",
                                              "--width",
                                              "640",
                                              "--height",
                                              "400",
                                              "--fps",
                                              "20",
                                              "--imu-rate",
                                              "200",
                                              "--imu-grade",
                                              "consumer",
                                              "--image-noise",
                                              "1",
                                              "--still-seconds",
                                              "2",
                                              "--scenario",
                                              "walk",
                                              "--seconds",
                                              "40",
                                              "--seed",
                                              "11",
                                              "--video",
                                              "png",
                                              "--quiet",
                                              "--out",
                                              partial};
        if (stereo) arguments.push_back("--stereo");
        if (util::ChildProcess::start(arguments, {})->wait() != 0)
            throw std::runtime_error("generating " + folder + " failed");
        std::filesystem::rename(partial, folder);
    }
    return folder;
}

struct Input {
    enum Kind { GYROSCOPE, ACCELEROMETER, FRAME } kind;
    double time;
    orvanta::Vector3d value;
    int number; // frames: the frame number
};

struct Recording {
    std::string folder;
    std::string calibration;
    bool stereo = false;
    std::vector<Input> inputs;
    int frameCount = 0;
    // Decoded on first use, one entry per frame and camera.
    std::vector<std::array<cv::Mat, 2>> frames;
};

inline Recording &recording(bool stereo, bool preload) {
    static std::map<bool, Recording> recordings;
    Recording &r = recordings[stereo];
    if (r.folder.empty()) {
        r.folder = recordingFolder(stereo);
        r.stereo = stereo;
        r.calibration = readFile(r.folder + "/calibration.json");
        std::ifstream data(r.folder + "/data.jsonl");
        for (std::string line; std::getline(data, line);) {
            const nlohmann::json sample = nlohmann::json::parse(line);
            const double time = sample.value("time", 0.0);
            if (sample.contains("sensor")) {
                const nlohmann::json &sensor = sample["sensor"];
                const nlohmann::json &v = sensor["values"];
                const Input::Kind kind = sensor["type"] == "gyroscope" ? Input::GYROSCOPE : Input::ACCELEROMETER;
                r.inputs.push_back({kind, time, {v[0], v[1], v[2]}, 0});
            } else if (sample.contains("frames")) {
                r.inputs.push_back({Input::FRAME, time, {}, sample.value("number", r.frameCount)});
                ++r.frameCount;
            }
        }
    }
    if (preload && r.frames.empty()) {
        r.frames.resize(std::size_t(r.frameCount));
        for (int camera = 0; camera < (stereo ? 2 : 1); ++camera) {
            auto reader = createImageReader(r.folder + "/frames" + std::to_string(camera + 1));
            for (auto &frame : r.frames) reader->read(frame[std::size_t(camera)]);
        }
    }
    return r;
}

// Reads the frames of the PNG folders in file order.
class FrameSource {
public:
    FrameSource(Recording &r, bool preloaded) : r(r), preloaded(preloaded) {
        if (preloaded) return;
        for (int camera = 0; camera < (r.stereo ? 2 : 1); ++camera)
            readers[std::size_t(camera)] = createImageReader(r.folder + "/frames" + std::to_string(camera + 1));
    }

    const std::array<cv::Mat, 2> &next() {
        if (preloaded) return r.frames.at(std::size_t(index++));
        for (std::size_t camera = 0; camera < 2; ++camera)
            if (readers[camera]) readers[camera]->read(decoded[camera]);
        return decoded;
    }

private:
    Recording &r;
    bool preloaded;
    int index = 0;
    std::array<std::unique_ptr<Reader>, 2> readers;
    std::array<cv::Mat, 2> decoded;
};

// Hands an IMU reading to the session.
inline void addImu(orvanta::Vio &vio, const Input &in) {
    if (in.kind == Input::GYROSCOPE) {
        vio.addGyro(in.time, in.value);
    } else {
        vio.addAcc(in.time, in.value);
    }
}

// Hands a frame input's decoded images to the session.
inline void addFrame(orvanta::Vio &vio, const Input &in, const std::array<cv::Mat, 2> &images, bool stereo) {
    const cv::Mat &left = images[0];
    if (stereo) {
        vio.addStereoFrame(in.time, left.cols, left.rows, left.data, images[1].data, orvanta::ColorFormat::GRAY,
                           in.number);
    } else {
        vio.addMonoFrame(in.time, left.cols, left.rows, left.data, orvanta::ColorFormat::GRAY, in.number);
    }
}

// Output counts of one session run.
struct OutputCounts {
    int outputs = 0;
    int tracking = 0;
};

// A session on the recording's calibration with the given configuration,
// counting its outputs into `counts` (which must outlive the session).
inline std::unique_ptr<orvanta::Vio> countingSession(const Recording &r, const std::string &configuration,
                                                     OutputCounts &counts) {
    util::createTimeStatistics(false);
    auto vio = orvanta::Vio::builder().setConfigurationYAML(configuration).setCalibrationJSON(r.calibration).build();
    vio->setOutputCallback([&counts](std::shared_ptr<const orvanta::VioOutput> out) {
        ++counts.outputs;
        counts.tracking += out->status == orvanta::TrackingStatus::TRACKING;
    });
    return vio;
}

} // namespace bench_walk

#endif
