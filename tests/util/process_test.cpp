/*
 * Runs real child programs and checks what reaches them, what comes back and how they end, then
 * checks pinning threads to CPUs. Simple calls collect a whole output or ask whether a program
 * succeeds, while piped children usually go through start, data exchange until read returns 0, and
 * wait. The tests rely on Unix programs such as `head`, `tr` and `yes` and on Linux affinity
 * calls. Failures are compared as message text through errorOf.
 */
#include "util/io/process.h"

#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <pthread.h>
#include <sched.h>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Text that a shell would expand, split or execute reaches the program
// unchanged: every argument comes back between brackets.
TEST(ReadCommandOutput, ArgumentsReachTheProgramVerbatim) {
    const std::vector<std::string> arguments = {
        "it's \"quoted\"",
        "a;b && echo injected",
        "$(echo injected)",
        "`echo injected`",
        "two  spaces ",
        "*",
        "",
        "back\\slash",
        "new\nline",
        "vf=scale=640:-1,format=gray | tee x",
        "$HOME",
        ">out.txt",
    };
    // `printf` reuses its format until the arguments run out, so one "[%s]" brackets them all. An
    // empty argument shows as "[]" and would be missed if it were dropped on the way.
    std::vector<std::string> argv = {"printf", "[%s]"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    std::string expected;
    for (const std::string &argument : arguments) expected += "[" + argument + "]";
    EXPECT_EQ(util::readCommandOutput(argv), expected);
}

TEST(ReadCommandOutput, ReadsLongOutputToItsEndAndIgnoresExitStatus) {
    // 300000 bytes exceed the 65536 a Linux pipe holds by default, so reading must go on until end
    // of file. The bytes are zeros, so the size also shows that the output isn't cut at the first
    // NUL.
    EXPECT_EQ(util::readCommandOutput({"head", "-c", "300000", "/dev/zero"}).size(), 300000u);
    EXPECT_EQ(util::readCommandOutput({"sh", "-c", "printf partial; exit 3"}), "partial");
}

TEST(ReadCommandOutput, ProgramThatCannotStartFails) {
    // An unknown name, a missing absolute path, an empty argument list and an empty program name
    // must all end in the same error.
    for (const std::vector<std::string> &argv :
         {std::vector<std::string>{"orvanta-no-such-program"}, std::vector<std::string>{"/nonexistent/ffprobe", "-v"},
          std::vector<std::string>{}, std::vector<std::string>{""}}) {
        EXPECT_EQ(errorOf([&] { util::readCommandOutput(argv); }), "Orvanta error: popen() failed");
    }
}

TEST(IsCommandAvailable, TrueExactlyWhenTheProgramExitsWithZero) {
    struct Case {
        const char *program;
        bool available;
    };
    for (Case c : {
             Case{"true", true}, Case{"/bin/true", true}, Case{"false", false}, Case{"orvanta-no-such-program", false},
             Case{"/nonexistent/ffmpeg", false}, Case{"", false},
             Case{"true; false", false}, // a name, not a command line
         }) {
        EXPECT_EQ(util::isCommandAvailable(c.program), c.available) << c.program;
    }
}

TEST(IsCommandAvailable, DiscardsTheProgramsOutput) {
    // GoogleTest captures at the file descriptor level, so text written by a child that inherited
    // these descriptors would show up too.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    util::isCommandAvailable("echo");
    util::isCommandAvailable("ls"); // "ls -version" fails and complains on stderr
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(ChildProcess, PipesBothWays) {
    util::ChildProcess::Streams streams;
    streams.input = util::ChildProcess::Stream::PIPE;
    streams.output = util::ChildProcess::Stream::PIPE;
    auto child = util::ChildProcess::start({"tr", "a-z", "A-Z"}, streams);
    // Enough to fill both pipe buffers: write on one thread, read on this one.
    const std::string text = std::string(500000, 'x') + "end";
    std::thread writer([&] {
        EXPECT_TRUE(child->write(text.data(), text.size()));
        // `tr` ends only at end of input. Without this close it would keep its output open and the
        // read loop below would never get 0.
        child->closeInput();
    });
    std::string output;
    char buffer[1000];
    while (std::size_t count = child->read(buffer, sizeof(buffer))) output.append(buffer, count);
    // The writer still uses the child, so it has to finish before wait, after which the input is
    // closed.
    writer.join();
    EXPECT_EQ(output, std::string(500000, 'X') + "END");
    EXPECT_EQ(child->wait(), 0);
    EXPECT_FALSE(child->write("late", 4)) << "input is closed after wait";
}

// A child writing more than the default pipe buffer ends before anything is
// read when the buffer was enlarged for it, and its output arrives whole.
TEST(ChildProcess, EnlargedOutputPipeLetsTheChildWriteAhead) {
    constexpr std::size_t bytes = 400000;
    std::ifstream limitFile("/proc/sys/fs/pipe-max-size");
    std::size_t limit = 0;
    // Skips when the limit can't be read as well as when it is too small, since the child could
    // then block for a reason other than the code under test.
    if (!(limitFile >> limit) || limit < bytes) GTEST_SKIP() << "the system allows no pipe of " << bytes << " bytes";
    util::ChildProcess::Streams streams;
    streams.output = util::ChildProcess::Stream::PIPE;
    // With the default 65536 bytes `head` would block with most of its 400000 bytes unwritten, and
    // waitFor below would run out of time.
    streams.outputPipeBytes = bytes;
    auto child = util::ChildProcess::start({"head", "-c", std::to_string(bytes), "/dev/zero"}, streams);
    EXPECT_TRUE(child->waitFor(20.0)) << "the child still waits for its reader";
    std::size_t received = 0;
    char buffer[65536];
    while (std::size_t count = child->read(buffer, sizeof(buffer))) received += count;
    EXPECT_EQ(received, bytes);
    // The status is still available here, although waitFor has already seen the child end.
    EXPECT_EQ(child->wait(), 0);
}

// Beyond what the system allows, the pipe keeps a buffer it can have and
// nothing fails.
TEST(ChildProcess, OutputPipeLargerThanAllowedStillWorks) {
    util::ChildProcess::Streams streams;
    streams.output = util::ChildProcess::Stream::PIPE;
    // 2^40 is 1099511627776 bytes. The shift is done on size_t because shifting an int by 40 is
    // undefined.
    streams.outputPipeBytes = std::size_t(1) << 40;
    auto child = util::ChildProcess::start({"head", "-c", "300000", "/dev/zero"}, streams);
    std::size_t received = 0;
    char buffer[65536];
    while (std::size_t count = child->read(buffer, sizeof(buffer))) received += count;
    EXPECT_EQ(received, 300000u);
    EXPECT_EQ(child->wait(), 0);
}

TEST(ChildProcess, ExitStatusAndSignal) {
    util::ChildProcess::Streams streams;
    EXPECT_EQ(util::ChildProcess::start({"sh", "-c", "exit 7"}, streams)->wait(), 7);
    // `$$` is the shell's own process id, so the shell ends itself by signal instead of exiting.
    auto killed = util::ChildProcess::start({"sh", "-c", "kill -TERM $$"}, streams);
    // A death by signal is reported as 128 plus its number, as shells do: SIGTERM is 15, which
    // gives 143.
    EXPECT_EQ(killed->wait(), 128 + SIGTERM);
    EXPECT_EQ(killed->wait(), 128 + SIGTERM) << "the status is kept";
}

TEST(ChildProcess, StartFailureNamesTheProgram) {
    // The failure comes out of start itself, with the system's reason, so a caller need not tell
    // it from an exit status of the program.
    EXPECT_EQ(errorOf([] { util::ChildProcess::start({"orvanta-no-such-program"}, {}); }),
              "Orvanta error: Cannot start `orvanta-no-such-program`: No such file or directory");
}

// Writing to a child that has gone fails instead of killing this process.
TEST(ChildProcess, WriteToAnEndedChildReturnsFalse) {
    util::ChildProcess::Streams streams;
    streams.input = util::ChildProcess::Stream::PIPE;
    streams.output = util::ChildProcess::Stream::PIPE;
    auto child = util::ChildProcess::start({"true"}, streams);
    char byte;
    EXPECT_EQ(child->read(&byte, 1), 0u); // its output closed: it has ended
    const std::string block(1 << 20, 'x');
    EXPECT_FALSE(child->write(block.data(), block.size()));
    EXPECT_EQ(child->wait(), 0);
    // A SIGPIPE that was held back during the write but left pending would end the process once
    // unblocked, so none may remain.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
}

// A host that ignores SIGPIPE (as Python does) must not pass that on: a child
// writing into a closed pipe ends as it would when started from a shell.
TEST(ChildProcess, ChildStartsWithDefaultSigpipe) {
    struct sigaction ignore {
    }, previous{};
    ignore.sa_handler = SIG_IGN;
    // Keeps the earlier handling in `previous`. The signal setting belongs to the whole process,
    // so the last line of the test puts it back for the tests that follow.
    sigaction(SIGPIPE, &ignore, &previous);
    util::ChildProcess::Streams streams;
    streams.output = util::ChildProcess::Stream::PIPE;
    streams.discardErrors = true;
    auto child = util::ChildProcess::start({"yes"}, streams);
    char buffer[16];
    EXPECT_GT(child->read(buffer, sizeof(buffer)), 0u);
    // `yes` never stops by itself. Once the reading end is closed, its next write raises SIGPIPE
    // and it dies with 128 + 13 = 141; with the signal still ignored, the write would only return
    // an error.
    child->closeOutput();
    EXPECT_EQ(child->wait(), 128 + SIGPIPE);
    sigaction(SIGPIPE, &previous, nullptr);
}

TEST(ChildProcess, DestructionWithOpenPipesDoesNotHang) {
    util::ChildProcess::Streams streams;
    streams.input = util::ChildProcess::Stream::PIPE;
    streams.output = util::ChildProcess::Stream::PIPE;
    auto child = util::ChildProcess::start({"cat"}, streams);
    EXPECT_TRUE(child->write("abc", 3));
    // `cat` is waiting for more input here, and `yes` below soon blocks on a full pipe. Destroying
    // the object must get past both states. There is no assertion for it: a hang is the failure.
    child.reset();
    auto chatty = util::ChildProcess::start({"yes"}, streams);
    chatty.reset();
}

// Lists the calling thread's CPUs in ascending order, so front() is the lowest and two lists can
// be compared directly.
std::vector<int> allowedCpus() {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    // EXPECT and not ASSERT, because the fatal form can't be used in a function that returns a
    // value.
    EXPECT_EQ(pthread_getaffinity_np(pthread_self(), sizeof(cpus), &cpus), 0);
    std::vector<int> list;
    for (int i = 0; i < CPU_SETSIZE; ++i) {
        if (CPU_ISSET(i, &cpus)) list.push_back(i);
    }
    return list;
}

TEST(SetCpuAffinity, EmptyListChangesNothing) {
    std::vector<int> before = allowedCpus();
    util::setCpuAffinity("");
    EXPECT_EQ(allowedCpus(), before);
}

TEST(SetCpuAffinity, RestrictsTheCallingThread) {
    // Picks a CPU the thread may already use, since CPU 0 can be excluded in a container.
    std::vector<int> available = allowedCpus();
    ASSERT_FALSE(available.empty());
    const std::string first = std::to_string(available.front());
    // On a thread of its own, so that the test program keeps its CPUs.
    std::thread worker([&] {
        // A trailing comma is accepted: "2," means CPU 2 alone. A leading one is an error, as the
        // next test shows.
        util::setCpuAffinity(first + ",");
        EXPECT_EQ(allowedCpus(), std::vector<int>{available.front()});
    });
    worker.join();
    EXPECT_EQ(allowedCpus(), available);
}

TEST(SetCpuAffinity, BadListsFail) {
    std::vector<int> before = allowedCpus();
    struct Case {
        const char *list;
        const char *error;
    };
    // The large numbers fail at different stages: 99999999999 doesn't fit an int, 5000 exceeds the
    // 1024 CPUs of glibc's cpu_set_t, and 1000 passes the range check but is refused when applied.
    for (Case c : {
             Case{"0,x", "invalid stoi argument"}, Case{",0", "invalid stoi argument"},
             Case{"99999999999", "stoi argument out of range"},
             Case{"-1", "Orvanta error: CPU index -1 out of range in CPU list `-1`."},
             Case{"5000", "Orvanta error: CPU index 5000 out of range in CPU list `5000`."},
             Case{"1000", "Orvanta error: Cannot set CPU affinity to `1000`: Invalid argument"}, // no such CPU
         }) {
        EXPECT_EQ(errorOf([&] { util::setCpuAffinity(c.list); }), c.error) << c.list;
        // The check refuses the same lists, with the same errors.
        EXPECT_EQ(errorOf([&] { util::checkCpuAffinity(c.list); }), c.error) << c.list;
    }
    // "0,x" begins with a well-formed entry, so this also shows that a list isn't applied piece by
    // piece before it is fully parsed.
    EXPECT_EQ(allowedCpus(), before);
}

TEST(CheckCpuAffinity, AcceptsAUsableListWithoutPinningTheCaller) {
    std::vector<int> available = allowedCpus();
    ASSERT_FALSE(available.empty());
    util::checkCpuAffinity(std::to_string(available.front()));
    util::checkCpuAffinity("");
    EXPECT_EQ(allowedCpus(), available);
}

} // namespace
