// Throughput of recorded input, each next to the plain loop it replaces in
// the same run:
// - the data-file reader (lines/s, allocations per line) against getline +
//   JSON parsing of the same lines, on an IMU-heavy recording (20 sensor
//   lines per frames line);
// - video frames through the frame input (frames/s) from an FFV1 video, grey
//   640x400 and RGB 1280x720, with and without read-ahead, against reading the
//   same ffmpeg command's pipe into one image. Process start-up and probing
//   are outside the timing. Allocations are those of the calling thread (all
//   of them without read-ahead).

#include "parameters/parameters.h"
#include "replay/reader/input.h"
#include "replay/video/video_input.h"
#include "support/allocation_counting.h"
#include "util/io/process.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace bench_replay_input {

namespace {

// The folder is made on the first call and removed at exit. The process id in its name keeps two
// runs at the same time apart.
std::string scratchFolder() {
    static const std::string folder = [] {
        const auto path =
            std::filesystem::temp_directory_path() / ("orvanta_bench_replay_" + std::to_string(::getpid()));
        std::filesystem::create_directories(path);
        // The handler builds the path again because it is registered before folder is fully
        // constructed, so it runs after that string is destroyed.
        std::atexit([] {
            std::filesystem::remove_all(std::filesystem::temp_directory_path() /
                                        ("orvanta_bench_replay_" + std::to_string(::getpid())));
        });
        return path.string();
    }();
    return folder;
}

constexpr int FRAMES_LINES = 500;
constexpr int SENSOR_LINES_PER_FRAME = 20;

// A recording of FRAMES_LINES frames lines with IMU lines between them.
const std::string &recordingFolder() {
    // Written once per process, on the first call. The stream closes when the lambda returns, so a
    // caller that gets the path finds a complete file.
    static const std::string folder = [] {
        const std::string path = scratchFolder() + "/recording";
        std::filesystem::create_directories(path);
        std::ofstream data(path + "/data.jsonl");
        data << R"({"sdkVersion":"1.53.1","version":"1.0.0"})" << '\n';
        double time = 0;
        for (int f = 0; f < FRAMES_LINES; ++f) {
            for (int s = 0; s < SENSOR_LINES_PER_FRAME; ++s) {
                time += 0.0017;
                data << R"({"sensor":{"type":")" << (s % 2 ? "accelerometer" : "gyroscope")
                     << R"(","values":[-0.0003297962707378432,-0.00020283040358101277,9.686302847237993]},"time":)"
                     << time << "}\n";
            }
            data << R"({"frames":[{"cameraInd":0,"colorFormat":"gray","height":400,"width":640},)"
                 << R"({"cameraInd":1,"colorFormat":"gray","height":400,"width":640}],"number":)" << f << R"(,"time":)"
                 << time << "}\n";
        }
        return path;
    }();
    return folder;
}

// The first 1 is the header line: 1 + 500 * 21 = 10501. It must follow what recordingFolder()
// writes, as both data benchmarks divide by it.
constexpr long LINES = 1 + FRAMES_LINES * (SENSOR_LINES_PER_FRAME + 1);

void dataReader(benchmark::State &state) {
    auto input = odometry::createInputJSONL(recordingFolder(), odometry::Parameters(), false);
    // One sample serves all calls, so it is not constructed anew for each line.
    odometry::InputSample sample;
    long allocations = 0;
    for (auto _ : state) {
        input->rewind();
        // Counting starts after the rewind: its allocations are left out, though its time is
        // measured.
        allocation_counting::start();
        while (input->next(sample)) benchmark::DoNotOptimize(sample.time);
        allocations += allocation_counting::stop();
    }
    state.SetItemsProcessed(state.iterations() * LINES);
    state.counters["allocations/line"] = double(allocations) / double(state.iterations() * LINES);
}

void plainJsonParsing(benchmark::State &state) {
    long allocations = 0;
    // Kept outside the loop so that getline reuses its buffer; after the first pass the
    // allocations counted come from the JSON parsing.
    std::string line;
    for (auto _ : state) {
        std::ifstream stream(recordingFolder() + "/data.jsonl");
        allocation_counting::start();
        while (std::getline(stream, line)) benchmark::DoNotOptimize(nlohmann::json::parse(line));
        allocations += allocation_counting::stop();
    }
    state.SetItemsProcessed(state.iterations() * LINES);
    state.counters["allocations/line"] = double(allocations) / double(state.iterations() * LINES);
}

constexpr int VIDEO_FRAMES = 120;

struct VideoCase {
    const char *name;
    int width;
    int height;
    bool color;
};

// The first benchmark argument is an index into this table, so the registrations at the end must
// stay within its bounds.
const VideoCase VIDEOS[] = {{"grey", 640, 400, false}, {"rgb", 1280, 720, true}};

// An FFV1 video of a moving test pattern, made once.
std::string video(const VideoCase &c) {
    const std::string path = scratchFolder() + "/" + c.name + ".mkv";
    // The folder belongs to this process, so a file found here was made by an earlier call with
    // the same case name.
    if (std::filesystem::exists(path)) return path;
    const std::string source = "testsrc2=size=" + std::to_string(c.width) + "x" + std::to_string(c.height) + ":rate=30";
    util::ChildProcess::Streams streams;
    streams.input = util::ChildProcess::Stream::DISCARD;
    // The colour source is encoded as yuv420p, which halves the chroma planes in both directions;
    // 1280 and 720 are even, so this divides evenly.
    auto ffmpeg = util::ChildProcess::start({"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-f",
                                             "lavfi", "-i", source, "-frames:v", std::to_string(VIDEO_FRAMES),
                                             "-pix_fmt", c.color ? "yuv420p" : "gray", "-c:v", "ffv1", path},
                                            streams);
    // Waiting here means that callers open a finished file and that the encoder does not compete
    // with the timed decoding.
    if (ffmpeg->wait() != 0) std::fprintf(stderr, "could not make %s\n", path.c_str());
    return path;
}

void frameInput(benchmark::State &state) {
    const VideoCase &c = VIDEOS[state.range(0)];
    VideoInput::Settings settings;
    settings.path = video(c);
    settings.color = c.color;
    // The second argument switches read-ahead: 0 is off, any other value is on.
    settings.readAhead = state.range(1) != 0;
    long allocations = 0;
    long frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto input = VideoInput::build(settings);
        state.ResumeTiming();
        allocation_counting::start();
        while (true) {
            std::shared_ptr<util::Bitmap> image;
            input->frame(image, 0);
            // An empty image marks the end of the video and is not counted. The pointer is
            // dereferenced unchecked, so frame() has to set it even then.
            if (image->isEmpty()) break;
            ++frames;
        }
        allocations += allocation_counting::stop();
        state.PauseTiming();
        // Destroyed by hand while the timer is paused; left to the end of the scope, the teardown
        // would fall into the measured time.
        input.reset();
        state.ResumeTiming();
    }
    state.SetLabel(std::string(c.name) + (settings.readAhead ? " read-ahead" : " on the caller's thread"));
    state.SetItemsProcessed(frames);
    state.counters["allocations/frame"] = double(allocations) / double(frames);
}

// The same decoding command, its pipe read into one image.
void plainPipeReading(benchmark::State &state) {
    const VideoCase &c = VIDEOS[state.range(0)];
    const std::string path = video(c);
    cv::Mat image(c.height, c.width, c.color ? CV_8UC3 : CV_8UC1);
    // Bytes of one raw frame: 640 * 400 * 1 = 256000 for grey and 1280 * 720 * 3 = 2764800 for
    // RGB. The pixel format asked of ffmpeg must match the image type, or the frame boundaries
    // drift.
    const std::size_t size = image.total() * image.elemSize();
    long frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        util::ChildProcess::Streams streams;
        streams.input = util::ChildProcess::Stream::DISCARD;
        streams.output = util::ChildProcess::Stream::PIPE;
        auto ffmpeg = util::ChildProcess::start({"ffmpeg", "-hide_banner", "-nostats", "-loglevel", "quiet", "-i", path,
                                                 "-f", "rawvideo", "-vcodec", "rawvideo", "-vsync", "0", "-pix_fmt",
                                                 c.color ? "rgb24" : "gray", "-"},
                                                streams);
        state.ResumeTiming();
        while (true) {
            std::size_t done = 0;
            // A pipe read may return less than was asked for, so the frame is gathered piece by
            // piece; a count of 0 means the stream has ended.
            while (done < size) {
                const std::size_t count = ffmpeg->read(image.data + done, size - done);
                if (count == 0) break;
                done += count;
            }
            // An incomplete frame can only be the end of the stream, so it ends the loop
            // uncounted.
            if (done < size) break;
            ++frames;
        }
        state.PauseTiming();
        ffmpeg.reset();
        state.ResumeTiming();
    }
    state.SetLabel(c.name);
    state.SetItemsProcessed(frames);
}

BENCHMARK(dataReader)->Unit(benchmark::kMillisecond);
BENCHMARK(plainJsonParsing)->Unit(benchmark::kMillisecond);
// Real time is used because decoding happens outside the calling thread, whose CPU time would miss
// it. The product of the arguments gives four runs, each video without and with read-ahead.
BENCHMARK(frameInput)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(plainPipeReading)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

} // namespace

} // namespace bench_replay_input
