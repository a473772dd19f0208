#ifndef ORVANTA_TESTS_CALIBCORE_IO_VIDEO_FIXTURE_H
#define ORVANTA_TESTS_CALIBCORE_IO_VIDEO_FIXTURE_H

// A scratch folder per test and small videos written by `ffmpeg` from known
// gray frames.

#include "support/scratch_folder.h"
#include "util/io/process.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace calibtest {

using ::ScratchFolder;

// Frames of one gray value each, with a bright square whose place depends on
// the frame so that consecutive frames differ.
inline std::vector<cv::Mat> grayFrames(int count, int width = 32, int height = 24) {
    std::vector<cv::Mat> frames;
    for (int i = 0; i < count; ++i) {
        cv::Mat frame(height, width, CV_8UC1, cv::Scalar(40 + 10 * i));
        frame(cv::Rect((2 * i) % (width - 4), 2, 4, 4)).setTo(255);
        frames.push_back(frame);
    }
    return frames;
}

// Encodes the gray frames losslessly (FFV1) unless other codec options are
// given; the container follows the file extension.
inline void writeVideo(const std::string &path, const std::vector<cv::Mat> &frames,
                       const std::vector<std::string> &codec = {"-c:v", "ffv1"}) {
    ASSERT_FALSE(frames.empty());
    const std::string size = std::to_string(frames[0].cols) + "x" + std::to_string(frames[0].rows);
    std::vector<std::string> argv = {"ffmpeg", "-y", "-loglevel", "error", "-f", "rawvideo", "-pix_fmt",
                                     "gray",   "-s", size,        "-r",    "10", "-i",       "-"};
    argv.insert(argv.end(), codec.begin(), codec.end());
    argv.push_back(path);
    util::ChildProcess::Streams streams;
    streams.input = util::ChildProcess::Stream::PIPE;
    std::unique_ptr<util::ChildProcess> child = util::ChildProcess::start(argv, streams);
    for (const cv::Mat &frame : frames) ASSERT_TRUE(child->write(frame.data, frame.total()));
    ASSERT_EQ(child->wait(), 0) << path;
}

// Sets PATH for the life of the object.
class SearchPath {
public:
    explicit SearchPath(const std::string &value) : saved(std::getenv("PATH") ? std::getenv("PATH") : "") {
        ::setenv("PATH", value.c_str(), 1);
    }
    ~SearchPath() { ::setenv("PATH", saved.c_str(), 1); }

private:
    std::string saved;
};

} // namespace calibtest

#endif
