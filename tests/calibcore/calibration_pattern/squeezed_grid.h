#ifndef ORVANTA_TESTS_CALIBCORE_SQUEEZED_GRID_H
#define ORVANTA_TESTS_CALIBCORE_SQUEEZED_GRID_H

// A 4 x 4 AprilGrid whose tags are all rhombi with corners of a known image
// angle (the squeezed view), seen through a pinhole or a fisheye lens.

#include "calibcore/camera/kannala_brandt_camera4.h"

#include "target_rendering.h"

#include <Eigen/Core>
#include <opencv2/core.hpp>

namespace calibtest {

inline const cv::Size SQUEEZED_IMAGE(640, 480);
inline const char *SQUEEZED_GRID =
    R"({"type": "aprilgrid", "tagCols": 4, "tagRows": 4, "tagSize": 0.05, "tagSpacing": 0.3})";

// Plane to image: the squeezed view's affine map, then (for the fisheye) the
// pinhole image it gives read as rays of a camera of focal length 300 px and
// those rays through a Kannala-Brandt lens. The grid is placed off the image
// centre, where the lens bends the tags' edges.
class SqueezedGrid {
public:
    SqueezedGrid(double acuteAngle, bool fisheye)
        : H_(squeezedView(acuteAngle, 1000.0, {0.1225, 0.1225},
                          fisheye ? Eigen::Vector2d(400.0, 300.0) : Eigen::Vector2d(320.0, 240.0))),
          fisheye_(fisheye), camera_(fisheyeParameters()) {}

    Eigen::Vector2d truth(const Eigen::Vector4d &point) const {
        const Eigen::Vector2d ideal = project(H_, point);
        if (!fisheye_) return ideal;
        const Eigen::Vector2d ray = (ideal - CENTRE) / FOCAL;
        Eigen::Vector2d pixel;
        camera_.project(Eigen::Vector4d(ray.x(), ray.y(), 1.0, 1.0), pixel);
        return pixel;
    }

    cv::Mat render(const TargetDrawing &drawing) const {
        const Eigen::Matrix3d inverse = H_.inverse();
        return calibtest::render(
            drawing,
            [&](double u, double v) -> Eigen::Vector2d {
                Eigen::Vector2d ideal(u, v);
                if (fisheye_) {
                    Eigen::Vector4d ray;
                    camera_.unproject(Eigen::Vector2d(u, v), ray);
                    ideal = CENTRE + FOCAL * ray.head<2>() / ray.z();
                }
                const Eigen::Vector3d q = inverse * Eigen::Vector3d(ideal.x(), ideal.y(), 1.0);
                return q.head<2>() / q.z();
            },
            SQUEEZED_IMAGE);
    }

private:
    static constexpr double FOCAL = 300.0;
    inline static const Eigen::Vector2d CENTRE{320.0, 240.0};

    static Eigen::Matrix<double, 8, 1> fisheyeParameters() {
        Eigen::Matrix<double, 8, 1> parameters;
        parameters << 300.0, 300.0, 320.0, 240.0, 0.012, -0.006, 0.0025, -0.0006;
        return parameters;
    }

    Eigen::Matrix3d H_;
    bool fisheye_;
    calibcore::KannalaBrandtCamera4<double> camera_;
};

} // namespace calibtest

#endif
