// The shape a record type declares (RESIDUALS, BLOCK_SIZES) is the shape its
// term writes: the own solver sizes its stack buffers from it, so a term
// that wrote more would write past them and one that wrote less would hand
// on stale values.

#include "solver/terms/tagged_evaluation.h"
#include "solver/terms/term_fixtures.h"

#include <gtest/gtest.h>

#include <cstring>
#include <type_traits>
#include <vector>

namespace {

using namespace term_fixtures;

template <class Record, class T, class = void>
struct HasPlainEvaluate : std::false_type {};
template <class Record, class T>
struct HasPlainEvaluate<Record, T,
                        std::void_t<decltype(std::declval<const Record &>().template evaluate<T>(
                            std::declval<const double *const *>(), std::declval<T *>(), std::declval<T *const *>()))>>
    : std::true_type {};

template <class T>
void evaluateRecord(const ResidualBlock::ImuFactor &record, const double *const *values, T *residual,
                    T *const *jacobians) {
    record.evaluate(defaultNoise(), values, residual, jacobians);
}

template <class T, class Record>
void evaluateRecord(const Record &record, const double *const *values, T *residual, T *const *jacobians) {
    record.template evaluate<T>(values, residual, jacobians);
}

// Written or not, told by the bits: a term may well write NaN.
template <class T>
bool untouched(T value, T sentinel) {
    return std::memcmp(&value, &sentinel, sizeof(T)) == 0;
}

// Counts the values a term writes into buffers longer than declared.
template <class T, class Record>
void checkShape(const Record &record, Random &random) {
    constexpr int rows = Record::RESIDUALS;
    constexpr int spare = 8;
    const T sentinel = T(-12345.678);
    std::vector<Block> blocks;
    for (int size : Record::BLOCK_SIZES) {
        blocks.push_back(size == 4 ? blockOf(random.rotation()) : vectorBlock(random.vector(size, 0.5)));
    }
    std::vector<const double *> values;
    for (const Block &b : blocks) values.push_back(b.data());
    std::vector<T> residual(rows + spare, sentinel);
    std::vector<std::vector<T>> jacobians;
    std::vector<T *> outputs;
    for (int size : Record::BLOCK_SIZES) jacobians.emplace_back(std::size_t(rows * size + spare), sentinel);
    for (auto &j : jacobians) outputs.push_back(j.data());
    evaluateRecord<T>(record, values.data(), residual.data(), outputs.data());

    for (int i = 0; i < rows + spare; ++i) EXPECT_EQ(untouched(residual[i], sentinel), i >= rows) << "residual " << i;
    for (std::size_t b = 0; b < jacobians.size(); ++b) {
        const int written = rows * Record::BLOCK_SIZES[b];
        for (int i = 0; i < written + spare; ++i) {
            EXPECT_EQ(untouched(jacobians[b][std::size_t(i)], sentinel), i >= written) << "block " << b << ", " << i;
        }
    }
}

template <class Record>
void checkBothPrecisions(Random &random) {
    if constexpr (HasPlainEvaluate<Record, double>::value || std::is_same<Record, ResidualBlock::ImuFactor>::value) {
        SCOPED_TRACE(testing::Message() << "tag " << Record::TAG);
        Record record;
        checkShape<float>(record, random);
        checkShape<double>(record, random);
    }
}

template <class... Records>
void checkEveryShape(solver::RecordTypes<Records...>) {
    Random random(17);
    (checkBothPrecisions<Records>(random), ...);
}

TEST(TermShapes, EveryTermWritesExactlyItsDeclaredRowsAndBlocks) { checkEveryShape(solver::TermRecords()); }

} // namespace
