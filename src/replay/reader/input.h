#ifndef ORVANTA_REPLAY_READER_INPUT_H
#define ORVANTA_REPLAY_READER_INPUT_H

// The pull-style input chain of a replay: every stage hands out samples one at
// a time; the source stage reads them from a recording folder.

#include "replay/reader/input_sample.h"

#include <cstddef>
#include <memory>
#include <string>

namespace odometry {

struct Parameters;

class InputFilter {
public:
    // The next sample; false at the end of the input, and `sample` is then
    // not to be looked at.
    virtual bool next(InputSample &sample) = 0;
    // Starts again from the beginning (only the source does anything).
    virtual void rewind() = 0;
    virtual ~InputFilter();
};

// How far a source has read its data file.
struct ReadingCounts {
    std::size_t linesRead = 0;
    // Lines that are not JSON or whose values cannot be used; each gives an
    // empty sample and a warning.
    std::size_t linesSkipped = 0;
};

// The source of the chain: a recording folder's data file and what only the
// folder knows.
class InputI : public InputFilter {
public:
    // The video file or PNG folder of one camera; "" when there is none.
    virtual std::string findVideo(int cameraIndex, bool &isImageFolder) const = 0;
    // The data file's path.
    virtual std::string path() const = 0;
    // Cameras 0, 1, ... that have a frame source, counted without gaps.
    virtual int videoCount() const = 0;
    // Frames per second from the frames lines' numbers and times, rounded;
    // false (rate -1) when the file has too few frames lines to tell.
    virtual bool estimateFrameRate(double &rate) const = 0;
    // Safe to ask from any thread while another one reads.
    virtual ReadingCounts readingCounts() const = 0;
};

// Reads `folder`/data.jsonl. Throws "Could not open %s." when it cannot be
// opened. "globalPose" lines are read only with `readGlobalPoses`. A line
// that cannot be used is skipped with a warning that names the file, the line
// number and the value; reading goes on.
std::unique_ptr<InputI> createInputJSONL(const std::string &folder, const Parameters &parameters, bool readGlobalPoses);

} // namespace odometry

#endif
