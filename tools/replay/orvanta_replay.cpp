// orvanta-replay: plays a recording folder through the engine and writes one
// JSON line per output.

#include "orvanta/replay.h"
#include "orvanta/vio.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

namespace {

const char *USAGE = R"(Usage: orvanta-replay RECORDING [--config FILE] [--output FILE] [--speed S]

Plays the recording folder RECORDING (data.jsonl with its videos or PNG
folders, calibration.json, optional vio_config.yaml) through the engine.

  --config FILE   YAML configuration applied over the recording's vio_config.yaml
  --output FILE   write each output as one JSON line to FILE
  --speed S       playback speed: 1 recorded time, 2 twice as fast,
                  -1 (default) as fast as possible
  --help          show this text
)";

struct Arguments {
    std::string recording;
    std::string config;
    std::string output;
    double speed = -1;
};

[[noreturn]] void usageError(const std::string &message) {
    std::cerr << "orvanta-replay: " << message << "\n\n" << USAGE;
    std::exit(2);
}

Arguments parse(int argc, char **argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usageError(argument + " needs a value");
            return argv[++i];
        };
        if (argument == "--help" || argument == "-h") {
            std::cout << USAGE;
            std::exit(0);
        } else if (argument == "--config") {
            arguments.config = value();
        } else if (argument == "--output") {
            arguments.output = value();
        } else if (argument == "--speed") {
            const std::string text = value();
            char *end = nullptr;
            arguments.speed = std::strtod(text.c_str(), &end);
            if (text.empty() || *end != '\0') usageError("--speed needs a number, not " + text);
        } else if (!argument.empty() && argument[0] == '-') {
            usageError("unknown option " + argument);
        } else if (arguments.recording.empty()) {
            arguments.recording = argument;
        } else {
            usageError("more than one recording given");
        }
    }
    if (arguments.recording.empty()) usageError("no recording given");
    return arguments;
}

int countFrames(const std::string &recording) {
    std::ifstream data(recording + "/data.jsonl");
    int frames = 0;
    for (std::string line; std::getline(data, line);) frames += line.find("\"frames\"") != std::string::npos;
    return frames;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

} // namespace

int main(int argc, char **argv) {
    const Arguments arguments = parse(argc, argv);
    std::ofstream output;
    if (!arguments.output.empty()) {
        output.open(arguments.output);
        if (!output) {
            std::cerr << "orvanta-replay: cannot write " << arguments.output << "\n";
            return 1;
        }
    }
    const int totalFrames = countFrames(arguments.recording);
    std::mutex lock;
    int outputs = 0;
    double firstTime = -1, lastTime = -1;
    const auto start = std::chrono::steady_clock::now();
    double lastProgress = -1;

    auto progress = [&](bool final) {
        const double elapsed = secondsSince(start);
        if (!final && elapsed - lastProgress < 0.5) return;
        lastProgress = elapsed;
        const double played = firstTime >= 0 ? lastTime - firstTime : 0;
        std::fprintf(stderr, "\rframes %d / %d, real-time factor %.2f   ", outputs, totalFrames,
                     elapsed > 0 ? played / elapsed : 0.0);
        if (final) std::fprintf(stderr, "\n");
    };

    try {
        auto vioBuilder = orvanta::Vio::builder();
        if (!arguments.config.empty()) {
            std::ifstream file(arguments.config);
            if (!file) throw std::runtime_error("Orvanta error: Could not open " + arguments.config + ".");
            std::stringstream text;
            text << file.rdbuf();
            vioBuilder.setConfigurationYAML(text.str());
        }
        auto replay = orvanta::Replay::builder(arguments.recording, vioBuilder).build();
        replay->setPlaybackSpeed(arguments.speed);
        replay->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> out) {
            std::lock_guard<std::mutex> guard(lock);
            ++outputs;
            if (firstTime < 0) firstTime = out->pose.time;
            lastTime = out->pose.time;
            if (output.is_open()) output << out->asJson() << "\n";
            progress(false);
        });
        replay->runReplay();
        replay->close();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "\n%s\n", error.what());
        return 1;
    }
    std::lock_guard<std::mutex> guard(lock);
    progress(true);
    std::fprintf(stderr, "%d outputs in %.2f s (%.1f frames/s)\n", outputs, secondsSince(start),
                 totalFrames / std::max(secondsSince(start), 1e-9));
    return 0;
}
