#ifndef ORVANTA_REPLAY_H
#define ORVANTA_REPLAY_H

// Plays a recording folder (data.jsonl with its videos or image folders,
// calibration.json and vio_config.yaml) into a fresh session, on its own
// thread or step by step on the caller's.

#include "orvanta/bitmap.h"
#include "orvanta/camera.h"
#include "orvanta/export.h"
#include "orvanta/vio.h"
#include "orvanta/vio_output.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace orvanta {

// One camera image that belongs to an output: camera index (1 for the depth
// image of an RGB-D pair, 2 for the auxiliary colour camera), the camera's
// pose at the output's time, and a private copy of the image.
struct ORVANTA_EXPORT Frame {
    int index = 0;
    CameraPose cameraPose;
    std::shared_ptr<const Bitmap> image;
};

// How far a replay has come.
struct ReplayProgress {
    // Lines of data.jsonl read so far.
    std::size_t linesRead = 0;
    // Lines that could not be used; each was reported on standard error.
    std::size_t linesSkipped = 0;
    // Frame samples handed to the session.
    std::size_t framesFed = 0;
    // The input has ended (or the replay was closed) and the session is gone.
    bool finished = false;
    // Warnings, printed on standard error, that the data is implausible (a
    // wrong unit, unordered lines, a calibration that does not fit the
    // images): the outputs are then not to be trusted, whatever their status.
    std::size_t dataWarnings = 0;
    // SLAM ran (`useSlam`, beside either back end), and so the three counts
    // below were kept.
    bool mapEventsCounted = false;
    // Loop closures applied to the map, loops the loop check refused, and
    // relocalisations of the session in its map.
    std::size_t loopClosuresApplied = 0;
    std::size_t loopClosuresRefused = 0;
    std::size_t relocalisations = 0;
};

class ORVANTA_EXPORT Replay {
public:
    using OutputCallback = std::function<void(std::shared_ptr<const VioOutput>)>;
    using ExtendedOutputCallback =
        std::function<void(std::shared_ptr<const VioOutput>, const std::vector<std::shared_ptr<const Frame>> &)>;

    // Copies of a builder share one state: a setter on any copy is seen by
    // all of them.
    class ORVANTA_EXPORT Builder {
    public:
        class ORVANTA_EXPORT Data {
        public:
            virtual ~Data();
        };

        // false: videos are not decoded, only PNG image folders are read.
        Builder setFfmpeg(bool ffmpeg);
        // true: the folder's vio_config.yaml is not read.
        Builder setIgnoreFolderConfiguration(bool ignore);
        // Recorded time (seconds) from which samples are fed.
        Builder setStartTime(double seconds);
        // Recorded time (seconds) after which the replay ends.
        Builder setStopTime(double seconds);
        // Every failure of the set-up is thrown from here.
        std::unique_ptr<Replay> build();

        explicit Builder(std::shared_ptr<Data> data);
        Data &data() const;

    private:
        std::shared_ptr<Data> state;
    };

    static Builder builder(const std::string &dataFolder, Vio::Builder vioBuilder);

    virtual ~Replay();
    // Plays the recording on a thread of the replay's own.
    virtual void startReplay() = 0;
    // Plays the whole recording on the calling thread.
    virtual void runReplay() = 0;
    // Plays one sample; false at the end of the recording.
    virtual bool replayOneLine() = 0;
    // 1 is recorded time, 2 twice as fast, any value <= 0 as fast as possible.
    // Only the speed in force at the first frame counts.
    virtual void setPlaybackSpeed(double speed) = 0;
    // true: samples reach only the input callbacks, not the session.
    virtual void setInputOnly(bool inputOnly) = 0;
    // Set the callbacks before the replay starts.
    virtual void setOutputCallback(OutputCallback callback) = 0;
    virtual void setExtendedOutputCallback(ExtendedOutputCallback callback) = 0;
    // Stops the replay thread after the queued samples are processed. A
    // failure met while replaying is thrown from here.
    virtual void close() = 0;
    // Safe to call from any thread at any time.
    virtual ReplayProgress progress() const;
};

} // namespace orvanta

#endif
