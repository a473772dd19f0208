#ifndef ORVANTA_TESTS_SOLVER_OWN_SCRIPTED_PROBLEM_H
#define ORVANTA_TESTS_SOLVER_OWN_SCRIPTED_PROBLEM_H

// An optimisation problem whose cost is a given function of its parameter
// memory and whose residual blocks are fixed numbers: it lets the
// Levenberg-Marquardt loop and the normal-equation builder be driven and
// observed exactly.

#include "solver/records/optimization_problem.h"

#include <functional>
#include <vector>

namespace scripted_problem {

template <class T>
struct ScriptedProblem final : solver::OptimizationProblem<T> {
    using Vector = Eigen::Matrix<T, Eigen::Dynamic, 1>;
    struct Jacobian {
        int offset;
        Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor> values;
    };
    struct Residual {
        Vector r;
        std::vector<Jacobian> blocks;
    };

    Eigen::VectorXd memory; // the caller's parameter values
    std::function<double(const Eigen::VectorXd &)> cost = [](const Eigen::VectorXd &) { return 1.0; };
    std::vector<Residual> residuals;
    solver::ProblemOrdering orderingRecord;
    std::vector<Vector> steps; // every step applied
    int evaluations = 0, evaluationsWithCallback = 0;

    std::int32_t residualSize() const override {
        std::int32_t n = 0;
        for (const auto &r : residuals) n += std::int32_t(r.r.size());
        return n;
    }
    std::int32_t stateSize() const override { return std::int32_t(memory.size()); }
    std::int32_t tangentSize() const override { return std::int32_t(memory.size()); }
    T evaluate(Eigen::VectorXd &state, solver::Callback<T> *callback) override {
        state = memory;
        evaluations += 1;
        if (callback) {
            evaluationsWithCallback += 1;
            std::int32_t row = 0;
            for (const auto &r : residuals) {
                callback->beginResidualBlock(r.r.data(), r.r.size(), row);
                for (const auto &j : r.blocks)
                    callback->addJacobianBlock({j.values.data(), j.values.rows(), j.values.cols(), j.offset});
                callback->endResidualBlock();
                row += std::int32_t(r.r.size());
            }
        }
        return T(cost(memory));
    }
    bool applyStep(const Eigen::VectorXd &state, const Vector &step) override {
        steps.push_back(step);
        memory = state + step.template cast<double>();
        return true;
    }
    const solver::ProblemOrdering &ordering() const override { return orderingRecord; }
};

// One variable, one residual r = 1 with J = 1: the damped step is
// -1 / (1 + λ), so every applied step tells the damping used.
template <class T>
ScriptedProblem<T> unitProblem(double start) {
    ScriptedProblem<T> p;
    p.memory = Eigen::VectorXd::Constant(1, start);
    typename ScriptedProblem<T>::Residual r;
    r.r = ScriptedProblem<T>::Vector::Ones(1);
    r.blocks.push_back({0, Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>::Ones(1, 1)});
    p.residuals.push_back(r);
    return p;
}

template <class T>
std::vector<double> dampingsUsed(const ScriptedProblem<T> &p) {
    std::vector<double> out;
    for (const auto &s : p.steps) {
        if (s[0] != T(0)) out.push_back(-1.0 / double(s[0]) - 1.0); // zero steps undo a rejection
    }
    return out;
}

} // namespace scripted_problem

#endif
