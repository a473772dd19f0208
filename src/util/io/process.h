#ifndef ORVANTA_UTIL_IO_PROCESS_H
#define ORVANTA_UTIL_IO_PROCESS_H

// Child processes started from an argument vector, never through a shell, so
// that paths and configuration text reach the program verbatim; and the CPU
// affinity of the calling thread.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace util {

// One child process with optional pipes to its standard input and from its
// standard output. The standard error can be inherited or discarded.
// Writing and reading may happen on two different threads; each pipe is used
// by one thread at a time.
class ChildProcess {
public:
    enum class Stream {
        INHERIT, // the caller's own stream
        PIPE, // a pipe to (input) or from (output) this object
        DISCARD, // the null device
    };
    struct Streams {
        Stream input = Stream::INHERIT;
        Stream output = Stream::INHERIT;
        bool discardErrors = false;
        // At least this many bytes of buffer in the output pipe where the
        // system allows it (0: its default): a child writing large records
        // then runs a record ahead of its reader instead of in step with it.
        std::size_t outputPipeBytes = 0;
    };

    // Starts argv[0] (looked up on the search path when it holds no "/") with
    // argv as its arguments. Throws "Cannot start `%s`: %s" on failure, also
    // when the program does not exist.
    static std::unique_ptr<ChildProcess> start(const std::vector<std::string> &argv, const Streams &streams);
    // The same, but an empty pointer on failure with the system error code in
    // errorCode.
    static std::unique_ptr<ChildProcess> tryStart(const std::vector<std::string> &argv, const Streams &streams,
                                                  int &errorCode);

    // Closes both pipes, then waits for the child to end (a child still
    // writing its output then gets a broken pipe).
    virtual ~ChildProcess();

    // Writes all bytes to the child's standard input. False when the input is
    // not a pipe, already closed, or the child has closed its end; a broken
    // pipe never raises SIGPIPE in this process.
    virtual bool write(const void *data, std::size_t size) = 0;
    // Reads at most capacity bytes of the child's standard output; 0 at its
    // end or when the output is not an open pipe.
    virtual std::size_t read(void *buffer, std::size_t capacity) = 0;
    // Signals end of input to the child.
    virtual void closeInput() = 0;
    virtual void closeOutput() = 0;
    // Closes the input pipe, waits for the child to end and returns its exit
    // status, or 128 + the signal number when a signal ended it (-1 when the
    // status cannot be known). Further calls return the same value. Read the
    // output to its end first: a child blocked on a full output pipe never
    // ends.
    virtual int wait() = 0;
    // Waits at most the given seconds for the child to end; true when it has
    // ended (its status is then what wait() returns). Does not close the
    // input.
    virtual bool waitFor(double seconds) = 0;
    // Ends the child at once (SIGKILL); wait() then reaps it.
    virtual void kill() = 0;
};

// Runs the program with the given arguments and returns its standard output
// read to the end; the exit status is not examined. Throws
// "Orvanta error: popen() failed" when the program cannot be started.
std::string readCommandOutput(const std::vector<std::string> &argv);

// True exactly when `program -version` starts and exits with status 0; its
// output and errors are discarded.
bool isCommandAvailable(const std::string &program);

// Restricts the calling thread to the CPUs of a comma-separated list of CPU
// indices; an empty list does nothing. A malformed index fails with the
// standard string-to-integer errors; an index out of range or a set the
// system refuses fails with an error.
void setCpuAffinity(const std::string &cpuList);

// Throws what `setCpuAffinity` would throw on a new thread of this process,
// without pinning the caller: lets a list meant for a worker be refused
// where the worker's user can still be told.
void checkCpuAffinity(const std::string &cpuList);

} // namespace util

#endif
