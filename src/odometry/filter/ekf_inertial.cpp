// The per-size propagation templates are instantiated here and nowhere else.

#include "odometry/filter/ekf_inertial.h"

#include "parameters/parameters.h"
#include "util/base/error.h"
#include "util/math/quaternion.h"

#include <cmath>
#include <type_traits>

namespace odometry {
namespace {

constexpr int NOISE = 15; // accelerometer, gyroscope, three bias random walks
constexpr int ACC_NOISE = 0;
constexpr int GYRO_NOISE = 3;
constexpr int BGA_NOISE = 6;
constexpr int BAA_NOISE = 9;
constexpr int BMA_NOISE = 12;

// POS, VEL and ORI: the only rows of the transition that differ from the
// identity. Every other core block is carried by an identity row.
constexpr int MOVING = 10;

// Variance of a bias random walk over one step of dt seconds, with optional
// decay towards zero at `rate` per second; `std` is per square root of a
// second. Without decay the variance grows by std² per second, the limit of
// the decaying walk as the rate goes to 0, so that the same settings mean the
// same at any IMU rate.
double biasStepVariance(double std, double rate, double dt, double scale) {
    const double variance = std * std * scale;
    if (rate > 0) return variance * (1 - std::exp(-2 * rate * dt)) / (2 * rate);
    return variance * dt;
}

// Derivative of a turn of the world about the vertical, by an angle ψ, at
// ψ = 0: positions and velocity turn by M = R(r)ᵀ and quaternions become
// q ⊗ r, with r the turn's quaternion (as in the filter's re-anchoring).
// Gravity is vertical, so a propagation step commutes with the turn, and its
// Jacobian at x carries this direction at x into the one at the step's result.
template <int N>
Eigen::Matrix<double, N, 1> headingDirection(const Eigen::Matrix<double, N, 1> &x, const EKFStateIndex &index) {
    const auto turn = [](const Eigen::Vector3d &p) { return Eigen::Vector3d(p.y(), -p.x(), 0); };
    Eigen::Matrix<double, N, 1> direction = Eigen::Matrix<double, N, 1>::Zero();
    direction.template segment<3>(index.pos) = turn(x.template segment<3>(index.pos));
    direction.template segment<3>(index.vel) = turn(x.template segment<3>(index.vel));
    direction.template segment<4>(index.ori) =
        util::rightProductMatrix(Eigen::Vector4d(0, 0, 0, 0.5)) * x.template segment<4>(index.ori);
    return direction;
}

template <int N>
class EKFInertialImpl final : public EKFInertial {
public:
    EKFInertialImpl(const Parameters &parameters, const Eigen::MatrixXd &covariance)
        : parameters(&parameters), stateSize(static_cast<int>(covariance.rows())),
          scale(parameters.core.covarianceScale * parameters.core.covarianceScale),
          firstEstimateJacobians(parameters.core.inertialPropagationFirstEstimateJacobians), work(covariance) {
        const odometry::ParametersCore &core = parameters.core;
        processNoise.setZero();
        processNoise.template block<3, 3>(ACC_NOISE, ACC_NOISE)
            .diagonal()
            .setConstant(core.accNoiseStd * core.accNoiseStd);
        processNoise.template block<3, 3>(GYRO_NOISE, GYRO_NOISE)
            .diagonal()
            .setConstant(core.gyroNoiseStd * core.gyroNoiseStd);
        processNoise *= scale;
        transition.setZero();
        noiseInput.setZero();
    }

    void predict(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, bool stationary,
                 Eigen::VectorXd &x, Eigen::MatrixXd &P, const EKFStateIndex &index) override {
        const odometry::ParametersCore &core = parameters->core;
        transition.setIdentity();
        noiseInput.setZero();
        writeBiasNoise(dt, index);

        const bool frozen = stationary && core.useStationaryPrediction;
        linkedToFirstEstimate = false;
        if (!frozen) {
            if (firstEstimateJacobians) entering = x.template head<N>();
            propagate(dt, gyro, acc, x, index);
            if (firstEstimateJacobians) linkFirstEstimates(index);
        }
        // A frozen step keeps the state, and the first estimate with it.
        if (firstEstimateJacobians && (!frozen || !hasFirstEstimate)) {
            firstEstimate = x.template head<N>();
            hasFirstEstimate = true;
        }

        noiseInput.template block<3, 3>(index.bga, BGA_NOISE).setIdentity();
        noiseInput.template block<3, 3>(index.baa, BAA_NOISE).setIdentity();
        if (index.bma >= 0) noiseInput.template block<3, 3>(index.bma, BMA_NOISE).setIdentity();

        if (!frozen) transformCovariance(P, index);
        P.template topLeftCorner<N, N>().noalias() += noiseInput * processNoise * noiseInput.transpose();
    }

    Eigen::MatrixXd transitionMatrix() const override {
        Eigen::MatrixXd result = Eigen::MatrixXd::Identity(stateSize, stateSize);
        result.topLeftCorner<N, N>() = transition;
        return result;
    }

    void forgetFirstEstimate() override { hasFirstEstimate = false; }

    bool firstEstimatePose(Eigen::Vector3d &position, Eigen::Vector4d &orientation,
                           const EKFStateIndex &index) const override {
        if (!hasFirstEstimate) return false;
        position = firstEstimate.template segment<3>(index.pos);
        orientation = firstEstimate.template segment<4>(index.ori);
        return true;
    }

    void moveFirstEstimate(const Eigen::Matrix3d &M, const Eigen::Matrix4d &E, const Eigen::Vector3d &offset,
                           const EKFStateIndex &index) override {
        if (!hasFirstEstimate) return;
        firstEstimate.template segment<3>(index.pos) = M * firstEstimate.template segment<3>(index.pos) + offset;
        firstEstimate.template segment<3>(index.vel) = M * firstEstimate.template segment<3>(index.vel);
        firstEstimate.template segment<4>(index.ori) = E * firstEstimate.template segment<4>(index.ori);
    }

private:
    // F was taken at the state this step started from, which updates may
    // have moved away from the first estimate the previous step left. F is
    // exact along every direction but the heading one; along that, the step
    // must carry the heading direction at the first estimate (not at the
    // updated state) into the one at this step's result, or the updates'
    // corrections leak into heading as information no sensor gave. Adding
    // (F d) wᵀ on the orientation columns does that: d is the difference of
    // the two heading directions, w picks the heading component out of a
    // quaternion change at the first estimate (wᵀ of the direction is 1, and
    // w is blind to positions and to the quaternion's norm).
    void linkFirstEstimates(const EKFStateIndex &index) {
        if (!hasFirstEstimate || entering == firstEstimate) return;
        const Eigen::Matrix<double, N, 1> fromFirst = headingDirection<N>(firstEstimate, index);
        const Eigen::Matrix<double, N, 1> d = headingDirection<N>(entering, index) - fromFirst;
        const Eigen::Vector4d quaternionPart = fromFirst.template segment<4>(index.ori);
        const Eigen::Vector4d w = quaternionPart / quaternionPart.squaredNorm();
        const Eigen::Matrix<double, N, 1> carried = transition * d;
        transition.template middleCols<4>(index.ori) += carried * w.transpose();
        linkedToFirstEstimate = true;
    }

    void writeBiasNoise(double dt, const EKFStateIndex &index) {
        const odometry::ParametersCore &core = parameters->core;
        const auto write = [&](int at, double std, double rate) {
            processNoise.template block<3, 3>(at, at).diagonal().setConstant(biasStepVariance(std, rate, dt, scale));
        };
        if (core.accBiasRandomWalk > 0) write(BAA_NOISE, core.accBiasRandomWalk, core.accBiasDecayRate);
        if (core.gyroBiasRandomWalk > 0) write(BGA_NOISE, core.gyroBiasRandomWalk, core.gyroBiasDecayRate);
        if (core.magnetometerBiasRandomWalk > 0 && index.bma >= 0)
            write(BMA_NOISE, core.magnetometerBiasRandomWalk, core.magnetometerBiasDecayRate);
    }

    // Moves the core state and fills F and G of this step.
    void propagate(double dt, const Eigen::Vector3d &gyro, const Eigen::Vector3d &acc, Eigen::VectorXd &x,
                   const EKFStateIndex &index) {
        const odometry::ParametersCore &core = parameters->core;
        const Eigen::Vector3d v = x.segment<3>(index.vel);
        const Eigen::Vector4d q = x.segment<4>(index.ori);
        const Eigen::Vector3d bg = x.segment<3>(index.bga);
        const Eigen::Vector3d ba = x.segment<3>(index.baa);

        Eigen::Matrix<double, 4, 12> dA;
        const Eigen::Matrix4d A = util::propagateQuaternion(gyro - bg, dt, &dA);
        const Eigen::Vector4d qNext = A * q;
        Eigen::Matrix<double, 3, 12> dR;
        const Eigen::Matrix3d R = util::quaternionToRotationMatrixDerivative(qNext, dR);

        const Eigen::Vector3d scaledAcc = index.bat >= 0 ? Eigen::Vector3d(x.segment<3>(index.bat).cwiseProduct(acc))
                                                         : acc;
        const Eigen::Vector3d a = scaledAcc - ba;
        const Eigen::Vector3d g(0, 0, -core.gravity);

        x.segment<3>(index.pos) += v * dt; // no ½·a·dt² term
        x.segment<3>(index.vel) += (R.transpose() * a + g) * dt;
        x.segment<4>(index.ori) = qNext; // normalised by the caller
        if (core.accBiasRandomWalk > 0) x.segment<3>(index.baa) *= std::exp(-dt * core.accBiasDecayRate);
        if (core.gyroBiasRandomWalk > 0) x.segment<3>(index.bga) *= std::exp(-dt * core.gyroBiasDecayRate);
        if (core.magnetometerBiasRandomWalk > 0 && index.bma >= 0)
            x.segment<3>(index.bma) *= std::exp(-dt * core.magnetometerBiasDecayRate);

        // The bias blocks of F stay the identity also when the bias decays.
        transition.template block<3, 3>(index.pos, index.vel).diagonal().setConstant(dt);
        // Velocity by the quaternion at the end of the step, and by the one at
        // its start (through q' = A q).
        Eigen::Matrix<double, 3, 4> velocityByNewOrientation;
        for (int j = 0; j < 4; ++j) velocityByNewOrientation.col(j) = dt * dR.block<3, 3>(0, 3 * j).transpose() * a;
        transition.template block<3, 4>(index.vel, index.ori) = velocityByNewOrientation * A;
        transition.template block<4, 4>(index.ori, index.ori) = A;

        noiseInput.template block<3, 3>(index.vel, ACC_NOISE) = dt * R.transpose();
        for (int i = 0; i < 3; ++i)
            noiseInput.template block<4, 1>(index.ori, GYRO_NOISE + i) = dA.block<4, 4>(0, 4 * i) * q;
        // The rate moves q', so the velocity sees it through ∂v/∂q', not ∂v/∂q.
        noiseInput.template block<3, 3>(index.vel, GYRO_NOISE) =
            velocityByNewOrientation * noiseInput.template block<4, 3>(index.ori, GYRO_NOISE);
        transition.template block<3, 3>(index.vel, index.bga) = -noiseInput.template block<3, 3>(index.vel, GYRO_NOISE);
        transition.template block<4, 3>(index.ori, index.bga) = -noiseInput.template block<4, 3>(index.ori, GYRO_NOISE);
        transition.template block<3, 3>(index.vel, index.baa) = -dt * R.transpose();
        if (index.bat >= 0)
            transition.template block<3, 3>(index.vel, index.bat) = dt * R.transpose() * acc.asDiagonal();
    }

    // P ← diag(F, I) P diag(F, I)ᵀ, first by rows, then by columns.
    void transformCovariance(Eigen::MatrixXd &P, const EKFStateIndex &index) {
        const int d = static_cast<int>(P.rows());
        work.resize(MOVING, d);
        applyMovingRows(P, work, index);
        work.resize(MOVING, d); // same size: no new storage
        applyMovingRows(P.transpose(), work, index);
    }

    // m[moving rows] ← F[moving rows, :] m. Only POS, VEL and ORI rows of F
    // differ from the identity, and only in these blocks; writing the product
    // out by blocks costs a third of a dense 10 × N product.
    template <class Rows>
    void applyMovingRows(Rows &&m, Eigen::MatrixXd &out, const EKFStateIndex &index) const {
        const auto &F = transition;
        const auto rows = [&m](int at, auto size) { return m.template middleRows<decltype(size)::value>(at); };
        using Three = std::integral_constant<int, 3>;
        using Four = std::integral_constant<int, 4>;
        auto pos = out.template middleRows<3>(0);
        auto vel = out.template middleRows<3>(3);
        auto ori = out.template middleRows<4>(6);
        pos = rows(index.pos, Three()) + F(index.pos, index.vel) * rows(index.vel, Three());
        // Only a step linked to its first estimate moves position by orientation.
        if (linkedToFirstEstimate)
            pos += F.template block<3, 4>(index.pos, index.ori).lazyProduct(rows(index.ori, Four()));
        vel = rows(index.vel, Three());
        vel += F.template block<3, 4>(index.vel, index.ori).lazyProduct(rows(index.ori, Four()));
        vel += F.template block<3, 3>(index.vel, index.bga).lazyProduct(rows(index.bga, Three()));
        vel += F.template block<3, 3>(index.vel, index.baa).lazyProduct(rows(index.baa, Three()));
        if (index.bat >= 0) vel += F.template block<3, 3>(index.vel, index.bat).lazyProduct(rows(index.bat, Three()));
        ori = F.template block<4, 4>(index.ori, index.ori).lazyProduct(rows(index.ori, Four()));
        ori += F.template block<4, 3>(index.ori, index.bga).lazyProduct(rows(index.bga, Three()));
        m.template topRows<MOVING>() = out;
    }

    const Parameters *parameters;
    int stateSize;
    double scale;
    const bool firstEstimateJacobians;
    Eigen::Matrix<double, N, 1> firstEstimate;
    Eigen::Matrix<double, N, 1> entering; // the state the step started from
    bool hasFirstEstimate = false;
    bool linkedToFirstEstimate = false; // the last step's F was linked
    Eigen::MatrixXd work;
    Eigen::Matrix<double, NOISE, NOISE> processNoise;
    Eigen::Matrix<double, N, N> transition;
    Eigen::Matrix<double, N, NOISE> noiseInput;
};

} // namespace

std::unique_ptr<EKFInertial> buildEKFInertial(int coreSize, const Parameters &parameters,
                                              const Eigen::MatrixXd &covariance) {
    switch (coreSize) {
    case 16: return std::make_unique<EKFInertialImpl<16>>(parameters, covariance);
    case 17: return std::make_unique<EKFInertialImpl<17>>(parameters, covariance);
    case 19: return std::make_unique<EKFInertialImpl<19>>(parameters, covariance);
    case 20: return std::make_unique<EKFInertialImpl<20>>(parameters, covariance);
    case 22: return std::make_unique<EKFInertialImpl<22>>(parameters, covariance);
    case 23: return std::make_unique<EKFInertialImpl<23>>(parameters, covariance);
    default: util::throwError("EKFInertial support not compiled for size %d.", coreSize);
    }
}

} // namespace odometry
