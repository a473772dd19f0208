#ifndef ORVANTA_TESTS_AFT_MARGINALISATION_KEY_FRAME_FACTORS_H
#define ORVANTA_TESTS_AFT_MARGINALISATION_KEY_FRAME_FACTORS_H

// Key-frame states and the factors between two of them, linearised on the
// own solver's tangent space (orientation steps q ⊗ Exp(2δ)), for checking
// marginalisation and VIO-factor recovery against dense linear algebra.

#include "aft/imu/imu_motion.h"
#include "aft/marginalisation/vio_factor_conversion.h"
#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "support/finite_difference.h"

#include <gtest/gtest.h>

#include <Eigen/Cholesky>
#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <memory>

#include <random>
#include <vector>

namespace key_frame_factors {

// The map optimiser holds the first key frame of a problem without a prior
// to the odometry's tilt; weighed to nothing here, so that only the factors
// a test lays down speak.
inline odometry::Parameters parametersWithoutTiltPrior() {
    odometry::Parameters p;
    p.core.slamPriorStd = 1e12;
    return p;
}

// One key frame's blocks as the map stores them.
struct State {
    Eigen::Vector3d position = Eigen::Vector3d::Zero();
    Eigen::Vector4d orientation{0, 0, 0, 1}; // x, y, z, w
    Eigen::Matrix<double, 9, 1> speedBias = Eigen::Matrix<double, 9, 1>::Zero();

    aft::VioFactorKeyFrame view() const { return {position.data(), orientation.data(), speedBias.data()}; }
};

inline State randomState(std::mt19937 &random) {
    std::normal_distribution<double> normal;
    State s;
    s.position = Eigen::Vector3d(normal(random), normal(random), normal(random)) * 3.0;
    s.orientation =
        Eigen::Quaterniond(normal(random), normal(random), normal(random), normal(random)).normalized().coeffs();
    for (int i = 0; i < 9; ++i) s.speedBias(i) = normal(random) * (i < 3 ? 1.0 : 0.05);
    return s;
}

// The state of the known circle motion at t, with small biases.
inline State trueState(double t) {
    const imu_motion::TrueState truth = imu_motion::CircleMotion().at(t);
    State s;
    s.position = truth.position;
    s.orientation = truth.orientation.coeffs();
    const auto block =
        imu_motion::speedBiasOf(truth, Eigen::Vector3d(0.01, -0.02, 0.005), Eigen::Vector3d(0.1, 0.05, -0.08));
    s.speedBias = Eigen::Matrix<double, 9, 1>(block.data());
    return s;
}

// The recovered IMU factor of the circle motion pre-integrated over [t0, t1]
// at `rate` Hz.
inline solver::NonLinearRecoveredImuFactor preIntegrated(double t0, double t1, double rate = 200) {
    auto integrator = aft::ImuPreIntegrator::build(imu_motion::noiseRecord());
    imu_motion::integrateMotion(*integrator, imu_motion::CircleMotion(), t0, 1.0 / rate,
                                int(std::lround((t1 - t0) * rate)));
    solver::NonLinearRecoveredImuFactor factor;
    integrator->writeRecoveredImuFactor(factor);
    return factor;
}

inline State stateOf(const slam::Map &map, int id) {
    State s;
    const slam::KeyFrame &k = map.keyFrame(id, true);
    s.position = k.pose.translation();
    s.orientation = k.pose.rotation().coeffs();
    const slam::SpeedAndBias &b = map.speedAndBias(id);
    s.speedBias << b.velocity, b.gyroscopeBias, b.accelerometerBias;
    return s;
}

// Writes a state into a key frame the map holds (its pose and its velocity
// and biases); the inverse of stateOf.
inline void setState(slam::Map &map, int id, const State &s) {
    map.keyFrame(id, true).pose = util::SE3d::fromTranslationQuaternion(s.position, Eigen::Quaterniond(s.orientation));
    slam::SpeedAndBias &b = map.speedAndBias(id);
    b.velocity = s.speedBias.head<3>();
    b.gyroscopeBias = s.speedBias.segment<3>(3);
    b.accelerometerBias = s.speedBias.tail<3>();
}

inline void addKeyFrame(slam::Map &map, int id, double time, const State &s) {
    slam::KeyFrame &k = map.addKeyFrame(id);
    k.time = time;
    map.addSpeedAndBias(id);
    setState(map, id, s);
    k.odometryPose = k.pose;
}

// Camera 0 at the body origin, with the model that takes normalised image
// points as pixels.
inline void addNormalizedCamera(slam::Map &map) {
    slam::Camera &camera = map.addCamera(0);
    camera.pose = util::SE3d();
    camera.model = slam::Camera::Model::create(0, nullptr, 0);
}

// A map point where the first key frame looks, seen by each listed key frame
// through camera 0 at its exact projection.
inline void addSeenPoint(slam::Map &map, int id, const std::vector<int> &keyFrames) {
    const slam::KeyFrame &first = map.keyFrame(keyFrames.front(), true);
    map.addMapPoint(id).position = first.pose * Eigen::Vector3d(0.3, -0.2, 4.0);
    for (int k : keyFrames) {
        const Eigen::Vector3d c = map.keyFrame(k, true).pose.inverse() * map.mapPoint(id).position;
        slam::Observation &o = map.addObservation(k, id);
        o.measurements.push_back({0, float(c.x() / c.z()), float(c.y() / c.z())});
    }
}

// A residual and its Jacobian over the tangent space of two key frames:
// columns position, orientation, speed-and-bias of the first, then the second.
struct Linearisation {
    Eigen::VectorXd residual;
    Eigen::MatrixXd jacobian;
};

// Any term with the block order (p1, q1, s1, p2, q2, s2).
template <class Term>
Linearisation linearise(const Term &term, int rows, const State &first, const State &second) {
    const double *blocks[6] = {first.position.data(),  first.orientation.data(),  first.speedBias.data(),
                               second.position.data(), second.orientation.data(), second.speedBias.data()};
    const int sizes[6] = {3, 4, 9, 3, 4, 9};
    std::vector<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>> outputs;
    double *pointers[6];
    for (int k = 0; k < 6; ++k) {
        outputs.emplace_back(rows, sizes[k]);
        pointers[k] = outputs.back().data();
    }
    Linearisation out;
    out.residual.resize(rows);
    EXPECT_TRUE(term.template evaluate<double>(blocks, out.residual.data(), pointers));
    out.jacobian.resize(rows, 30);
    int column = 0;
    for (int k = 0; k < 6; ++k) {
        if (sizes[k] == 4) {
            const State &s = k == 1 ? first : second;
            const std::vector<double> q(s.orientation.data(), s.orientation.data() + 4);
            out.jacobian.middleCols<3>(column) = outputs[k] * finite_difference::tangentBasis(q);
            column += 3;
        } else {
            out.jacobian.middleCols(column, sizes[k]) = outputs[k];
            column += sizes[k];
        }
    }
    return out;
}

inline solver::ProblemAdapter::ResidualBlock::VioFactor termOf(const slam::VioFactorPayload &f) {
    solver::ProblemAdapter::ResidualBlock::VioFactor term;
    term.relativeRotation = f.relativeRotation;
    term.gravityBasis = f.gravityBasis;
    term.sqrtInformation = f.sqrtInformation;
    term.offset = f.offset;
    return term;
}

// The VIO factor between two states, linearised over (older, newer).
inline Linearisation lineariseVioFactor(const slam::VioFactorPayload &f, const State &older, const State &newer) {
    return linearise(termOf(f), 26, older, newer);
}

// A factor referenced at the two states with an upper-triangular R of
// positive diagonal and an offset that leaves some residual there.
inline slam::VioFactorPayload randomVioFactor(const State &older, const State &newer, std::mt19937 &random) {
    std::normal_distribution<double> normal;
    slam::VioFactorPayload f;
    aft::setVioFactorReference(older.view(), newer.view(), f);
    Eigen::Map<Eigen::Matrix<double, 26, 26>> r(f.sqrtInformation.data());
    r.setZero();
    for (int c = 0; c < 26; ++c) {
        for (int row = 0; row < c; ++row) r(row, c) = 0.3 * normal(random);
        r(c, c) = 2.0 + std::abs(normal(random));
    }
    for (double &v : f.offset) v = 0.5 * normal(random);
    return f;
}

// A factor between key frames `first` and `second` (indexes into a chain),
// or on `first` alone when `second` is negative.
struct ChainTerm {
    int first, second;
    Linearisation linearisation;
};

// The dense Schur complement of the chain's Gauss-Newton system onto the
// listed key frames (15 tangent columns each, in the listed order): the
// marginal information and gradient of ½|e|² once every other key frame is
// eliminated. `damping` multiplies the diagonal by 1 + damping first, as the
// own solver's marginalisation does.
struct Marginal {
    Eigen::MatrixXd information;
    Eigen::VectorXd gradient;
};

inline Marginal denseMarginal(const std::vector<ChainTerm> &terms, int keyFrames, const std::vector<int> &kept,
                              double damping = 0.0) {
    int rows = 0;
    for (const ChainTerm &t : terms) rows += int(t.linearisation.residual.size());
    Eigen::MatrixXd j = Eigen::MatrixXd::Zero(rows, 15 * keyFrames);
    Eigen::VectorXd e(rows);
    int row = 0;
    for (const ChainTerm &t : terms) {
        const int n = int(t.linearisation.residual.size());
        j.block(row, 15 * t.first, n, 15) = t.linearisation.jacobian.leftCols<15>();
        if (t.second >= 0) j.block(row, 15 * t.second, n, 15) = t.linearisation.jacobian.rightCols<15>();
        e.segment(row, n) = t.linearisation.residual;
        row += n;
    }
    // Columns reordered: kept key frames first, in their order.
    std::vector<int> order = kept;
    for (int k = 0; k < keyFrames; ++k) {
        if (std::find(kept.begin(), kept.end(), k) == kept.end()) order.push_back(k);
    }
    Eigen::MatrixXd reordered(rows, 15 * keyFrames);
    for (std::size_t i = 0; i < order.size(); ++i) reordered.middleCols<15>(15 * i) = j.middleCols<15>(15 * order[i]);
    Eigen::MatrixXd h = reordered.transpose() * reordered;
    h.diagonal() *= 1.0 + damping;
    const Eigen::VectorXd g = reordered.transpose() * e;
    const int a = 15 * int(kept.size()), b = 15 * keyFrames - a;
    const Eigen::MatrixXd hbbInverseHba = h.bottomRightCorner(b, b).ldlt().solve(h.bottomLeftCorner(b, a));
    Marginal m;
    m.information = h.topLeftCorner(a, a) - h.topRightCorner(a, b) * hbbInverseHba;
    m.gradient = g.head(a) - hbbInverseHba.transpose() * g.tail(b);
    return m;
}

// The largest difference relative to the largest reference entry.
inline double relativeDifference(const Eigen::MatrixXd &actual, const Eigen::MatrixXd &reference) {
    return (actual - reference).cwiseAbs().maxCoeff() / reference.cwiseAbs().maxCoeff();
}

// Key frames 1..4 at the known motion's states (0.5 s apart), linked by the
// exact pre-integrated IMU factors.
inline std::unique_ptr<slam::Map> circleWindow() {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    for (int id = 1; id <= 4; ++id) {
        const double t = 0.5 * id;
        addKeyFrame(*map, id, t, trueState(t));
        if (id == 1) continue;
        map->setPreviousKeyFrame(id, id - 1);
        map->addOdometryLink(id - 1, id) = slam::OdometryLink::fromRecoveredImuFactor(preIntegrated(t - 0.5, t));
    }
    return map;
}

} // namespace key_frame_factors

#endif
