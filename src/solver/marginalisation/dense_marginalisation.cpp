/*
 * Checks the tangent ranges of the kept blocks, then copies their part of a marginal system into a
 * compact prior. Both steps read offsets from the block records, but positions in the prior follow
 * list order alone. The copy dereferences each entry and uses its offsets directly, so the check
 * belongs before it.
 */
#include "solver/marginalisation/dense_marginalisation.h"

#include <algorithm>
#include <cmath>
#include <utility>

namespace solver {

bool keptBlocksLeadTheTangentSpace(const std::vector<const BlockRecord *> &kept, int keptPartSize) {
    std::vector<std::pair<int, int>> ranges; // tangent offset, tangent size
    ranges.reserve(kept.size());
    for (const BlockRecord *b : kept) {
        if (b == nullptr || b->constantMemory != nullptr || b->tangentOffset < 0) return false;
        ranges.emplace_back(b->tangentOffset, b->tangentSize);
    }
    // Sorting allows any list order: offsets 6 and 0 with sizes 3 and 6 become (0, 6), (6, 3), and
    // end runs 0, 6, 9.
    std::sort(ranges.begin(), ranges.end());
    int end = 0;
    for (const auto &[offset, size] : ranges) {
        // A gap, an overlap or a block listed twice.
        if (offset != end) return false;
        end += size;
    }
    return end <= keptPartSize;
}

void assembleMarginalPrior(const std::vector<const BlockRecord *> &kept, const Eigen::MatrixXd &hessian,
                           const Eigen::VectorXd &rhs, const Eigen::VectorXd &state, MarginalPrior &prior) {
    Eigen::Index a = 0, s = 0;
    for (const BlockRecord *b : kept) {
        a += b->tangentSize;
        s += b->size;
    }
    prior.form = 0;
    prior.matrix.resize(a, a);
    prior.vector.resize(a);
    prior.linearizationPoint.resize(s);
    // Ambient and tangent positions advance separately, since a quaternion has 4 values but 3
    // tangent coordinates.
    Eigen::Index o = 0, t = 0;
    for (const BlockRecord *u : kept) {
        prior.linearizationPoint.segment(o, u->size) = state.segment(u->valueOffset, u->size);
        prior.vector.segment(t, u->tangentSize) = rhs.segment(u->tangentOffset, u->tangentSize);
        Eigen::Index g = 0;
        for (const BlockRecord *w : kept) {
            prior.matrix.block(t, g, u->tangentSize, w->tangentSize) =
                hessian.block(u->tangentOffset, w->tangentOffset, u->tangentSize, w->tangentSize);
            g += w->tangentSize;
        }
        o += u->size;
        t += u->tangentSize;
    }
}

double largestMarginalCoefficient(const MarginalPrior &prior) {
    double m = 0;
    // The running maximum must stay the first argument: std::max returns it when the comparison
    // with NaN is false.
    for (Eigen::Index i = 0; i < prior.vector.size(); ++i) m = std::max(m, std::abs(prior.vector[i]));
    for (Eigen::Index i = 0; i < prior.matrix.size(); ++i) m = std::max(m, std::abs(prior.matrix.data()[i]));
    return m;
}

} // namespace solver
