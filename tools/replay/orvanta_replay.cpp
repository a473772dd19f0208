// orvanta-replay: plays a recording folder through the engine and writes one
// JSON line per output.

#include "orvanta/replay.h"
#include "orvanta/vio.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

namespace {

// The exit statuses listed here come from three places: usageError gives 2, main turns an
// exception into 1, and replay returns 0 or 128 plus the signal number. Keep the text in step with
// them.
const char *USAGE = R"(Usage: orvanta-replay RECORDING [--config FILE] [--output FILE] [--speed S]

Plays the recording folder RECORDING (data.jsonl with its videos or PNG
folders, calibration.json, optional vio_config.yaml) through the engine.

  --config FILE   YAML configuration applied over the recording's vio_config.yaml
  --output FILE   write each output as one JSON line to FILE
  --speed S       playback speed, a positive number: 1 plays in recorded time,
                  2 twice as fast, 0.5 half as fast; -1 (the default) as fast
                  as possible
  --help          show this text

Progress goes to standard error, then a summary line; with SLAM it counts
the loop closures applied and refused and the relocalisations. Ctrl+C (or SIGTERM) stops the replay after
the output being written; FILE then ends with whole lines.

Exit status: 0 done, 1 failed (also when the engine gave no output),
2 bad arguments, 130 stopped by SIGINT, 143 stopped by SIGTERM.
)";

struct Arguments {
    std::string recording;
    std::string config;
    std::string output;
    double speed = -1;
};

// Ends the process directly instead of throwing, so bad arguments give status 2 while everything
// that goes through fail gives 1.
[[noreturn]] void usageError(const std::string &message) {
    std::cerr << "orvanta-replay: " << message << "\n\n" << USAGE;
    std::exit(2);
}

// A positive number, or -1 for as fast as possible.
double parseSpeed(const std::string &text) {
    char *end = nullptr;
    const double speed = std::strtod(text.c_str(), &end);
    // strtod leaves end at the first character it could not use, so "2x" is refused for its
    // trailing x. Empty text needs its own test because end then already points at the terminator.
    if (text.empty() || *end != '\0') usageError("--speed needs a number, not " + text);
    // "inf" and "nan" parse as numbers, so isfinite is what refuses them; zero and negatives other
    // than -1 fall through to the error.
    if (speed == -1 || (std::isfinite(speed) && speed > 0)) return speed;
    usageError("--speed must be a positive number, or -1 for as fast as possible, not " + text);
}

Arguments parse(int argc, char **argv) {
    Arguments arguments;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        // Takes the next argument whatever it looks like and moves i past it. That is how "--speed
        // -1" works: the "-1" is consumed here and never reaches the unknown-option test.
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
            arguments.speed = parseSpeed(value());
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

// Carries the prefix that rethrowNamingConfig expects on engine errors, so main can print either
// kind unchanged.
[[noreturn]] void fail(const std::string &message) { throw std::runtime_error("Orvanta error: " + message); }

std::string readConfig(const std::string &path) {
    std::ifstream file(path);
    if (!file) fail("Cannot read `" + path + "`: " + std::strerror(errno) + ".");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Refuses an output file that cannot be written before the replay is set up,
// without creating it.
void checkWritable(const std::string &path) {
    const std::size_t slash = path.rfind('/');
    // "out.jsonl" gives ".", "/out.jsonl" gives "/" and "runs/a/out.jsonl" gives "runs/a".
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    struct stat status {};
    const bool exists = ::stat(path.c_str(), &status) == 0;
    if (exists && S_ISDIR(status.st_mode)) fail("Cannot write `" + path + "`: " + std::strerror(EISDIR) + ".");
    // An existing file must itself be writable, while a new one needs a writable folder. A missing
    // folder fails here too, and errno then names that reason.
    if (::access(exists ? path.c_str() : folder.c_str(), W_OK) != 0) {
        fail("Cannot write `" + path + "`: " + std::strerror(errno) + ".");
    }
}

// Frames lines in the data file: the total shown with the progress.
int countFramesLines(const std::string &recording) {
    std::ifstream data(recording + "/data.jsonl");
    int frames = 0;
    // A plain text search, not a JSON parse: a line counts once however many images it lists. An
    // unreadable file gives 0, which affects only the progress text.
    for (std::string line; std::getline(data, line);) frames += line.find("\"frames\"") != std::string::npos;
    return frames;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The first SIGINT or SIGTERM asks the replay to stop; the handler only sets
// this (a lock-free atomic is safe in a handler and across threads). A second
// one ends the program at once: the handler resets itself.
std::atomic<int> stopSignal{0};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

// The stored number is both the stop flag (nonzero) and the source of the exit status. Relaxed
// order is enough because no other data is handed over through it.
extern "C" void requestStop(int signal) { stopSignal.store(signal, std::memory_order_relaxed); }

void installStopHandlers() {
    struct sigaction action {};
    action.sa_handler = requestStop;
    sigemptyset(&action.sa_mask);
    // The reset applies per signal: after a SIGINT, another SIGINT gets the default action, while
    // a first SIGTERM still arrives at requestStop and replaces the stored number.
    action.sa_flags = SA_RESETHAND;
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
}

// The output file and what the outputs said, written on the engine's
// delivery thread and read by the main thread.
class Outputs {
public:
    // The file may be null, in which case outputs are counted but not written. Closing it is left
    // to close().
    explicit Outputs(std::FILE *file) : file(file) {}

    void add(const orvanta::VioOutput &output) {
        std::lock_guard<std::mutex> guard(lock);
        // After a stop request only whole lines already written stay.
        if (stopSignal || !writeError.empty()) return;
        // Counted before the write, so an output whose line fails to write is included.
        ++count;
        const auto status = static_cast<std::size_t>(output.status);
        // A status outside the three known ones still raises count, so the shares can then add up
        // to less than 100 %.
        if (status < statusCounts.size()) ++statusCounts[status];
        if (firstTime < 0) firstTime = output.pose.time;
        lastTime = output.pose.time;
        if (file) {
            const std::string line = output.asJson() + "\n";
            // stdio buffers the data, so a full disk may show up only at a later line or at the
            // flush in close().
            if (std::fwrite(line.data(), 1, line.size(), file) != line.size()) writeError = std::strerror(errno);
        }
    }

    // The file's last error, after flushing; empty when all went well.
    std::string close() {
        std::lock_guard<std::mutex> guard(lock);
        if (file) {
            // The first error is kept, since later ones are often only its consequences. The file
            // is closed even after a failed flush.
            if (std::fflush(file) != 0 && writeError.empty()) writeError = std::strerror(errno);
            if (std::fclose(file) != 0 && writeError.empty()) writeError = std::strerror(errno);
            // Makes a second close() harmless: it skips the file and returns the same error again.
            file = nullptr;
        }
        return writeError;
    }

    bool failedToWrite() {
        std::lock_guard<std::mutex> guard(lock);
        return !writeError.empty();
    }

    std::size_t written() {
        std::lock_guard<std::mutex> guard(lock);
        return count;
    }

    // The span between the first and last output's timestamps, not the recording's length; no
    // output or a single one gives 0. A negative firstTime means none has been stored yet.
    double recordedSeconds() {
        std::lock_guard<std::mutex> guard(lock);
        return firstTime >= 0 ? lastTime - firstTime : 0.0;
    }

    // "TRACKING 96.6 %, INIT 3.4 %, LOST_TRACKING 0.0 %".
    std::string statusShares() {
        std::lock_guard<std::mutex> guard(lock);
        // Indexed by the numeric status, so order and length must match statusCounts. One INIT and
        // 28 TRACKING outputs give "INIT 3.4 %, TRACKING 96.6 %, LOST_TRACKING 0.0 %".
        static const char *NAMES[] = {"INIT", "TRACKING", "LOST_TRACKING"};
        std::string text;
        for (std::size_t i = 0; i < statusCounts.size(); ++i) {
            char share[64];
            std::snprintf(share, sizeof(share), "%s%s %.1f %%", text.empty() ? "" : ", ", NAMES[i],
                          count ? 100.0 * double(statusCounts[i]) / double(count) : 0.0);
            text += share;
        }
        return text;
    }

private:
    std::mutex lock;
    std::FILE *file;
    std::size_t count = 0;
    std::array<std::size_t, 3> statusCounts{};
    double firstTime = -1, lastTime = -1;
    std::string writeError;
};

// "1 line", "2 lines".
std::string counted(std::size_t count, const char *noun) {
    return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// ", 2 loop closures applied, 1 refused, 1 relocalisation" when SLAM counted
// them: a user sees whether the map moved without a debug switch.
std::string mapEvents(const orvanta::ReplayProgress &progress) {
    // Distinguishes "not counted" from "counted, none happened", which prints zeros.
    if (!progress.mapEventsCounted) return "";
    return ", " + counted(progress.loopClosuresApplied, "loop closure") + " applied, " +
           std::to_string(progress.loopClosuresRefused) + " refused, " +
           counted(progress.relocalisations, "relocalisation");
}

// Reads outputs through separate locked calls, so the count and the shares agree only once
// delivery has ended; replay calls it after releasing the engine.
void printSummary(const orvanta::ReplayProgress &progress, Outputs &outputs, double seconds) {
    const std::size_t written = outputs.written();
    const std::string shares = written ? " (" + outputs.statusShares() + ")" : "";
    std::fprintf(stderr, "%s fed, %s%s, %s skipped%s, in %.2f s (%.1f frames/s)\n",
                 counted(progress.framesFed, "frame").c_str(), counted(written, "output").c_str(), shares.c_str(),
                 counted(progress.linesSkipped, "line").c_str(), mapEvents(progress).c_str(), seconds,
                 double(progress.framesFed) / std::max(seconds, 1e-9));
}

// The configuration given with --config reaches the engine as text; its
// errors are told by the file's name.
[[noreturn]] void rethrowNamingConfig(const std::runtime_error &error, const std::string &config) {
    const std::string SOURCE = "Orvanta error: configuration YAML: ";
    const std::string message = error.what();
    // Any other error is passed on with its text unchanged. With "my.yaml", the message "Orvanta
    // error: configuration YAML: bad key" becomes "Orvanta error: my.yaml: bad key"; the old
    // prefix is cut because fail adds its own.
    if (config.empty() || message.compare(0, SOURCE.size(), SOURCE) != 0) throw error;
    fail(config + ": " + message.substr(SOURCE.size()));
}

// Runs in four stages: check and build, open the file and start, poll until the end or a stop,
// then shut down and judge the result. The engine delivers outputs on its own thread into outputs,
// while this thread only polls and reports.
int replay(const Arguments &arguments) {
    if (!arguments.output.empty()) checkWritable(arguments.output);
    auto vioBuilder = orvanta::Vio::builder();
    if (!arguments.config.empty()) vioBuilder.setConfigurationYAML(readConfig(arguments.config));
    std::unique_ptr<orvanta::Replay> replay;
    try {
        replay = orvanta::Replay::builder(arguments.recording, vioBuilder).build();
    } catch (const std::runtime_error &error) {
        rethrowNamingConfig(error, arguments.config);
    }

    // Opened only once the recording is known to play: a run that cannot
    // start leaves no file behind.
    std::FILE *file = nullptr;
    if (!arguments.output.empty()) {
        file = std::fopen(arguments.output.c_str(), "w");
        if (!file) fail("Cannot write `" + arguments.output + "`: " + std::strerror(errno) + ".");
    }
    Outputs outputs(file);
    // Opening with "w" has already created or truncated the file, so a failed run without outputs
    // deletes it. Call it after outputs.close().
    auto removeEmptyOutput = [&] {
        if (!arguments.output.empty() && outputs.written() == 0) std::remove(arguments.output.c_str());
    };

    const int totalFrames = countFramesLines(arguments.recording);
    // A terminal gets one line rewritten twice a second; a log gets a line
    // every five seconds.
    const bool terminal = ::isatty(STDERR_FILENO);
    const double progressEvery = terminal ? 0.5 : 5.0;
    const auto start = std::chrono::steady_clock::now();
    replay->setPlaybackSpeed(arguments.speed);
    // Set before startReplay so that the first outputs are not missed. The lambda holds a
    // reference to outputs, which must therefore outlive the deliveries.
    replay->setOutputCallback([&](std::shared_ptr<const orvanta::VioOutput> out) { outputs.add(*out); });
    replay->startReplay();
    double shown = 0;
    // Ends on completion, a signal or a write error, looked at about every 10 ms; the longer
    // progress interval does not delay a stop.
    while (!replay->progress().finished && !stopSignal && !outputs.failedToWrite()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const double elapsed = secondsSince(start);
        if (elapsed - shown < progressEvery) continue;
        shown = elapsed;
        // The trailing spaces on a terminal cover what a longer previous line left behind. With 30
        // recorded seconds played in 10, the factor is 3.00x.
        std::fprintf(stderr, "%sframes fed %zu of %d, outputs %zu, %.2fx real time%s", terminal ? "\r" : "",
                     replay->progress().framesFed, totalFrames, outputs.written(),
                     elapsed > 0 ? outputs.recordedSeconds() / elapsed : 0.0, terminal ? "   " : "\n");
    }
    if (terminal && shown > 0) std::fprintf(stderr, "\n");
    try {
        replay->close();
    } catch (...) {
        // The returned write error is dropped here, as the exception from the engine is the one to
        // report.
        outputs.close();
        removeEmptyOutput();
        throw;
    }
    const orvanta::ReplayProgress progress = replay->progress();
    // Released before the file is closed and outputs goes away, so no callback can reach them
    // afterwards. The progress is copied first because it cannot be read after this.
    replay.reset();
    const std::string writeError = outputs.close();
    printSummary(progress, outputs, secondsSince(start));
    // Tested before the stop signal, so an incomplete file gives status 1 even when the user also
    // pressed Ctrl+C.
    if (!writeError.empty()) fail("Writing `" + arguments.output + "` failed: " + writeError + ".");
    // Comes before the tests for missing frames and outputs, so stopping early is not reported as
    // a failed replay. SIGINT (2) gives 130 and SIGTERM (15) gives 143.
    if (stopSignal) {
        const int signal = stopSignal;
        std::fprintf(stderr, "orvanta-replay: stopped by %s.\n", signal == SIGTERM ? "SIGTERM" : "SIGINT");
        return 128 + signal;
    }
    if (progress.framesFed == 0) {
        removeEmptyOutput();
        fail("The replay fed no frame to the engine: none of the " + std::to_string(progress.linesRead) + " lines of " +
             arguments.recording + "/data.jsonl gave one (" + std::to_string(progress.linesSkipped) + " skipped).");
    }
    // Outputs computed from implausible data are not to be trusted, whatever
    // status they report.
    if (progress.dataWarnings > 0) {
        std::fprintf(stderr, "orvanta-replay: %s about the data (above): these outputs are not to be trusted.\n",
                     counted(progress.dataWarnings, "warning").c_str());
    }
    if (outputs.written() == 0) {
        removeEmptyOutput();
        fail("The replay gave no output from the " + counted(progress.framesFed, "frame") + " fed to the engine" +
             (progress.dataWarnings > 0 ? ": the warnings about the data above tell why." : "."));
    }
    return 0;
}

} // namespace

int main(int argc, char **argv) {
    const Arguments arguments = parse(argc, argv);
    // Installed before the setup, so a signal during a long build is remembered and the polling
    // loop ends at its first test.
    installStopHandlers();
    try {
        return replay(arguments);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
}
