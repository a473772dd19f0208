#ifndef ORVANTA_TESTS_SOLVER_OWN_SCHUR_PROBLEM_H
#define ORVANTA_TESTS_SOLVER_OWN_SCHUR_PROBLEM_H

// Random normal equations with the structure the Schur matrix expects: kept
// variables coupled freely, a nested group of eliminated variables coupled
// among themselves and with the kept ones, and map points coupled with kept
// variables only. The dense H is kept beside them as the reference.

#include "solver/own/schur_matrix.h"

#include <Eigen/Dense>

#include <random>
#include <vector>

namespace schur_problem {

struct Variable {
    int offset, size;
};

struct Shape {
    std::vector<int> kept, nested, eliminated; // variable sizes
};

struct Problem {
    int size = 0, keptSize = 0, nestedSize = 0;
    std::vector<Variable> kept, nested, eliminated;
    Eigen::MatrixXd hessian; // full, symmetric, undamped
    Eigen::VectorXd rhs;
    // Lower-triangle blocks as the builder would hand them over.
    struct Entry {
        int row, col;
        Eigen::MatrixXd block;
    };
    std::vector<Entry> blocks;

    void fill(solver::SchurMatrix &m) const {
        m.resize(size, keptSize, nestedSize);
        m.setZero();
        for (const Entry &e : blocks)
            m.addBlock(e.row, e.col, solver::BlockView<double>(e.block.data(), e.block.rows(), e.block.cols()));
    }

    Eigen::MatrixXd damped(double lambda) const {
        Eigen::MatrixXd h = hessian;
        h.diagonal() *= 1 + lambda; // every diagonal entry lies in a diagonal block
        return h;
    }
};

inline Problem makeProblem(const Shape &shape, unsigned seed) {
    std::mt19937 engine(seed);
    std::normal_distribution<double> normal;
    Problem p;
    auto place = [&](const std::vector<int> &sizes, std::vector<Variable> &out) {
        for (int s : sizes) {
            out.push_back({p.size, s});
            p.size += s;
        }
    };
    place(shape.kept, p.kept);
    p.keptSize = p.size;
    place(shape.nested, p.nested);
    p.nestedSize = p.size - p.keptSize;
    place(shape.eliminated, p.eliminated);
    p.hessian = Eigen::MatrixXd::Zero(p.size, p.size);
    p.rhs = Eigen::VectorXd::NullaryExpr(p.size, [&] { return normal(engine); });

    auto addResidual = [&](const std::vector<Variable> &vars, int rows) {
        std::vector<Eigen::MatrixXd> j;
        for (const Variable &v : vars)
            j.push_back(Eigen::MatrixXd::NullaryExpr(rows, v.size, [&] { return normal(engine); }));
        for (std::size_t a = 0; a < vars.size(); ++a) {
            for (std::size_t b = 0; b < vars.size(); ++b) {
                const Eigen::MatrixXd h = j[a].transpose() * j[b];
                p.hessian.block(vars[a].offset, vars[b].offset, vars[a].size, vars[b].size) += h;
                if (vars[a].offset >= vars[b].offset) p.blocks.push_back({vars[a].offset, vars[b].offset, h});
            }
        }
    };
    // Each variable well observed alone, then couplings.
    for (const auto *list : {&p.kept, &p.nested, &p.eliminated}) {
        for (const Variable &v : *list) addResidual({v}, v.size + 2);
    }
    for (std::size_t i = 0; i + 1 < p.kept.size(); ++i) addResidual({p.kept[i], p.kept[i + 1]}, 4);
    for (std::size_t i = 0; i < p.nested.size(); ++i) {
        std::vector<Variable> vars{p.nested[i]};
        if (i + 1 < p.nested.size()) vars.push_back(p.nested[i + 1]);
        if (!p.kept.empty()) vars.push_back(p.kept[i % p.kept.size()]);
        addResidual(vars, 5);
    }
    for (std::size_t i = 0; i < p.eliminated.size(); ++i) {
        // A point seen from two kept variables.
        for (std::size_t k = 0; k < 2 && k < p.kept.size(); ++k)
            addResidual({p.eliminated[i], p.kept[(i + k) % p.kept.size()]}, 2);
    }
    return p;
}

} // namespace schur_problem

#endif
