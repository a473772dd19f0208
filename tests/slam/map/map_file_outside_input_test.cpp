// A map file is outside input: every prefix and many single-byte mutations
// of a small saved map either load or are refused with the system's own
// error, leave the map empty when refused, are written back readably when
// loaded, and never allocate far beyond the file's own size (a count read
// from the file must not be trusted).

#include "map_file_fixtures.h"

#include "support/allocation_counting.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <stdexcept>

namespace {

struct Outcome {
    bool loaded = false;
    std::string error; // empty when nothing was thrown
    std::size_t allocatedBytes = 0;
};

Outcome load(slam::Map &map, const std::string &bytes) {
    Outcome outcome;
    allocation_counting::start();
    try {
        outcome.loaded = map_file_test::loadFromBytes(map, bytes);
    } catch (const std::runtime_error &error) {
        outcome.error = error.what();
    } catch (const std::exception &error) {
        outcome.error = std::string("<foreign exception> ") + error.what();
    }
    allocation_counting::stop();
    outcome.allocatedBytes = allocation_counting::bytes;
    return outcome;
}

// The loaded map's records cost a bounded multiple of their bytes in the
// file; a count trusted beyond the file would cost far more.
std::size_t allocationBound(std::size_t fileSize) { return 64 * fileSize + 64 * 1024; }

void expectSoundOutcome(const slam::Map &map, const Outcome &outcome, const std::string &bytes,
                        const std::string &what) {
    if (!outcome.error.empty())
        EXPECT_EQ(outcome.error.rfind("Orvanta error: ", 0), 0u) << what << ": " << outcome.error;
    if (!outcome.loaded) EXPECT_TRUE(map_file_test::isEmpty(map)) << what;
    if (allocation_counting::ENABLED) EXPECT_LE(outcome.allocatedBytes, allocationBound(bytes.size())) << what;
}

TEST(MapFileOutsideInput, EveryPrefixIsRefusedCleanly) {
    const std::string bytes = map_file_test::saveToBytes(*map_file_test::smallMap());
    auto map = slam::Map::build();
    for (std::size_t length = 0; length < bytes.size(); ++length) {
        const std::string prefix = bytes.substr(0, length);
        const Outcome outcome = load(*map, prefix);
        EXPECT_FALSE(outcome.loaded) << length;
        EXPECT_TRUE(outcome.error.empty()) << length << ": " << outcome.error;
        expectSoundOutcome(*map, outcome, prefix, "prefix of " + std::to_string(length));
    }
    const Outcome whole = load(*map, bytes);
    EXPECT_TRUE(whole.loaded);
    EXPECT_EQ(map->keyFrameCount(), 3u);
}

TEST(MapFileOutsideInput, SingleByteMutationsLoadOrAreRefusedCleanly) {
    const std::string bytes = map_file_test::saveToBytes(*map_file_test::smallMap());
    std::mt19937 random(2054);
    std::uniform_int_distribution<std::size_t> position(0, bytes.size() - 1);
    std::uniform_int_distribution<int> change(1, 255);
    auto map = slam::Map::build();
    int refused = 0;
    for (int i = 0; i < 2000; ++i) {
        std::string mutated = bytes;
        const std::size_t at = position(random);
        mutated[at] = static_cast<char>(mutated[at] ^ change(random));
        const Outcome outcome = load(*map, mutated);
        const std::string what = "byte " + std::to_string(at) + " of mutation " + std::to_string(i);
        if (!outcome.loaded) ++refused;
        expectSoundOutcome(*map, outcome, mutated, what);
        // What the reader accepts, the writer writes back readably.
        if (outcome.loaded) {
            auto again = slam::Map::build();
            EXPECT_EQ(
                errorOf([&] { EXPECT_TRUE(map_file_test::loadFromBytes(*again, map_file_test::saveToBytes(*map))); }),
                "<no exception>")
                << what;
            EXPECT_EQ(again->keyFrameCount(), map->keyFrameCount()) << what;
        }
    }
    // Most bytes are values that may take any content; some are counts and ids.
    EXPECT_GT(refused, 0);
}

TEST(MapFileOutsideInput, HugeCountsAllocateNothingLarge) {
    ORVANTA_SKIP_UNLESS_COUNTING_ALLOCATIONS();
    using map_file_test::Bytes;
    // Version text, descriptor table and map-point counts claiming the
    // largest sizes, followed by almost nothing.
    for (const Bytes &bytes : {Bytes().i32(0x7fffffff), Bytes().version().i32(0x7fffffff).i32(0x7fffffff),
                               Bytes().version().i32(0).i32(0).i32(0x7fffffff).i32(1)}) {
        auto map = slam::Map::build();
        const Outcome outcome = load(*map, bytes.text);
        EXPECT_FALSE(outcome.loaded);
        EXPECT_LT(outcome.allocatedBytes, 64u * 1024);
    }
}

} // namespace

namespace {

// Input that cannot seek, like a pipe: its size is not known in advance.
class UnseekableBuffer : public std::streambuf {
public:
    explicit UnseekableBuffer(std::string bytes) : bytes(std::move(bytes)) {
        setg(this->bytes.data(), this->bytes.data(), this->bytes.data() + this->bytes.size());
    }

private:
    std::string bytes;
};

TEST(MapFileOutsideInput, UnseekableInputIsCheckedLikeAFile) {
    const std::string bytes = map_file_test::saveToBytes(*map_file_test::smallMap());
    auto map = slam::Map::build();
    UnseekableBuffer whole(bytes);
    std::istream wholeStream(&whole);
    EXPECT_TRUE(slam::readMapBinary(*map, wholeStream, false));
    EXPECT_EQ(map->keyFrameCount(), 3u);

    // A descriptor size and count far beyond the input.
    using map_file_test::Bytes;
    UnseekableBuffer huge(Bytes().version().i32(0x7ffffff8).i32(0x7fffffff).i32(1).text);
    std::istream hugeStream(&huge);
    allocation_counting::start();
    EXPECT_FALSE(slam::readMapBinary(*map, hugeStream, false));
    allocation_counting::stop();
    if (allocation_counting::ENABLED) EXPECT_LT(allocation_counting::bytes, 64u * 1024);
    EXPECT_TRUE(map_file_test::isEmpty(*map));
}

} // namespace
