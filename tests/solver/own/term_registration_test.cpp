// Every residual-block type of ORVANTA_RESIDUAL_BLOCK_TERMS, added through its
// own add operation, is stored under its tag, takes its rows and comes back
// from its evaluation with its shape: the rows it declares and one Jacobian
// block per variable parameter block, in block order.

#include "parameters/parameters.h"
#include "recording_callback.h"
#include "solver/own/problem_adapter_impl.h"
#include "solver/own/residual_block_store.h"

#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <string>
#include <vector>

namespace {

using solver::ProblemAdapter;
using Blocks = ProblemAdapter::ResidualBlock;

// The adapter's own add operation of each listed type.
#define ORVANTA_NAMED_ADD(Type)                                                                                        \
    ProblemAdapter::ResidualHandle addNamed(ProblemAdapter &adapter, const Blocks::Type &record) {                     \
        return adapter.add##Type(record);                                                                              \
    }
// The expansion gives one addNamed overload per listed type, so the template below can pass its
// Record and overload resolution picks the matching named add. It has to come before
// checkRegistration, which calls these overloads.
ORVANTA_RESIDUAL_BLOCK_TERMS(ORVANTA_NAMED_ADD)
#undef ORVANTA_NAMED_ADD

// One variable block per size (a pose's orientation for 4, its position held
// constant); a 1-value block is left to the adapter, as the switch weight is.
struct RegisteredBlocks {
    // The adapter is handed raw pointers into these vectors, so they must stay alive and unresized
    // until the evaluation is done. A deque leaves references to earlier elements valid as it
    // grows.
    std::deque<std::vector<double>> memory;
    std::vector<double *> addresses;
    std::vector<int> tangentOffsets; // -1 where the block is held constant

    // Builds memory for each size in order and registers it with the adapter by that size, so
    // addresses[i] always belongs to sizes[i].
    template <std::size_t N>
    RegisteredBlocks(ProblemAdapter &adapter, const std::array<int, N> &sizes) {
        for (int size : sizes) {
            double *values = nullptr;
            // A pose takes two vectors but gives one address, that of the orientation. The
            // quaternion is near unit length: 0.01 + 0.04 + 0.09 + 0.859 = 0.999.
            if (size == 4) {
                double *position = memory.emplace_back(std::vector<double>{1, 2, 3}).data();
                values = memory.emplace_back(std::vector<double>{0.1, -0.2, 0.3, 0.927}).data();
                adapter.addPoseBlock({position, values, true, false});
            } else {
                std::vector<double> &block = memory.emplace_back(std::vector<double>(std::size_t(size)));
                // Distinct non-zero values, for example 0.5, 0.75, 1.0 for a point, so that the
                // components of a block can't be mistaken for each other.
                for (int i = 0; i < size; ++i) block[std::size_t(i)] = 0.5 + 0.25 * i;
                values = block.data();
                if (size == 3) adapter.addPointBlock({values});
                if (size == 9) adapter.addSpeedBiasBlock({values}, false);
            }
            addresses.push_back(values);
        }
    }
};

// Adds the same record twice to a fresh adapter, then walks the recorded callback calls with one
// running index. The expected widths and offsets are read from the adapter's block records, so the
// test fixes the order and shape of the calls, not the numeric values of residuals or Jacobians.
template <class Record>
void checkRegistration() {
    // All types fail on the same source lines, so the tag is what tells them apart in the output.
    SCOPED_TRACE(testing::Message() << "tag " << Record::TAG);

    odometry::Parameters parameters;
    auto adapter = solver::buildProblemAdapter(parameters, 0);
    RegisteredBlocks blocks(*adapter, Record::BLOCK_SIZES);
    Record record;
    // The record refers to parameter memory by address, in the order of BLOCK_SIZES; the same
    // addresses are later used to look up the block records.
    for (std::size_t i = 0; i < Record::BLOCK_SIZES.size(); ++i) record.parameterBlocks[i] = blocks.addresses[i];
    // A second block of the type starts where the first one's rows end.
    EXPECT_EQ(addNamed(*adapter, record), 1u);
    // Handles count up from 1. Both copies share the same parameter blocks, so only their rows
    // differ.
    EXPECT_EQ(addNamed(*adapter, record), 2u);

    auto &problem = *solver::asDoubleProblem(*adapter);
    EXPECT_EQ(problem.residualSize(), 2 * Record::RESIDUALS);
    std::vector<int> expectedWidths, expectedOffsets;
    for (std::size_t i = 0; i < Record::BLOCK_SIZES.size(); ++i) {
        const solver::BlockRecord &block = adapter->blockRecord(blocks.addresses[i]);
        // A constant block gets no Jacobian call, so it must not add an expected entry either, or
        // all later comparisons would shift by one.
        if (block.constantMemory) continue;
        // The Jacobian width is the tangent size, which need not equal the number of stored values
        // in BLOCK_SIZES.
        expectedWidths.push_back(block.tangentSize);
        expectedOffsets.push_back(block.tangentOffset);
    }

    RecordingCallback<double> callback;
    Eigen::VectorXd state(problem.stateSize());
    problem.evaluate(state, &callback);
    std::size_t call = 0;
    for (int copy = 0; copy < 2; ++copy) {
        // ASSERT leaves this function before calls is indexed past its end; the remaining types
        // are still checked.
        ASSERT_LT(call, callback.calls.size());
        EXPECT_EQ(callback.calls[call].kind, "begin");
        EXPECT_EQ(callback.calls[call].rows, Record::RESIDUALS);
        // The first copy starts at row 0 and the second at RESIDUALS, directly after it.
        EXPECT_EQ(callback.calls[call].offset, copy * Record::RESIDUALS);
        ++call;
        // Both counters advance together: b selects the expectation, call the recorded event. With
        // no variable block the loop is skipped and "end" must follow "begin" at once.
        for (std::size_t b = 0; b < expectedWidths.size(); ++b, ++call) {
            ASSERT_LT(call, callback.calls.size());
            EXPECT_EQ(callback.calls[call].kind, "jacobian") << "block " << b;
            EXPECT_EQ(callback.calls[call].rows, Record::RESIDUALS) << "block " << b;
            EXPECT_EQ(callback.calls[call].cols, expectedWidths[b]) << "block " << b;
            EXPECT_EQ(callback.calls[call].offset, expectedOffsets[b]) << "block " << b;
        }
        ASSERT_LT(call, callback.calls.size());
        EXPECT_EQ(callback.calls[call++].kind, "end");
    }
    // Catches surplus calls after the second "end", which the checks above would not see.
    EXPECT_EQ(call, callback.calls.size());
}

// The unnamed argument only carries the type list for deduction. The comma fold then runs the
// check once per type, in list order.
template <class... Records>
void checkEveryRegistration(solver::RecordTypes<Records...>) {
    (checkRegistration<Records>(), ...);
}

TEST(TermRegistration, EveryListedTypeIsStoredAndEvaluatedWithItsShape) {
    checkEveryRegistration(solver::TermRecords());
}

TEST(TermRegistration, StoreCountsEachTypeApart) {
    odometry::Parameters parameters;
    solver::ResidualBlockStore store{solver::NoiseParameters(parameters)};
    solver::BlockRecord record;
    // One default record serves as every parameter block, since only the bookkeeping of the store
    // is looked at.
    const solver::BlockRecord *r = &record;
    store.push(Blocks::GravityPrior(), {r});
    store.push(Blocks::PosePrior(), {r, r});
    store.push(Blocks::GravityPrior(), {r});
    EXPECT_EQ(store.count<Blocks::GravityPrior>(), 2u);
    EXPECT_EQ(store.count<Blocks::PosePrior>(), 1u);
    EXPECT_EQ(store.count<Blocks::ImuFactor>(), 0u);
    ASSERT_EQ(store.size(), 3u);
    // Entries keep the order of insertion across types, so the pose prior pushed second is entry
    // 1.
    EXPECT_EQ(store.entries()[1].tag, 8);
    // The index counts within a type from zero: the last entry is the second gravity prior, hence
    // 1 and not its overall position 2.
    EXPECT_EQ(store.entries()[2].index, 1);
    store.clear();
    EXPECT_EQ(store.count<Blocks::GravityPrior>(), 0u);
    EXPECT_EQ(store.size(), 0u);
}

} // namespace
