#ifndef ORVANTA_TESTS_CALIBCORE_STATE_STATE_FIXTURES_H
#define ORVANTA_TESTS_CALIBCORE_STATE_STATE_FIXTURES_H

// A dataset of tiny images and a target that "detects" the true projections
// of its corners: the camera phase's inputs without rendering, with known
// cameras and target poses.

#include "calibcore/calibration/calibration.h"
#include "calibcore/calibration/calibration_pattern.h"
#include "calibcore/io/dataset_io.h"
#include "support/fake_vio_dataset.h"
#include "util/math/lie.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace calibcore_test {

// A 6×6 AprilGrid: 144 corners, 12 lines of 12.
inline const std::string APRILGRID_6X6 = R"({"tagCols": 6, "tagRows": 6, "tagSize": 0.04, "tagSpacing": 0.25})";

// A dataset of `frames` frames at 100 ms steps; hasImage(frame, camera)
// decides where an image exists. Images are blank squares; the projecting
// target ignores them.
class FakeDataset : public fake_vio::FakeVioDataset {
public:
    FakeDataset(std::size_t frames, std::size_t camera_count,
                std::function<bool(std::size_t, std::size_t)> has_image = {}) {
        cameras = camera_count;
        hasImage = std::move(has_image);
        images = true;
        for (std::size_t i = 0; i < frames; ++i) {
            times.push_back(1'000'000'000 + std::int64_t(i) * 100'000'000);
            recorded.push_back(5'000 + std::int64_t(i));
        }
    }
};

// Camera-to-target pose of camera 0 at frame i: about 0.5 m above the
// target's centre, looking at it, swaying and turning.
inline util::SE3d cameraZeroPose(std::size_t i, const Eigen::Vector3d &centre) {
    const double s = double(i);
    const Eigen::Vector3d sway(0.08 * std::sin(0.7 * s), 0.06 * std::cos(0.5 * s), 0.0);
    const Eigen::Vector3d position = centre + sway + Eigen::Vector3d(0, 0, -0.5 - 0.05 * std::sin(0.3 * s));
    const Eigen::Quaterniond tilt =
        util::lie::so3Exp(Eigen::Vector3d(0.25 * std::sin(0.9 * s), 0.25 * std::cos(1.1 * s), 0.4 * std::sin(0.4 * s)));
    return util::SE3d::fromTranslationQuaternion(position, tilt);
}

// The true rig: camera poses per frame (camera to target) and the
// camera-to-camera-0 transforms.
struct TrueRig {
    std::vector<calibcore::CameraVariant> cameras;
    std::vector<util::SE3d, Eigen::aligned_allocator<util::SE3d>> T_c0_c;
    // Keyed by the frame's recorded time, as the detector receives it.
    std::map<std::int64_t, std::size_t> frameOfRecordedTime;
    Eigen::Vector3d centre = Eigen::Vector3d::Zero();
    int width = 640, height = 480;

    util::SE3d cameraPose(std::size_t frame, std::size_t camera) const {
        return cameraZeroPose(frame, centre) * T_c0_c[camera];
    }
};

// Reports every target corner whose true projection is valid and inside the
// image; on frames where `blind(frame, camera)` is true nothing is found.
class ProjectingTarget : public calibcore::AbstractCalibrationPattern {
public:
    ProjectingTarget(const TrueRig &rig, const calibcore::Vector4dList &corners3d,
                     std::function<bool(std::size_t, std::size_t)> blind = {})
        : rig(rig), corners3d(corners3d), blind(std::move(blind)) {}

    void detectCorners(const std::shared_ptr<calibcore::ManagedImage<std::uint16_t>> &,
                       calibcore::DetectedCorners &accepted, calibcore::DetectedCorners &rejected,
                       std::int64_t timestampNs, int cameraIndex) override {
        accepted = {};
        rejected = {};
        const std::size_t frame = rig.frameOfRecordedTime.at(timestampNs);
        if (blind && blind(frame, std::size_t(cameraIndex))) return;
        const Eigen::Matrix4d T_c_a = rig.cameraPose(frame, std::size_t(cameraIndex)).inverse().matrix();
        for (std::size_t id = 0; id < corners3d.size(); ++id) {
            Eigen::Vector2d pixel;
            Eigen::Vector4d p = T_c_a * corners3d[id];
            bool valid = false;
            calibcore::visitCamera([&](const auto &model) { valid = model.project(p, pixel); },
                                   rig.cameras[std::size_t(cameraIndex)]);
            if (!valid || pixel.x() < 0 || pixel.y() < 0 || pixel.x() > rig.width - 1 || pixel.y() > rig.height - 1) {
                continue;
            }
            accepted.corners.push_back(pixel);
            accepted.corner_ids.push_back(std::int32_t(id));
            accepted.radii.push_back(2.0);
        }
    }
    std::vector<std::vector<int>> collinearCornerIds() override { return {}; }

private:
    const TrueRig &rig;
    const calibcore::Vector4dList &corners3d;
    std::function<bool(std::size_t, std::size_t)> blind;
};

// A pinhole-radtan8 camera 0 and a Kannala-Brandt camera 1 6 cm to its side.
inline TrueRig twoCameraRig(const calibcore::CalibrationPattern &pattern, const FakeDataset &dataset) {
    TrueRig rig;
    calibcore::PinholeRadtan8Camera<double>::VecN radtan;
    radtan << 455.0, 456.5, 321.3, 238.1, -0.21, 0.045, 2.0e-4, -3.0e-4, -0.006, 0.01, 0.002, 0.0;
    rig.cameras.emplace_back(calibcore::PinholeRadtan8Camera<double>(radtan, -1.0));
    calibcore::KannalaBrandtCamera4<double>::VecN kb;
    kb << 300.0, 300.5, 318.9, 241.7, 0.012, -0.006, 0.0025, -0.0006;
    rig.cameras.emplace_back(calibcore::KannalaBrandtCamera4<double>(kb));
    rig.T_c0_c.push_back(util::SE3d());
    rig.T_c0_c.push_back(util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(0.06, 0.002, -0.003),
                                                               util::lie::so3Exp(Eigen::Vector3d(0.01, -0.02, 0.015))));
    for (const auto &corner : pattern.corners3d) rig.centre += corner.head<3>();
    rig.centre /= double(pattern.corners3d.size());
    for (std::size_t i = 0; i < dataset.recorded.size(); ++i) rig.frameOfRecordedTime[dataset.recorded[i]] = i;
    return rig;
}

} // namespace calibcore_test

#endif
