#ifndef ORVANTA_RECORDER_RECORDING_STATUS_H
#define ORVANTA_RECORDER_RECORDING_STATUS_H

// Whether a recording still works. Every thread that writes one of its files
// (the data-line writer, the callers' threads with the side files and
// images, each encoder's reader and writer) reports its first failed write
// here; the first failure of all stops the whole recording and is reported
// once, as "Orvanta ERROR: recording to <folder> failed: <reason>".

#include <functional>
#include <memory>
#include <string>

namespace recorder {

// Takes the reason of a failed write ("cannot write data.jsonl: No space
// left on device").
using FailureReporter = std::function<void(const std::string &reason)>;

// Passes the reason on, or prints it as an error line without a reporter.
void reportFailure(const FailureReporter &reporter, const std::string &reason);

class RecordingStatus {
public:
    static std::unique_ptr<RecordingStatus> create(const std::string &folder);

    virtual ~RecordingStatus();
    // The first failure is printed and kept; later ones are dropped. Safe
    // from any thread.
    virtual void fail(const std::string &reason) = 0;
    // The same for a failure that has been reported in another way already.
    virtual void failQuietly(const std::string &reason) = 0;
    virtual bool failed() const = 0;
    // The first failure's reason; empty while the recording works.
    virtual std::string failure() const = 0;
    // fail() as a callback for the components that write files.
    FailureReporter reporter();
};

} // namespace recorder

#endif
