#ifndef ORVANTA_CALIBCORE_CAMERA_UNIFIED_CAMERA_H
#define ORVANTA_CALIBCORE_CAMERA_UNIFIED_CAMERA_H

// Unified model: parameters fx, fy, cx, cy, alpha.

#include "calibcore/camera/camera_common.h"
#include "calibcore/camera/extended_unified_camera.h"

#include <algorithm>
#include <cmath>

namespace calibcore {

template <class Scalar = double>
class UnifiedCamera {
public:
    static constexpr int N = 5;
    using Types = CameraTypes<Scalar>;
    using Vec2 = typename Types::Vec2;
    using Vec4 = typename Types::Vec4;
    using Mat24 = typename Types::Mat24;
    using VecN = Eigen::Matrix<Scalar, N, 1>;
    using Mat2N = Eigen::Matrix<Scalar, 2, N>;

    UnifiedCamera() : param_(VecN::Zero()) {}
    explicit UnifiedCamera(const VecN &param) : param_(param) {}

    const VecN &getParam() const { return param_; }

    bool project(const Vec4 &p, Vec2 &pixel) const {
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];
        const Scalar &alpha = param_[4];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar d = std::sqrt(x * x + y * y + z * z);
        const Scalar norm = alpha * d + (Scalar(1) - alpha) * z;
        pixel[0] = fx * x / norm + cx;
        pixel[1] = fy * y / norm + cy;
        return z > -unifiedValidityBound(alpha) * d;
    }

    bool project(const Vec4 &p, Vec2 &pixel, Mat24 *d_proj_d_p3d, Mat2N *d_proj_d_param) const {
        CALIBCORE_ASSERT(d_proj_d_p3d);
        CALIBCORE_ASSERT(d_proj_d_param);
        const Scalar &fx = param_[0], &fy = param_[1];
        const Scalar &alpha = param_[4];
        const Scalar x = p[0], y = p[1], z = p[2];
        const Scalar d = std::sqrt(x * x + y * y + z * z);
        const Scalar norm = alpha * d + (Scalar(1) - alpha) * z;
        const bool valid = project(p, pixel);

        const Scalar norm2 = norm * norm;
        const Scalar denom = norm2 * d;
        const Scalar e = alpha * z + (Scalar(1) - alpha) * d;
        Mat24 &jp = *d_proj_d_p3d;
        jp.setZero();
        jp(0, 0) = fx * (norm * d - alpha * x * x) / denom;
        jp(0, 1) = -fx * alpha * x * y / denom;
        jp(1, 0) = -fy * alpha * x * y / denom;
        jp(1, 1) = fy * (norm * d - alpha * y * y) / denom;
        jp(0, 2) = -fx * x * e / denom;
        jp(1, 2) = -fy * y * e / denom;

        Mat2N &jc = *d_proj_d_param;
        jc.setZero();
        jc(0, 0) = x / norm;
        jc(1, 1) = y / norm;
        jc(0, 2) = Scalar(1);
        jc(1, 3) = Scalar(1);
        jc(0, 4) = -fx * x * (d - z) / norm2;
        jc(1, 4) = -fy * y * (d - z) / norm2;
        return valid;
    }

    bool unproject(const Vec2 &pixel, Vec4 &ray) const {
        const Scalar &fx = param_[0], &fy = param_[1], &cx = param_[2], &cy = param_[3];
        const Scalar &alpha = param_[4];
        const Scalar mx = (Scalar(1) - alpha) * (pixel[0] - cx) / fx;
        const Scalar my = (Scalar(1) - alpha) * (pixel[1] - cy) / fy;
        const Scalar r2 = mx * mx + my * my;
        const bool valid = !(alpha > Scalar(0.5) && r2 >= Scalar(1) / (Scalar(2) * alpha - Scalar(1)));
        const Scalar xi = alpha / (Scalar(1) - alpha);
        const Scalar s = (xi + std::sqrt(Scalar(1) + (Scalar(1) - xi * xi) * r2)) / (Scalar(1) + r2);
        ray << s * mx, s * my, s - xi, Scalar(0);
        return valid;
    }

    template <class Derived>
    void applyInc(const Eigen::MatrixBase<Derived> &inc) {
        addCheckedIncrement<N>(param_, inc);
        param_[4] = std::clamp(param_[4], Scalar(0), Scalar(1));
    }

private:
    VecN param_;
};

} // namespace calibcore

#endif
