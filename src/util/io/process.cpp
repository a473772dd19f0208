/*
 * Starts child processes with posix_spawnp, connects their standard streams to pipes and collects
 * their exit status. tryStart opens the pipes, describes the child's streams and signals, spawns,
 * and hands our pipe ends to a ChildProcessImpl, which closes them and reaps the child. A caller
 * normally writes, closes the input, reads until 0 and then waits; waiting with a full output pipe
 * can block both sides. The last functions pin threads to CPUs, with a trial run on a throwaway
 * thread.
 */
#include "util/io/process.h"

#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/base/split_and_convert.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <exception>
#include <fcntl.h>
#include <limits>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char **environ;

namespace util {
namespace {

// Resetting to -1 makes a second call do nothing; otherwise it could close an unrelated descriptor
// that has since received the same number.
void closeDescriptor(int &fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

// Owns both ends, with -1 for an end it does not hold. Whoever takes an end over must set it to -1
// here, or the destructor closes it under the new owner.
struct Pipe {
    int readEnd = -1;
    int writeEnd = -1;
    ~Pipe() {
        closeDescriptor(readEnd);
        closeDescriptor(writeEnd);
    }
    // Close-on-exec, so that no other child inherits an end and keeps the
    // pipe open after we close ours.
    bool open() {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0) return false;
        readEnd = ends[0];
        writeEnd = ends[1];
        return true;
    }
};

// Blocks SIGPIPE on this thread while writing to a pipe whose reader may be
// gone, and consumes the signal such a write raised, so that the write fails
// with EPIPE instead of ending the process.
class SigpipeGuard {
public:
    SigpipeGuard() {
        sigemptyset(&pipeSignal);
        sigaddset(&pipeSignal, SIGPIPE);
        pthread_sigmask(SIG_BLOCK, &pipeSignal, &previousMask);
        // A SIGPIPE that was pending before the guard belongs to someone else, and the destructor
        // then leaves it pending.
        wasPending = isPending();
    }
    ~SigpipeGuard() {
        if (!wasPending && isPending()) {
            // With a zero timeout sigtimedwait takes the pending signal or returns at once.
            const timespec noWait{0, 0};
            while (sigtimedwait(&pipeSignal, nullptr, &noWait) < 0 && errno == EINTR) {
            }
        }
        // The mask comes back only after the signal is consumed; unblocking earlier would deliver
        // it.
        pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    }

private:
    bool isPending() const {
        sigset_t pending;
        sigpending(&pending);
        return sigismember(&pending, SIGPIPE) == 1;
    }

    sigset_t pipeSignal;
    sigset_t previousMask;
    bool wasPending = false;
};

class ChildProcessImpl : public ChildProcess {
public:
    ChildProcessImpl(pid_t pid, int inputFd, int outputFd) : pid(pid), inputFd(inputFd), outputFd(outputFd) {}

    // Closing both ends first lets a child blocked on its input see the end, and one blocked on
    // its output fail, before wait blocks for its exit. The child is not killed.
    ~ChildProcessImpl() override {
        closeInput();
        closeOutput();
        wait();
    }

    bool write(const void *data, std::size_t size) override {
        if (inputFd < 0) return false;
        SigpipeGuard guard;
        const char *bytes = static_cast<const char *>(data);
        // A pipe may accept only part of the data, so the loop goes on from the first unwritten
        // byte. On false, some bytes may already have been delivered.
        while (size > 0) {
            ssize_t written = ::write(inputFd, bytes, size);
            if (written < 0) {
                if (errno == EINTR) continue;
                return false;
            }
            bytes += written;
            size -= static_cast<std::size_t>(written);
        }
        return true;
    }

    std::size_t read(void *buffer, std::size_t capacity) override {
        if (outputFd < 0) return 0;
        while (true) {
            ssize_t count = ::read(outputFd, buffer, capacity);
            // 0 means end of output: all write ends of the pipe are closed.
            if (count >= 0) return static_cast<std::size_t>(count);
            if (errno != EINTR) throwError("Reading the output of a child process failed: %s", std::strerror(errno));
        }
    }

    void closeInput() override { closeDescriptor(inputFd); }
    void closeOutput() override { closeDescriptor(outputFd); }

    // Closes the input first, since a child that reads until end of input would otherwise never
    // exit. Later calls return the stored status.
    int wait() override {
        closeInput();
        if (waited) return exitStatus;
        // Once the child is reaped the system may reuse its pid, so this flag keeps later waitpid
        // and kill calls away from it.
        waited = true;
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0) {
            if (errno != EINTR) return exitStatus = -1; // reaped elsewhere: status unknown
        }
        return exitStatus = statusCode(status);
    }

    // Polls every 2 ms and leaves the input open, unlike wait. The deadline is tested after the
    // poll, so 0 seconds still checks the child once.
    bool waitFor(double seconds) override {
        if (waited) return true;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        while (true) {
            int status = 0;
            const pid_t result = ::waitpid(pid, &status, WNOHANG);
            if (result == pid || (result < 0 && errno != EINTR)) {
                waited = true;
                exitStatus = result == pid ? statusCode(status) : -1;
                return true;
            }
            if (std::chrono::steady_clock::now() >= deadline) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // Only sends the signal; wait or waitFor must still reap the child.
    void kill() override {
        if (!waited) ::kill(pid, SIGKILL);
    }

private:
    // Follows the shell convention: exit code 3 gives 3, death by SIGKILL (9) gives 137. Without
    // WUNTRACED, waitpid reports no stopped children, so what has not exited was ended by a
    // signal.
    static int statusCode(int status) {
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return 128 + WTERMSIG(status);
    }

    pid_t pid;
    int inputFd;
    int outputFd;
    bool waited = false;
    int exitStatus = -1;
};

// The standard stream `target` of the child: a pipe end, the null device or
// the caller's own.
int redirect(posix_spawn_file_actions_t &actions, ChildProcess::Stream stream, int target, int pipeEnd) {
    switch (stream) {
    // The duplicate does not carry close-on-exec, so it survives in the child while the original
    // pipe ends close.
    case ChildProcess::Stream::PIPE: return posix_spawn_file_actions_adddup2(&actions, pipeEnd, target);
    case ChildProcess::Stream::DISCARD:
        return posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    case ChildProcess::Stream::INHERIT: break;
    }
    return 0;
}

} // namespace

ChildProcess::~ChildProcess() = default;

std::unique_ptr<ChildProcess> ChildProcess::tryStart(const std::vector<std::string> &argv, const Streams &streams,
                                                     int &errorCode) {
    errorCode = 0;
    if (argv.empty() || argv[0].empty()) {
        errorCode = EINVAL;
        return nullptr;
    }
    Pipe input, output;
    if ((streams.input == Stream::PIPE && !input.open()) || (streams.output == Stream::PIPE && !output.open())) {
        errorCode = errno;
        return nullptr;
    }
#ifdef F_SETPIPE_SZ
    // Best effort: above the system's limit for a user, halved until it fits
    // or is no more than the default.
    if (streams.output == Stream::PIPE) {
        constexpr std::size_t DEFAULT_PIPE_BYTES = 65536;
        // fcntl takes the size as an int, hence the cap. A request of 1048576 is tried as 1048576,
        // 524288, 262144 and 131072, then the default stays.
        std::size_t bytes = std::min(streams.outputPipeBytes, std::size_t(std::numeric_limits<int>::max()));
        for (; bytes > DEFAULT_PIPE_BYTES; bytes /= 2) {
            if (::fcntl(output.readEnd, F_SETPIPE_SZ, int(bytes)) >= 0) break;
        }
    }
#endif

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // The host (a Python interpreter, for one) may ignore SIGPIPE or block
    // signals; the child starts with the defaults, as from a shell.
    sigset_t noSignals, pipeSignal;
    sigemptyset(&noSignals);
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    posix_spawnattr_setsigmask(&attributes, &noSignals);
    posix_spawnattr_setsigdefault(&attributes, &pipeSignal);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Each step runs only if the one before returned 0, so the first error code is the one
    // reported.
    int result = redirect(actions, streams.input, 0, input.readEnd);
    if (result == 0) result = redirect(actions, streams.output, 1, output.writeEnd);
    if (result == 0 && streams.discardErrors) result = redirect(actions, Stream::DISCARD, 2, -1);

    // posix_spawnp expects a null-terminated array of pointers; these point into argv, which
    // outlives the call.
    std::vector<char *> arguments;
    arguments.reserve(argv.size() + 1);
    for (const std::string &argument : argv) arguments.push_back(const_cast<char *>(argument.c_str()));
    arguments.push_back(nullptr);

    pid_t pid = -1;
    // Searches PATH for a name without a slash, passes on our environment and returns the error
    // code itself instead of setting errno.
    if (result == 0) result = posix_spawnp(&pid, arguments[0], &actions, &attributes, arguments.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (result != 0) {
        errorCode = result;
        return nullptr;
    }
    // The child's ends close with the pipes; ours move into the object.
    auto child = std::make_unique<ChildProcessImpl>(pid, input.writeEnd, output.readEnd);
    // Without -1 the Pipe destructors would close the ends the child object now owns. The child's
    // write end must close here, or read would never see the end of output.
    input.writeEnd = -1;
    output.readEnd = -1;
    return child;
}

std::unique_ptr<ChildProcess> ChildProcess::start(const std::vector<std::string> &argv, const Streams &streams) {
    int errorCode = 0;
    std::unique_ptr<ChildProcess> child = tryStart(argv, streams, errorCode);
    if (!child) throwError("Cannot start `%s`: %s", argv.empty() ? "" : argv[0].c_str(), std::strerror(errorCode));
    return child;
}

// Drains the output before waiting, as a child with more output than the pipe holds would
// otherwise never exit. The exit status is ignored.
std::string readCommandOutput(const std::vector<std::string> &argv) {
    ChildProcess::Streams streams;
    streams.output = ChildProcess::Stream::PIPE;
    int errorCode = 0;
    std::unique_ptr<ChildProcess> child = ChildProcess::tryStart(argv, streams, errorCode);
    if (!child) throw std::runtime_error("Orvanta error: popen() failed");
    std::string output;
    char buffer[4096];
    while (std::size_t count = child->read(buffer, sizeof(buffer))) output.append(buffer, count);
    child->wait();
    return output;
}

// Actually runs the program with "-version"; one that starts but exits with another status than 0
// counts as unavailable.
bool isCommandAvailable(const std::string &program) {
    ChildProcess::Streams streams;
    streams.output = ChildProcess::Stream::DISCARD;
    streams.discardErrors = true;
    int errorCode = 0;
    std::unique_ptr<ChildProcess> child = ChildProcess::tryStart({program, "-version"}, streams, errorCode);
    return child && child->wait() == 0;
}

// Applies to the calling thread and to threads it creates afterwards; "0,2" allows CPUs 0 and 2.
// An empty list changes nothing.
void setCpuAffinity(const std::string &cpuList) {
    std::vector<int> indices;
    splitAndConvert(cpuList, indices, ',', [](const std::string &piece) { return util::stoi(piece); });
    if (indices.empty()) return;
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    for (int cpu : indices) {
        if (cpu < 0 || cpu >= CPU_SETSIZE)
            throwError("CPU index %d out of range in CPU list `%s`.", cpu, cpuList.c_str());
        CPU_SET(cpu, &cpus);
    }
    int result = pthread_setaffinity_np(pthread_self(), sizeof(cpus), &cpus);
    if (result != 0) throwError("Cannot set CPU affinity to `%s`: %s", cpuList.c_str(), std::strerror(result));
}

// Tries the list on a temporary thread, so the caller's own affinity stays as it was. An exception
// leaving a thread function would end the process, so it is carried over and rethrown after the
// join.
void checkCpuAffinity(const std::string &cpuList) {
    if (cpuList.empty()) return;
    std::exception_ptr error;
    std::thread probe([&] {
        try {
            setCpuAffinity(cpuList);
        } catch (...) {
            error = std::current_exception();
        }
    });
    probe.join();
    if (error) std::rethrow_exception(error);
}

} // namespace util
