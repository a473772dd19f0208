#ifndef ORVANTA_TESTS_RECORDER_RECORDING_TEST_HELPERS_H
#define ORVANTA_TESTS_RECORDER_RECORDING_TEST_HELPERS_H

// Reading back what a recording holds: data lines, and the frames of a video
// decoded with ffmpeg.

#include "util/io/process.h"

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// The first line of every data file.
inline const std::string HEADER = R"({"sdkVersion":"1.53.1","version":"1.0.0"})";

inline std::vector<std::string> readLines(const std::string &path) {
    std::ifstream stream(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

// All frames of a video as packed bytes of the given ffmpeg pixel format.
inline std::string decodedVideo(const std::string &path, const std::string &pixelFormat) {
    return util::readCommandOutput(
        {"ffmpeg", "-nostats", "-loglevel", "quiet", "-i", path, "-f", "rawvideo", "-pix_fmt", pixelFormat, "-"});
}

// A grey test image whose bytes differ per frame and per pixel.
inline std::vector<std::uint8_t> greyImage(int width, int height, int seed, int stride = 0) {
    const int rowBytes = stride > 0 ? stride : width;
    std::vector<std::uint8_t> image(std::size_t(rowBytes) * std::size_t(height), 0xee);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) image[std::size_t(y * rowBytes + x)] = std::uint8_t(seed * 31 + x * 7 + y * 13);
    }
    return image;
}

// The image with its row padding removed.
inline std::string packed(const std::vector<std::uint8_t> &image, int width, int height, int stride) {
    std::string bytes;
    for (int y = 0; y < height; ++y) {
        bytes.append(reinterpret_cast<const char *>(image.data()) + std::size_t(y * stride), std::size_t(width));
    }
    return bytes;
}

#endif
