// States a map slice as the map optimiser's problem: blocks first (the map's
// own arrays), then the terms of every key frame, the dense prior and the
// map points' reprojections.

#include "slam/optimization/map_optimizer_impl.h"
#include "slam/optimization/problem_weights.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace slam {

namespace {

using Blocks = solver::ProblemAdapter::ResidualBlock;

// The nine values of a velocity-and-bias block, as one parameter block.
double *speedBiasValues(SpeedAndBias &s) { return s.velocity.data(); }
// speedBiasValues passes a pointer to the velocity off as a block of nine doubles, so the biases
// have to follow it without padding. A field added to SpeedAndBias stops the build here instead of
// shifting what the solver reads and writes.
static_assert(sizeof(SpeedAndBias) == 9 * sizeof(double), "the nine values must be contiguous");
// The reprojection term without depth is given only the address of motionA and finds the other
// three rates behind it, so both arrays have to hold three doubles each.
static_assert(sizeof(RollingShutterMotion::motionA) + sizeof(RollingShutterMotion::motionB) == 6 * sizeof(double),
              "the motion's six rates must be contiguous");

// Tells whether the key frame carries a prior from the odometry on its pose, or on its velocity
// and bias. An absolute pose does not count. addVariables and addKeyFrameTerms both ask this about
// the gauge key frame, and their answers have to agree for its orientation to be treated
// consistently.
bool hasAnchoringPrior(Map &map, int keyFrameId) {
    return map.keyFramePrior(keyFrameId, KeyFramePrior::ODOMETRY_POSE) != nullptr ||
           map.keyFramePrior(keyFrameId, KeyFramePrior::VELOCITY_AND_BIAS) != nullptr;
}

// The body's view of the world's up axis as the odometry gave it.
Eigen::Vector3f odometryUpInBody(const KeyFrame &k) {
    // This is the third row of the rotation matrix. An unrotated body gives (0, 0, 1), one turned
    // by 90 degrees about its x axis gives (0, 1, 0). Turning the body about the world's up axis
    // leaves the vector unchanged, so it describes tilt and not heading.
    return (k.odometryPose.rotationMatrix().transpose() * Eigen::Vector3d::UnitZ()).cast<float>();
}

} // namespace

// Without the free-intrinsics flag no projection through variable intrinsics
// exists, so the intrinsics stay constant (and get no prior); a model without
// intrinsics has nothing to free.
bool MapOptimizerImpl::cameraUsesFreeIntrinsics(const Map &map, int cameraId) const {
    if (!settings.optimizeCameraIntrinsics || !settings.freeIntrinsics) return false;
    // Only the fixed set is asked, not whether the camera is in the slice at all. addReprojection
    // covers that case by also requiring an entry in projections, which addVariables makes for
    // cameras of the slice alone.
    if (isFixed({VariableId::CAMERA, cameraId})) return false;
    const Camera &camera = map.camera(cameraId);
    return camera.model && camera.model->parameterCount() > 0;
}

// Notes where a free block lives and how many doubles it has: 3 for a position or point, 4 for a
// quaternion, 9 for velocity and bias, 1 for a loop closure's score. A new kind of free block has
// to be noted here too, or its values are missing from those put back after a failed solve.
void MapOptimizerImpl::rememberFreeBlock(double *values, int size, bool constant) {
    if (!constant && values != nullptr) freeBlocks.emplace_back(values, size);
}

// Fills u with the square root information of a link. On false the caller has to leave the link
// out, as u then holds no usable weights; the failure has already been reported.
bool MapOptimizerImpl::linkWeightsUsable(const LinkWeights &weights, float a, float b, float informationScale,
                                         std::array<float, 36> &u) {
    if (sqrtInformationFromLinkWeights(weights, a, b, informationScale, u)) return true;
    warnUnusableWeights();
    return false;
}

// Links and absolute priors share this one counter, so the number printed covers both. The limiter
// keeps a map with many such weights from filling the log, as the same ones can come up again in
// each problem.
void MapOptimizerImpl::warnUnusableWeights() {
    if (singularWeightWarning.due()) {
        util::warn("map optimiser: a link or prior whose weights are not positive definite is left out (%llu so far)\n",
                   static_cast<unsigned long long>(singularWeightWarning.occurrences()));
    }
}

// Rebuilds the whole problem from the map; nothing is carried over from the previous one. The
// order matters: the slice is completed first, the facts are derived from it, the blocks are
// registered using the facts, and only then can terms refer to blocks. Optimisation is stated with
// null keptKeyFrames, marginalisation with the set that stays.
void MapOptimizerImpl::setProblem(Map &map, const MapSlice &slice, const absl::flat_hash_set<int> *keptKeyFrames,
                                  KeptPriors keptPriors) {
    working.fillFromMap(map, &slice);
    // The adapter is emptied before projections and motions, since its residual records point into
    // both.
    adapter().clear();
    variables.clear();
    reprojections.clear();
    landmarkEntries.clear();
    links.clear();
    projections.clear();
    motions.clear();
    freeBlocks.clear();
    densePriorBlocks.clear();
    observerKeyFrames.clear();

    facts = ProblemFacts();
    // With the own solver or the sliding window, absolute poses enter only once the map is aligned
    // to their frame; until then their coordinates and the map's do not match. In the other
    // configurations the setting alone decides.
    facts.absolutePriors = settings.useAbsolutePosePrior &&
                           (!(settings.ownSolver || settings.slidingWindowBackEnd) || map.isAbsoluteAligned());
    // One key frame with velocity and bias is enough to make the whole problem inertial. That
    // switches off the vertical priors of all key frames, not just of this one.
    for (const VariableId &v : working.entries) {
        if (v.kind == VariableId::KEY_FRAME && map.hasSpeedAndBias(v.id)) facts.inertial = true;
    }
    facts.inertialGauge = working.inertialGauge && facts.inertial;
    facts.densePrior = map.hasDensePrior();
    // The baseline is the distance between the first two cameras, whatever the number of cameras.
    // With a pixel sigma of 0.012, a divisor of 1 and a baseline of 0.12 m the diagonal is about
    // 83.3, 83.3 and 10: the longer the baseline, the more a measured inverse depth weighs. With
    // fewer than two cameras the matrix stays zero.
    if (map.cameraCount() >= 2) {
        auto camera = map.cameras().begin();
        const util::SE3d first = camera->pose;
        const util::SE3d second = (++camera)->pose;
        const double baseline = (second * first.inverse()).translation().norm();
        const float sigma = settings.pixelSigma;
        facts.stereoDepthWeights.diagonal() << 1.0f / sigma, 1.0f / sigma,
            float(baseline / settings.stereoDepthDivisor) / sigma;
    }

    // Has to come before every term: it fills variables, which decides what links and observers
    // are accepted, and projections, which decides whether intrinsics can be free.
    addVariables(map, keptKeyFrames);

    for (const VariableId &v : working.entries) {
        if (v.kind == VariableId::CAMERA) {
            Camera &camera = map.camera(v.id);
            // The start value is read from the camera here, before any solve, so each problem
            // holds the camera near where that problem found it and not near its first
            // calibration.
            if (!isFixed(v)) addExtrinsicStepPrior(camera);
            if (cameraUsesFreeIntrinsics(map, v.id)) {
                Blocks::ScaledPrior prior;
                prior.weight = noise.inverseTolerance;
                prior.size = camera.model->parameterCount();
                prior.leading = settings.intrinsicsPriorMode == 2 ? 1 : 2;
                prior.parameterBlock = camera.model->parameters();
                adapter().addScaledPrior(prior);
            }
        } else if (v.kind == VariableId::KEY_FRAME) {
            // Leaving priors out concerns the kept key frames alone. One that is being
            // marginalised states its priors in either mode, so that what they say goes into the
            // resulting marginal prior.
            const bool ownPriors = keptPriors == KeptPriors::INCLUDED || keptKeyFrames == nullptr ||
                                   !keptKeyFrames->contains(v.id);
            addKeyFrameTerms(map, map.keyFrame(v.id, true), ownPriors);
        }
    }
    addDensePrior(map);
    // A second pass over the entries, so that the points' reprojections follow all key frame terms
    // and the dense prior whatever order the entries are in.
    for (const VariableId &v : working.entries) {
        if (v.kind == VariableId::MAP_POINT) addMapPointReprojections(map, map.mapPoint(v.id));
    }
    adapter().beginGroup();
}

// Registers the blocks of every entry and notes the free ones for restoring. Each entry goes into
// variables even when fixed, so that terms between a fixed and a free key frame are still stated
// and pull on the free one.
void MapOptimizerImpl::addVariables(Map &map, const absl::flat_hash_set<int> *keptKeyFrames) {
    for (const VariableId &v : working.entries) {
        variables.insert(v);
        const bool fixed = isFixed(v);
        if (v.kind == VariableId::KEY_FRAME) {
            KeyFrame &k = map.keyFrame(v.id, true);
            const bool reference = k.id == working.gaugeKeyFrameId;
            solver::ProblemAdapter::PoseBlock block;
            block.position = k.pose.translationData();
            block.orientation = k.pose.rotationData();
            // The gauge key frame's position is always held. Relative terms do not change when the
            // whole map is shifted, so without one held position the solution could drift by any
            // common offset.
            block.positionConstant = fixed || reference;
            // The gauge key frame's whole orientation is frozen only when the slice asks for an
            // inertial gauge and neither an odometry prior nor a dense prior bears on the problem.
            // Otherwise it stays free unless the key frame is fixed, so that its tilt can still be
            // corrected.
            block.orientationConstant =
                fixed || (reference && facts.inertialGauge && !hasAnchoringPrior(map, k.id) && !facts.densePrior);
            adapter().addPoseBlock(block);
            rememberFreeBlock(block.position, 3, block.positionConstant);
            rememberFreeBlock(block.orientation, 4, block.orientationConstant);
            if (map.hasSpeedAndBias(k.id)) {
                // For a fixed key frame, fixedPosesOnly leaves velocity and bias free while the
                // pose stays constant; without it all nine values are constant too. For a key
                // frame that is not fixed they follow the orientation: frozen with the gauge key
                // frame's orientation, free in the usual case.
                const bool speedBiasConstant = fixed ? !working.fixedPosesOnly : block.orientationConstant;
                solver::ProblemAdapter::SpeedBiasBlock speedBias{speedBiasValues(map.speedAndBias(k.id)),
                                                                 speedBiasConstant};
                // The second argument tells the adapter whether a marginalisation keeps this key
                // frame. It is false throughout an optimisation, where no set is given.
                adapter().addSpeedBiasBlock(speedBias, keptKeyFrames != nullptr && keptKeyFrames->count(k.id) > 0);
                rememberFreeBlock(speedBias.values, 9, speedBias.constant);
            }
        } else if (v.kind == VariableId::MAP_POINT) {
            solver::ProblemAdapter::PointBlock block{map.mapPoint(v.id).position.data(), fixed};
            adapter().addPointBlock(block);
            rememberFreeBlock(block.values, 3, fixed);
        } else if (v.kind == VariableId::CAMERA) {
            Camera &camera = map.camera(v.id);
            const int count = camera.model ? camera.model->parameterCount() : 0;
            const bool freeIntrinsics = cameraUsesFreeIntrinsics(map, v.id);
            solver::ProblemAdapter::CameraBlock block;
            block.position = camera.pose.translationData();
            block.orientation = camera.pose.rotationData();
            // Constant intrinsics are not handed over at all: the pointer is null and the count 0.
            // rememberFreeBlock further down then skips them as well, even though it is passed the
            // model's real count.
            block.intrinsics = freeIntrinsics ? camera.model->parameters() : nullptr;
            block.intrinsicsCount = freeIntrinsics ? count : 0;
            // Position and orientation are freed separately, so a camera may turn while its
            // position is held, or the reverse.
            block.positionConstant = fixed || !settings.optimizeCameraTranslation;
            block.orientationConstant = fixed || !settings.optimizeCameraRotation;
            block.skipIntrinsics = !freeIntrinsics;
            adapter().addCameraBlock(block);
            rememberFreeBlock(block.position, 3, block.positionConstant);
            rememberFreeBlock(block.orientation, 4, block.orientationConstant);
            rememberFreeBlock(block.intrinsics, count, !freeIntrinsics);
            if (freeIntrinsics) {
                // The function keeps a plain pointer to the model, so the camera has to keep the
                // same model object for as long as the problem is used. The intrinsics arrive as
                // an argument, which lets the projection be evaluated at values other than those
                // the model currently stores. On failure the pixel is left unwritten.
                const Camera::Model *model = camera.model.get();
                projections[v.id] = [model](const Eigen::Vector2d &point, const double *intrinsics, double *pixel,
                                            double *pointJacobian, double *intrinsicsJacobian) {
                    Eigen::Vector2d out;
                    if (!model->normalizedToUndistorted(point, out, intrinsics, pointJacobian, intrinsicsJacobian)) {
                        return false;
                    }
                    pixel[0] = out.x();
                    pixel[1] = out.y();
                    return true;
                };
            }
        }
    }
    // Landmark corners are known points, hence constant. Those of all the map's landmarks are
    // registered, not just those seen from the slice, so an observation stated later finds its
    // corner whichever landmark it belongs to.
    if (settings.useLandmarks) {
        for (Landmark &landmark : map.landmarks()) {
            for (Eigen::Vector3d &corner : landmark.corners) adapter().addPointBlock({corner.data(), true});
        }
    }
}

// States what belongs to one key frame. A link between two key frames is stated from one end only,
// the later one for odometry and the owning one for a loop closure, so none enters twice through
// this loop.
void MapOptimizerImpl::addKeyFrameTerms(Map &map, KeyFrame &k, bool ownPriors) {
    if (settings.useLandmarks) addLandmarkObservations(map, k);
    if (!settings.visualOnly) {
        if (k.previous != nullptr) {
            KeyFrame &p = *k.previous;
            // The previous key frame may lie outside the slice, in which case the link is dropped:
            // it would refer to blocks that were never registered.
            if (map.hasOdometryLink(p.id, k.id) && isVariable({VariableId::KEY_FRAME, p.id})) {
                addOdometryLink(map, p, k);
            }
        } else if (facts.inertial && !facts.densePrior) {
            addGravityDirectionPrior(k, noise.orientationWeight);
        }
    }
    for (LoopClosureLink &link : map.loopClosures(k.id)) {
        if (!isVariable({VariableId::KEY_FRAME, link.toKeyFrameId})) continue;
        // The link's score is passed as a robust weight and so becomes a variable of the problem:
        // the solver can lower the influence of a closure that contradicts the rest. The null
        // handle keeps loop closures out of links.
        addRelativePoseConstraint(k, map.keyFrame(link.toKeyFrameId, true), link.weights,
                                  settings.loopClosureWeightScale, link.relativePose, &link.score, nullptr);
    }
    if (ownPriors) addPriors(map, k);
    // Without velocities and biases in the problem, every key frame is held to the odometry's
    // tilt. A sigma of 0.01 gives a weight of 100; zero or less switches the prior off.
    if (settings.verticalPriorSigma > 0.0f && !facts.inertial && !settings.visualOnly) {
        addGravityDirectionPrior(k, 1.0f / settings.verticalPriorSigma);
    }
    // A marginal prior left by the window's own removals says nothing about
    // the heading (no factor of the window does), so with one the reference
    // key frame's heading stays held, where the adjustment finds it: left
    // free, each solve turns the whole window along that flat direction as
    // far as rounding and the prior's linearisation point carry it, the more
    // the more iterations. Absolute poses tell the heading themselves.
    const bool headingUnheld = !facts.densePrior || !facts.absolutePriors;
    // Skipped whenever addVariables froze the gauge key frame's orientation, since that happens
    // only for an inertial gauge without an anchoring prior, which the last condition rules out. A
    // constant orientation needs no heading constraint.
    if (k.id == working.gaugeKeyFrameId && headingUnheld && (!facts.inertialGauge || hasAnchoringPrior(map, k.id))) {
        Blocks::GaugeFixConstraint gauge;
        const Eigen::Quaterniond &q = facts.densePrior ? k.pose.rotation() : k.odometryPose.rotation();
        gauge.referenceOrientation = {float(q.x()), float(q.y()), float(q.z()), float(q.w())};
        gauge.parameterBlocks = {k.pose.rotationData()};
        adapter().addGaugeFixConstraint(gauge);
    }
}

// Holds the key frame's tilt to what the odometry saw, by comparing the world's up axis with its
// view from the body. The error is taken in the plane tangent to that view, so it has two
// components and the square root information is a 2 by 2 diagonal. Heading is not affected.
void MapOptimizerImpl::addGravityDirectionPrior(KeyFrame &k, float weight) {
    Blocks::GravityPrior prior;
    const Eigen::Vector3f d = odometryUpInBody(k);
    prior.gravityBasis = tangentBasis(d);
    prior.direction = {0.0f, 0.0f, 1.0f};
    prior.sqrtInformation = {weight, 0.0f, 0.0f, weight};
    prior.parameterBlocks = {k.pose.rotationData()};
    adapter().addGravityPrior(prior);
}

void MapOptimizerImpl::addLandmarkObservations(Map &map, KeyFrame &k) {
    for (LandmarkObservation &observation : map.keyFrameLandmarkObservations(k.id)) {
        // Both flags are required: the observation's reprojection has to have passed and its pose
        // has to be valid.
        if (!observation.reprojectionOk || !observation.poseValid) continue;
        Landmark &landmark = map.landmark(observation.landmarkId);
        landmarkEntries.push_back({k.id, observation.landmarkId, observation.cameraIndex, {}});
        // The reference stays valid through the loop because nothing in it adds to
        // landmarkEntries; an addition there could move the vector's storage.
        LandmarkEntry &entry = landmarkEntries.back();
        const bool freeIntrinsics = cameraUsesFreeIntrinsics(map, observation.cameraIndex);
        for (std::size_t i = 0; i < observation.corners.size(); ++i) {
            const bool withDepth = observation.depthValid;
            ReprojectionInput input{&k,
                                    landmark.corners.at(i).data(),
                                    observation.cameraIndex,
                                    observation.corners[i],
                                    withDepth,
                                    withDepth ? observation.cornerDepths.at(i) : -1.0f,
                                    freeIntrinsics};
            solver::ProblemAdapter::ResidualHandle handle = 0;
            if (addReprojection(map, input, handle)) entry.handles.push_back(handle);
        }
    }
}

// States the motion between two consecutive key frames in the form the odometry left it. Only the
// inertial kinds ask for velocity and bias, so a relative pose link also works between key frames
// that have none.
void MapOptimizerImpl::addOdometryLink(Map &map, KeyFrame &p, KeyFrame &k) {
    OdometryLink &link = map.odometryLink(p.id, k.id);
    const auto sixBlocks = [&]() -> std::array<double *, 6> {
        double *sp = map.hasSpeedAndBias(p.id) ? speedBiasValues(map.speedAndBias(p.id)) : nullptr;
        double *sk = map.hasSpeedAndBias(k.id) ? speedBiasValues(map.speedAndBias(k.id)) : nullptr;
        if (sp == nullptr || sk == nullptr) util::throwError("inertial link %d-%d without velocity blocks", p.id, k.id);
        // The inertial factors share this order: position, orientation, then velocity and bias,
        // first of the earlier key frame and then of the later one. Swapping the two would turn
        // the motion round.
        return {p.pose.translationData(), p.pose.rotationData(), sp,
                k.pose.translationData(), k.pose.rotationData(), sk};
    };
    switch (link.kind) {
    case OdometryLink::RELATIVE_POSE: {
        solver::ProblemAdapter::ResidualHandle handle = 0;
        // Passing a handle is what makes the link appear in links; the null robust weight makes it
        // a plain constraint whose influence the solver cannot lower.
        addRelativePoseConstraint(p, k, link.weights, settings.odometryLinkWeightScale, link.relativePose, nullptr,
                                  &handle);
        break;
    }
    case OdometryLink::IMU_FACTOR: {
        Blocks::ImuFactor factor;
        // Subtracted in double and narrowed afterwards: large timestamps rounded to float first
        // could lose the short interval between key frames.
        factor.deltaTime = float(k.time - p.time);
        factor.angularRate = {link.imuFactor[0], link.imuFactor[1], link.imuFactor[2]};
        factor.specificForce = {link.imuFactor[3], link.imuFactor[4], link.imuFactor[5]};
        factor.parameterBlocks = sixBlocks();
        adapter().addImuFactor(factor);
        break;
    }
    case OdometryLink::RECOVERED_IMU_FACTOR: {
        Blocks::RecoveredImuFactor factor;
        factor.factor = link.recoveredImuFactor;
        factor.parameterBlocks = sixBlocks();
        adapter().addRecoveredImuFactor(factor);
        break;
    }
    case OdometryLink::VIO_FACTOR: {
        Blocks::VioFactor factor;
        factor.relativeRotation = link.vioFactor.relativeRotation;
        factor.gravityBasis = link.vioFactor.gravityBasis;
        factor.sqrtInformation = link.vioFactor.sqrtInformation;
        factor.offset = link.vioFactor.offset;
        factor.parameterBlocks = sixBlocks();
        adapter().addVioFactor(factor);
        break;
    }
    default: util::throwInternalError(414);
    }
}

void MapOptimizerImpl::addRelativePoseConstraint(KeyFrame &a, KeyFrame &b, const LinkWeights &weights,
                                                 float informationScale, const util::SE3d &relative,
                                                 double *robustWeight, solver::ProblemAdapter::ResidualHandle *handle) {
    // The reduced scale acts on the first factor only. With the default 0.25 and 0.1 the pair
    // becomes 0.05 and 0.1.
    const float s = settings.reducedPoseGraphScale ? 0.2f : 1.0f;
    std::array<float, 36> u{};
    // The weights are the odometry's covariance: a link weighs the more, the
    // surer the odometry was of it.
    if (!linkWeightsUsable(weights, s * settings.poseGraphScaleA, settings.poseGraphScaleB, informationScale, u))
        return;
    const std::array<double *, 4> blocks{a.pose.translationData(), a.pose.rotationData(), b.pose.translationData(),
                                         b.pose.rotationData()};
    const Eigen::Quaterniond &q = relative.rotation();
    solver::ProblemAdapter::ResidualHandle added = 0;
    if (robustWeight != nullptr) {
        Blocks::RobustPoseGraphConstraint c;
        c.relativeTranslation = {relative.translation().x(), relative.translation().y(), relative.translation().z()};
        c.relativeRotation = {q.x(), q.y(), q.z(), q.w()};
        c.sqrtInformation = u;
        // The smaller the base, the more strongly the score is held by its prior: 0.001 gives a
        // weight of about 31.6. The base has to be above zero for the weight to be finite.
        c.switchPriorWeight = float(1.0 / std::sqrt(double(settings.robustLoopClosureBase)));
        c.parameterBlocks = {blocks[0], blocks[1], blocks[2], blocks[3], robustWeight};
        // The score is changed by the solve like any pose, so it is noted for restoring along with
        // them.
        rememberFreeBlock(robustWeight, 1, false);
        added = adapter().addRobustPoseGraphConstraint(c);
    } else {
        Blocks::PoseGraphConstraint c;
        c.relativeTranslation = {relative.translation().x(), relative.translation().y(), relative.translation().z()};
        c.relativeRotation = {q.x(), q.y(), q.z(), q.w()};
        c.sqrtInformation = u;
        c.parameterBlocks = blocks;
        added = adapter().addPoseGraphConstraint(c);
    }
    if (handle != nullptr) links.push_back({a.id, b.id, added});
}

void MapOptimizerImpl::addPriors(Map &map, KeyFrame &k) {
    // Copied: adding terms does not touch the list, but the list may move.
    const std::vector<KeyFramePrior> priors = map.keyFramePriors(k.id);
    for (const KeyFramePrior &prior : priors) {
        switch (prior.kind) {
        case KeyFramePrior::ABSOLUTE_POSE: {
            // Also skipped while the map is not yet aligned, as settled in setProblem; the prior
            // stays in the map and is looked at again with the next problem.
            if (!facts.absolutePriors) break;
            // The samples carry covariances; the residual wants their
            // inverse, and an unknown orientation weighs nothing.
            std::array<float, 36> u{};
            if (!absolutePriorSqrtInformation(prior, settings.absolutePriorPositionScale,
                                              settings.absolutePriorOrientationScale, u)) {
                warnUnusableWeights();
                break;
            }
            // A sample that constrains nothing would only add an empty residual, so it is dropped.
            // The test comes before the third row is cleared.
            if (std::all_of(u.begin(), u.end(), [](float value) { return value == 0.0f; })) break;
            // Column-major: the third row is every sixth value from index 2.
            if (settings.dropAbsolutePriorThirdComponent) {
                // Clears indices 2, 8, 14, 20, 26 and 32, so the third component of the weighted
                // residual is zero and the sample no longer pulls along it.
                for (int column = 0; column < 6; ++column) u[column * 6 + 2] = 0.0f;
            }
            Blocks::PosePrior record;
            record.position = {prior.position.x(), prior.position.y(), prior.position.z()};
            record.orientation = {prior.orientation.x(), prior.orientation.y(), prior.orientation.z(),
                                  prior.orientation.w()};
            record.sqrtInformation = u;
            record.parameterBlocks = {k.pose.translationData(), k.pose.rotationData()};
            adapter().addPosePrior(record);
            break;
        }
        case KeyFramePrior::VELOCITY:
            if (map.hasSpeedAndBias(k.id)) {
                Blocks::SpeedBiasPrior record;
                // The whole nine-value block is still passed; the flag limits the prior to the
                // velocity. Unlike the prior on velocity and bias below, this one is also stated
                // beside a dense prior.
                record.velocityOnly = 1;
                record.parameterBlocks = {speedBiasValues(map.speedAndBias(k.id))};
                adapter().addSpeedBiasPrior(record);
            }
            break;
        case KeyFramePrior::ODOMETRY_POSE:
            if (settings.useVioAbsolutePrior && !settings.vioAbsolutePriorDisabledByAnchors() && !settings.visualOnly) {
                Blocks::PosePrior record;
                // The mean is the key frame's odometry pose and not a value stored in the prior,
                // whose presence only marks that the key frame should be held.
                const util::SE3d &mean = k.odometryPose;
                record.position = {mean.translation().x(), mean.translation().y(), mean.translation().z()};
                record.orientation = {mean.rotation().x(), mean.rotation().y(), mean.rotation().z(),
                                      mean.rotation().w()};
                record.sqrtInformation.fill(0.0f);
                for (int i = 0; i < 6; ++i) {
                    // Steps of 7 walk the diagonal of a 6 by 6 matrix. With the default sigmas,
                    // indices 0, 7 and 14 get 50 for the position and 21, 28 and 35 get 500 for
                    // the orientation.
                    record.sqrtInformation[i * 7] =
                        1.0f / (i < 3 ? settings.vioPriorPositionSigma : settings.vioPriorOrientationSigma);
                }
                record.parameterBlocks = {k.pose.translationData(), k.pose.rotationData()};
                adapter().addPosePrior(record);
            }
            break;
        case KeyFramePrior::VELOCITY_AND_BIAS:
            if (!facts.densePrior) {
                if (!map.hasSpeedAndBias(k.id)) break;
                Blocks::SpeedBiasPrior record;
                record.velocityOnly = 0;
                record.parameterBlocks = {speedBiasValues(map.speedAndBias(k.id))};
                adapter().addSpeedBiasPrior(record);
            }
            break;
        default: util::throwError("unsupported %d", prior.kind);
        }
    }
}

// States the map's dense prior as a whole or not at all. Its matrix couples all of its variables,
// so it cannot be stated for some of them while others are outside the problem.
void MapOptimizerImpl::addDensePrior(Map &map) {
    if (!facts.densePrior) return;
    bool complete = true;
    for (const VariableId &v : map.densePriorVariables()) {
        if (!isVariable(v)) {
            complete = false;
            continue;
        }
        if (v.kind != VariableId::KEY_FRAME) util::throwInternalError(957);
        KeyFrame &k = map.keyFrame(v.id, true);
        // The blocks follow the order of the prior's own variables, each as position, orientation
        // and, where present, velocity and bias. The prior's columns are matched to them by this
        // order.
        densePriorBlocks.push_back(k.pose.translationData());
        densePriorBlocks.push_back(k.pose.rotationData());
        if (map.hasSpeedAndBias(k.id)) densePriorBlocks.push_back(speedBiasValues(map.speedAndBias(k.id)));
    }
    if (!complete) return;
    // Kept in a member, as is the block list, so that both outlive this call and stay unchanged if
    // the map's prior is replaced.
    densePriorCopy = map.densePrior();
    adapter().addGenericResidual(densePriorCopy, densePriorBlocks);
}

// A free extrinsic is seen only through the points, whose depths can take
// up a change of the baseline: standing still, nothing separates the two, and
// a one-iteration adjustment with almost no damping would carry the camera as
// far along that direction as the residuals' noise says, with nothing to
// bring it back once its observations are classed as outliers. The prior
// holds it to the value it started the adjustment with; over many
// adjustments it still moves wherever the observations keep pointing.
void MapOptimizerImpl::addExtrinsicStepPrior(Camera &camera) {
    const float translationSigma = settings.extrinsicStepTranslationSigma;
    const float rotationSigma = settings.extrinsicStepRotationSigma;
    // Written as a negated comparison so that a NaN sigma counts as switched off, as zero does.
    if (!(translationSigma > 0.0f) && !(rotationSigma > 0.0f)) return;
    Blocks::PosePrior record;
    const util::SE3d &start = camera.pose;
    record.position = {start.translation().x(), start.translation().y(), start.translation().z()};
    record.orientation = {start.rotation().x(), start.rotation().y(), start.rotation().z(), start.rotation().w()};
    record.sqrtInformation.fill(0.0f);
    for (int i = 0; i < 6; ++i) {
        const float sigma = i < 3 ? translationSigma : rotationSigma;
        // A part without a sigma gets zero weight, which leaves it free while the other part is
        // held. A translation sigma of 0.01 with no rotation sigma gives 100 three times, then 0
        // three times.
        record.sqrtInformation[std::size_t(i * 7)] = sigma > 0.0f ? 1.0f / sigma : 0.0f;
    }
    // The mean above is a copy of the start value while these point at the live pose, so the
    // residual grows with the step the solver takes.
    record.parameterBlocks = {camera.pose.translationData(), camera.pose.rotationData()};
    adapter().addPosePrior(record);
}

// Each key frame sees hundreds of the problem's points: whether it is a
// variable, and where it is, are looked up once per problem.
KeyFrame *MapOptimizerImpl::variableKeyFrame(Map &map, int keyFrameId) {
    // A key frame outside the problem is remembered too, as null, so its absence is also looked up
    // just once. The answers go stale when the variables change, which is why setProblem clears
    // them.
    const auto [entry, added] = observerKeyFrames.try_emplace(keyFrameId, nullptr);
    if (added && isVariable({VariableId::KEY_FRAME, keyFrameId})) entry->second = &map.keyFrame(keyFrameId, true);
    return entry->second;
}

// Collects the point's observers within the problem, then adds a residual for each measurement of
// those that are kept. Observers outside the slice are sorted out first, so they do not use up the
// cap.
void MapOptimizerImpl::addMapPointReprojections(Map &map, MapPoint &point) {
    pointObservers.clear();
    for (const PointObserver &record : map.sortedObservers(point.id)) {
        if (KeyFrame *observer = variableKeyFrame(map, record.keyFrameId)) {
            pointObservers.emplace_back(observer, record.observation);
        }
    }
    const std::size_t cap = working.maxObserversPerMapPoint;
    // The newest observers stay, still in ascending order.
    const std::size_t skipped = cap > 0 && pointObservers.size() > cap ? pointObservers.size() - cap : 0;
    for (std::size_t i = skipped; i < pointObservers.size(); ++i) {
        KeyFrame &k = *pointObservers[i].first;
        const Observation &observation = *pointObservers[i].second;
        for (const Observation::Measurement &m : observation.measurements) {
            ReprojectionInput input{&k,
                                    point.position.data(),
                                    m.cameraId,
                                    Eigen::Vector2f(m.x, m.y),
                                    observation.useDepth,
                                    observation.depth,
                                    cameraUsesFreeIntrinsics(map, m.cameraId)};
            solver::ProblemAdapter::ResidualHandle handle = 0;
            // Only observations that really became residuals are listed, so each entry's handle is
            // one the adapter gave out.
            if (addReprojection(map, input, handle)) {
                reprojections.push_back({k.id, point.id, m.cameraId, observation.useDepth, handle});
            }
        }
    }
}

// Chooses the residual type for one observed point and adds it. False means that nothing was added
// and the handle is untouched: the camera has no model, or the pixel cannot be turned into a ray.
// The type depends on whether there is depth, free intrinsics and rolling shutter motion.
bool MapOptimizerImpl::addReprojection(Map &map, const ReprojectionInput &in,
                                       solver::ProblemAdapter::ResidualHandle &handle) {
    Camera &camera = map.camera(in.cameraId);
    if (!camera.model) return false;
    Camera::Model &model = *camera.model;
    const int count = model.parameterCount();
    const auto projection = projections.find(in.cameraId);
    // The caller's wish is not enough: without a projection entry the camera's intrinsics were
    // never registered as a block, for instance because the camera is outside the slice, and they
    // are then treated as constant.
    const bool freeIntrinsics = in.freeIntrinsics && projection != projections.end() && count > 0;
    const solver::ProblemAdapter::ProjectionFunction *project =
        (projection != projections.end() && count > 0) ? &projection->second : nullptr;

    Eigen::Vector2d n;
    if (!model.undistortedToNormalized(in.pixel, n)) return false;

    const RollingShutterMotion *motion = nullptr;
    if (map.hasRollingShutterMotion(in.keyFrame->id)) {
        const RollingShutterMotion &m = map.rollingShutterMotion(in.keyFrame->id);
        // A row time of zero means all rows were exposed together, so the motion is ignored and
        // the simpler residuals can be used.
        if (m.rowTime != 0.0f) motion = &m;
    }
    // Time offset of the pixel's row from the reference row. With a row time of 0.00003 s and a
    // reference row of 240, a pixel in row 340 gets -0.003 s. The sign is part of the convention
    // the residuals share, so it cannot be changed here alone.
    const float timeShift = motion ? -(in.pixel.y() - motion->referenceRow) * motion->rowTime : 0.0f;
    const Eigen::Matrix2f j = model.pixelScale(in.pixel);
    const float sigma = settings.pixelSigma;
    const util::SE3d &bodyToCamera = camera.pose;
    double *position = in.keyFrame->pose.translationData();
    double *orientation = in.keyFrame->pose.rotationData();

    const solver::ProblemAdapter::ResidualBlock::CameraMotion *cameraMotion = nullptr;
    if (motion != nullptr) {
        solver::ProblemAdapter::ResidualBlock::CameraMotion record;
        for (int i = 0; i < 3; ++i) {
            record.rotationRate[i] = motion->motionA[i];
            record.velocity[i] = motion->motionB[i];
        }
        motions.push_back(record);
        cameraMotion = &motions.back();
    }

    // The plain depth term has no place for motion or free intrinsics, so it is used only when
    // neither applies. In both depth terms the camera's pose is copied in as a constant: depth
    // observations never move the extrinsics, only those without depth do.
    if (in.withDepth && !freeIntrinsics && motion == nullptr) {
        Blocks::ReprojectionErrorWithDepth r;
        // The term turns the observed ray onto the optical axis.
        Eigen::Map<Eigen::Matrix3f>(r.observationRotation.data()) = opticalAxisToRay(n).transpose().cast<float>();
        // With the ray turned onto the optical axis, the depth along the ray is the z coordinate,
        // so its plain inverse is the measurement. The lower limit of 0.001 caps it at 1000 and
        // avoids a division by zero.
        r.measuredInverseDepth = 1.0f / std::max(in.depth, 0.001f);
        Eigen::Map<Eigen::Matrix3f>(r.sqrtInformation.data()) = facts.stereoDepthWeights;
        r.bodyToCameraTranslation = {bodyToCamera.translation().x(), bodyToCamera.translation().y(),
                                     bodyToCamera.translation().z()};
        r.bodyToCameraRotation = {bodyToCamera.rotation().x(), bodyToCamera.rotation().y(), bodyToCamera.rotation().z(),
                                  bodyToCamera.rotation().w()};
        r.parameterBlocks = {position, orientation, in.point};
        handle = adapter().addReprojectionErrorWithDepth(r);
    } else if (in.withDepth) {
        Blocks::VariableIntrinsicsReprojectionErrorWithDepth r;
        // Here the ray is not turned, so the depth along it is converted to an inverse z
        // coordinate. For a normalised point (0.75, 0) the ray's length is 1.25; a depth of 5 then
        // means z = 4, and 1.25 / 5 gives 0.25.
        r.measurement = {in.pixel.x(), in.pixel.y(), float(Eigen::Vector3d(n.x(), n.y(), 1.0).norm() / in.depth)};
        Eigen::Matrix3f w = Eigen::Matrix3f::Zero();
        w.topLeftCorner<2, 2>() = j / sigma;
        // Only the inverse depth's weight is taken from the stereo weights; the image part is
        // weighted by the pixel scale at this pixel.
        w(2, 2) = facts.stereoDepthWeights(2, 2);
        Eigen::Map<Eigen::Matrix3f>(r.sqrtInformation.data()) = w;
        r.cameraTranslation = {bodyToCamera.translation().x(), bodyToCamera.translation().y(),
                               bodyToCamera.translation().z()};
        r.cameraRotation = {bodyToCamera.rotation().x(), bodyToCamera.rotation().y(), bodyToCamera.rotation().z(),
                            bodyToCamera.rotation().w()};
        r.intrinsicsCount = freeIntrinsics ? count : 0;
        r.projection = project;
        r.timeShift = timeShift;
        r.motion = cameraMotion;
        r.parameterBlocks = {position, orientation, in.point, freeIntrinsics ? model.parameters() : nullptr};
        handle = adapter().addReprojectionErrorWithDepthVariableIntrinsics(r);
    } else if (freeIntrinsics) {
        Blocks::VariableCameraReprojectionError r;
        r.measurement = {in.pixel.x(), in.pixel.y()};
        Eigen::Map<Eigen::Matrix2f>(r.sqrtInformation.data()) = j / sigma;
        r.timeShift = timeShift;
        r.motion = cameraMotion;
        r.intrinsicsCount = count;
        r.projection = project;
        // Six blocks, with the intrinsics last. Camera pose and intrinsics are both given as live
        // blocks, so whether they move is decided by the constant flags set in addVariables.
        r.parameterBlocks = {
            position,          orientation, in.point, camera.pose.translationData(), camera.pose.rotationData(),
            model.parameters()};
        handle = adapter().addReprojectionErrorWithVariableCamera(r);
    } else {
        Blocks::ReprojectionError r;
        // With constant intrinsics the pixel is undistorted once, here, and the residual compares
        // normalised coordinates; the pixel scale in the weight brings the error back to the
        // image's scale.
        r.measurement = {float(n.x()), float(n.y())};
        Eigen::Map<Eigen::Matrix2f>(r.weight.data()) = j / sigma;
        r.timeOffset = timeShift;
        // Points into the map's own record and not into motions, and stands for all six rates,
        // which relies on the contiguity asserted at the top.
        r.motion = motion ? motion->motionA.data() : nullptr;
        r.parameterBlocks = {position, orientation, in.point, camera.pose.translationData(),
                             camera.pose.rotationData()};
        handle = adapter().addReprojectionError(r);
    }
    return true;
}

} // namespace slam
