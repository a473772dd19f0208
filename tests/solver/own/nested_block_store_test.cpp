// Filing, walking and factorising the per-variable blocks of the Schur
// normal equations.

#include "solver/own/nested_block_store.h"
#include "support/exception_message.h"
#include "support/speed_bias_chain.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using solver::MatrixX;
using solver::NestedBlockStore;
using Visit = std::pair<int, MatrixX<double>>;

// A times its transpose has no negative eigenvalues and the identity lifts them all to at least
// about 1, so the result is safely positive definite. The sine makes the entries repeatable, and
// the seed selects a different matrix.
Eigen::MatrixXd spd(int n, double seed) {
    Eigen::MatrixXd a = Eigen::MatrixXd::NullaryExpr(
        n, n, [&](Eigen::Index i, Eigen::Index j) { return std::sin(seed + 1.7 * double(i) + 0.9 * double(j)); });
    return a * a.transpose() + Eigen::MatrixXd::Identity(n, n);
}

// Copies each block, so the result stays valid after the store changes. The callback returns true
// throughout, because false would end the walk early.
std::vector<Visit> walk(NestedBlockStore<double> &store) {
    std::vector<Visit> visits;
    store.forEachBlock([&](int key, const MatrixX<double> &block, auto &) {
        visits.emplace_back(key, block);
        return true;
    });
    return visits;
}

TEST(NestedBlockStore, FirstAdditionEqualsInputAndLaterOnesAdd) {
    NestedBlockStore<double> store;
    const Eigen::MatrixXd a = spd(3, 1), b = spd(3, 2);
    store.add(5, 5, a);
    // Exact equality: the first addition must set the block and not add to whatever its storage
    // held. Only the later sum is allowed rounding.
    ASSERT_EQ(walk(store).at(0).second, a);
    store.add(5, 5, b);
    const auto visits = walk(store);
    ASSERT_EQ(visits.size(), 1u);
    EXPECT_TRUE(visits[0].second.isApprox(a + b, 1e-15));
}

TEST(NestedBlockStore, WalkOrderSmallThenLargeThenNested) {
    NestedBlockStore<double> store;
    // Keys from 100 on belong to one nested 6x6 block, so an addition at (103, 101) lands at row
    // 3, column 1 inside it.
    store.configure(100, 6);
    store.add(40, 40, spd(4, 1)); // large
    store.add(9, 9, spd(3, 2)); // small
    store.add(103, 101, Eigen::MatrixXd::Constant(2, 2, 1.5)); // nested at (3, 1)
    store.add(0, 0, spd(3, 3)); // small
    store.add(20, 20, spd(9, 4)); // large
    const auto visits = walk(store);
    std::vector<int> keys;
    for (const auto &v : visits) keys.push_back(v.first);
    // Each group is walked in order of arrival, not by key: 9 before 0, then 40 before 20. A 3x3
    // block counts as small, 4x4 and 9x9 as large, and the nested block comes last under its first
    // key.
    EXPECT_EQ(keys, (std::vector<int>{9, 0, 40, 20, 100}));
    EXPECT_EQ(store.small().size(), 2);
    EXPECT_EQ(store.large().size(), 2);
    // What was not added must read as zero, including the mirrored position (1, 3): the store does
    // not fill in the other triangle.
    Eigen::MatrixXd expected = Eigen::MatrixXd::Zero(6, 6);
    expected.block(3, 1, 2, 2).setConstant(1.5);
    EXPECT_EQ(visits.back().second, expected);
}

TEST(NestedBlockStore, FalseStopsTheWalkAlsoOnTheNestedBlock) {
    NestedBlockStore<double> store;
    store.configure(10, 3);
    store.add(0, 0, spd(3, 1));
    store.add(3, 3, spd(3, 2));
    store.add(10, 10, spd(3, 3));
    // The walk has three stops: two small blocks and the nested one. Stopping at 0 leaves from the
    // small group, stopping at 2 from the nested block.
    for (int stopAt : {0, 2}) {
        int calls = 0;
        // The counter also rises on the call that returns false, hence stopAt + 1 calls in all.
        const bool done = store.forEachBlock([&](int, const MatrixX<double> &, auto &) { return calls++ != stopAt; });
        EXPECT_FALSE(done);
        EXPECT_EQ(calls, stopAt + 1);
    }
}

TEST(NestedBlockStore, ClearReusesSlotsFromZero) {
    NestedBlockStore<double> store;
    // Fills ten slots with the keys 0, 3, ..., 27. None of the keys added after the clear is among
    // them, so an old key that is still found means the index was not reset.
    for (int k = 0; k < 10; ++k) store.add(3 * k, 3 * k, spd(3, k));
    store.clear();
    for (int k : {50, 7, 13}) store.add(k, k, spd(3, k));
    // Slots are handed out in order of arrival, so the key 50 gets slot 0 although it is the
    // largest.
    EXPECT_EQ(store.small().slotOf(50), 0);
    EXPECT_EQ(store.small().slotOf(7), 1);
    EXPECT_EQ(store.small().slotOf(13), 2);
    EXPECT_EQ(store.small().slotOf(0), -1);
    const auto visits = walk(store);
    ASSERT_EQ(visits.size(), 3u);
    EXPECT_EQ(visits[1].second, spd(3, 7)); // fresh sums, not the old slot's
}

TEST(NestedBlockStore, FloatBlocksAreConvertedEntryByEntry) {
    NestedBlockStore<double> store;
    const Eigen::MatrixXf f = spd(3, 1).cast<float>();
    store.add(0, 0, f);
    // Every float has an exact double, so no tolerance is needed; in the other direction each
    // entry must be rounded once, as cast does.
    EXPECT_EQ(walk(store).at(0).second, f.cast<double>());
    NestedBlockStore<float> narrow;
    narrow.add(0, 0, spd(4, 2));
    bool seen = false;
    narrow.forEachBlock([&](int, const MatrixX<float> &block, auto &) {
        seen = (block == spd(4, 2).cast<float>());
        return true;
    });
    EXPECT_TRUE(seen);
}

TEST(NestedBlockStore, FactorizeScalesTheDiagonalByOnePlusLambda) {
    // One size on each side of the split between small and large blocks.
    for (int n : {3, 5}) {
        NestedBlockStore<double>::Solver solver;
        const Eigen::MatrixXd block = spd(n, n);
        const Eigen::VectorXd rhs = Eigen::VectorXd::LinSpaced(n, 1, 2);
        for (double lambda : {0.0, 1.0}) {
            Eigen::MatrixXd damped = block;
            // The damping scales the diagonal instead of adding a constant: lambda 1 doubles it
            // and lambda 0 leaves the block as it is.
            damped.diagonal() *= 1 + lambda;
            ASSERT_TRUE(solver.factorize(block, lambda));
            const Eigen::MatrixXd x = solver.solve(rhs);
            EXPECT_TRUE(x.isApprox(damped.ldlt().solve(rhs), 1e-12)) << n << " " << lambda;
        }
    }
}

TEST(NestedBlockStore, ZeroPivotContributesNothing) {
    NestedBlockStore<double>::Solver solver;
    // With the diagonal (2, 0, 4) and the right-hand side (2, 5, 8) the solution is (2/2, 0, 8/4)
    // = (1, 0, 2). The 5 facing the zero pivot is dropped rather than divided by zero.
    Eigen::MatrixXd block = Eigen::MatrixXd::Zero(3, 3);
    block(0, 0) = 2;
    block(2, 2) = 4;
    ASSERT_TRUE(solver.factorize(block, 0));
    const Eigen::MatrixXd x = solver.solve(Eigen::Vector3d(2, 5, 8));
    EXPECT_EQ(x, Eigen::MatrixXd(Eigen::Vector3d(1, 0, 2)));
}

TEST(NestedBlockStore, BatchedSolveEqualsTheColumnSolve) {
    // Sizes around the substitution panels (16 rows), a small block, and a
    // block with zero pivots (rows and columns 4 and 20 empty), each for one
    // and for a full batch of columns.
    struct Case {
        int size;
        bool singular;
    } cases[] = {{3, false}, {5, false}, {16, false}, {17, false}, {40, false}, {40, true}};
    for (const Case &c : cases) {
        Eigen::MatrixXd block = spd(c.size, c.size);
        if (c.singular) {
            // Rows 4 and 20 lie in different 16-row panels. Clearing row and column together keeps
            // the block symmetric.
            for (int i : {4, 20}) {
                block.row(i).setZero();
                block.col(i).setZero();
            }
        }
        NestedBlockStore<double>::Solver solver;
        // Because the damping multiplies the diagonal, an empty row stays empty: 0 * 1.5 is still
        // 0.
        ASSERT_TRUE(solver.factorize(block, 0.5));
        for (int w : {1, NestedBlockStore<double>::Solver::SOLVE_BATCH_COLUMNS}) {
            SCOPED_TRACE(testing::Message() << c.size << (c.singular ? " singular" : "") << ", " << w << " columns");
            // The values vary with row and column, so mixed-up columns in a batch would show.
            const Eigen::MatrixXd rhs = Eigen::MatrixXd::NullaryExpr(
                c.size, w, [](Eigen::Index i, Eigen::Index j) { return std::cos(0.3 * double(i) + 1.1 * double(j)); });
            const Eigen::MatrixXd expected = solver.solve(rhs);
            // solveColumnsInPlace overwrites its input, so it works on a copy; rhs is
            // column-major, as the map below expects.
            std::vector<double> buffer(rhs.data(), rhs.data() + rhs.size());
            Eigen::Map<Eigen::MatrixXd> x(buffer.data(), c.size, w);
            solver.solveColumnsInPlace(x);
            EXPECT_TRUE(x.isApprox(expected, 1e-12));
            // The empty rows get exactly nothing.
            if (c.singular) EXPECT_EQ(x.row(4).cwiseAbs().maxCoeff(), 0.0);
        }
    }
}

// A speed-and-bias chain with rows scaled over six decades as velocities and
// biases are.
Eigen::MatrixXd blockChain(int blocks) {
    const int n = 9 * blocks;
    const Eigen::MatrixXd h = test::speedBiasChain(blocks);
    // The exponent runs from -3 for the first row of each group of nine to 8 * 0.75 - 3 = 3 for
    // the last. Scaling rows and columns alike keeps the matrix symmetric.
    const Eigen::VectorXd scale =
        Eigen::VectorXd::NullaryExpr(n, [](Eigen::Index i) { return std::pow(10.0, double(i % 9) * 0.75 - 3); });
    return scale.asDiagonal() * h * scale.asDiagonal();
}

TEST(NestedBlockStore, BandedBlocksSolveAsTheDenseFactorisation) {
    // The band is taken only where it is exact and safe; every case must
    // solve the damped block whichever path it takes.
    struct Case {
        const char *name;
        // Nine rows per block: 20 blocks give 180 rows, while 3 give only 27, for which the dense
        // path is expected.
        int blocks;
        // Alters the chain before it is factorised. The far coupling sits 167 rows off the
        // diagonal, and the negated diagonal entry rules out a positive definite block.
        void (*change)(Eigen::MatrixXd &);
        bool banded;
    } cases[] = {
        {"chain of 20", 20, [](Eigen::MatrixXd &) {}, true},
        {"chain of 3", 3, [](Eigen::MatrixXd &) {}, false},
        {"one coupling far off the band", 20, [](Eigen::MatrixXd &h) { h(170, 3) = h(3, 170) = 1e-4; }, false},
        {"an indefinite row", 20, [](Eigen::MatrixXd &h) { h(60, 60) = -h(60, 60); }, false},
        {"an empty row", 20,
         [](Eigen::MatrixXd &h) {
             h.row(40).setZero();
             h.col(40).setZero();
         },
         false},
    };
    for (const Case &c : cases) {
        Eigen::MatrixXd block = blockChain(c.blocks);
        c.change(block);
        const int n = int(block.rows());
        const Eigen::MatrixXd rhs = Eigen::MatrixXd::NullaryExpr(
            n, NestedBlockStore<double>::Solver::SOLVE_BATCH_COLUMNS,
            [](Eigen::Index i, Eigen::Index j) { return std::cos(0.3 * double(i) + 1.1 * double(j)); });
        for (double lambda : {0.0, 0.5}) {
            SCOPED_TRACE(testing::Message() << c.name << ", lambda " << lambda);
            Eigen::MatrixXd damped = block;
            damped.diagonal() *= 1 + lambda;
            NestedBlockStore<double>::Solver solver;
            ASSERT_TRUE(solver.factorize(block, lambda));
            // The expected path is the same for both lambdas: damping neither moves an entry nor
            // changes the sign of a diagonal entry.
            EXPECT_EQ(solver.banded(), c.banded);
            const Eigen::MatrixXd x = solver.solve(rhs);
            std::vector<double> buffer(rhs.data(), rhs.data() + rhs.size());
            Eigen::Map<Eigen::MatrixXd> batch(buffer.data(), n, rhs.cols());
            solver.solveColumnsInPlace(batch);
            EXPECT_TRUE(batch.isApprox(x, 1e-12));
            const Eigen::MatrixXd reference = damped.ldlt().solve(rhs);
            // The wide scaling lets two good factorisations differ noticeably, so this bound is
            // loose; the residual check below is the strict one.
            EXPECT_TRUE(x.isApprox(reference, 1e-8)) << (x - reference).cwiseAbs().maxCoeff();
            // The empty row needs its own check: x is zero there while rhs is not, so the residual
            // cannot vanish. The std::string compares the text and not the pointers.
            if (std::string(c.name) == "an empty row") {
                EXPECT_EQ(x.row(40).cwiseAbs().maxCoeff(), 0.0);
            } else {
                // Against the block itself, not only the other factorisation:
                // a backward-stable solve's residual is rounding of |A||x|.
                EXPECT_LT((damped * x - rhs).norm(), 1e-13 * damped.norm() * x.norm());
            }
        }
    }
}

TEST(NestedBlockStore, CallerErrorsAreRejected) {
    NestedBlockStore<double> store;
    // The nested range covers the keys 6 to 8. A 3x3 block at 7 would need 7 to 9, and the pair
    // (12, 9) has two different keys outside the range.
    store.configure(6, 3);
    store.add(0, 0, spd(3, 1));
    // Another shape for an existing key.
    EXPECT_EQ(errorOf([&] { store.add(0, 0, spd(2, 1)); }), "Orvanta error: x:1404");
    // A coupling between eliminated variables outside the nested group.
    EXPECT_EQ(errorOf([&] { store.add(12, 9, spd(3, 1)); }), "Orvanta error: x:1405");
    // A nested-range block that would reach past the nested block.
    EXPECT_EQ(errorOf([&] { store.add(7, 7, spd(3, 1)); }), "Orvanta error: x:1405");
    // The failed additions must leave the stored block as it was.
    EXPECT_EQ(walk(store).at(0).second, spd(3, 1));
}

} // namespace
