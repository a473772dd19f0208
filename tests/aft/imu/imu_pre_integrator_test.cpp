// Pre-integration of IMU samples: state, covariance, transition and the
// whitened factor, against closed-form motion and sampled noise.

#include "aft/imu/imu_pre_integrator.h"
#include "aft/imu/imu_state_step.h"
#include "imu_motion.h"
#include "solver/terms/quaternion_helpers.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>

#include <random>

namespace {

using imu_motion::CircleMotion;
using imu_motion::TrueState;
using Matrix16 = Eigen::Matrix<double, 16, 16>;
using Vector16 = Eigen::Matrix<double, 16, 1>;

// The build call returns the interface type, while the tests need calls of ImuPreIntegratorBase.
// Ownership leaves the first pointer with release and goes to the returned one through the cast.
// The tests use the result without a null check, so what build returns must derive from
// ImuPreIntegratorBase.
std::unique_ptr<aft::ImuPreIntegratorBase> buildIntegrator(const imu_motion::Weights &w = imu_motion::Weights()) {
    std::unique_ptr<aft::ImuPreIntegrator> built = aft::ImuPreIntegrator::build(imu_motion::noiseRecord(w));
    return std::unique_ptr<aft::ImuPreIntegratorBase>(dynamic_cast<aft::ImuPreIntegratorBase *>(built.release()));
}

// Eigen stores the coefficients as x, y, z, w, so the identity turn is (0, 0, 0, 1). Rows 3 to 6
// of the 16-value state use the same order.
Eigen::Vector4d coefficients(const Eigen::Quaterniond &q) { return q.coeffs(); }

// 15 error coordinates of `x` against `nominal`: position, vector part of
// nominal* ⊗ q, velocity and biases.
Eigen::Matrix<double, 15, 1> errorCoordinates(const Vector16 &x, const Vector16 &nominal) {
    // The state's blocks start at rows 0 (position), 3 (quaternion), 7 (velocity), 10 (gyroscope
    // bias) and 13 (accelerometer bias). The error has one orientation row fewer, so everything
    // after the orientation moves up by one, and the last nine rows still match one to one.
    Eigen::Matrix<double, 15, 1> e;
    e.head<3>() = x.head<3>() - nominal.head<3>();
    // For unit quaternions the vector part is the sine of half the turn, so a small turn of 0.02
    // rad reads as 0.01. The expression is linear in the quaternion of x, which is why the same
    // rows serve as the Jacobian in toErrorCoordinates.
    e.segment<3>(3) = solver::quaternionLeftMatrixVectorRows(nominal.segment<4>(3)).transpose() * x.segment<4>(3);
    e.tail<9>() = x.tail<9>() - nominal.tail<9>();
    return e;
}

// Jr of the covariance at the end orientation.
Eigen::Matrix<double, 15, 16> toErrorCoordinates(const Eigen::Vector4d &q) {
    // Multiplying a 16×16 covariance by this from both sides gives a 15×15 one. The direction it
    // drops is q itself, the quaternion's length, because the vector part of q* ⊗ q is zero.
    Eigen::Matrix<double, 15, 16> jr = Eigen::Matrix<double, 15, 16>::Zero();
    jr.block<3, 3>(0, 0).setIdentity();
    jr.block<3, 4>(3, 3) = solver::quaternionLeftMatrixVectorRows(q).transpose();
    jr.block<9, 9>(6, 7).setIdentity();
    return jr;
}

TEST(ImuPreIntegrator, ResetGivesBackTheStartState) {
    auto integrator = buildIntegrator();
    const CircleMotion motion;
    const TrueState s = motion.at(0.4);
    const auto speedBias = imu_motion::speedBiasOf(s, {0.01, -0.02, 0.03}, {0.1, 0.2, -0.1});
    integrator->reset(imu_motion::poseOf(s), speedBias.data());
    util::SE3d pose;
    double block[9];
    integrator->currentState(pose, block);
    EXPECT_EQ(pose.translation(), s.position);
    EXPECT_EQ(coefficients(pose.rotation()), coefficients(s.orientation));
    for (int i = 0; i < 9; ++i) EXPECT_EQ(block[i], speedBias[std::size_t(i)]);
    const Eigen::VectorXd x = integrator->stateVector();
    // The state vector counts position from the start of the integration, so it is zero here
    // although the pose given to reset was not. currentState reports the absolute pose.
    // Comparisons of state vectors with other states have to allow for this offset.
    EXPECT_TRUE(x.head(3).isZero(0));
    EXPECT_EQ(x.segment(3, 4), coefficients(s.orientation));
    EXPECT_EQ(Eigen::VectorXd(integrator->restartState()), x);
    EXPECT_FALSE(integrator->hasData());
    EXPECT_TRUE(integrator->covariance().isZero(0));
    EXPECT_TRUE(integrator->transition().isIdentity(0));
}

TEST(ImuPreIntegrator, NonPositiveStepsChangeNothing) {
    auto integrator = buildIntegrator();
    const CircleMotion motion;
    imu_motion::integrateMotion(*integrator, motion, 0, 0.005, 3);
    const Eigen::VectorXd x = integrator->stateVector();
    const Eigen::MatrixXd p = integrator->covariance();
    aft::IncrementImuFactor before, after;
    integrator->writeImuFactor(before);
    integrator->integrate(0, motion.reading(0.1));
    integrator->integrate(-0.01, motion.reading(0.1));
    integrator->writeImuFactor(after);
    EXPECT_EQ(integrator->stateVector(), x);
    EXPECT_EQ(integrator->covariance(), p);
    EXPECT_EQ(after.deltaTime, before.deltaTime);
    // Three steps of 0.005 s make 0.015 s. Had the zero and the negative step been counted, the
    // time would read 0.005 s.
    EXPECT_EQ(after.deltaTime, 0.015f);
}

TEST(ImuPreIntegrator, AtRestVelocityIsKept) {
    auto integrator = buildIntegrator();
    const double speedBias[9] = {0.5, -0.25, 1, 0, 0, 0, 0, 0, 0};
    integrator->reset(util::SE3d(), speedBias);
    // A reading holds the angular rate in its first three values and the specific force in its
    // last three. No earlier reading was set, so this one must serve for the whole step: averaging
    // it with a zero reading would leave half of gravity uncancelled and change the vertical
    // velocity by about 0.05 m/s in 0.01 s.
    integrator->integrate(0.01, {0, 0, 0, 0, 0, imu_motion::GRAVITY});
    const Eigen::VectorXd x = integrator->stateVector();
    EXPECT_EQ(x.segment(7, 3), Eigen::Vector3d(0.5, -0.25, 1));
    // Position moves by velocity times dt: 0.5 · 0.01 = 0.005, and likewise for the other two
    // axes.
    EXPECT_TRUE(x.head(3).isApprox(Eigen::Vector3d(0.005, -0.0025, 0.01), 1e-15));
    EXPECT_EQ(x.segment(3, 4), Eigen::Vector4d(0, 0, 0, 1));
}

TEST(ImuPreIntegrator, PositionCovarianceGrowsByJitterThenByVelocity) {
    const imu_motion::Weights w;
    auto integrator = buildIntegrator(w);
    const CircleMotion motion;
    const double dt = 0.01;
    // This is a weight, the inverse of a deviation, rounded to float as in the noise record.
    // Without the same rounding, cp would be off by up to about 1e-7 of its value, far more than
    // the 1e-12 tolerance below.
    const double jitter = double(float(1 / w.positionSigma));
    const double cp = 1 / (jitter * jitter);
    imu_motion::integrateMotion(*integrator, motion, 0, dt, 1);
    // One step: the jitter, and half a step of the velocity's noise.
    const Eigen::MatrixXd p1 = integrator->covariance();
    const Eigen::Matrix3d velocity1 = p1.block(7, 7, 3, 3);
    // The position moves with the mean of the velocities before and after the step, so a velocity
    // noise n gained in the step shifts it by ½·dt·n. That gives ¼·dt² of the velocity covariance
    // here and ½·dt of it in the cross block.
    EXPECT_TRUE(p1.topLeftCorner(3, 3).isApprox(cp * dt * dt * Eigen::Matrix3d::Identity() + 0.25 * dt * dt * velocity1,
                                                1e-12));
    EXPECT_TRUE(p1.block(0, 7, 3, 3).isApprox(0.5 * dt * velocity1, 1e-12));
    EXPECT_TRUE(p1.block(0, 10, 3, 6).isZero(0));
    integrator->integrate(dt, motion.reading(2 * dt));
    // The second step carries the first's velocity a whole step on.
    const Eigen::MatrixXd p2 = integrator->covariance();
    // The difference is taken as the noise the second step added. It also holds what the first
    // step's orientation and bias errors carried into the velocity, which is why the check below
    // allows 1e-6 and not 1e-12.
    const Eigen::Matrix3d velocity2 = p2.block(7, 7, 3, 3) - p1.block(7, 7, 3, 3);
    // This is the variance of p + dt·v + ½·dt·n, with the cross terms of p and v written out. The
    // first step's velocity noise ends up with the factor ¼ + 1 + 1 = 2.25 = 1.5², since it moved
    // the position for half a step and then for a whole one.
    const Eigen::Matrix3d expected = p1.topLeftCorner(3, 3) + cp * dt * dt * Eigen::Matrix3d::Identity() +
                                     dt * dt * velocity1 + dt * (p1.block(0, 7, 3, 3) + p1.block(7, 0, 3, 3)) +
                                     0.25 * dt * dt * velocity2;
    EXPECT_TRUE(p2.topLeftCorner(3, 3).isApprox(expected, 1e-6));
}

TEST(ImuPreIntegrator, HasDataOnceThePositionIsUncertain) {
    imu_motion::Weights w;
    // The jitter's variance in one step is (1e-5 · 0.005)² = 2.5e-15, against the threshold of
    // 1e-12 checked at the end.
    w.positionSigma = 1e-5; // jitter alone stays below the threshold
    // As a deviation per sample this gives a velocity deviation of 0.05 · 0.005 = 2.5e-4 and, over
    // half a step, a position variance of (6.25e-7)² ≈ 3.9e-13. After the second step the same
    // noise has acted for 1.5 steps, about 3.5e-12, which is past the threshold.
    w.accSigma = 0.05; // and so does half a step of the first velocity noise
    auto integrator = buildIntegrator(w);
    const CircleMotion motion;
    imu_motion::integrateMotion(*integrator, motion, 0, 0.005, 1);
    EXPECT_FALSE(integrator->hasData());
    // Counts the step already taken. The loop raises it before asking for the reading, so each
    // reading is that of its step's end time, 0.010 s for the second. The limit of 100 ends the
    // loop if the threshold is never reached.
    int steps = 1;
    while (!integrator->hasData() && steps < 100) integrator->integrate(0.005, motion.reading(0.005 * ++steps));
    EXPECT_EQ(steps, 2); // the first step's velocity variance, propagated

    EXPECT_GT(integrator->covariance().topLeftCorner(3, 3).cwiseAbs().maxCoeff(), 1e-12);
}

TEST(ImuPreIntegrator, ZeroBiasWalksGiveNoBiasCovariance) {
    imu_motion::Weights w;
    w.accWalk = 0;
    w.gyroWalk = 0;
    auto integrator = buildIntegrator(w);
    imu_motion::integrateMotion(*integrator, CircleMotion(), 0, 0.005, 20);
    EXPECT_TRUE(integrator->covariance().bottomRightCorner(6, 6).isZero(0));
    EXPECT_GT(integrator->covariance().block(7, 7, 3, 3).trace(), 0);
}

TEST(ImuPreIntegrator, TransitionIsTheProductOfStepTransitions) {
    const CircleMotion motion;
    const double dt = 0.01;
    auto whole = buildIntegrator();
    imu_motion::integrateMotion(*whole, motion, 0.2, dt, 2);
    auto first = buildIntegrator();
    imu_motion::integrateMotion(*first, motion, 0.2, dt, 1);
    util::SE3d middle;
    double block[9];
    first->currentState(middle, block);
    auto second = buildIntegrator();
    second->reset(middle, block);
    // The step averages the readings at its two ends. The whole run still has the reading at 0.21
    // s from its first step, while this new integrator must be given it, or its step would differ
    // from the one it is compared with.
    second->setLastReading(motion.reading(0.2 + dt));
    second->integrate(dt, motion.reading(0.2 + 2 * dt));
    // Each transition maps errors at its start to errors at its end, so the later one stands on
    // the left. The reset before the second step set its transition back to identity, so it covers
    // that step alone.
    const Matrix16 product = second->transition() * first->transition();
    EXPECT_TRUE(whole->transition().isApprox(product, 1e-14));
    // Guards against a pass without meaning: if every transition were the identity, the product
    // rule would hold as well.
    EXPECT_FALSE(first->transition().isIdentity(1e-3));
}

// End state of 40 steps from a start state given as 16 values.
Vector16 endState(const Vector16 &start, const CircleMotion &motion) {
    auto integrator = buildIntegrator();
    // The state keeps w last, but Eigen's constructor takes it first, hence q(3) leads in the call
    // below.
    const Eigen::Vector4d q = start.segment<4>(3);
    integrator->reset(
        util::SE3d::fromTranslationQuaternion(start.head<3>(), Eigen::Quaterniond(q(3), q(0), q(1), q(2))),
        start.data() + 7);
    // The steps and readings must stay the same as in the test that calls this. The difference
    // quotient is the derivative of this very integration, and it is compared with the transition
    // of the other loop.
    for (int k = 0; k < 40; ++k) integrator->integrate(0.005, motion.reading(0.005 * k));
    util::SE3d pose;
    double block[9];
    integrator->currentState(pose, block);
    Vector16 x;
    x << pose.translation(), pose.rotation().coeffs(), Eigen::Map<const Eigen::Matrix<double, 9, 1>>(block);
    return x;
}

TEST(ImuPreIntegrator, TransitionMatchesFiniteDifferencesOfTheIntegration) {
    const CircleMotion motion;
    const TrueState s = motion.at(0);
    Vector16 start;
    start << s.position, coefficients(s.orientation), s.velocity, 0.01, -0.02, 0.015, 0.05, -0.1, 0.08;
    auto integrator = buildIntegrator();
    integrator->reset(imu_motion::poseOf(s), start.data() + 7);
    for (int k = 0; k < 40; ++k) integrator->integrate(0.005, motion.reading(0.005 * k));
    const Matrix16 phi = integrator->transition();
    Matrix16 numeric;
    for (int c = 0; c < 16; ++c) {
        // The central difference errs by the order of h², about 1e-12, and by rounding of about
        // 1e-16 / h = 1e-10 for values near one. Both stay well below the tolerance of 1e-6; a
        // much smaller h would let the rounding grow.
        const double h = 1e-6;
        Vector16 plus = start, minus = start;
        plus(c) += h;
        minus(c) -= h;
        numeric.col(c) = (endState(plus, motion) - endState(minus, motion)) / (2 * h);
    }
    // Every start coordinate but the gyroscope bias is exact to first order;
    // the gyroscope bias acts through the noise-input approximation of its
    // columns, which differs from the exact derivative by O(|ω|·dt).
    for (int c = 0; c < 16; ++c) {
        // Columns with entries above one are compared relative to their largest entry, the others
        // absolutely, so small columns do not make the check needlessly strict.
        const double scale = std::max(1.0, numeric.col(c).cwiseAbs().maxCoeff());
        const double tolerance = (c >= 10 && c < 13) ? 0.05 : 1e-6;
        EXPECT_LT((phi.col(c) - numeric.col(c)).cwiseAbs().maxCoeff() / scale, tolerance) << "column " << c;
    }
    // The restart state still holds the velocity and biases given to reset after 40 steps, so it
    // does not follow the integration.
    EXPECT_EQ(Eigen::VectorXd(integrator->restartState()).segment(7, 9), Eigen::VectorXd(start.tail<9>()));
}

TEST(ImuPreIntegrator, OutputIsWhitenedAndZeroAtThePreIntegratedStates) {
    auto integrator = buildIntegrator();
    const CircleMotion motion;
    imu_motion::integrateMotion(*integrator, motion, 0.1, 0.005, 100);
    aft::LinearImuFactor factor;
    integrator->output(factor);
    const Eigen::Matrix<double, 15, 16> jr = toErrorCoordinates(integrator->stateVector().segment<4>(3));
    const Eigen::Matrix<double, 15, 15> sigma = jr * integrator->covariance() * jr.transpose();
    // With sigma = L·Lᵀ, the weight j1 is the inverse of L. Being lower triangular with a positive
    // diagonal makes it the only such matrix that turns sigma into the identity, so these three
    // checks together fix j1 completely.
    EXPECT_TRUE((factor.j1.triangularView<Eigen::StrictlyUpper>().toDenseMatrix().isZero(0)));
    EXPECT_GT(factor.j1.diagonal().minCoeff(), 0);
    EXPECT_TRUE((factor.j1 * sigma * factor.j1.transpose()).isIdentity(1e-9));

    const TrueState s = motion.at(0.1);
    const auto startBlock = imu_motion::speedBiasOf(s);
    util::SE3d end;
    double endBlock[9];
    integrator->currentState(end, endBlock);
    const Eigen::Vector3d p0 = s.position, p1 = end.translation();
    const Eigen::Vector4d q0 = coefficients(s.orientation), q1 = end.rotation().coeffs();
    const double *parameters[6] = {p0.data(), q0.data(), startBlock.data(), p1.data(), q1.data(), endBlock};
    Eigen::Matrix<double, 15, 1> residual;
    factor.evaluate(parameters, residual.data(), nullptr);
    // The residual is already multiplied by j1, so rounding in the raw error grows with its
    // entries. The bound is scaled by the largest of them to stay a bound on the raw error.
    EXPECT_LT(residual.cwiseAbs().maxCoeff(), 1e-6 * factor.j1.cwiseAbs().maxCoeff());
}

} // namespace

namespace {

struct EndErrors {
    double position, orientation, velocity;
};

// Noise-free run of one second from the true start state, against the truth.
EndErrors closedFormErrors(int rate) {
    const CircleMotion motion;
    auto integrator = buildIntegrator();
    imu_motion::integrateMotion(*integrator, motion, 0, 1.0 / rate, rate);
    util::SE3d end;
    double block[9];
    integrator->currentState(end, block);
    const TrueState truth = motion.at(1.0);
    // For unit quaternions the vector part of this product has the length sin(angle / 2),
    // whichever of q and −q either side holds. Normalising removes any length error of the
    // integrated quaternion, and the limit to 1 below keeps rounding from giving asin an argument
    // without a result.
    const Eigen::Quaterniond turn = truth.orientation.conjugate() * end.rotation().normalized();
    return {(end.translation() - truth.position).norm(), 2 * std::asin(std::min(1.0, turn.vec().norm())),
            (Eigen::Map<const Eigen::Vector3d>(block) - truth.velocity).norm()};
}

// max |a| of the motion over the second.
double largestAcceleration() {
    double largest = 0;
    for (int k = 0; k <= 1000; ++k) largest = std::max(largest, CircleMotion().at(k * 1e-3).acceleration.norm());
    return largest;
}

TEST(ImuPreIntegrator, ClosedFormMotionToSecondOrder) {
    // The readings at each step's two ends are averaged and the position moves
    // with the mean velocity: halving dt quarters every error. (Each end
    // reading taken over its whole step, and the position moved with the
    // velocity before it, only halved them: ½·max|a|·T·dt of position.)
    const EndErrors coarse = closedFormErrors(200), fine = closedFormErrors(400);
    // An error of C·dt² falls to a quarter when dt is halved, while a first-order error would fall
    // only to a half, far outside 0.25 ± 0.03.
    EXPECT_NEAR(fine.orientation / coarse.orientation, 0.25, 0.03);
    EXPECT_NEAR(fine.velocity / coarse.velocity, 0.25, 0.03);
    EXPECT_NEAR(fine.position / coarse.position, 0.25, 0.03);
    // The second-order constants of this motion, per second squared of dt.
    EXPECT_LT(coarse.orientation * 200 * 200, 0.1);
    // With 200² = 40000 this allows 2 / 40000 = 5e-5 m/s of velocity error at 200 Hz. The position
    // bound below comes to 2.5e-5 m.
    EXPECT_LT(coarse.velocity * 200 * 200, 2.0);
    EXPECT_LT(coarse.position * 200 * 200, 1.0);
    // The position error must be at least 50 times smaller than the first-order error
    // ½·max|a|·T·dt, with T one second and dt = 1/200.
    EXPECT_LT(coarse.position, 0.5 * largestAcceleration() / 200 / 50);
}

} // namespace

namespace {

TEST(ImuPreIntegrator, NoiseFreeFactorVanishesAtTheTrueStates) {
    const CircleMotion motion;
    auto integrator = buildIntegrator();
    imu_motion::integrateMotion(*integrator, motion, 0, 1.0 / 200, 200);
    solver::NonLinearRecoveredImuFactor factor;
    integrator->writeRecoveredImuFactor(factor);
    aft::LinearImuFactor linear;
    // The linear factor is written from the same integration only for its j1, which is used below
    // to undo the whitening of the other factor's residual.
    integrator->output(linear);
    const TrueState start = motion.at(0), end = motion.at(1);
    const auto startBlock = imu_motion::speedBiasOf(start), endBlock = imu_motion::speedBiasOf(end);
    const Eigen::Vector4d q0 = coefficients(start.orientation), q1 = coefficients(end.orientation);
    const double *parameters[6] = {start.position.data(), q0.data(), startBlock.data(),
                                   end.position.data(),   q1.data(), endBlock.data()};
    Eigen::Matrix<double, 15, 1> residual;
    factor.evaluate<double>(parameters, residual.data(), nullptr);
    // Unwhitened, the residual is the pre-integration's own error at the end.
    const Eigen::Matrix<double, 15, 1> error = linear.j1.triangularView<Eigen::Lower>().solve(residual);
    const EndErrors measured = closedFormErrors(200);
    const double largest = largestAcceleration();
    EXPECT_LT(error.head<3>().norm(), 0.5 * largest / 200 + measured.velocity);
    // The orientation rows hold about half the turn angle, so 0.5 of the measured error is
    // expected and 0.6 leaves some room.
    EXPECT_LT(error.segment<3>(3).norm(), 0.6 * measured.orientation); // half-angle coordinates
    EXPECT_LT(error.segment<3>(6).norm(), 1.1 * measured.velocity);
    EXPECT_LT(error.tail<6>().norm(), 1e-6);
}

// Monte-Carlo: noisy copies of the motion, noise drawn per sample as the
// model states, integrated with the pre-integrator's own state update.
struct MonteCarlo {
    static constexpr int RUNS = 2000, STEPS = 200;
    static constexpr double DT = 1.0 / STEPS;
    std::vector<Vector16> ends;
    Vector16 nominal;

    explicit MonteCarlo(const imu_motion::Weights &w) {
        // The deviations are read back from the record, not from w, so that the samples use the
        // same float-rounded values as the pre-integrator. The two measurement noises and the
        // jitter are stored there as inverse deviations, the walks as deviations.
        const solver::NoiseParameters record = imu_motion::noiseRecord(w);
        const double accSigma = 1 / double(record.imuAccelerationWeight);
        const double gyroSigma = 1 / double(record.imuRotationWeight);
        const double accWalk = double(record.accBiasDeviation), gyroWalk = double(record.gyroBiasDeviation);
        const double jitter = DT / double(record.imuPositionWeight);
        const CircleMotion motion;
        const TrueState s = motion.at(0);
        Vector16 start;
        start << Eigen::Vector3d::Zero(), coefficients(s.orientation), s.velocity, Eigen::Matrix<double, 6, 1>::Zero();
        std::vector<std::array<float, 6>> readings;
        // A step needs the readings at both its ends, so 200 steps take 201 readings.
        for (int k = 0; k <= STEPS; ++k) readings.push_back(motion.reading(k * DT));
        // The step from reading k to k + 1, its specific force off by the noise.
        const auto step = [&](const Vector16 &x, int k, const Eigen::Vector3d &accNoise) {
            const std::array<float, 6> &r0 = readings[std::size_t(k)], &r1 = readings[std::size_t(k + 1)];
            // The same noise is added to both ends, so it passes through their averaging in full.
            // Two independent draws would average to half the variance, and the samples would no
            // longer match one draw of accSigma per step.
            return aft::imuStateStep(x, DT, Eigen::Vector3d(r0[0], r0[1], r0[2]),
                                     Eigen::Vector3d(r0[3], r0[4], r0[5]) + accNoise,
                                     Eigen::Vector3d(r1[0], r1[1], r1[2]),
                                     Eigen::Vector3d(r1[3], r1[4], r1[5]) + accNoise, double(record.gravityMagnitude))
                .next;
        };
        nominal = start;
        for (int k = 0; k < STEPS; ++k) nominal = step(nominal, k, Eigen::Vector3d::Zero());

        // The fixed seed repeats the same draws in each run of the test, so the result cannot
        // wander out of the statistical band by chance from one run to the next.
        std::mt19937_64 random(2024);
        std::normal_distribution<double> normal;
        const auto draw = [&](double sigma) {
            Eigen::Vector3d v;
            for (int i = 0; i < 3; ++i) v(i) = sigma * normal(random);
            return v;
        };
        ends.reserve(RUNS);
        for (int run = 0; run < RUNS; ++run) {
            Vector16 x = start;
            // The order within a step matters. The gyroscope noise turns the orientation before
            // the step uses it, so it also tilts the acceleration of that step. The walks and the
            // jitter come after, so a new bias acts only from the following step on.
            for (int k = 0; k < STEPS; ++k) {
                // Gyroscope noise as a small turn between q and the step's turn.
                x.segment<4>(3) = solver::quaternionMultiply<double>(
                    x.segment<4>(3), solver::quaternionExpWithJacobian(draw(gyroSigma) * DT));
                x = step(x, k, draw(accSigma));
                // The walks are per square root of a second.
                x.segment<3>(10) += draw(gyroWalk * std::sqrt(DT));
                // Each step adds a variance of σ²·DT, so 200 steps of 0.005 s add up to σ² after
                // one second, whatever the number of steps.
                x.segment<3>(13) += draw(accWalk * std::sqrt(DT));
                x.head<3>() += draw(jitter);
            }
            ends.push_back(x);
        }
    }

    // Mean normalised estimation error squared against a propagated
    // covariance of the end state.
    double meanNees(const Eigen::MatrixXd &covariance) const {
        // All runs are measured against the same nominal orientation, so one reduction and one
        // Cholesky factorisation serve all of them. The reduced covariance must be positive
        // definite: with a walk of zero its bias rows would be zero and the factorisation would
        // fail.
        const Eigen::Matrix<double, 15, 16> jr = toErrorCoordinates(nominal.segment<4>(3));
        const Eigen::LLT<Eigen::Matrix<double, 15, 15>> sigma(jr * covariance * jr.transpose());
        double sum = 0;
        for (const Vector16 &x : ends) {
            // The squared length of L⁻¹·e equals eᵀ·Σ⁻¹·e. If Σ is the true covariance of the
            // errors, its mean is the number of coordinates, 15.
            sum += sigma.matrixL().solve(errorCoordinates(x, nominal)).squaredNorm();
        }
        return sum / RUNS;
    }
};

double propagatedNees(const MonteCarlo &mc, const imu_motion::Weights &w) {
    // The weights here may differ from those the samples were drawn with. They change only the
    // covariance, so the nominal end state can still be compared with that of the sampled runs.
    auto integrator = buildIntegrator(w);
    imu_motion::integrateMotion(*integrator, CircleMotion(), 0, MonteCarlo::DT, MonteCarlo::STEPS);
    // The pre-integrator and the sampled runs share the nominal end state.
    EXPECT_TRUE((Eigen::VectorXd(integrator->stateVector()).tail(13) - mc.nominal.tail<13>()).isZero(1e-12));
    return mc.meanNees(integrator->covariance());
}

TEST(ImuPreIntegrator, CovarianceMatchesSampledNoise) {
    const imu_motion::Weights w;
    const MonteCarlo mc(w);
    // The mean of 2000 χ²(15) draws: 15 ± 3·√(2·15/2000).
    const double band = 3 * std::sqrt(2.0 * 15 / MonteCarlo::RUNS);
    const double nees = propagatedNees(mc, w);
    EXPECT_NEAR(nees, 15, band);

    // One noise term doubled in P is seen.
    imu_motion::Weights accelerometer = w, gyroscope = w, accWalk = w;
    // A factor of √2 on the deviation doubles the variance. The samples stay as they are, so the
    // covariance is then too large and the mean falls below 15; it has to leave the band for the
    // test to be sensitive to that term.
    accelerometer.accSigma *= std::sqrt(2.0);
    gyroscope.gyroSigma *= std::sqrt(2.0);
    accWalk.accWalk *= std::sqrt(2.0);
    for (const auto &doubled : {accelerometer, gyroscope, accWalk}) {
        const double wrong = propagatedNees(mc, doubled);
        EXPECT_GT(std::abs(wrong - 15), band) << wrong;
    }
}

} // namespace
