/*
 * Captures what a problem evaluation delivers to its callback, as copies widened to double, so
 * that tests can inspect it afterwards. Each call is appended to one list in order of arrival, and
 * assemble later replays that list into dense matrices. A residual block must be begun before its
 * Jacobian blocks arrive, because the row offset is remembered from there. The list grows over
 * evaluations, so a fresh object is needed for each one that is to be assembled.
 */
#ifndef ORVANTA_TESTS_SOLVER_OWN_RECORDING_CALLBACK_H
#define ORVANTA_TESTS_SOLVER_OWN_RECORDING_CALLBACK_H

// A residual-block callback that records every call, and can assemble the
// delivered rows and blocks into a dense Jacobian and residual.

#include "solver/records/optimization_problem.h"

#include <Eigen/Core>

#include <stdexcept>
#include <string>
#include <vector>

template <class T>
class RecordingCallback : public solver::Callback<T> {
public:
    struct Call {
        std::string kind; // "begin", "jacobian", "end", "hessian", "gradient"
        std::vector<double> values;
        long rows = 0, cols = 0;
        // The meaning depends on the kind: for a Jacobian block the first is the column and the
        // second the row, but for a Hessian block it is the other way round.
        int offset = 0, offset2 = 0;
    };
    std::vector<Call> calls;
    bool throwOnJacobian = false;

    void beginResidualBlock(const T *residual, std::int64_t rows, std::int32_t rowOffset) override {
        calls.push_back({"begin", std::vector<double>(residual, residual + rows), rows, 1, rowOffset, 0});
        // Jacobian blocks are recorded with this row, since the view passed for them supplies just
        // a column offset here.
        currentRow = rowOffset;
    }
    void addJacobianBlock(const solver::JacobianBlockView<T> &block) override {
        calls.push_back({"jacobian", std::vector<double>(block.values, block.values + block.rows * block.cols),
                         long(block.rows), long(block.cols), block.columnOffset, currentRow});
        // The call is recorded before the exception leaves, so a test can still see the block that
        // triggered it.
        if (throwOnJacobian) throw std::runtime_error("callback failure");
    }
    void endResidualBlock() override { calls.push_back({"end", {}, 0, 0, 0, 0}); }
    void addHessianBlock(std::int32_t rowOffset, std::int32_t colOffset, const T *values, std::int64_t rows,
                         std::int64_t cols) override {
        calls.push_back({"hessian", std::vector<double>(values, values + rows * cols), long(rows), long(cols),
                         rowOffset, colOffset});
    }
    void addGradientBlock(std::int32_t offset, const T *values, std::int64_t size) override {
        calls.push_back({"gradient", std::vector<double>(values, values + size), long(size), 1, offset, 0});
    }

    std::vector<std::string> kinds() const {
        std::vector<std::string> out;
        for (const Call &c : calls) out.push_back(c.kind);
        return out;
    }

    // The residual vector and Jacobian assembled from the calls.
    void assemble(int rows, int cols, Eigen::VectorXd &residual, Eigen::MatrixXd &jacobian) const {
        residual = Eigen::VectorXd::Zero(rows);
        jacobian = Eigen::MatrixXd::Zero(rows, cols);
        for (const Call &c : calls) {
            if (c.kind == "begin") {
                // Residual values are assigned, whereas Jacobian values below are added, so two
                // blocks of one residual that share a column sum up. The Jacobian values are read
                // row by row: entry (1, 2) of a block with three columns is values[5].
                for (long i = 0; i < c.rows; ++i) residual(c.offset + i) = c.values[i];
            } else if (c.kind == "jacobian") {
                for (long i = 0; i < c.rows; ++i)
                    for (long j = 0; j < c.cols; ++j) jacobian(c.offset2 + i, c.offset + j) += c.values[i * c.cols + j];
            }
        }
    }

private:
    int currentRow = 0;
};

#endif
