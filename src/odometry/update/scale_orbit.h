#ifndef ORVANTA_ODOMETRY_UPDATE_SCALE_ORBIT_H
#define ORVANTA_ODOMETRY_UPDATE_SCALE_ORBIT_H

// A mono camera's reprojections stay the same when every camera centre and
// point is scaled about any point and shifted: they cannot tell the scale.
// One linearised update moves the state along the tangent of that orbit,
// which lengthens the path by about the square of the correction relative to
// its size, however small the correction: a bias that always points one way.
// The step here moves the updated state along the orbit itself (scale and
// shift, exactly, so the reprojections do not change) to where the prior
// holds it best, which takes that lengthening out. Of the prior's pull along
// the orbit only the part the update's own move makes is taken (the orbit's
// turn from the prior to the updated state): the rest is first order in the
// residuals, a filter with first-estimate Jacobians has it, and it is noise
// as far as the scale goes.

#include <Eigen/Core>

#include <vector>

namespace odometry {

// A 3-value block of the state that scales with the scene: a camera's pose
// position or a point. `center` is the point that scales (the camera centre
// for a pose, which sits off the IMU position), in the updated state and in
// the prior.
struct ScaleOrbitBlock {
    int index;
    Eigen::Vector3d center;
    Eigen::Vector3d priorCenter;
};

// The prior state and covariance are those before the updates; `seen` lists
// the state entries the measurements depend on (every block's three, and
// the orientations and other entries of those poses). Entries outside `seen`
// follow through their prior correlation with the seen ones. The quaternions
// (start indices of 4-value blocks within `seen`) count only by their turn:
// a change of their norm, which the filter's renormalisation makes and the
// covariance does not span, is left out. Returns the
// change to add to the updated state; zero when the orbit's directions are
// degenerate (e.g. all centres at one point) or the prior block is not
// positive definite.
Eigen::VectorXd scaleOrbitStep(const Eigen::VectorXd &prior, const Eigen::MatrixXd &priorCovariance,
                               const Eigen::VectorXd &updated, const std::vector<int> &seen,
                               const std::vector<ScaleOrbitBlock> &blocks, const std::vector<int> &quaternions = {});

} // namespace odometry

#endif
