#ifndef ORVANTA_SOLVER_CERES_CERES_PROBLEM_ADAPTER_H
#define ORVANTA_SOLVER_CERES_CERES_PROBLEM_ADAPTER_H

// The problem adapter on Ceres Solver: caller-owned blocks registered with a
// Ceres problem (quaternion manifold on orientations, the planar manifold on
// pose positions with slam.slamFixedHeight), records wrapped in the cost
// functions of ceres_cost_functions.h or in Ceres' normal prior, and a
// Levenberg-Marquardt solve on one thread. It cannot marginalise and takes no
// generic residual. Ceres stays out of this header.

#include "solver/records/problem_adapter.h"

#include <cstdint>
#include <memory>

namespace odometry {
struct Parameters;
}

namespace solver {

class CeresProblemAdapter : public ProblemAdapter {
public:
    // What the last solve ran with.
    struct SolveReport {
        bool denseSchur = false; // else sparse normal Cholesky (Eigen)
        double initialTrustRegionRadius = 0;
        std::int32_t iterations = 0;
        double initialCost = 0;
        double finalCost = 0;
    };

    static std::unique_ptr<CeresProblemAdapter> build(const odometry::Parameters &parameters);

    virtual const SolveReport &lastSolveReport() const = 0;
};

} // namespace solver

#endif
