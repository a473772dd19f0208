#ifndef ORVANTA_UTIL_THREADS_THREAD_LOCAL_OBJECTS_H
#define ORVANTA_UTIL_THREADS_THREAD_LOCAL_OBJECTS_H

// Objects that every thread owns a copy of: built on the thread's first use,
// destroyed when the thread ends. Only the owning thread may touch them, so
// none of them needs a lock.

#include <Eigen/Core>
#include <Eigen/Eigenvalues>

#include <random>

namespace util {

// Work storage of the polynomial root finder behind the absolute-pose
// solvers. Kept between calls so that solving polynomials of one degree over
// and over allocates nothing.
struct AbsolutePoseSolverWorkspace {
    Eigen::VectorXd quartic; // the three-point solver's polynomial, as the root finder takes it
    Eigen::VectorXd polynomial;
    Eigen::MatrixXd companionMatrix;
    Eigen::VectorXd companionDiagonal; // kept aside while the matrix is balanced
    Eigen::EigenSolver<Eigen::MatrixXd> eigenSolver;
};

// The thread's Mersenne Twister, default-seeded (5489) on first use.
std::mt19937 &threadRandomEngine();

// The thread's scratch vector for polynomial roots; empty on first use.
Eigen::VectorXd &threadScratchVector();

// The thread's root-finder workspace, default-constructed on first use.
AbsolutePoseSolverWorkspace &threadAbsolutePoseSolverWorkspace();

} // namespace util

#endif
