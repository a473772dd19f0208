#include "calibcore/optimization/parameter_dependence.h"

#include <gtest/gtest.h>

#include <random>

namespace parameter_dependence_tests {

using calibcore::dependentParameters;
using calibcore::informationWithoutFramePoses;
using calibcore::SparseHashAccumulator;

// J^T J of random residual columns: column 3 is column 1 times -2 plus a
// share `apart` of a column of its own, column 4 has no residual at all.
Eigen::MatrixXd informationOf(double apart) {
    std::mt19937 random(3);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd J(40, 6);
    for (Eigen::Index r = 0; r < J.rows(); ++r)
        for (Eigen::Index c = 0; c < J.cols(); ++c) J(r, c) = normal(random);
    J.col(0) *= 500.0; // a focal length next to small coefficients
    J.col(3) = -2.0 * J.col(1) + apart * J.col(3);
    J.col(4).setZero();
    return J.transpose() * J;
}

TEST(DependentParameters, MarksOnlyWhatTheParametersBeforeItExplain) {
    struct Case {
        double apart, threshold;
        std::vector<bool> dependent;
    };
    for (const Case &c : {Case{0.0, 1e-10, {false, false, false, true, false, false}},
                          Case{1e-3, 1e-10, {false, false, false, false, false, false}},
                          Case{1e-3, 1e-4, {false, false, false, true, false, false}}}) {
        EXPECT_EQ(dependentParameters(informationOf(c.apart), c.threshold), c.dependent) << c.apart;
    }
}

// Frame poses (6 each) coupled to 5 shared parameters, against the dense
// Schur complement; the upper triangle, which the solve never reads, holds
// garbage.
TEST(InformationWithoutFramePoses, EqualsTheDenseSchurComplement) {
    const int frames = 3, shared = 5, n = 6 * frames + shared;
    std::mt19937 random(5);
    std::normal_distribution<double> normal;
    Eigen::MatrixXd J = Eigen::MatrixXd::Zero(12 * frames, n);
    for (int f = 0; f < frames; ++f) {
        for (int r = 12 * f; r < 12 * f + 12; ++r) {
            for (int c = 6 * f; c < 6 * f + 6; ++c) J(r, c) = normal(random);
            for (int c = 6 * frames; c < n; ++c) J(r, c) = normal(random);
        }
    }
    const Eigen::MatrixXd H = J.transpose() * J;
    SparseHashAccumulator<double>::SparseMat sparse(n, n);
    std::vector<Eigen::Triplet<double, std::int32_t>> entries;
    for (int r = 0; r < n; ++r)
        for (int c = 0; c < n; ++c)
            if (H(r, c) != 0.0) entries.emplace_back(r, c, r >= c ? H(r, c) : 1e6);
    sparse.setFromTriplets(entries.begin(), entries.end());
    const Eigen::MatrixXd Hff = H.topLeftCorner(6 * frames, 6 * frames);
    const Eigen::MatrixXd Hsf = H.bottomLeftCorner(shared, 6 * frames);
    const Eigen::MatrixXd expected = H.bottomRightCorner(shared, shared) - Hsf * Hff.ldlt().solve(Hsf.transpose());
    EXPECT_TRUE(informationWithoutFramePoses(sparse, 6 * frames).isApprox(expected, 1e-10));
}

} // namespace parameter_dependence_tests
