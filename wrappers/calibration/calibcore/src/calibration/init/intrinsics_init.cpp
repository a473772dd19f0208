/*
 * Finds starting intrinsics for each camera from detected corners alone, or takes them over from a
 * base calibration. The first route fits a unified camera to images of straight target lines;
 * cameras for which that fails fall back to a pinhole estimate from homographies. Both routes
 * yield only focal lengths and a principal point at the image centre, which are then written into
 * whatever model the camera uses, with fixed starting distortion. The corner maps are read only,
 * and the camera type changes only when a base calibration does not match the requested model.
 */
#include "calibration/init/intrinsics_init.h"

#include "calibration/init/initial_poses.h"
#include "util/base/error.h"

#include <Eigen/Cholesky>
#include <Eigen/SVD>
#include <opencv2/calib3d.hpp>

#include <cmath>
#include <cstdio>
#include <iostream>
#include <limits>
#include <map>

namespace calibcore {

namespace {

// Pixel centres lie at whole coordinates, so a 640×480 image has its centre at (319.5, 239.5).
Eigen::Vector2d imageCentre(int width, int height) { return Eigen::Vector2d(0.5 * width - 0.5, 0.5 * height - 0.5); }

// Declared without a general body: a camera type added to the variant needs its own specialization
// below, or the program does not build.
template <class Model>
void setStartingDistortion(Model &model, const Eigen::Vector4d &pinhole);

// Works on a copy of the current parameters, so whatever follows the first four keeps its old
// value until the caller overwrites it.
template <class Model>
typename Model::VecN withPinhole(const Model &model, const Eigen::Vector4d &pinhole) {
    typename Model::VecN param = model.getParam();
    param.template head<4>() = pinhole;
    return param;
}

template <>
void setStartingDistortion(ExtendedUnifiedCamera<double> &model, const Eigen::Vector4d &pinhole) {
    auto param = withPinhole(model, pinhole);
    // With the last parameter at 1 this model equals the unified one at alpha 0.5, the model the
    // line search fits, so the focal length carries over unchanged.
    param.tail<2>() << 0.5, 1.0;
    model = ExtendedUnifiedCamera<double>(param);
}
template <>
void setStartingDistortion(DoubleSphereCamera<double> &model, const Eigen::Vector4d &pinhole) {
    auto param = withPinhole(model, pinhole);
    // With the first value at 0 the two spheres coincide, and the model again equals the unified
    // one at alpha 0.5.
    param.tail<2>() << 0.0, 0.5;
    model = DoubleSphereCamera<double>(param);
}
template <>
void setStartingDistortion(KannalaBrandtCamera4<double> &model, const Eigen::Vector4d &pinhole) {
    auto param = withPinhole(model, pinhole);
    // Zero coefficients leave the plain equidistant fisheye, where image radius grows linearly
    // with the angle.
    param.tail<4>().setZero();
    model = KannalaBrandtCamera4<double>(param);
}
template <>
void setStartingDistortion(KannalaBrandtCamera18<double> &model, const Eigen::Vector4d &pinhole) {
    auto param = withPinhole(model, pinhole);
    param.tail<18>().setConstant(0.01);
    model = KannalaBrandtCamera18<double>(param);
}
template <>
void setStartingDistortion(UnifiedCamera<double> &model, const Eigen::Vector4d &pinhole) {
    auto param = withPinhole(model, pinhole);
    param[4] = 0.5;
    model = UnifiedCamera<double>(param);
}
template <>
void setStartingDistortion(PinholeCamera<double> &model, const Eigen::Vector4d &pinhole) {
    model = PinholeCamera<double>(withPinhole(model, pinhole));
}
template <>
void setStartingDistortion(PinholeRadtan8Camera<double> &model, const Eigen::Vector4d &pinhole) {
    // Starts from zeros rather than from the current parameters, so no earlier distortion
    // survives.
    PinholeRadtan8Camera<double>::VecN param = PinholeRadtan8Camera<double>::VecN::Zero();
    param.head<4>() = pinhole;
    model = PinholeRadtan8Camera<double>(param, 0.0);
}

} // namespace

// The visitor assigns a new model of the type already held, so the camera keeps its model and only
// its parameters change.
void setIntrinsicsFromPinhole(CameraVariant &camera, const Eigen::Vector4d &pinhole) {
    visitCamera([&](auto &model) { setStartingDistortion(model, pinhole); }, camera);
}

// Sums pixel distances over all matched corners, RANSAC outliers included, and returns how many
// were summed so that the caller can form the mean.
std::uint64_t unifiedReprojectionErrorSum(const UnifiedCamera<double> &camera, const ImageCorners &record,
                                          const std::vector<std::int32_t> &ids, const CalibrationPattern &target,
                                          const util::SE3d &T_a_c, double &sum) {
    sum = 0.0;
    const Eigen::Matrix4d T = T_a_c.inverse().matrix();
    const auto &param = camera.getParam();
    const double fx = param[0], fy = param[1], cx = param[2], cy = param[3], alpha = param[4];
    const std::size_t count = std::min(record.corners.size(), ids.size());
    for (std::size_t i = 0; i < count; ++i) {
        const Eigen::Vector4d p = T * target.corners3d.at(static_cast<std::size_t>(ids[i]));
        const double d = p.head<3>().norm();
        // The unified model divides by a blend of distance and depth. For p = (3, 0, 4), d is 5
        // and alpha 0.5 gives D = 4.5; with fx = 300 the point lands 200 pixels right of cx.
        const double D = alpha * d + (1.0 - alpha) * p.z();
        const Eigen::Vector2d pixel(fx * p.x() / D + cx, fy * p.y() / D + cy);
        sum += (pixel - record.corners[i]).norm();
    }
    return count;
}

// Estimates one focal length from the curvature of target lines in a single image. Each line with
// enough detected corners proposes a value, and each proposal is judged by solving the pose with
// it and measuring the mean reprojection error over the whole image. The lowest error wins; out is
// written only on success.
bool initIntrinsicsFromLines(const ImageCorners &record, const std::vector<std::int32_t> &ids,
                             CalibrationPattern &target, int width, int height, Eigen::Vector4d &out,
                             std::uint64_t min_corners) {
    if (ids.empty()) return false;
    std::map<std::int32_t, Eigen::Vector2d> byId;
    // Should an id occur twice, the later corner replaces the earlier one.
    for (std::size_t i = 0; i < std::min(ids.size(), record.corners.size()); ++i) byId[ids[i]] = record.corners[i];
    const Eigen::Vector2d c0 = imageCentre(width, height);
    const std::vector<std::vector<int>> lines = target.makePattern()->collinearCornerIds();

    double bestError = std::numeric_limits<double>::max();
    double bestGamma = 0.0;
    bool found = false;
    for (const std::vector<int> &line : lines) {
        std::vector<Eigen::Vector4d, Eigen::aligned_allocator<Eigen::Vector4d>> rows;
        // A line shorter than min_corners only needs all its own corners: 6 corners with
        // min_corners 8 give m = 6.
        const std::size_t m = std::min<std::size_t>(line.size(), min_corners);
        for (int q : line) {
            const auto it = byId.find(q);
            if (it != byId.end()) {
                const double x = it->second.x() - c0.x(), y = it->second.y() - c0.y();
                // At alpha 0.5 a pixel offset (x, y) has the ray (x, y, gamma/2 − (x² +
                // y²)/(2·gamma)). Corners on one line lie in a plane through the camera with
                // normal n, so n·ray = 0 is linear in the unknowns (nx, ny, gamma·nz, nz/gamma),
                // and this row holds their factors.
                rows.emplace_back(x, y, 0.5, -0.5 * (x * x + y * y));
            }
            // The fit starts at m rows and is repeated as the line grows, so a line of 9 detected
            // corners with m = 7 is tried with 7, 8 and 9 rows.
            if (rows.size() < m || rows.empty()) continue;
            Eigen::MatrixXd P(rows.size(), 4);
            for (std::size_t r = 0; r < rows.size(); ++r) P.row(Eigen::Index(r)) = rows[r].transpose();
            const Eigen::JacobiSVD<Eigen::MatrixXd> svd(P, Eigen::ComputeThinU | Eigen::ComputeThinV);
            // Singular values come in falling order, so the last column of V is the unit vector
            // that best solves P·c = 0.
            const Eigen::Vector4d c = svd.matrixV().col(3);
            // The product c[2]·c[3] cancels gamma and leaves nz², so t is the squared length of
            // the unscaled normal, and a negative t fits no real plane.
            const double t = c[0] * c[0] + c[1] * c[1] + c[2] * c[3];
            if (t < 0) continue;
            const double s = std::sqrt(1.0 / t);
            const double nx = s * c[0], ny = s * c[1];
            // A plane that nearly contains the optical axis shows as an almost straight line
            // through the centre and says little about gamma. The limit keeps nz above about 0.31,
            // so the division below stays stable.
            if (std::sqrt(nx * nx + ny * ny) > 0.95) continue;
            const double nz = std::sqrt(1.0 - nx * nx - ny * ny);
            const double gamma = std::abs(s * c[2] / nz);

            UnifiedCamera<double>::VecN param;
            // The focal length is gamma·(1 − alpha), hence half of gamma at alpha 0.5.
            param << 0.5 * gamma, 0.5 * gamma, c0.x(), c0.y(), 0.5;
            const UnifiedCamera<double> candidate(param);
            util::SE3d T_a_c;
            // A candidate must explain at least m corners with one pose before its error is
            // compared.
            if (initialPoseRansac(candidate, record, ids, target, T_a_c) < m) continue;
            double sum = 0.0;
            const std::uint64_t count = unifiedReprojectionErrorSum(candidate, record, ids, target, T_a_c, sum);
            if (count < m) continue;
            const double mean = sum / double(count);
            if (mean < bestError) {
                bestError = mean;
                bestGamma = gamma;
                found = true;
            }
        }
    }
    if (found) out = Eigen::Vector4d(0.5 * bestGamma, 0.5 * bestGamma, c0.x(), c0.y());
    return found;
}

// Each homography from the target plane to the image gives two linear equations in 1/fx² and
// 1/fy², with the principal point fixed at the image centre. One image without a homography makes
// the whole estimate fail, so out is written only when all records contributed.
bool initPinholeFromHomographies(const std::vector<std::reference_wrapper<const ImageCorners>> &records,
                                 const CalibrationPattern &target, int width, int height, Eigen::Vector4d &out) {
    if (records.empty()) return false;
    const Eigen::Vector2d c0 = imageCentre(width, height);
    const Eigen::Index n = Eigen::Index(records.size());
    Eigen::MatrixXd A(2 * n, 2);
    Eigen::VectorXd b(2 * n);
    for (Eigen::Index k = 0; k < n; ++k) {
        const ImageCorners &record = records[std::size_t(k)];
        std::vector<cv::Point2f> source, destination;
        const std::size_t count = std::min(record.corners.size(), record.corner_ids.size());
        for (std::size_t i = 0; i < count; ++i) {
            const Eigen::Vector4d &p = target.corners3d.at(static_cast<std::size_t>(record.corner_ids[i]));
            // Only x and y are used: the target is treated as the plane z = 0.
            source.emplace_back(float(p.x()), float(p.y()));
            destination.emplace_back(float(record.corners[i].x()), float(record.corners[i].y()));
        }
        cv::Mat homography;
        // OpenCV refuses fewer than four pairs; that image gives no estimate.
        if (source.size() >= 4) {
            // Method 0 is a least-squares fit over all pairs; the threshold, iteration and
            // confidence arguments matter only to the robust methods.
            homography = cv::findHomography(source, destination, 0, 3.0, cv::noArray(), 2000, 0.995);
        }
        if (homography.empty()) return false;
        Eigen::Matrix3d G;
        for (int r = 0; r < 3; ++r) {
            for (int c = 0; c < 3; ++c) G(r, c) = homography.at<double>(r, c);
        }
        // Moves the principal point to the origin, leaving just the two focal lengths between G
        // and the rotation columns.
        G.row(0) -= c0.x() * G.row(2);
        G.row(1) -= c0.y() * G.row(2);
        Eigen::Vector3d a = G.col(0), e = G.col(1);
        // The first two columns are images of perpendicular axes of equal length, so their sum and
        // difference are perpendicular too, which gives the second equation. Both must be formed
        // before normalizing, as that would lose the relative length of the columns.
        Eigen::Vector3d mid = (a + e) / 2, diff = (a - e) / 2;
        a.normalize();
        e.normalize();
        mid.normalize();
        diff.normalize();
        // Perpendicularity reads a0·e0/fx² + a1·e1/fy² + a2·e2 = 0; the known last term moves to
        // the right-hand side.
        A.row(2 * k) << a[0] * e[0], a[1] * e[1];
        b(2 * k) = -a[2] * e[2];
        A.row(2 * k + 1) << mid[0] * diff[0], mid[1] * diff[1];
        b(2 * k + 1) = -mid[2] * diff[2];
    }
    const Eigen::Vector2d x = (A.transpose() * A).ldlt().solve(A.transpose() * b);
    // The solution holds inverse squares: 4e-6 gives a focal length of 500. The absolute value
    // keeps the root real, and a zero entry turns infinite and is caught by the check below.
    out = Eigen::Vector4d(std::sqrt(std::abs(1.0 / x[0])), std::sqrt(std::abs(1.0 / x[1])), c0.x(), c0.y());
    return out.allFinite();
}

// Longer recordings are thinned: 100 frames are all used, while 101 frames leave 34.
std::size_t intrinsicsSampleStep(std::size_t num_frames) { return num_frames <= 100 ? 1 : 3; }

// Goes over the cameras twice: first the line method, taking the first sampled image that
// succeeds, then homographies for the cameras still open. A camera that fails both throws, and
// cameras set before that keep their new values.
void estimateIntrinsicsFromCorners(Calibration<double> &calib, const std::vector<std::int64_t> &timestamps,
                                   const CornerMap &corners, CalibrationPattern &target, int width, int height,
                                   std::uint64_t min_corners) {
    const std::size_t step = intrinsicsSampleStep(timestamps.size());
    const std::size_t numCams = calib.intrinsics.size();
    std::vector<bool> initialized(numCams, false);
    for (std::size_t i = 0; i < numCams; ++i) {
        for (std::size_t f = 0; f < timestamps.size(); f += step) {
            const auto it = corners.find(FrameCameraKey{timestamps[f], i});
            if (it == corners.end()) continue;
            const ImageCorners record = it->second;
            Eigen::Vector4d pinhole;
            if (initIntrinsicsFromLines(record, record.corner_ids, target, width, height, pinhole, min_corners)) {
                initialized[i] = true;
                setIntrinsicsFromPinhole(calib.intrinsics[i].camera, pinhole);
                break;
            }
        }
    }
    for (std::size_t i = 0; i < numCams; ++i) {
        if (initialized[i]) continue;
        std::vector<std::reference_wrapper<const ImageCorners>> records;
        for (std::size_t f = 0; f < timestamps.size(); f += step) {
            const auto it = corners.find(FrameCameraKey{timestamps[f], i});
            // The list refers to records inside the corner map instead of copying them, so the map
            // must not change until the estimate is done.
            if (it != corners.end() && it->second.corners.size() >= 9) records.emplace_back(it->second);
        }
        if (records.empty()) util::throwReportedError("No corners detected in camera #%zu, cannot initialize.", i);
        Eigen::Vector4d pinhole;
        if (!initPinholeFromHomographies(records, target, width, height, pinhole)) {
            util::throwReportedError("Failed to initialize pinhole model");
        }
        std::cout << "Initialized camera " << i << " with pinhole model. You should set pinhole model for this camera!"
                  << std::endl;
        setIntrinsicsFromPinhole(calib.intrinsics[i].camera, pinhole);
    }
}

// Keeps the base intrinsics where model and parameter count match the request. Otherwise it
// switches to the requested model and carries over just the four pinhole values.
void adoptBaseCameras(Calibration<double> &calib, const std::vector<std::string> &names) {
    const std::size_t n = calib.T_i_c.size();
    if (names.size() != n) {
        util::throwReportedError("Base calibration camera count %zu does not match data camera count %zu.", n,
                                 names.size());
    }
    for (std::size_t i = 0; i < n; ++i) {
        CameraEntry &entry = calib.intrinsics.at(i);
        const std::string baseName = cameraModelName(entry);
        const CameraEntry requested = cameraTypeFromName(names[i]);
        const bool otherModel = baseName != cameraModelName(requested);
        // A requested count of zero or below sets no demand, so only the model name is compared.
        const bool otherCount = requested.active_params > 0 && requested.active_params != cameraParamCount(entry);
        if (otherModel || otherCount) {
            std::printf("Camera #%zu: Base camera calibration model `%s` does not match `--cam_model %s`, "
                        "replacing intrinsics.\n",
                        i, baseName.c_str(), names[i].c_str());
            // Copied out before the entry is overwritten, since the new model starts from these
            // values.
            const Eigen::Vector4d pinhole = cameraParams(entry).head<4>();
            entry = requested;
            setIntrinsicsFromPinhole(entry.camera, pinhole);
        } else {
            std::printf("Camera #%zu: Copied base camera calibration.\n", i);
        }
    }
    std::fflush(stdout);
}

// Resets the distortion of cameras whose active count is below their model's full count, keeping
// their pinhole values; a negative count leaves the camera alone. It then records one image size
// for all cameras.
void completeIntrinsics(Calibration<double> &calib, std::size_t num_cams, int width, int height, bool verbose) {
    for (CameraEntry &entry : calib.intrinsics) {
        if (entry.active_params >= 0 && entry.active_params < cameraParamCount(entry)) {
            const Eigen::Vector4d pinhole = cameraParams(entry).head<4>();
            setIntrinsicsFromPinhole(entry.camera, pinhole);
        }
    }
    if (verbose) {
        std::cout << "Done camera intrinsics initialization:" << std::endl;
        for (std::size_t i = 0; i < calib.intrinsics.size(); ++i) {
            std::cout << "Cam " << i << ": " << cameraParams(calib.intrinsics[i]).transpose() << std::endl;
        }
    }
    calib.resolution.assign(num_cams, Eigen::Vector2i(width, height));
}

} // namespace calibcore
