// Block-sparse QR elimination.

#include "solver/own/qr_system_impl.h"
#include "support/exception_message.h"

#include <gtest/gtest.h>

#include <Eigen/Dense>

#include <stdexcept>

namespace {

// Two columns of width 3 (keys 0 and 3), one of width 2 (key 6); rows 0, 3, 6.
// Column 0 has blocks at rows 0 and 3 only, column 6 at row 6 only.
struct SmallSystem {
    solver::QRSystemImpl system;
    Eigen::MatrixXd dense = Eigen::MatrixXd::Zero(9, 8);
    Eigen::VectorXd rhs = Eigen::VectorXd::Zero(9);

    SmallSystem() {
        // Eigen's Random draws from the C library generator, so a fixed seed gives each test the
        // same blocks.
        srand(7);
        put(0, 0, Eigen::Matrix3d::Random());
        put(3, 0, Eigen::Matrix3d::Random());
        put(0, 3, Eigen::Matrix3d::Random());
        put(6, 3, Eigen::Matrix3d::Random());
        put(6, 6, Eigen::Matrix<double, 3, 2>::Random());
        // Row 3 is deliberately given no residual. The fill-in test depends on that gap.
        residualAt(0, Eigen::Vector3d::Random());
        residualAt(6, Eigen::Vector3d::Random());
    }
    void put(int row, int column, const Eigen::MatrixXd &block) {
        system.setBlock(row, column, block);
        dense.block(row, column, block.rows(), block.cols()) = block;
    }
    void residualAt(int row, const Eigen::VectorXd &values) {
        system.setResidual(row, values);
        rhs.segment(row, values.size()) = values;
    }
    // The whole system as a dense matrix, residual as the last column.
    Eigen::MatrixXd augmented() {
        // Treating the residual as a ninth column lets the tests check it with the same products
        // as the others, because elimination applies its transform to it as well.
        Eigen::MatrixXd out(9, 9);
        out.leftCols(8) = system.jacobian(0, 9, 8);
        out.col(8) = system.residual(9);
        return out;
    }
};

TEST(QRSystem, EliminationTriangularisesPivotAndPreservesColumnNorms) {
    SmallSystem s;
    const Eigen::MatrixXd before = s.augmented();
    const Eigen::Matrix3d pivotBefore = before.block<3, 3>(0, 0);
    ASSERT_TRUE(s.system.eliminate(0, 0, false));
    const Eigen::MatrixXd after = s.augmented();
    // The same orthogonal transform on every column: norms and inner products
    // over all rows are kept.
    EXPECT_TRUE((after.transpose() * after).isApprox(before.transpose() * before, 1e-12));
    // Column 0 is now zero below the diagonal of the pivot block.
    const Eigen::Matrix3d pivot = after.block<3, 3>(0, 0);
    EXPECT_TRUE(pivot.triangularView<Eigen::StrictlyLower>().toDenseMatrix().isZero(1e-14));
    EXPECT_TRUE((after.block<6, 3>(3, 0).isZero(1e-14)));
    // The first diagonal entry has the opposite sign to its value at the start.
    EXPECT_LT(pivot(0, 0) * pivotBefore(0, 0), 0);
    // The reflection gathers the whole length of the first column in its first entry, so the
    // magnitude equals the norm taken over all nine rows, not just the pivot block.
    EXPECT_NEAR(std::abs(pivot(0, 0)), before.col(0).norm(), 1e-12);
}

TEST(QRSystem, DiagonalSignIsPositiveForZeroStart) {
    solver::QRSystemImpl system;
    Eigen::Matrix2d pivot;
    // The first column is (0, 1): its leading entry has no sign to flip, and its norm is 1. The
    // expected result is therefore +1 on the diagonal and 0 below it.
    pivot << 0, 1, 1, 0;
    system.setBlock(0, 0, pivot);
    system.setResidual(0, Eigen::Vector2d(1, 2));
    ASSERT_TRUE(system.eliminate(0, 0, false));
    const Eigen::MatrixXd result = system.jacobian(0, 2, 2);
    EXPECT_GT(result(0, 0), 0);
    EXPECT_NEAR(result(0, 0), 1, 1e-15);
    EXPECT_NEAR(result(1, 0), 0, 1e-15);
}

TEST(QRSystem, EliminationFillsInZeroBlocksAtPivotRows) {
    SmallSystem s;
    ASSERT_TRUE(s.system.eliminate(0, 0, false));
    Eigen::SparseMatrix<double> matrix;
    Eigen::SparseVector<double> vector;
    s.system.exportSparse(matrix, vector);
    // Column 3 and the residual had nothing at row 3; column 6 had nothing at
    // rows 0 and 3 and keeps zeros there.
    Eigen::MatrixXd pattern = Eigen::MatrixXd::Zero(matrix.rows(), matrix.cols());
    // This walks the stored entries, including those whose value is zero. A dense copy could not
    // tell a stored zero from an absent block, which is the difference under test.
    for (int k = 0; k < matrix.outerSize(); ++k)
        for (Eigen::SparseMatrix<double>::InnerIterator it(matrix, k); it; ++it) pattern(it.row(), it.col()) = 1;
    EXPECT_TRUE((pattern.block<6, 3>(0, 3).isOnes())) << pattern;
    EXPECT_TRUE((pattern.block<9, 2>(0, 6).isOnes())) << pattern;
    // The count covers stored entries, so it shows that the residual now has a block at row 3 too.
    EXPECT_EQ(vector.nonZeros(), 9);
    EXPECT_TRUE((Eigen::MatrixXd(matrix).block<6, 2>(0, 6).isZero(0)));
}

TEST(QRSystem, RemovalDropsPivotRowAndColumnAndKeepsInformation) {
    SmallSystem s;
    // Information about the other columns: the Schur complement of the
    // augmented normal matrix on column block 0.
    const Eigen::MatrixXd a = s.augmented();
    // The Gram matrix of the augmented system has nine rows: three for the column to be removed,
    // five for the other columns and one for the residual. The complement is therefore 6 × 6.
    const Eigen::MatrixXd n = a.transpose() * a;
    const Eigen::MatrixXd schur = n.bottomRightCorner(6, 6) -
                                  n.bottomLeftCorner(6, 3) * n.topLeftCorner(3, 3).ldlt().solve(n.topRightCorner(3, 6));
    ASSERT_TRUE(s.system.eliminate(0, 0, true));
    EXPECT_EQ(s.system.columnSlot(0), -1);
    Eigen::SparseMatrix<double> matrix;
    Eigen::SparseVector<double> vector;
    s.system.exportSparse(matrix, vector);
    Eigen::MatrixXd remaining = Eigen::MatrixXd(matrix);
    // Removal does not renumber anything. The export keeps the original row and column positions
    // and leaves those of the pivot empty.
    for (int r = 0; r < 3; ++r) {
        EXPECT_TRUE(remaining.row(r).isZero(0)) << "row " << r;
        EXPECT_EQ(vector.coeff(r), 0.0);
    }
    EXPECT_TRUE(remaining.leftCols(3).isZero(0));
    Eigen::MatrixXd rest(9, 6);
    rest.leftCols(5) = remaining.rightCols(5);
    rest.col(5) = Eigen::VectorXd(vector);
    // The remaining rows are fixed only up to an orthogonal transform, so the products are
    // compared and not the entries.
    EXPECT_TRUE((rest.transpose() * rest).isApprox(schur, 1e-10));
    // The column comes back fresh.
    s.system.setBlock(3, 0, Eigen::Matrix3d::Identity());
    // The block set after the removal is found at row 3, and the rows above show nothing of what
    // the column held before.
    EXPECT_TRUE((s.system.jacobian(0, 9, 3).block<3, 3>(3, 0).isIdentity(0)));
    EXPECT_TRUE(s.system.jacobian(0, 9, 3).topRows(3).isZero(0));
}

TEST(QRSystem, ZeroColumnCannotBeEliminated) {
    solver::QRSystemImpl system;
    system.setBlock(0, 0, Eigen::Matrix3d::Zero());
    system.setBlock(3, 0, Eigen::Matrix3d::Zero());
    system.setBlock(0, 3, Eigen::Matrix3d::Identity());
    system.setResidual(0, Eigen::Vector3d(1, 2, 3));
    // A column without any length gives no pivot. The call reports this by returning false, and
    // although removal was requested, the column keeps its slot and the residual its values.
    EXPECT_FALSE(system.eliminate(0, 0, true));
    EXPECT_NE(system.columnSlot(0), -1);
    EXPECT_EQ(system.residual(3), Eigen::Vector3d(1, 2, 3));
}

TEST(QRSystem, ResidualReadsBlocksInRowOrder) {
    solver::QRSystemImpl system;
    // Each value equals its own row number, and the blocks arrive out of order. The readout is 0
    // to 14 only if the blocks are placed by row and not by insertion.
    for (int row : {12, 0, 6, 3, 9}) system.setResidual(row, Eigen::Vector3d(row, row + 1, row + 2));
    const Eigen::VectorXd r = system.residual(15);
    EXPECT_EQ(r, Eigen::VectorXd::LinSpaced(15, 0, 14));
    // Asking for more rows than are occupied is allowed; rows 15 to 17 read as zero.
    const Eigen::VectorXd longer = system.residual(18);
    EXPECT_TRUE(longer.tail(3).isZero(0));
}

TEST(QRSystem, ClearRecyclesColumnsFromTheTop) {
    solver::QRSystemImpl system;
    for (int column : {0, 3, 6, 9}) system.setBlock(0, column, Eigen::Matrix3d::Identity());
    system.clear();
    // Released slots are taken from the end of this list, so the next new column, whatever its
    // key, gets slot 3.
    EXPECT_EQ(system.freeColumnStack(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_TRUE(system.residual(3).isZero(0));
    system.setBlock(0, 21, Eigen::Matrix3d::Identity());
    EXPECT_EQ(system.columnSlot(21), 3);
    // The first argument is the column key at which the readout starts, so a single block with a
    // large key can be read without the columns before it.
    EXPECT_EQ(system.jacobian(21, 3, 3), Eigen::Matrix3d::Identity());
}

TEST(QRSystem, MissingPivotIsOutOfRange) {
    solver::QRSystemImpl system;
    system.setBlock(0, 0, Eigen::Matrix3d::Identity());
    // An absent row or column is a caller error and throws, unlike a numerically zero column, for
    // which eliminate returns false.
    EXPECT_THROW(system.eliminate(3, 0, false), std::out_of_range);
    EXPECT_THROW(system.eliminate(0, 3, false), std::out_of_range);
}

TEST(QRSystem, OversizedBlocksAreRefused) {
    auto system = solver::QRSystem::build();
    EXPECT_EQ(errorOf([&] { system->setBlock(0, 0, Eigen::MatrixXd::Zero(4, 5)); }), "Orvanta error: x:882");
    EXPECT_EQ(errorOf([&] { system->setResidual(0, Eigen::VectorXd::Zero(17)); }), "Orvanta error: x:882");
    // A 4 × 4 block and 16 residual values are still accepted, next to the refused 4 × 5 block and
    // 17 values.
    system->setBlock(0, 0, Eigen::Matrix4d::Identity());
    system->setResidual(0, Eigen::VectorXd::Ones(16));
    EXPECT_EQ(system->residual(16), Eigen::VectorXd::Ones(16));
}

TEST(QRSystem, ReadoutsMustCoverEveryRow) {
    auto system = solver::QRSystem::build();
    system->setBlock(3, 0, Eigen::Matrix3d::Identity());
    system->setResidual(3, Eigen::Vector3d::Ones());
    // The block at row 3 reaches to row 5, so a readout needs at least six rows. Five would cut
    // the block, and that is an error rather than a silent truncation.
    EXPECT_EQ(errorOf([&] { system->residual(5); }), "Orvanta error: x:884");
    EXPECT_EQ(errorOf([&] { system->jacobian(0, 5, 3); }), "Orvanta error: x:885");
    // The residual now reaches to row 11 while the Jacobian ends at row 5. The export takes no row
    // count from the caller and refuses this mismatch.
    system->setResidual(9, Eigen::Vector3d::Ones());
    Eigen::SparseMatrix<double> matrix;
    Eigen::SparseVector<double> vector;
    EXPECT_EQ(errorOf([&] { system->exportSparse(matrix, vector); }), "Orvanta error: x:886");
}

} // namespace
