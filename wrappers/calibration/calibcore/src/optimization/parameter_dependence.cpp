/*
 * Works out which parameters shared by the frames the data can tell apart. The six-entry pose
 * blocks at the front of H are eliminated one by one, leaving a dense information matrix over the
 * shared parameters. A second pass walks its diagonal in order and flags a parameter that earlier,
 * independent ones already explain. Both results are indexed from firstShared, not from the start
 * of the state.
 */
#include "calibcore/optimization/parameter_dependence.h"

#include <Eigen/Cholesky>

namespace calibcore {

Eigen::MatrixXd informationWithoutFramePoses(const SparseHashAccumulator<double>::SparseMat &H,
                                             Eigen::Index firstShared) {
    const Eigen::Index shared = H.cols() - firstShared;
    Eigen::MatrixXd information = Eigen::MatrixXd::Zero(shared, shared);
    Eigen::Matrix<double, 6, 6> frame;
    Eigen::MatrixXd coupling(shared, 6);
    // Schur complement: a frame block F with coupling C takes C F⁻¹ Cᵀ off the shared block. Pose
    // blocks must be exactly six wide; entries between two different frames are ignored.
    for (Eigen::Index start = 0; start + 6 <= firstShared; start += 6) {
        frame.setZero();
        coupling.setZero();
        for (Eigen::Index c = start; c < start + 6; ++c) {
            for (SparseHashAccumulator<double>::SparseMat::InnerIterator it(H, c); it; ++it) {
                const Eigen::Index r = it.row();
                // Only the lower triangle is read and then mirrored, so a stored upper half is not
                // counted twice.
                if (r < c) continue;
                if (r < start + 6) {
                    frame(r - start, c - start) = frame(c - start, r - start) = it.value();
                } else if (r >= firstShared) {
                    coupling(r - firstShared, c - start) = it.value();
                }
            }
        }
        const Eigen::LDLT<Eigen::Matrix<double, 6, 6>> factor(frame);
        // A frame without observations couples with nothing.
        if (factor.info() != Eigen::Success || !factor.isPositive() || frame.diagonal().minCoeff() <= 0.0) continue;
        information.noalias() -= coupling * factor.solve(coupling.transpose());
    }
    for (Eigen::Index c = firstShared; c < H.cols(); ++c) {
        for (SparseHashAccumulator<double>::SparseMat::InnerIterator it(H, c); it; ++it) {
            if (it.row() < c) continue;
            const Eigen::Index r = it.row() - firstShared, k = c - firstShared;
            // Added, not assigned: the block already holds the negative frame terms.
            information(r, k) += it.value();
            if (r != k) information(k, r) += it.value();
        }
    }
    return information;
}

std::vector<bool> dependentParameters(const Eigen::MatrixXd &information, double threshold) {
    const Eigen::Index n = information.rows();
    std::vector<bool> dependent(std::size_t(n), false);
    std::vector<Eigen::Index> basis;
    // Only the diagonal fill of the assembly, or less: no information.
    const double none = 1e-300;
    // Of two coupled parameters the later one is flagged, and it stays out of the basis. For
    // information {4, 2; 2, 1.01}, parameter 1 keeps 1.01 - 1 = 0.01; with threshold 0.05 the
    // limit is 0.0505, so it is dependent.
    for (Eigen::Index k = 0; k < n; ++k) {
        const double own = information(k, k);
        // Written so that NaN is skipped too. A skipped parameter is not flagged, so callers must
        // test the diagonal themselves.
        if (!(own > none)) continue;
        double left = own;
        if (!basis.empty()) {
            const Eigen::Index m = Eigen::Index(basis.size());
            Eigen::MatrixXd known(m, m);
            Eigen::VectorXd towards(m);
            for (Eigen::Index a = 0; a < m; ++a) {
                towards[a] = information(basis[std::size_t(a)], k);
                for (Eigen::Index b = 0; b < m; ++b)
                    known(a, b) = information(basis[std::size_t(a)], basis[std::size_t(b)]);
            }
            // Scaled to unit diagonal: parameters differ by many orders of
            // magnitude (pixels against distortion coefficients).
            const Eigen::VectorXd scale = known.diagonal().cwiseSqrt().cwiseInverse();
            const Eigen::MatrixXd correlation = scale.asDiagonal() * known * scale.asDiagonal();
            const Eigen::VectorXd scaledTowards = scale.asDiagonal() * towards;
            left = own - scaledTowards.dot(correlation.ldlt().solve(scaledTowards));
        }
        if (left < threshold * own) {
            dependent[std::size_t(k)] = true;
        } else {
            basis.push_back(k);
        }
    }
    return dependent;
}

} // namespace calibcore
