// The Schur-complement matrix against dense linear algebra on the full
// system, and its checks of the solution.

#include "solver/own/schur_matrix.h"
#include "solver/own/schur_problem.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <limits>

namespace {

using schur_problem::makeProblem;
using schur_problem::Problem;
using schur_problem::Shape;

struct Case {
    const char *name;
    Shape shape;
    bool single;
    double lambda;
};

std::vector<Case> cases() {
    const Shape keptOnly{{6, 3, 4}, {}, {}};
    // Each point sees two neighbouring kept variables: with three, its fold
    // columns are one run or two apart; with two, every kept column.
    const Shape withPoints{{6, 6, 3}, {}, {3, 3, 3, 2, 3, 4, 1}};
    const Shape pointsSeeingEveryKept{{6, 6}, {}, {3, 2, 1, 4}};
    const Shape nestedAndPoints{{6, 6, 6}, {9, 9}, {3, 3, 3, 3, 4}};
    const Shape eliminatedOnly{{}, {}, {3, 3, 5}};
    std::vector<Case> out;
    for (double lambda : {0.0, 0.01, 1.0}) {
        for (bool single : {false, true}) {
            out.push_back({"kept only", keptOnly, single, lambda});
            out.push_back({"kept and points", withPoints, single, lambda});
            out.push_back({"points seeing every kept variable", pointsSeeingEveryKept, single, lambda});
            out.push_back({"kept, nested group and points", nestedAndPoints, single, lambda});
            out.push_back({"no kept variable", eliminatedOnly, single, lambda});
        }
    }
    return out;
}

// The reduced system of the kept range [a, a + c) after marginalising every
// later index out; indices before a take no part.
void denseMarginal(const Eigen::MatrixXd &h, const Eigen::VectorXd &r, int a, int c, Eigen::MatrixXd &out,
                   Eigen::VectorXd &outRhs) {
    const int t = a + c, rest = int(h.rows()) - t;
    const Eigen::LDLT<Eigen::MatrixXd> f(h.bottomRightCorner(rest, rest));
    const Eigen::MatrixXd cross = h.block(t, a, rest, c);
    out = h.block(a, a, c, c) - cross.transpose() * f.solve(cross);
    outRhs = r.segment(a, c) - cross.transpose() * f.solve(r.tail(rest));
}

double tolerance(bool single) { return single ? 2e-3 : 1e-9; }

TEST(SchurMatrix, MatchesDenseAlgebraOnTheDampedFullSystem) {
    for (const Case &c : cases()) {
        SCOPED_TRACE(std::string(c.name) + (c.single ? " float" : " double") + " lambda " + std::to_string(c.lambda));
        const Problem p = makeProblem(c.shape, 7);
        auto m = solver::DenseSchurMatrix::create(c.single);
        p.fill(*m);
        m->setDamping(c.lambda);
        const Eigen::MatrixXd h = p.damped(c.lambda);
        const Eigen::VectorXd expected = h.ldlt().solve(p.rhs);

        Eigen::VectorXd x = Eigen::VectorXd::Zero(p.size);
        ASSERT_TRUE(m->solve(x, p.rhs));
        EXPECT_LT((x - expected).norm(), tolerance(c.single) * expected.norm());

        // The eliminated part is the back-substitution of the kept one.
        const int k = p.keptSize, e = p.size - k;
        const Eigen::VectorXd xe =
            h.bottomRightCorner(e, e).ldlt().solve(p.rhs.tail(e) - h.bottomLeftCorner(e, k) * x.head(k));
        EXPECT_LT((x.tail(e) - xe).norm(), tolerance(c.single) * (1 + xe.norm()));

        // The reduced matrix is the dense Schur complement.
        Eigen::MatrixXd reduced, expectedReduced;
        Eigen::VectorXd kept, expectedRhs;
        m->debugDump(true, p.rhs, nullptr, &reduced, &kept);
        denseMarginal(h, p.rhs, 0, k, expectedReduced, expectedRhs);
        EXPECT_LT((reduced - expectedReduced).norm(), tolerance(c.single) * (1 + expectedReduced.norm()));

        // Marginal systems: a range with trailing kept entries, and the whole.
        if (k >= 9) {
            Eigen::MatrixXd out;
            Eigen::VectorXd outRhs;
            ASSERT_TRUE(m->marginalizeRange(p.rhs, 3, 6, out, outRhs));
            denseMarginal(h, p.rhs, 3, 6, expectedReduced, expectedRhs);
            EXPECT_LT((out - expectedReduced).norm(), tolerance(c.single) * (1 + expectedReduced.norm()));
            EXPECT_LT((outRhs - expectedRhs).norm(), tolerance(c.single) * (1 + expectedRhs.norm()));
            for (int a : {0, 4}) {
                ASSERT_TRUE(m->marginalizeRange(p.rhs, a, k, out, outRhs));
                EXPECT_EQ(out.rows(), k);
                EXPECT_EQ(outRhs.size(), k);
            }
            denseMarginal(h, p.rhs, 0, k, expectedReduced, expectedRhs);
            EXPECT_LT((out - expectedReduced).norm(), tolerance(c.single) * (1 + expectedReduced.norm()));
            EXPECT_LT((outRhs - expectedRhs).norm(), tolerance(c.single) * (1 + expectedRhs.norm()));
        }
    }
}

TEST(SchurMatrix, KeptOnlyReducedMatrixIsTheMirroredCouplingsPlusDampedDiagonalBlocks) {
    const Problem p = makeProblem({{6, 3, 4}, {}, {}}, 3);
    auto m = solver::DenseSchurMatrix::create(false);
    p.fill(*m);
    m->setDamping(0.5);
    Eigen::MatrixXd reduced;
    m->debugDump(true, p.rhs, nullptr, &reduced, nullptr);
    EXPECT_TRUE(reduced.isApprox(p.damped(0.5), 1e-14));
}

// One kept variable and nothing else: H = [h], rhs = [r].
std::unique_ptr<solver::SchurMatrix> scalarSystem(double h, bool single = false) {
    auto m = solver::DenseSchurMatrix::create(single);
    m->resize(1, 1, 0);
    m->setZero();
    m->addBlock(0, 0, solver::BlockView<double>(&h, 1, 1));
    return m;
}

TEST(SchurMatrix, NegativePivotFailsForAnyDampingAndLeavesXUntouched) {
    auto m = solver::DenseSchurMatrix::create(false);
    m->resize(3, 3, 0);
    m->setZero();
    const Eigen::Matrix3d block = Eigen::Vector3d(2, -1, 3).asDiagonal();
    m->addBlock(0, 0, solver::BlockView<double>(block.data(), 3, 3));
    for (double lambda : {0.0, 0.01, 1.0, 1e6}) {
        m->setDamping(lambda);
        Eigen::VectorXd x = Eigen::VectorXd::Constant(3, 7);
        EXPECT_FALSE(m->solve(x, Eigen::VectorXd(Eigen::VectorXd::Ones(3))));
        EXPECT_EQ(x, Eigen::VectorXd::Constant(3, 7));
    }
}

TEST(SchurMatrix, MarginalizeRangeRefusesANegativeTrailingPivot) {
    auto m = solver::DenseSchurMatrix::create(false);
    m->resize(2, 2, 0);
    m->setZero();
    const double kept = 1, trailing = -1;
    m->addBlock(0, 0, solver::BlockView<double>(&kept, 1, 1));
    m->addBlock(1, 1, solver::BlockView<double>(&trailing, 1, 1));
    Eigen::MatrixXd out = Eigen::MatrixXd::Constant(1, 1, 9);
    Eigen::VectorXd outRhs = Eigen::VectorXd::Constant(1, 9);
    EXPECT_FALSE(m->marginalizeRange(Eigen::VectorXd(Eigen::VectorXd::Ones(2)), 0, 1, out, outRhs));
    EXPECT_EQ(out(0, 0), 9);
    EXPECT_EQ(outRhs[0], 9);
    // The whole system is returned without that check.
    EXPECT_TRUE(m->marginalizeRange(Eigen::VectorXd(Eigen::VectorXd::Ones(2)), 0, 2, out, outRhs));
    EXPECT_EQ(out, Eigen::Vector2d(1, -1).asDiagonal().toDenseMatrix());
}

TEST(SchurMatrix, SolutionCheck) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Bound {
        double rhs;
        bool valid;
    };
    for (const Bound &b :
         {Bound{1e100, true}, Bound{2e100, false}, Bound{inf, false}, Bound{-inf, false}, Bound{std::nan(""), false}}) {
        auto m = scalarSystem(1);
        Eigen::VectorXd x(1);
        EXPECT_EQ(m->solve(x, Eigen::VectorXd(Eigen::VectorXd::Constant(1, b.rhs))), b.valid) << b.rhs;
    }
    // Single precision: the largest finite value passes, infinity does not.
    auto f = scalarSystem(1, true);
    Eigen::VectorXf xf(1);
    EXPECT_TRUE(f->solve(xf, Eigen::VectorXf(Eigen::VectorXf::Constant(1, std::numeric_limits<float>::max()))));
    EXPECT_FALSE(f->solve(xf, Eigen::VectorXf(Eigen::VectorXf::Constant(1, std::numeric_limits<float>::infinity()))));
    EXPECT_TRUE(
        solver::isValidVector(Eigen::VectorXf(Eigen::VectorXf::Constant(2, std::numeric_limits<float>::max()))));
    EXPECT_FALSE(solver::isValidVector(Eigen::VectorXd(Eigen::VectorXd::Constant(2, std::nan("")))));
}

TEST(SchurMatrix, UpperBlocksAreIgnoredAndRepeatedBlocksAdd) {
    const Problem p = makeProblem({{3, 3}, {}, {3}}, 5);
    auto m = solver::DenseSchurMatrix::create(false);
    p.fill(*m);
    Eigen::MatrixXd before, after;
    m->debugDump(false, p.rhs, &before, nullptr, nullptr);
    const Eigen::MatrixXd block = Eigen::MatrixXd::Ones(3, 3);
    m->addBlock(0, 3, solver::BlockView<double>(block.data(), 3, 3));
    m->addBlock(0, 6, solver::BlockView<double>(block.data(), 3, 3));
    m->debugDump(false, p.rhs, &after, nullptr, nullptr);
    EXPECT_EQ(before, after);
    m->addBlock(6, 0, solver::BlockView<double>(block.data(), 3, 3));
    m->addBlock(6, 0, solver::BlockView<double>(block.data(), 3, 3));
    m->debugDump(false, p.rhs, &after, nullptr, nullptr);
    Eigen::MatrixXd expected = before;
    expected.block(6, 0, 3, 3).array() += 2;
    expected.block(0, 6, 3, 3).array() += 2;
    EXPECT_TRUE(after.isApprox(expected, 1e-15));
}

TEST(SchurMatrix, DampingChangesWithoutRebuild) {
    const Problem p = makeProblem({{6, 6}, {9}, {3, 3}}, 11);
    auto m = solver::DenseSchurMatrix::create(false);
    p.fill(*m);
    Eigen::VectorXd first(p.size), second(p.size), again(p.size);
    m->setDamping(0.1);
    ASSERT_TRUE(m->solve(first, p.rhs));
    m->setDamping(10);
    ASSERT_TRUE(m->solve(second, p.rhs));
    EXPECT_LT((second - p.damped(10).ldlt().solve(p.rhs)).norm(), 1e-9);
    m->setDamping(0.1);
    ASSERT_TRUE(m->solve(again, p.rhs));
    EXPECT_EQ(first, again);
}

// One matrix refilled from problem to problem, as the solver refills it each
// iteration: a coupling left over from an earlier fill (same shape, other
// points, or a shape changed and back, within the storage or past it) would
// change the solution, which must be the fresh matrix's to the bit.
TEST(SchurMatrix, RefillingLeavesNothingOfTheEarlierProblem) {
    // The first two share every size, but their points sit at other rows
    // and see other kept variables; the third and fourth change the shape;
    // the fifth has far more points and kept columns than any before (new
    // storage) and the sixth shrinks back within it.
    const std::vector<Problem> problems{
        makeProblem({{6, 6, 3}, {}, {3, 3, 3, 2, 3, 4, 1}}, 21),
        makeProblem({{6, 6, 3}, {}, {1, 4, 3, 2, 3, 3, 3}}, 22),
        makeProblem({{6, 3, 6, 6}, {9}, {3, 3, 2}}, 23),
        makeProblem({{6, 6, 3}, {}, {3, 2, 3, 3, 1, 4, 3}}, 24),
        makeProblem({{6, 6, 6, 6, 6, 3}, {}, {3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3, 3}}, 25),
        makeProblem({{6, 6}, {}, {3, 2, 3, 3}}, 26),
    };
    for (bool single : {false, true}) {
        SCOPED_TRACE(single ? "float" : "double");
        auto reused = solver::DenseSchurMatrix::create(single);
        for (std::size_t i = 0; i < problems.size(); ++i) {
            SCOPED_TRACE("problem " + std::to_string(i));
            const Problem &p = problems[i];
            auto fresh = solver::DenseSchurMatrix::create(single);
            p.fill(*reused);
            p.fill(*fresh);
            reused->setDamping(0.01);
            fresh->setDamping(0.01);
            Eigen::VectorXd x(p.size), expected(p.size);
            ASSERT_TRUE(reused->solve(x, p.rhs));
            ASSERT_TRUE(fresh->solve(expected, p.rhs));
            EXPECT_EQ(x, expected);
            const Eigen::VectorXd dense = p.damped(0.01).ldlt().solve(p.rhs);
            EXPECT_LT((x - dense).norm(), tolerance(single) * dense.norm());
        }
    }
}

TEST(SchurMatrix, DebugDump) {
    const Problem p = makeProblem({{6, 3}, {9}, {3, 3, 4}}, 13);
    auto m = solver::DenseSchurMatrix::create(false);
    p.fill(*m);
    m->setDamping(2);
    Eigen::MatrixXd undamped, expected;
    Eigen::VectorXd kept, expectedRhs;
    m->debugDump(false, p.rhs, nullptr, &undamped, &kept);
    denseMarginal(p.hessian, p.rhs, 0, p.keptSize, expected, expectedRhs);
    EXPECT_LT((undamped - expected).norm(), 1e-9 * expected.norm());
    EXPECT_LT((kept - expected.ldlt().solve(expectedRhs)).norm(), 1e-9 * (1 + kept.norm()));
    // The damping is back: a solve uses it.
    Eigen::VectorXd x(p.size);
    ASSERT_TRUE(m->solve(x, p.rhs));
    EXPECT_LT((x - p.damped(2).ldlt().solve(p.rhs)).norm(), 1e-9 * x.norm());
    // With only the Hessian requested no solve runs (the rhs is not read).
    Eigen::MatrixXd hessian;
    m->debugDump(true, Eigen::VectorXd(1), &hessian, nullptr, nullptr);
    // Kept couplings and the coupling with eliminated variables are mirrored;
    // blocks of the store (the nested group's lower triangle) stand as stored.
    const int k = p.keptSize, e = p.size - k;
    EXPECT_LT((hessian.leftCols(k) - hessian.topRows(k).transpose()).norm(), 1e-12);
    Eigen::MatrixXd expectedHessian = p.hessian;
    for (const auto &a : p.nested) {
        for (const auto &b : p.nested) {
            if (a.offset < b.offset) expectedHessian.block(a.offset, b.offset, a.size, b.size).setZero();
        }
    }
    EXPECT_TRUE(hessian.isApprox(expectedHessian, 1e-14));
    EXPECT_EQ(hessian.rows(), k + e);
}

TEST(SchurMatrix, CallerErrorsAreInternalErrors) {
    const Problem p = makeProblem({{6}, {}, {3, 3}}, 17);
    auto m = solver::DenseSchurMatrix::create(false);
    p.fill(*m);
    Eigen::VectorXd x(p.size), shortX(p.size - 1);
    EXPECT_EQ(errorOf([&] { m->solve(x, Eigen::VectorXd(p.size + 1)); }), "Orvanta error: x:1406");
    EXPECT_EQ(errorOf([&] { m->solve(shortX, p.rhs); }), "Orvanta error: x:1406");
    // Two map points coupled with each other.
    const Eigen::MatrixXd block = Eigen::MatrixXd::Ones(3, 3);
    EXPECT_EQ(errorOf([&] { m->addBlock(9, 6, solver::BlockView<double>(block.data(), 3, 3)); }),
              "Orvanta error: x:1405");
    EXPECT_EQ(errorOf([&] { m->addBlock(12, 0, solver::BlockView<double>(block.data(), 3, 3)); }),
              "Orvanta error: x:1408");
    // A dump with a wrong rhs fails the same way and keeps the damping.
    m->setDamping(0.5);
    Eigen::MatrixXd reduced;
    EXPECT_EQ(errorOf([&] { m->debugDump(false, Eigen::VectorXd(2), nullptr, &reduced, nullptr); }),
              "Orvanta error: x:1406");
    ASSERT_TRUE(m->solve(x, p.rhs));
    EXPECT_LT((x - p.damped(0.5).ldlt().solve(p.rhs)).norm(), 1e-9 * x.norm());
    EXPECT_EQ(errorOf([&] { m->resize(4, 5, 0); }), "Orvanta error: x:1407");
}

} // namespace
