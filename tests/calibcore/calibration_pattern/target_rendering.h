#ifndef ORVANTA_TESTS_CALIBCORE_TARGET_RENDERING_H
#define ORVANTA_TESTS_CALIBCORE_TARGET_RENDERING_H

// Calibration targets rendered through a known plane-to-image homography,
// edge pixels finely supersampled, so that the true image position of every corner is
// known exactly.

#include "calibcore/calibration/calibration_pattern.h"
#include "calibcore/io/dataset_io.h"
#include "calibration/calibration_pattern/apriltag_library.h"

#include <Eigen/Geometry>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <vector>

namespace calibtest {

// The camera of a view: looking at the target's printed side (target y up in
// the image for an upright view), tilted by the given angles (radians) about
// the target's x and y axes through the point `centre`, from the given
// distance. R_c_t, t_c_t: target to camera.
struct ViewPose {
    Eigen::Matrix3d R_c_t;
    Eigen::Vector3d t_c_t;
};

inline ViewPose viewPose(const Eigen::Vector2d &centre, double distance, double tiltX, double tiltY,
                         double roll = 0.0) {
    // Camera axes in target coordinates for the frontal view: x right, y down
    // (= -y of the target), z into the target.
    Eigen::Matrix3d frontal = Eigen::Vector3d(1, -1, -1).asDiagonal();
    const Eigen::Matrix3d tilt =
        (Eigen::AngleAxisd(tiltX, Eigen::Vector3d::UnitX()) * Eigen::AngleAxisd(tiltY, Eigen::Vector3d::UnitY()) *
         Eigen::AngleAxisd(roll, Eigen::Vector3d::UnitZ()))
            .toRotationMatrix();
    const Eigen::Matrix3d R_t_c = tilt * frontal.transpose(); // camera to target
    const Eigen::Vector3d cameraInTarget =
        Eigen::Vector3d(centre.x(), centre.y(), 0) - distance * R_t_c.col(2); // along the optical axis
    ViewPose pose;
    pose.R_c_t = R_t_c.transpose();
    pose.t_c_t = -pose.R_c_t * cameraInTarget;
    return pose;
}

// Target plane (metres, z = 0) to pixels: K [r1 r2 t] of the view above.
inline Eigen::Matrix3d viewHomography(double focal, cv::Size size, const Eigen::Vector2d &centre, double distance,
                                      double tiltX, double tiltY, double roll = 0.0) {
    Eigen::Matrix3d K;
    K << focal, 0, size.width / 2.0, 0, focal, size.height / 2.0, 0, 0, 1;
    const ViewPose pose = viewPose(centre, distance, tiltX, tiltY, roll);
    Eigen::Matrix3d H;
    H.col(0) = pose.R_c_t.col(0);
    H.col(1) = pose.R_c_t.col(1);
    H.col(2) = pose.t_c_t;
    return K * H;
}

// Target plane to pixels by an affine map that turns the target by 45
// degrees and squeezes it across, so that every tag is a rhombus with two
// corners of exactly `acuteAngle` radians (those on its diagonal along the
// image's y axis) and two of pi - acuteAngle: a strongly foreshortened view
// without perspective, whose corner angles are known. `scale`: pixels per
// metre along the tags' diagonal that keeps its length; `planeCentre` lands
// on `imageCentre`.
inline Eigen::Matrix3d squeezedView(double acuteAngle, double scale, const Eigen::Vector2d &planeCentre,
                                    const Eigen::Vector2d &imageCentre) {
    const double squeeze = std::tan(acuteAngle / 2.0);
    const Eigen::Matrix2d M = Eigen::Vector2d(squeeze, 1.0).asDiagonal() *
                              Eigen::Rotation2Dd(M_PI / 4.0).toRotationMatrix() *
                              Eigen::Vector2d(scale, -scale).asDiagonal();
    Eigen::Matrix3d H = Eigen::Matrix3d::Identity();
    H.topLeftCorner<2, 2>() = M;
    H.topRightCorner<2, 1>() = imageCentre - M * planeCentre;
    return H;
}

inline Eigen::Vector2d project(const Eigen::Matrix3d &H, const Eigen::Vector4d &point) {
    const Eigen::Vector3d p = H * Eigen::Vector3d(point.x(), point.y(), 1.0);
    return p.head<2>() / p.z();
}

// Brightness (0..1) of the target at a plane point.
using TargetDrawing = std::function<double(double x, double y)>;

// Mean, lowest and highest brightness of the pixel (u, v) (centre at integer
// coordinates) over samples x samples points.
struct PixelSamples {
    double mean = 0.0, lowest = 1.0, highest = 0.0;
};

// Where the centre of pixel position (u, v) looks at on the target plane.
using PixelToPlane = std::function<Eigen::Vector2d(double u, double v)>;

inline PixelSamples samplePixel(const TargetDrawing &drawing, const PixelToPlane &toPlane, int u, int v, int samples) {
    PixelSamples result;
    for (int a = 0; a < samples; ++a) {
        for (int b = 0; b < samples; ++b) {
            const Eigen::Vector2d q = toPlane(u - 0.5 + (b + 0.5) / samples, v - 0.5 + (a + 0.5) / samples);
            const double value = drawing(q.x(), q.y());
            result.mean += value;
            result.lowest = std::min(result.lowest, value);
            result.highest = std::max(result.highest, value);
        }
    }
    result.mean /= samples * samples;
    return result;
}

// 4 x 4 samples per pixel; pixels near an edge (samples that differ, within
// the pixel or across to a neighbour) again with 16 x 16. A regular 4 x 4
// grid gives an edge pixel only a few coverage levels, which moves oblique
// edges and the corners refined on them by up to a tenth of a pixel.
inline cv::Mat render(const TargetDrawing &drawing, const PixelToPlane &toPlane, cv::Size size) {
    std::vector<PixelSamples> coarse(std::size_t(size.area()));
    for (int v = 0; v < size.height; ++v) {
        for (int u = 0; u < size.width; ++u)
            coarse[std::size_t(v * size.width + u)] = samplePixel(drawing, toPlane, u, v, 4);
    }
    cv::Mat image(size, CV_8UC1);
    for (int v = 0; v < size.height; ++v) {
        for (int u = 0; u < size.width; ++u) {
            const PixelSamples &own = coarse[std::size_t(v * size.width + u)];
            double lowest = own.lowest, highest = own.highest;
            for (const cv::Point step : {cv::Point(1, 0), cv::Point(-1, 0), cv::Point(0, 1), cv::Point(0, -1)}) {
                const cv::Point n(u + step.x, v + step.y);
                if (!cv::Rect({}, size).contains(n)) continue;
                lowest = std::min(lowest, coarse[std::size_t(n.y * size.width + n.x)].lowest);
                highest = std::max(highest, coarse[std::size_t(n.y * size.width + n.x)].highest);
            }
            const double value = lowest == highest ? own.mean : samplePixel(drawing, toPlane, u, v, 16).mean;
            image.at<std::uint8_t>(v, u) = cv::saturate_cast<std::uint8_t>(20.0 + 210.0 * value);
        }
    }
    return image;
}

inline cv::Mat render(const TargetDrawing &drawing, const Eigen::Matrix3d &H, cv::Size size) {
    const Eigen::Matrix3d inverse = H.inverse();
    return render(
        drawing,
        [inverse](double u, double v) -> Eigen::Vector2d {
            const Eigen::Vector3d q = inverse * Eigen::Vector3d(u, v, 1.0);
            return q.head<2>() / q.z();
        },
        size);
}

// Barrel distortion about the image centre c (division model): a distorted
// pixel p shows the undistorted one c + (p - c) / (1 + k |p - c|^2), k < 0.
struct BarrelLens {
    Eigen::Vector2d centre;
    double k = 0.0;

    Eigen::Vector2d undistort(const Eigen::Vector2d &p) const {
        return centre + (p - centre) / (1.0 + k * (p - centre).squaredNorm());
    }
    Eigen::Vector2d distort(const Eigen::Vector2d &ideal) const {
        const double r = (ideal - centre).norm();
        if (r == 0.0) return ideal;
        const double distorted = (1.0 - std::sqrt(1.0 - 4.0 * k * r * r)) / (2.0 * k * r);
        return centre + (ideal - centre) * (distorted / r);
    }
};

// The target through H and then the lens.
inline cv::Mat render(const TargetDrawing &drawing, const Eigen::Matrix3d &H, const BarrelLens &lens, cv::Size size) {
    const Eigen::Matrix3d inverse = H.inverse();
    return render(
        drawing,
        [inverse, lens](double u, double v) -> Eigen::Vector2d {
            const Eigen::Vector2d ideal = lens.undistort({u, v});
            const Eigen::Vector3d q = inverse * Eigen::Vector3d(ideal.x(), ideal.y(), 1.0);
            return q.head<2>() / q.z();
        },
        size);
}

// A rendering as a camera takes it: blurred (Gaussian, sigma px; 0: sharp)
// and with Gaussian noise of `noise` grey levels drawn from OpenCV's
// generator started at `seed`.
inline cv::Mat blurredAndNoisy(const cv::Mat &sharp, double sigma, double noise, unsigned seed) {
    cv::Mat image;
    if (sigma > 0.0) {
        cv::GaussianBlur(sharp, image, cv::Size(), sigma);
    } else {
        image = sharp.clone();
    }
    if (noise > 0.0) {
        cv::Mat values(image.size(), CV_32F);
        cv::theRNG().state = seed;
        cv::randn(values, 0.0, noise);
        image.convertTo(image, CV_32F);
        image += values;
        image.convertTo(image, CV_8U);
    }
    return image;
}

inline std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> widened(const cv::Mat &gray) {
    return calibcore::widenGrayImage(gray.data, std::size_t(gray.cols), std::size_t(gray.rows));
}

// An AprilGrid of cols x rows tags (ids row by row from the origin) with the
// installed library's 36h11 codes and a 2-bit black border; the tag's top
// row is at its largest y. White around the grid for one tag spacing; with
// crossingSquares, as on a printed grid, a black square at every crossing of
// the gaps (the outer ones included) touching the tag corners around it
// diagonally. replacedCodes: tags that show another code than their own
// (bit 1 light).
inline TargetDrawing aprilGridDrawing(int cols, int rows, double tagSize, double tagSpacing,
                                      bool crossingSquares = false,
                                      const std::map<int, std::uint64_t> &replacedCodes = {}) {
    const auto layout = std::make_shared<calibcore::TagFamilyLayout>(calibcore::tag36h11Layout(2));
    const int cells = layout->widthAtBorder;
    // Bit index of every cell of a tag, -1 for the black border.
    auto bitAt = std::make_shared<std::vector<int>>(std::size_t(cells * cells), -1);
    for (std::size_t i = 0; i < layout->bits; ++i)
        (*bitAt)[layout->bitY[i] * std::size_t(cells) + layout->bitX[i]] = int(i);
    return [=](double x, double y) {
        const double step = tagSize * (1 + tagSpacing);
        const double gap = tagSize * tagSpacing;
        if (x < -gap || y < -gap || x > cols * step || y > rows * step) return 0.5;
        const int c = int(std::floor(x / step)), r = int(std::floor(y / step));
        const double u = x - c * step, w = y - r * step;
        if (crossingSquares && u >= tagSize && w >= tagSize) return 0.0;
        if (c < 0 || r < 0 || c >= cols || r >= rows || u >= tagSize || w >= tagSize) return 1.0;
        const int cellX = int(u / tagSize * cells), cellY = cells - 1 - int(w / tagSize * cells);
        const int bit = (*bitAt)[std::size_t(cellY * cells + cellX)];
        if (bit < 0) return 0.0;
        const auto replaced = replacedCodes.find(r * cols + c);
        const std::uint64_t code = replaced != replacedCodes.end() ? replaced->second
                                                                   : layout->codes[std::size_t(r * cols + c)];
        return double((code >> (layout->bits - 1 - unsigned(bit))) & 1);
    };
}

// cols x rows inner corners, corner (row i, column j) at (j * spacing,
// i * spacing); square (i, j), from corner (j, i) to (j + 1, i + 1), is black
// when i + j is even; one square of border around them.
inline TargetDrawing checkerboardDrawing(int cols, int rows, double spacing) {
    return [=](double x, double y) {
        const int i = int(std::floor(y / spacing)), j = int(std::floor(x / spacing));
        if (i < -1 || j < -1 || i >= rows || j >= cols) return 1.0;
        return ((i + j) % 2 == 0) ? 0.0 : 1.0;
    };
}

// Black discs of radius d / 4 on white at the given centres.
inline TargetDrawing discsDrawing(const calibcore::Vector4dList &centres, double radius) {
    return [=](double x, double y) {
        for (const Eigen::Vector4d &c : centres) {
            if ((x - c.x()) * (x - c.x()) + (y - c.y()) * (y - c.y()) < radius * radius) return 0.0;
        }
        return 1.0;
    };
}

// A flat grey patch over the target (a thumb, a glare): an axis-aligned
// rectangle of the target plane, centre and half sizes in metres.
struct Patch {
    Eigen::Vector2d centre;
    double halfWidth, halfHeight;
    double brightness = 0.5;

    bool covers(double x, double y) const {
        return std::abs(x - centre.x()) < halfWidth && std::abs(y - centre.y()) < halfHeight;
    }
};

// The drawing with the patches over it.
inline TargetDrawing coveredDrawing(const TargetDrawing &drawing, const std::vector<Patch> &patches) {
    return [=](double x, double y) {
        for (const Patch &p : patches) {
            if (p.covers(x, y)) return p.brightness;
        }
        return drawing(x, y);
    };
}

} // namespace calibtest

#endif
