#ifndef ORVANTA_TRACKER_CONSENSUS_POLYNOMIAL_H
#define ORVANTA_TRACKER_CONSENSUS_POLYNOMIAL_H

// Roots of real polynomials. A polynomial is a vector of coefficients in
// decreasing powers: (p0, p1, .., pn) is p0 x^n + p1 x^(n-1) + .. + pn.
// Degrees up to two are solved in closed form, higher ones as the eigenvalues
// of the balanced companion matrix, with work storage kept per thread.

#include <Eigen/Core>

#include <complex>

namespace consensus {

// All roots; `real` and `imaginary` (either may be null) get one entry per
// root. False for an empty polynomial or when the eigenvalues do not
// converge; true otherwise, also for a constant (no roots, outputs untouched).
bool FindPolynomialRoots(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary);
bool FindPolynomialRootsCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real,
                                        Eigen::VectorXd *imaginary);

// The polynomial from its first coefficient that is not exactly zero; at
// least the last coefficient is kept.
Eigen::VectorXd StripLeadingZeroCoefficients(const Eigen::VectorXd &polynomial);

// Closed forms of degree one and two; outputs may be null.
void SolveLinearPolynomial(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary);
void SolveQuadraticPolynomial(const Eigen::VectorXd &polynomial, Eigen::VectorXd *real, Eigen::VectorXd *imaginary);

// Companion matrix of a monic polynomial (the leading 1 included in `polynomial`).
void FillCompanionMatrix(const Eigen::VectorXd &polynomial, Eigen::MatrixXd *matrix);

// Balances the matrix in place by power-of-two similarity scaling, which
// leaves its eigenvalues exact while making row and column norms alike.
void EqualizeCompanionMatrixNorms(Eigen::MatrixXd *matrix);

// Roots of a x^2 + b x + c; returns how many were written (1 when a is 0).
int QuadraticFormulaRoots(double a, double b, double c, std::complex<double> roots[2]);
// The real parts of the same roots.
int QuadraticFormulaRealParts(double a, double b, double c, double roots[2]);

} // namespace consensus

#endif
