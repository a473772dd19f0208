/*
 * Each root search drops exact leading zeros, then branches on the length left: two or three
 * coefficients go to a closed form, longer ones are made monic, turned into a companion matrix,
 * balanced and handed to the eigenvalue solver. The stripped polynomial, the matrix, its saved
 * diagonal and the solver live in one workspace per thread, so each such search overwrites what
 * the last one left there. The two array-based quadratic functions bypass that path and share only
 * the closed form.
 */
#include "tracker/consensus/polynomial.h"

#include "util/base/error.h"
#include "util/threads/thread_local_objects.h"

#include <cmath>

namespace consensus {
namespace {

// The stable quadratic formula for real roots (D >= 0): no cancellation
// between -b and the square root.
void realQuadraticRoots(double a, double b, double c, double s, double *first, double *second) {
    // Both branches give the same order: first is (-b - s) / 2a, second is (-b + s) / 2a. For x^2
    // - 3x + 2, s is 1 and the else branch yields 4/4 = 1, then 4/2 = 2.
    if (b >= 0) {
        *first = (-b - s) / (2 * a);
        *second = 2 * c / (-b - s);
    } else {
        *first = 2 * c / (s - b);
        *second = (s - b) / (2 * a);
    }
}

// The three parts of a quadratic's roots: whether they are real, and the two
// real parts and the imaginary part of the first root.
struct QuadraticRoots {
    bool real;
    // For real roots imaginary stays 0; for a complex pair callers negate it to get the second
    // root.
    double first, second, imaginary;
};

QuadraticRoots quadraticRoots(double a, double b, double c) {
    const double discriminant = b * b - 4 * a * c;
    // The absolute value lets one square root serve both cases. For x^2 + 2x + 5 the discriminant
    // is -16 and s is 4, giving -1 + 2i and -1 - 2i.
    const double s = std::sqrt(std::abs(discriminant));
    QuadraticRoots roots{discriminant >= 0, 0, 0, 0};
    if (roots.real) {
        realQuadraticRoots(a, b, c, s, &roots.first, &roots.second);
    } else {
        roots.first = roots.second = -b / (2 * a);
        roots.imaginary = s / (2 * a);
    }
    return roots;
}

} // namespace

bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary) {
    return FindPolynomialRootsCompanionMatrix(polynomial, real, imaginary);
}

Eigen::VectorXd StripLeadingZeroCoefficients(const Eigen::VectorXd &polynomial) {
    Eigen::Index first = 0;
    while (first < polynomial.size() - 1 && polynomial(first) == 0.0) ++first;
    // An all-zero polynomial keeps its last coefficient and so counts as a constant; (0, 0, 3, 6)
    // becomes (3, 6).
    return polynomial.tail(polynomial.size() - first);
}

void SolveLinearPolynomial(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary) {
    if (real) {
        // Divides by the leading coefficient, which must not be zero; the caller here has already
        // stripped zeros.
        real->resize(1);
        (*real)(0) = -polynomial(1) / polynomial(0);
    }
    if (imaginary) imaginary->setZero(1);
}

void SolveQuadraticPolynomial(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary) {
    const QuadraticRoots roots = quadraticRoots(polynomial(0), polynomial(1), polynomial(2));
    if (real) *real = Eigen::Vector2d(roots.first, roots.second);
    if (imaginary) *imaginary = Eigen::Vector2d(roots.imaginary, -roots.imaginary);
}

void FillCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::MatrixXd *matrix) {
    const Eigen::Index n = polynomial.size() - 1;
    matrix->setZero(n, n);
    for (Eigen::Index i = 0; i + 1 < n; ++i) (*matrix)(i + 1, i) = 1;
    // The last column holds the negated coefficients, constant term first: (1, -6, 11, -6) gives
    // 6, -11, 6. The leading 1 is never read, so a polynomial that isn't monic would give wrong
    // roots.
    for (Eigen::Index j = 0; j < n; ++j) (*matrix)(j, n - 1) = -polynomial(n - j);
}

void EqualizeCompanionMatrixNorms(Eigen::MatrixXd *matrix) {
    // In place, the diagonal kept aside in this thread's storage.
    Eigen::MatrixXd &work = *matrix;
    Eigen::VectorXd &diagonal = util::threadAbsolutePoseSolverWorkspace().companionDiagonal;
    diagonal = work.diagonal();
    // Scaling row i and column i by inverse factors leaves the diagonal unchanged, so it is zeroed
    // to keep it out of the norms and put back at the end.
    work.diagonal().setZero();
    bool changed = true;
    while (changed) {
        changed = false;
        for (Eigen::Index i = 0; i < work.rows(); ++i) {
            const double rowNorm = work.row(i).lpNorm<1>();
            const double columnNorm = work.col(i).lpNorm<1>();
            // A zero norm gives no finite ratio to balance by (a coefficient
            // tail of zeros leaves one column empty); such a pair stays as it is.
            const double ratio = rowNorm / columnNorm;
            if (!(std::isfinite(ratio) && ratio > 0)) continue;
            int exponent = 0;
            std::frexp(ratio, &exponent);
            // Half the exponent goes to each side. With row norm 64 and column norm 1, frexp gives
            // 7, halved to 3, and both norms become 8.
            exponent /= 2;
            // A step must cut the combined norm by more than a tenth; without that margin, tiny
            // gains could keep the loop running.
            if (exponent != 0 &&
                0.9 * (columnNorm + rowNorm) > std::ldexp(rowNorm, -exponent) + std::ldexp(columnNorm, exponent)) {
                work.row(i) *= std::ldexp(1.0, -exponent);
                work.col(i) *= std::ldexp(1.0, exponent);
                changed = true;
            }
        }
    }
    work.diagonal() = diagonal;
}

bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                                        Eigen::VectorXd *imaginary) {
    if (polynomial.size() == 0) {
        util::warn("Invalid polynomial of size 0 passed to FindPolynomialRoots");
        return false;
    }
    util::AbsolutePoseSolverWorkspace &workspace = util::threadAbsolutePoseSolverWorkspace();
    Eigen::VectorXd &work = workspace.polynomial;
    if (polynomial(0) != 0.0) {
        work = polynomial;
    } else {
        work = StripLeadingZeroCoefficients(polynomial);
    }
    const Eigen::Index size = work.size();
    if (size == 1) {
        util::warn("Trying to extract roots from a constant polynomial in FindPolynomialRootsCompanionMatrix");
        return true;
    }
    if (size == 2) {
        SolveLinearPolynomial(work, real, imaginary);
        return true;
    }
    if (size == 3) {
        SolveQuadraticPolynomial(work, real, imaginary);
        return true;
    }

    // Stripping has made the leading coefficient nonzero, so this division is defined.
    work /= work(0);
    FillCompanionMatrix(work, &workspace.companionMatrix);
    EqualizeCompanionMatrixNorms(&workspace.companionMatrix);
    Eigen::EigenSolver<Eigen::MatrixXd> &solver = workspace.eigenSolver;
    // Passing false skips the eigenvectors, as only eigenvalues are needed. A failed solve returns
    // before either output is touched.
    solver.compute(workspace.companionMatrix, false);
    if (solver.info() != Eigen::Success) return false;

    const Eigen::Index n = size - 1;
    if (real) {
        real->resize(n);
        *real = solver.eigenvalues().real();
    } else {
        util::warn("NULL pointer passed as real argument to FindPolynomialRoots. Real parts of the roots will not be "
                   "returned.");
    }
    if (imaginary) {
        imaginary->resize(n);
        *imaginary = solver.eigenvalues().imag();
    }
    return true;
}

int QuadraticFormulaRoots(double a, double b, double c, std::complex<double> roots[2]) {
    // With a at zero the quadratic formula would divide by zero, so the linear root is used and
    // roots[1] is left unwritten.
    if (a == 0.0) {
        roots[0] = std::complex<double>(-1 * c / b, 0);
        return 1;
    }
    const QuadraticRoots found = quadraticRoots(a, b, c);
    roots[0] = std::complex<double>(found.first, found.imaginary);
    roots[1] = std::complex<double>(found.second, -found.imaginary);
    return 2;
}

int QuadraticFormulaRealParts(double a, double b, double c, double roots[2]) {
    std::complex<double> complexRoots[2] = {0.0, 0.0};
    const int count = QuadraticFormulaRoots(a, b, c, complexRoots);
    // A complex pair yields its shared real part twice; with a count of 1 the caller's second
    // entry stays as it was.
    for (int i = 0; i < count; ++i) roots[i] = complexRoots[i].real();
    return count;
}

} // namespace consensus
