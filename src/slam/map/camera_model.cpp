/*
 * Implements the camera models as two steps between the normalised plane and the pixel. A
 * parametric step maps normalised to undistorted coordinates, with derivatives for an optimiser,
 * and distort and undistort link those to pixels. The parametric kinds share a base that holds
 * their numbers. create makes a model from numbers alone, where pinhole and BAL output is already
 * the pixel. build wraps a kind round a tracker camera, starting from parameters that change
 * nothing, so that the parametric step acts as a correction on top of the calibration.
 */
#include "slam/map/map_camera.h"

#include "parameters/parameters.h"
#include "tracker/camera/camera.h"
#include "util/base/error.h"

#include <Eigen/Core>

#include <algorithm>
#include <array>
#include <cmath>
#include <utility>

namespace slam {
namespace {

// Focal lengths below this make a model's inverse meaningless.
constexpr double MIN_FOCAL_LENGTH = 1e-6;

using Matrix2x2Map = Eigen::Map<Eigen::Matrix2d>;

// Holds the N parameters of kind K; the parametric step reads them, or a
// block that an optimiser passes in.
template <int N, int K>
class ModelBase : public Camera::Model {
public:
    // Reads N values from the pointer, which may be null only when N is 0.
    explicit ModelBase(const double *initial) {
        if constexpr (N > 0) std::copy(initial, initial + N, values.begin());
    }

    int modelType() const final { return K; }
    int parameterCount() const final { return N; }
    double *parameters() final {
        if constexpr (N == 0)
            return nullptr;
        else
            return values.data();
    }
    const double *parameters() const final {
        if constexpr (N == 0)
            return nullptr;
        else
            return values.data();
    }

protected:
    // A given block takes precedence, so trial values can be evaluated without touching the stored
    // ones.
    const double *chosen(const double *given) const { return given ? given : values.data(); }

private:
    std::array<double, N> values{};
};

// No parametric step: the undistorted space is the normalised plane itself.
class NormalizedModel : public ModelBase<0, 0> {
public:
    explicit NormalizedModel(const double *initial = nullptr) : ModelBase(initial) {}

    // A plain normalised model does not know any pixels.
    bool distort(const Eigen::Vector2f &, Eigen::Vector2f &) const override { util::throwError("not implemented"); }
    bool undistort(const Eigen::Vector2f &, Eigen::Vector2f &) const override { util::throwError("not implemented"); }

    // There are no parameters, so the parameter block and its Jacobian are ignored, and only the
    // point's Jacobian is written.
    bool normalizedToUndistorted(const Eigen::Vector2d &normalized, Eigen::Vector2d &undistorted, const double *,
                                 double *jacobianPoint, double *) const override {
        undistorted = normalized;
        if (jacobianPoint) Matrix2x2Map(jacobianPoint).setIdentity();
        return true;
    }
    bool undistortedToNormalized(const Eigen::Vector2f &undistorted, Eigen::Vector2d &normalized) const override {
        normalized = undistorted.cast<double>();
        return true;
    }
    // The undistorted space has no focal length, so residuals are not scaled.
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) override { return Eigen::Matrix2f::Identity(); }
};

// (fx·x + cx, fy·y + cy).
class NormalizedPinholeModel : public ModelBase<4, 1> {
public:
    using ModelBase::ModelBase;

    bool normalizedToUndistorted(const Eigen::Vector2d &normalized, Eigen::Vector2d &undistorted,
                                 const double *parameters, double *jacobianPoint,
                                 double *jacobianParameters) const override {
        const double *p = chosen(parameters);
        const double fx = p[0], fy = p[1], cx = p[2], cy = p[3];
        const double x = normalized.x(), y = normalized.y();
        undistorted = Eigen::Vector2d(fx * x + cx, fy * y + cy);
        // The Jacobians go into the caller's arrays in Eigen's default column order. A null
        // pointer means that the derivative is not wanted.
        if (jacobianPoint) Matrix2x2Map(jacobianPoint) << fx, 0, 0, fy;
        if (jacobianParameters) {
            // One column for each of fx, fy, cx and cy. In memory the eight doubles read x, 0, 0,
            // y, 1, 0, 0, 1.
            Eigen::Map<Eigen::Matrix<double, 2, 4>>(jacobianParameters) << x, 0, 1, 0, //
                0, y, 0, 1;
        }
        return true;
    }
    bool undistortedToNormalized(const Eigen::Vector2f &undistorted, Eigen::Vector2d &normalized) const override {
        const double *p = chosen(nullptr);
        const double fx = p[0], fy = p[1], cx = p[2], cy = p[3];
        // Only the magnitude counts, so a negative focal length is still inverted.
        if (std::min(std::abs(fx), std::abs(fy)) < MIN_FOCAL_LENGTH) return false;
        // With fx = 500 and cx = 320, an undistorted x of 420 gives 0.2.
        normalized = Eigen::Vector2d((double(undistorted.x()) - cx) / fx, (double(undistorted.y()) - cy) / fy);
        return true;
    }
};

// f·(1 + k1·r² + k2·r⁴)·(x, y).
class NormalizedBALModel : public ModelBase<3, 2> {
public:
    using ModelBase::ModelBase;

    bool normalizedToUndistorted(const Eigen::Vector2d &normalized, Eigen::Vector2d &undistorted,
                                 const double *parameters, double *jacobianPoint,
                                 double *jacobianParameters) const override {
        const double *p = chosen(parameters);
        const double f = p[0], k1 = p[1], k2 = p[2];
        const double x = normalized.x(), y = normalized.y();
        const double r2 = x * x + y * y;
        const double r4 = r2 * r2;
        // With k1 = 0.1 and k2 = 0, the point (1, 0) has r² = 1 and d = 1.1; f = 2 then puts it at
        // (2.2, 0).
        const double d = 1 + k1 * r2 + k2 * r4;
        undistorted = f * d * normalized;
        if (jacobianPoint) {
            // dD/dx = g·x, dD/dy = g·y.
            const double g = 2 * k1 + 4 * k2 * r2;
            // The product rule on f·d·x and f·d·y; the off-diagonal terms are equal. For f = 2, k1
            // = 0.1, k2 = 0 at (1, 0), g is 0.2 and the diagonal is 2.6 and 2.2.
            Matrix2x2Map(jacobianPoint) << f * (d + g * x * x), f * g * x * y, //
                f * g * x * y, f * (d + g * y * y);
        }
        if (jacobianParameters) {
            // Columns for f, k1 and k2. The first lacks the factor f because the output is linear
            // in it.
            Eigen::Map<Eigen::Matrix<double, 2, 3>>(jacobianParameters) << d * x, f * r2 * x, f * r4 * x, //
                d * y, f * r2 * y, f * r4 * y;
        }
        return true;
    }
    bool undistortedToNormalized(const Eigen::Vector2f &undistorted, Eigen::Vector2d &normalized) const override {
        const double *p = chosen(nullptr);
        const double f = p[0], k1 = p[1], k2 = p[2];
        if (std::abs(f) < MIN_FOCAL_LENGTH) return false;
        // Dividing by f first leaves a purely radial equation in the normalised point; a failure
        // to solve it is passed on.
        return invertRadialDistortion(undistorted.cast<double>() / f, normalized, k1, k2);
    }
};

// Residual weights stay on the focal length the model started with, so
// that refining the intrinsics does not reweight the problem under the
// optimiser's feet. A copy captures afresh.
template <class M>
class StoreInitialFocalLengthHack : public M {
public:
    using M::M;

    // The focal length is taken at the first call, not at construction, so that call must come
    // before an optimiser changes the parameters. The base model needs at least one parameter,
    // with the focal length first.
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &pixel) final {
        if (!initialFocalLengthStored) {
            initialFocalLengthStored = true;
            initialFocalLength = float(this->parameters()[0]);
        }
        return pixelScaleForFocalLength(pixel, initialFocalLength);
    }
    virtual Eigen::Matrix2f pixelScaleForFocalLength(const Eigen::Vector2f &pixel, float focalLength) const = 0;

private:
    bool initialFocalLengthStored = false;
    float initialFocalLength = -1.0f;
};

// The parametric step's output is the pixel.
template <class M>
class PixelCoordinateModel : public StoreInitialFocalLengthHack<M> {
public:
    using StoreInitialFocalLengthHack<M>::StoreInitialFocalLengthHack;

    bool distort(const Eigen::Vector2f &undistorted, Eigen::Vector2f &pixel) const final {
        pixel = undistorted;
        return true;
    }
    bool undistort(const Eigen::Vector2f &pixel, Eigen::Vector2f &undistorted) const final {
        undistorted = pixel;
        return true;
    }
    // The scale is the same over the whole image and on both axes: a focal length of 500 gives the
    // diagonal (500, 500).
    Eigen::Matrix2f pixelScaleForFocalLength(const Eigen::Vector2f &, float focalLength) const final {
        return Eigen::Vector2f::Constant(focalLength).asDiagonal();
    }
};

class PinholeModel final : public PixelCoordinateModel<NormalizedPinholeModel> {
public:
    using PixelCoordinateModel::PixelCoordinateModel;
};

class BALModel final : public PixelCoordinateModel<NormalizedBALModel> {
public:
    using PixelCoordinateModel::PixelCoordinateModel;
};

// The parametric step corrects the tracker camera's normalised plane;
// pixels come from the calibrated camera itself.
template <class M>
class WrappedModel final : public M {
public:
    // Shares ownership of the tracker camera, so the camera lives at least as long as the model.
    WrappedModel(std::shared_ptr<const tracker::Camera> camera, const double *initial)
        : M(initial), camera(std::move(camera)) {}

    bool distort(const Eigen::Vector2f &undistorted, Eigen::Vector2f &pixel) const override {
        // The undistorted point lies on the normalised plane, so z = 1 completes it to a ray.
        const Eigen::Vector3d ray = Eigen::Vector3d(undistorted.x(), undistorted.y(), 1.0).normalized();
        Eigen::Vector2d result;
        // A ray that the camera cannot image leaves the pixel unwritten.
        if (!camera->rayToPixel(ray, result)) return false;
        pixel = result.cast<float>();
        return true;
    }
    bool undistort(const Eigen::Vector2f &pixel, Eigen::Vector2f &undistorted) const override {
        Eigen::Vector2d normalized;
        if (!camera->pixelToNormalized(pixel.cast<double>(), normalized)) return false;
        undistorted = normalized.cast<float>();
        return true;
    }
    // Undistorted coordinates are close to normalised ones here, not pixels, so the residuals take
    // no focal length scale.
    Eigen::Matrix2f pixelScale(const Eigen::Vector2f &) override { return Eigen::Matrix2f::Identity(); }

private:
    std::shared_ptr<const tracker::Camera> camera;
};

// fx = fy = 1 and cx = cy = 0 map each point to itself.
constexpr std::array<double, 4> IDENTITY_PINHOLE = {1, 1, 0, 0};
// f = 1 with k1 = k2 = 0 makes d = 1, again the identity.
constexpr std::array<double, 3> IDENTITY_BAL = {1, 0, 0};

// A factory's parameter block must match the kind exactly.
void requireParameters(const double *parameters, int count, int expected) {
    // A null block is accepted only for a count of 0.
    ORVANTA_ASSERT(count == expected && (count == 0 || parameters), 28);
}

} // namespace

std::unique_ptr<Camera::Model> Camera::Model::build(const odometry::ParametersSlam &parameters,
                                                    std::shared_ptr<const tracker::Camera> camera) {
    using Kind = odometry::ParametersSlam::SlamCameraModel;
    // Refuses unknown kinds before the camera is checked. After this switch, the default of the
    // next one can only mean BAL.
    switch (parameters.slamCameraModel) {
    case Kind::NORMALIZED:
    case Kind::PINHOLE:
    case Kind::BAL: break;
    default: util::throwError("not supported");
    }
    ORVANTA_ASSERT(camera, 30);
    switch (parameters.slamCameraModel) {
    case Kind::NORMALIZED: return std::make_unique<WrappedModel<NormalizedModel>>(std::move(camera), nullptr);
    case Kind::PINHOLE:
        return std::make_unique<WrappedModel<NormalizedPinholeModel>>(std::move(camera), IDENTITY_PINHOLE.data());
    default: return std::make_unique<WrappedModel<NormalizedBALModel>>(std::move(camera), IDENTITY_BAL.data());
    }
}

// The type numbers are the K values that modelType returns, so a model can be rebuilt from its
// type, parameters and count. The values are copied into the new model.
std::unique_ptr<Camera::Model> Camera::Model::create(int type, const double *parameters, int count) {
    switch (type) {
    case 0: requireParameters(parameters, count, 0); return std::make_unique<NormalizedModel>();
    case 1: requireParameters(parameters, count, 4); return std::make_unique<PinholeModel>(parameters);
    case 2: requireParameters(parameters, count, 3); return std::make_unique<BALModel>(parameters);
    default: util::throwError("not implemented");
    }
}

} // namespace slam
