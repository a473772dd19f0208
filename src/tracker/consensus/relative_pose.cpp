/*
 * Turns point matches between two views into relative poses and runs sample consensus over them.
 * The epipolar constraints of a sample leave a four-dimensional null space, and the cubic
 * constraints on an essential matrix, eliminated into a 10 by 10 action matrix, pick at most ten
 * members of it. Each is split into four poses, and the one with most matches in front of both
 * cameras is kept. The estimator class passes these candidates and a squared Sampson error to the
 * driver. The product tables, the elimination and the action matrix all rely on one monomial
 * order, so it can only change in all of them together.
 */
#include "tracker/consensus/relative_pose.h"

#include "tracker/consensus/sample_consensus_estimator.h"

#include <Eigen/Eigenvalues>
#include <Eigen/Geometry>
#include <Eigen/LU>
#include <Eigen/QR>
#include <Eigen/SVD>

#include <array>
#include <limits>

namespace consensus {
namespace {

using Exponents = std::array<int, 3>;

constexpr std::array<Exponents, 4> LINEAR_MONOMIALS = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}};
constexpr std::array<Exponents, 10> QUADRATIC_MONOMIALS = {
    {{2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}};
// The ten monomials of degree three come first because they are the ones eliminated. The last ten
// repeat QUADRATIC_MONOMIALS in the same order, so the right half of the constraint matrix holds
// coefficients of b.
constexpr std::array<Exponents, 20> CUBIC_MONOMIALS = {
    {{3, 0, 0}, {2, 1, 0}, {1, 2, 0}, {0, 3, 0}, {2, 0, 1}, {1, 1, 1}, {0, 2, 1}, {1, 0, 2}, {0, 1, 2}, {0, 0, 3},
     {2, 0, 0}, {1, 1, 0}, {0, 2, 0}, {1, 0, 1}, {0, 1, 1}, {0, 0, 2}, {1, 0, 0}, {0, 1, 0}, {0, 0, 1}, {0, 0, 0}}};

template <std::size_t N>
constexpr int indexOf(const std::array<Exponents, N> &monomials, const Exponents &e) {
    for (std::size_t i = 0; i < N; ++i) {
        if (monomials[i][0] == e[0] && monomials[i][1] == e[1] && monomials[i][2] == e[2]) return static_cast<int>(i);
    }
    // Not reached for the two tables below: their result lists hold every monomial up to the
    // degree of the product.
    return -1;
}

constexpr Exponents product(const Exponents &a, const Exponents &b) { return {a[0] + b[0], a[1] + b[1], a[2] + b[2]}; }

// Where the product of monomial i of the first factor and monomial j of the
// second falls in the result.
template <std::size_t A, std::size_t B, std::size_t R>
constexpr std::array<std::array<int, B>, A> productTable(const std::array<Exponents, A> &first,
                                                         const std::array<Exponents, B> &second,
                                                         const std::array<Exponents, R> &result) {
    std::array<std::array<int, B>, A> table{};
    for (std::size_t i = 0; i < A; ++i) {
        for (std::size_t j = 0; j < B; ++j) table[i][j] = indexOf(result, product(first[i], second[j]));
    }
    return table;
}

// Entry [0][1] is x times y, exponents {1, 1, 0}, found at index 1 of the quadratic list; entry
// [1][0] gives the same index.
constexpr auto LINEAR_TIMES_LINEAR = productTable(LINEAR_MONOMIALS, LINEAR_MONOMIALS, QUADRATIC_MONOMIALS);
constexpr auto QUADRATIC_TIMES_LINEAR = productTable(QUADRATIC_MONOMIALS, LINEAR_MONOMIALS, CUBIC_MONOMIALS);

using EssentialBasis = Eigen::Matrix<double, 9, 4>;

// E = x N0 + y N1 + z N2 + N3, each Nj read column by column.
EssentialPolynomialMatrix polynomialEssentialMatrix(const EssentialBasis &basis) {
    EssentialPolynomialMatrix e;
    for (int r = 0; r < 3; ++r) {
        for (int c = 0; c < 3; ++c) e[r][c] = basis.row(3 * c + r).transpose();
    }
    return e;
}

// The epipolar constraint of each match i, from its points point1(i) and
// point2(i), as row i.
template <class Matrix, class Points1, class Points2>
void fillEpipolarConstraints(Matrix &a, const Points1 &point1, const Points2 &point2) {
    for (Eigen::Index i = 0; i < a.rows(); ++i) {
        const Eigen::Vector2d &p1 = point1(std::size_t(i)), &p2 = point2(std::size_t(i));
        const double x1 = p1.x(), y1 = p1.y();
        const double x2 = p2.x(), y2 = p2.y();
        // q2ᵀ E q1 written out with the entries of E taken column by column, the order in which
        // polynomialEssentialMatrix and the final Map read a basis vector.
        a.row(i) << x2 * x1, y2 * x1, x1, x2 * y1, y2 * y1, y1, x2, y2, 1;
    }
}

// Null space of the epipolar constraints of n matches, four columns; false
// when a minimal sample does not have exactly that many. A minimal sample
// stays on the stack.
template <class Points1, class Points2>
bool essentialBasis(std::size_t n, const Points1 &point1, const Points2 &point2, EssentialBasis *basis) {
    if (n == 5) {
        Eigen::Matrix<double, 5, 9> a;
        fillEpipolarConstraints(a, point1, point2);
        const Eigen::FullPivLU<Eigen::Matrix<double, 5, 9>> lu(a);
        // Dependent constraints, such as those of a repeated match, lower the rank and give the
        // kernel more than four columns, which would not fit the fixed-size basis.
        if (9 - lu.rank() != 4) return false;
        *basis = lu.kernel();
        return true;
    }
    Eigen::Matrix<double, Eigen::Dynamic, 9> a(n, 9);
    fillEpipolarConstraints(a, point1, point2);
    // The normal matrix has the right singular vectors of a but stays 9 by 9 for any n. Singular
    // values come in decreasing order, so the last four columns of V are the directions that
    // violate the constraints least.
    const Eigen::Matrix<double, 9, 9> normal = a.transpose() * a;
    const Eigen::JacobiSVD<Eigen::Matrix<double, 9, 9>> svd(normal, Eigen::ComputeFullV);
    *basis = svd.matrixV().rightCols<4>();
    return true;
}

// (x, y, z, 1) of the solution whose eigenvalue of the action matrix is λ.
// With x = -λ known, b = (x², xy, y², xz, yz, z², x, y, z, 1) is linear in
// u = (y², yz, z², y, z); the first six rows of (A - λI) b = 0 (the last
// four only repeat the structure of b) fix u by least squares.
bool solutionOfEigenvalue(const Eigen::Matrix<double, 10, 10> &action, double lambda, Eigen::Vector4d *xyz1) {
    const double x = -lambda;
    Eigen::Matrix<double, 6, 5> system;
    Eigen::Matrix<double, 6, 1> constant;
    for (int r = 0; r < 6; ++r) {
        Eigen::Matrix<double, 1, 10> m = action.row(r);
        m(r) -= lambda;
        // With x known, xy and xz are multiples of y and z, so columns 1 and 3 of b fold into
        // those of y and z. The x², x and 1 terms are plain numbers and move to the right-hand
        // side.
        system.row(r) << m(2), m(4), m(5), m(1) * x + m(7), m(3) * x + m(8);
        constant(r) = -(m(0) * x * x + m(6) * x + m(9));
    }
    // Without pivoting: a rank-deficient system shows as a non-finite u.
    const Eigen::Matrix<double, 5, 1> u = Eigen::HouseholderQR<Eigen::Matrix<double, 6, 5>>(system).solve(constant);
    *xyz1 << x, u(3), u(4), 1;
    return xyz1->allFinite();
}

// Calls `found` with each essential matrix consistent with the n matches
// (see computeEssentialMatrices); false when there is none.
template <class Points1, class Points2, class Found>
bool forEachEssentialMatrix(std::size_t n, const Points1 &point1, const Points2 &point2, const Found &found) {
    EssentialBasis basis;
    if (!essentialBasis(n, point1, point2, &basis)) return false;
    const Eigen::Matrix<double, 10, 20> constraints = buildEssentialConstraintMatrix(polynomialEssentialMatrix(basis));

    // Each cubic monomial as a combination of b = (x², xy, y², xz, yz, z², x, y, z, 1).
    const Eigen::PartialPivLU<Eigen::Matrix<double, 10, 10>> lu(constraints.leftCols<10>());
    // The constraints say left * cubics + right * b = 0, so the cubics equal minus this matrix
    // times b. That sign is why the action matrix multiplies by -x and not by x.
    const Eigen::Matrix<double, 10, 10> eliminated = lu.solve(constraints.rightCols<10>());
    // A singular system (a degenerate sample) leaves no finite elimination.
    if (!eliminated.allFinite()) return false;

    // Multiplication by -x on the space spanned by b.
    Eigen::Matrix<double, 10, 10> action = Eigen::Matrix<double, 10, 10>::Zero();
    // Row i must express -x times b's entry i. For x², xy and y² that is -x³, -x²y and -xy²,
    // cubics 0 to 2; xz, yz and z² lead to x²z, xyz and xz², cubics 4, 5 and 7.
    action.topRows<3>() = eliminated.topRows<3>();
    action.row(3) = eliminated.row(4);
    action.row(4) = eliminated.row(5);
    action.row(5) = eliminated.row(7);
    // Times x, the entries x, y, z and 1 become x², xy, xz and x, which are already in b at 0, 1,
    // 3 and 6.
    action(6, 0) = -1;
    action(7, 1) = -1;
    action(8, 3) = -1;
    action(9, 6) = -1;

    // Eigenvalues only: an eigenvector is b at a solution, so it follows
    // from its eigenvalue (x = -λ) by a small linear solve, cheaper
    // than the Schur vectors and back substitution of every eigenvector.
    const Eigen::EigenSolver<Eigen::Matrix<double, 10, 10>> eigen(action, false);
    bool any = false;
    for (int i = 0; i < 10; ++i) {
        // Complex eigenvalues belong to complex solutions, which give no real essential matrix.
        // The solver stores an imaginary part of exactly zero for a real eigenvalue, so no
        // tolerance is needed.
        if (eigen.eigenvalues()(i).imag() != 0.0) continue;
        Eigen::Vector4d xyz1;
        if (!solutionOfEigenvalue(action, eigen.eigenvalues()(i).real(), &xyz1)) continue;
        const Eigen::Matrix<double, 9, 1> e = basis * xyz1;
        // The matrix passed on lives only during the call, so the callback has to copy what it
        // keeps.
        found(Eigen::Map<const Eigen::Matrix3d>(e.data()));
        any = true;
    }
    return any;
}

} // namespace

QuadraticPolynomial multiplyLinearPolynomials(const LinearPolynomial &a, const LinearPolynomial &b) {
    QuadraticPolynomial result = QuadraticPolynomial::Zero();
    for (int i = 0; i < 4; ++i) {
        // Accumulates because different pairs can meet in one monomial: x * y and y * x both add
        // to xy.
        for (int j = 0; j < 4; ++j) result(LINEAR_TIMES_LINEAR[i][j]) += a(i) * b(j);
    }
    return result;
}

CubicPolynomial multiplyQuadraticByLinear(const QuadraticPolynomial &a, const LinearPolynomial &b) {
    CubicPolynomial result = CubicPolynomial::Zero();
    for (int i = 0; i < 10; ++i) {
        for (int j = 0; j < 4; ++j) result(QUADRATIC_TIMES_LINEAR[i][j]) += a(i) * b(j);
    }
    return result;
}

std::array<CubicPolynomial, 9> essentialTracePolynomials(const EssentialPolynomialMatrix &e) {
    QuadraticPolynomial p[3][3];
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            p[i][j] = QuadraticPolynomial::Zero();
            // Entry (i, j) of 2 E Eᵀ, the dot product of rows i and j of E, doubled.
            for (int k = 0; k < 3; ++k) p[i][j] += 2 * multiplyLinearPolynomials(e[i][k], e[j][k]);
        }
    }
    // p already carries the factor 2, so half its trace is tr(E Eᵀ), and p E - halfTrace E is the
    // wanted cubic.
    const QuadraticPolynomial halfTrace = 0.5 * (p[0][0] + p[1][1] + p[2][2]);
    std::array<CubicPolynomial, 9> result;
    for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) {
            CubicPolynomial &entry = result[3 * i + j];
            entry = -multiplyQuadraticByLinear(halfTrace, e[i][j]);
            for (int k = 0; k < 3; ++k) entry += multiplyQuadraticByLinear(p[i][k], e[k][j]);
        }
    }
    return result;
}

CubicPolynomial essentialDeterminantPolynomial(const EssentialPolynomialMatrix &e) {
    // Cofactors for expansion along the last row, with the sign of the middle one absorbed in its
    // argument order. The explicit result type evaluates the difference before the temporaries it
    // refers to are gone.
    const auto minor = [&](int r1, int c1, int r2, int c2, int r3, int c3, int r4, int c4) {
        return QuadraticPolynomial(multiplyLinearPolynomials(e[r1][c1], e[r2][c2]) -
                                   multiplyLinearPolynomials(e[r3][c3], e[r4][c4]));
    };
    return multiplyQuadraticByLinear(minor(0, 1, 1, 2, 0, 2, 1, 1), e[2][0]) +
           multiplyQuadraticByLinear(minor(0, 2, 1, 0, 0, 0, 1, 2), e[2][1]) +
           multiplyQuadraticByLinear(minor(0, 0, 1, 1, 0, 1, 1, 0), e[2][2]);
}

Eigen::Matrix<double, 10, 20> buildEssentialConstraintMatrix(const EssentialPolynomialMatrix &e) {
    Eigen::Matrix<double, 10, 20> constraints;
    const std::array<CubicPolynomial, 9> trace = essentialTracePolynomials(e);
    for (int row = 0; row < 9; ++row) constraints.row(row) = trace[row].transpose();
    constraints.row(9) = essentialDeterminantPolynomial(e).transpose();
    return constraints;
}

bool computeEssentialMatrices(const std::vector<Eigen::Vector2d> &points1, const std::vector<Eigen::Vector2d> &points2,
                              std::vector<Eigen::Matrix3d> *essentialMatrices) {
    // Both lists are read with the same index, so unequal lengths are refused before anything is
    // appended.
    if (points1.size() != points2.size()) return false;
    return forEachEssentialMatrix(
        points1.size(), [&](std::size_t i) -> const Eigen::Vector2d & { return points1[i]; },
        [&](std::size_t i) -> const Eigen::Vector2d & { return points2[i]; },
        [&](const Eigen::Matrix3d &e) { essentialMatrices->push_back(e); });
}

void essentialMatrixToRotations(const Eigen::Matrix3d &essentialMatrix, Eigen::Matrix3d *rotation1,
                                Eigen::Matrix3d *rotation2, Eigen::Vector3d *translation) {
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(essentialMatrix, Eigen::ComputeFullU | Eigen::ComputeFullV);
    Eigen::Matrix3d u = svd.matrixU();
    Eigen::Matrix3d v = svd.matrixV();
    // Both factors need determinant +1, or the products below would be reflections. An essential
    // matrix has a zero third singular value, so flipping a third column leaves u * S * vᵀ
    // unchanged. It may reverse the translation, whose sign is open anyway.
    if (u.determinant() < 0) u.col(2) = -u.col(2);
    if (v.determinant() < 0) v.col(2) = -v.col(2);
    Eigen::Matrix3d w;
    w << 0, 1, 0, -1, 0, 0, 0, 0, 1;
    *rotation1 = u * w * v.transpose();
    *rotation2 = u * w.transpose() * v.transpose();
    *translation = u.col(2);
    const double squaredNorm = translation->squaredNorm();
    if (squaredNorm > 0) *translation /= std::sqrt(squaredNorm);
}

bool isInFrontOfBothCameras(const FeatureCorrespondence &correspondence, const Eigen::Matrix3d &rotation,
                            const Eigen::Vector3d &position) {
    const Eigen::Vector3d d1 = correspondence.point1.homogeneous();
    const Eigen::Vector3d d2 = rotation.transpose() * correspondence.point2.homogeneous();
    const double d1d2 = d1.dot(d2), d1c = d1.dot(position), d2c = d2.dot(position);
    // These are the two ray depths of the mid-point solution without their common denominator
    // |d1|²|d2|² - (d1·d2)², which is never negative. With no rotation, position (1, 0, 0), point1
    // (0, 0) and point2 (-0.5, 0), both numerators are 0.5 and the denominator 0.25, so both
    // depths are 2. Exactly parallel rays give zero and fail.
    return d2.squaredNorm() * d1c - d1d2 * d2c > 0 && d1d2 * d1c - d1.squaredNorm() * d2c > 0;
}

int selectPoseFromEssentialMatrix(const Eigen::Matrix3d &essentialMatrix,
                                  const std::vector<FeatureCorrespondence> &correspondences, Eigen::Matrix3d *rotation,
                                  Eigen::Vector3d *position) {
    Eigen::Matrix3d rotations[2];
    Eigen::Vector3d t;
    essentialMatrixToRotations(essentialMatrix, &rotations[0], &rotations[1], &t);
    // Below any real count, so the first pose is written even when no match is in front or the
    // list is empty.
    int bestCount = -1;
    for (const Eigen::Matrix3d &r : rotations) {
        for (const double sign : {-1.0, 1.0}) {
            // rotation * (X - c) has translation -rotation * c, hence c = -rᵀt; the other sign is
            // tried because t is known only up to sign.
            const Eigen::Vector3d c = sign * (r.transpose() * t);
            int count = 0;
            for (const FeatureCorrespondence &correspondence : correspondences) {
                if (isInFrontOfBothCameras(correspondence, r, c)) ++count;
            }
            if (count > bestCount) {
                bestCount = count;
                *rotation = r;
                *position = c;
            }
        }
    }
    return bestCount;
}

double squaredSampsonError(const Eigen::Matrix3d &essentialMatrix, const Eigen::Vector2d &point1,
                           const Eigen::Vector2d &point2) {
    const Eigen::Vector3d q1 = point1.homogeneous();
    const Eigen::Vector3d q2 = point2.homogeneous();
    const Eigen::Vector3d eq1 = essentialMatrix * q1;
    const Eigen::Vector3d etq2 = essentialMatrix.transpose() * q2;
    const double numerator = q2.dot(eq1);
    // The scale of E cancels, as both parts grow with its square. A numerator of -0.1 with both
    // squared norms 1 gives 0.01 / 2 = 0.005.
    return numerator * numerator / (eq1.head<2>().squaredNorm() + etq2.head<2>().squaredNorm());
}

double relativePoseError(const FeatureCorrespondence &correspondence, const RelativePose &pose) {
    if (!isInFrontOfBothCameras(correspondence, pose.rotation, pose.position)) {
        // No finite threshold lies above this value, so such a match never counts as an inlier.
        return std::numeric_limits<double>::max();
    }
    return squaredSampsonError(pose.essentialMatrix, correspondence.point1, correspondence.point2);
}

bool relativePosesFromSample(const std::vector<FeatureCorrespondence> &sample, std::vector<RelativePose> *poses) {
    // Straight from the sample, each essential matrix as it is found: nothing
    // is allocated beyond the growth of `poses`.
    const std::size_t before = poses->size();
    forEachEssentialMatrix(
        sample.size(), [&](std::size_t i) -> const Eigen::Vector2d & { return sample[i].point1; },
        [&](std::size_t i) -> const Eigen::Vector2d & { return sample[i].point2; },
        [&](const Eigen::Matrix3d &e) {
            RelativePose pose;
            pose.essentialMatrix = e;
            // The sample itself votes, so a minimal sample may have one match behind a camera.
            if (selectPoseFromEssentialMatrix(e, sample, &pose.rotation, &pose.position) >= 4) poses->push_back(pose);
        });
    // The solver's own result is not enough: it is true even when every matrix it found failed the
    // vote.
    return poses->size() > before;
}

namespace {

class RelativePoseEstimator : public Estimator<FeatureCorrespondence, RelativePose> {
public:
    // Three degrees of freedom for rotation and two for the direction of the baseline. This size
    // also selects the stack branch of essentialBasis.
    double minimalSampleSize() const override { return 5; }
    bool estimateFromSample(const std::vector<FeatureCorrespondence> &sample,
                            std::vector<RelativePose> *poses) const override {
        return relativePosesFromSample(sample, poses);
    }
    double datumError(const FeatureCorrespondence &correspondence, const RelativePose &pose) const override {
        return relativePoseError(correspondence, pose);
    }
    // A squared error, or the largest double behind a camera.
    bool errorsNeverNegative() const override { return true; }
};

} // namespace

bool runRelativePoseRansac(const SampleConsensusOptions &options, const SampleConsensusType &type,
                           const std::vector<FeatureCorrespondence> &correspondences, RelativePose *bestPose,
                           SampleConsensusSummary *summary) {
    const RelativePoseEstimator estimator;
    const auto driver = initializeSampleConsensus(type, options, estimator);
    // The driver scores *bestPose at the end even if no candidate replaced it, so the caller must
    // pass an initialised pose.
    return driver->estimate(correspondences, bestPose, summary);
}

namespace {

class ReusableRelativePoseEstimatorImpl : public ReusableRelativePoseEstimator {
public:
    ReusableRelativePoseEstimatorImpl(const SampleConsensusOptions &options, SampleConsensusType type)
        : driver(initializeSampleConsensus(type, options, estimator)) {}

    // The driver reuses its scratch lists, so calls on one object must not overlap.
    bool estimate(const std::vector<FeatureCorrespondence> &correspondences, RelativePose *bestPose,
                  SampleConsensusSummary *summary) override {
        return driver->estimate(correspondences, bestPose, summary);
    }

private:
    // Declared before driver, which keeps a reference to it: it is built first and destroyed last.
    RelativePoseEstimator estimator;
    std::unique_ptr<SampleConsensusEstimator<RelativePoseEstimator>> driver;
};

} // namespace

std::unique_ptr<ReusableRelativePoseEstimator> ReusableRelativePoseEstimator::build(
    const SampleConsensusOptions &options, SampleConsensusType type) {
    return std::make_unique<ReusableRelativePoseEstimatorImpl>(options, type);
}

} // namespace consensus
