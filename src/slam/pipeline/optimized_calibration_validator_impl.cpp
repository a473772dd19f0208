// Online calibration validation: a ring of map snapshots taken under good
// conditions, scored by how far each one's camera rotations stray from the
// others, and combined into one calibration at the end.

#include "slam/pipeline/calibration_result_file.h"
#include "slam/pipeline/calibration_validator_settings.h"

#include "parameters/parameters.h"
#include "slam/map/map.h"
#include "slam/map/map_slice.h"
#include "slam/optimization/map_optimizer.h"
#include "slam/optimization/optimized_calibration_validator.h"
#include "util/base/error.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace slam {
namespace {

// 180 divided by pi; applied once in scoreSamples, as the angles before that are in radians.
constexpr double DEGREES_PER_RADIAN = 57.29577951308232;

using CameraCounts = std::map<int, std::uint64_t>;

// One slot of the ring, also used for the combined result. Copying a sample shares its map instead
// of duplicating it.
struct CalibrationSample {
    std::vector<Eigen::Matrix4d> cameraTransforms; // camera id order
    CameraCounts stereoCounts;
    std::shared_ptr<Map> map;
};

// Per camera, the entries of observations that more than one camera makes;
// also the path length of the key frames in id order and how many there are.
struct MultiCameraCounts {
    CameraCounts perCamera;
    double pathLength = 0.0;
    std::uint64_t keyFrames = 0;
};

// Adds one per measurement, not per observation: 3 observations, each seen by cameras 0 and 1,
// give 3 for either camera and 6 in total. A camera that shares no observation gets no entry at
// all, which addMap relies on.
MultiCameraCounts countMultiCameraObservations(const Map &map) {
    MultiCameraCounts counts;
    const KeyFrame *previous = nullptr;
    for (const KeyFrame &keyFrame : map.keyFrames()) {
        if (previous) counts.pathLength += (keyFrame.pose.translation() - previous->pose.translation()).norm();
        previous = &keyFrame;
        ++counts.keyFrames;
        for (const Observation &observation : map.keyFrameObservations(keyFrame.id)) {
            if (observation.measurements.size() < 2) continue;
            for (const Observation::Measurement &measurement : observation.measurements) {
                ++counts.perCamera[measurement.cameraId];
            }
        }
    }
    return counts;
}

// Overwrites the transforms and counts from an earlier use of the slot. Camera ids are taken to
// run from 0 without gaps, so the position in the list is the id.
void fillCalibrationSample(const Map &map, CalibrationSample &sample) {
    sample.cameraTransforms.clear();
    for (int id = 0; id < static_cast<int>(map.cameraCount()); ++id) {
        sample.cameraTransforms.push_back(map.camera(id).pose.matrix());
    }
    sample.stereoCounts = countMultiCameraObservations(map).perCamera;
}

// With two cameras every shared observation is counted twice in this sum, which is why validate
// halves it to get stereo matches.
std::uint64_t sumOfCounts(const CameraCounts &counts) {
    std::uint64_t sum = 0;
    for (const auto &entry : counts) sum += entry.second;
    return sum;
}

// Angle in radians of the rotation that leads from one camera orientation to the other.
// Translations play no part, so samples that differ only in camera position score as equal.
double relativeRotationAngle(const Eigen::Matrix4d &a, const Eigen::Matrix4d &b) {
    const Eigen::Matrix3d relative = a.block<3, 3>(0, 0).transpose() * b.block<3, 3>(0, 0);
    return Eigen::AngleAxisd(relative).angle();
}

// Count-weighted mean of one camera's transform over the samples; the
// quaternions are weighted by the squared count.
Eigen::Matrix4d averageCameraTransform(const std::vector<CalibrationSample> &samples, std::size_t camera) {
    Eigen::Vector3d weightedTranslation = Eigen::Vector3d::Zero();
    Eigen::Vector4d weightedRotation = Eigen::Vector4d::Zero();
    double weightSum = 0.0;
    for (const CalibrationSample &sample : samples) {
        // Throws std::out_of_range when the sample has no shared observation for this camera. As
        // an example of the weighting, counts of 100 and 300 weigh the translations 1 to 3 and the
        // quaternions 1 to 9.
        const double weight = static_cast<double>(sample.stereoCounts.at(static_cast<int>(camera)));
        const Eigen::Matrix4d &transform = sample.cameraTransforms.at(camera);
        Eigen::Quaterniond q(Eigen::Matrix3d(transform.block<3, 3>(0, 0)));
        q.normalize();
        // A quaternion and its negative are the same rotation. Bringing them all to a non-negative
        // w keeps nearly equal rotations from cancelling in the sum.
        if (q.w() < 0.0) q.coeffs() = -q.coeffs();
        weightedTranslation += weight * transform.block<3, 1>(0, 3);
        weightSum += weight;
        weightedRotation += weight * weight * q.coeffs();
    }
    // Eigen stores the coefficients as x, y, z, w but this constructor takes w first, hence index
    // 3 at the front.
    Eigen::Quaterniond rotation(weightedRotation(3), weightedRotation(0), weightedRotation(1), weightedRotation(2));
    if (rotation.squaredNorm() > 0.0) rotation.normalize();
    Eigen::Matrix4d result = Eigen::Matrix4d::Identity();
    result.block<3, 3>(0, 0) = rotation.toRotationMatrix();
    result.block<3, 1>(0, 3) = weightedTranslation / weightSum;
    return result;
}

class OptimizedCalibrationValidatorImpl : public OptimizedCalibrationValidator {
public:
    explicit OptimizedCalibrationValidatorImpl(const odometry::Parameters &parameters)
        : settings(CalibrationValidatorSettings::fromParameters(parameters)), jointParameters(parameters),
          sliceBuilder(MapSlice::builder()) {
        // The ring positions are taken modulo the capacity, so zero would mean a division by zero.
        if (settings.capacity == 0) {
            util::throwError("slam.calibrationValidationSlots must be at least 1 with slam.calibrationResultPath");
        }
        samples.resize(settings.capacity);
        // The joint adjustment fits cameras only: no inertial terms, many
        // iterations, Ceres, and points seen by a single key frame count. It
        // is one batch problem, so the cameras may move as far as it takes.
        jointParameters.slam.slamWithoutImu = true;
        jointParameters.slam.extrinsicStepSigma = 0.0f;
        jointParameters.slam.extrinsicStepRotationSigma = 0.0f;
        jointParameters.slam.mapOptimizerIterations = 50;
        jointParameters.slam.useSlidingWindowSolver = false;
        jointParameters.slam.baMinObservations = 1;
    }

    // Stores a snapshot of the map if it passes every check: enough time since the last attempt,
    // shared observations in all cameras, enough speed, and enough shared observations per key
    // frame. A rejected map leaves the ring untouched, as the slot is claimed only after the last
    // check.
    void addMap(const Map &map) override {
        if (map.keyFrameCount() == 0) return;
        const double t = map.keyFramesReversed().begin()->time;
        if (t < 0.0) {
            lastTime = t;
            return;
        }
        if (settings.minInterval > t - lastTime) return;
        // Restarts the interval even when the map is rejected below.
        lastTime = t;
        // Fixed by the first map that gets past the interval check and not updated afterwards;
        // later maps are measured against this number.
        if (cameraCount < 0) cameraCount = static_cast<std::int32_t>(map.cameraCount());

        const MultiCameraCounts counts = countMultiCameraObservations(map);
        // Only cameras with shared observations have an entry, so a smaller size means that at
        // least one camera has none to tie it to the others.
        if (counts.perCamera.size() < static_cast<std::size_t>(cameraCount)) return;
        const double duration = t - map.keyFrames().begin()->time;
        // Mean speed along the key frame path: a length of 6 over a duration of 4 gives 1.5. It
        // uses the travelled path, not the distance between the ends, so a loop back to the start
        // still counts.
        if (settings.minSpeed > counts.pathLength / duration) return;
        for (const auto &entry : counts.perCamera) {
            // The integer division rounds down: 99 entries over 10 key frames count as 9.
            if (entry.second / counts.keyFrames < settings.minMultiCameraObservations) return;
        }

        // A full ring gives up its oldest sample. With a capacity of 3, the fourth sample goes
        // into slot 0, and ringStart and ringWrite both become 1, the slot that is now oldest and
        // next to be overwritten.
        if (stored == settings.capacity) {
            ringStart = (ringStart + 1) % settings.capacity;
        } else {
            ++stored;
        }
        CalibrationSample &sample = samples[ringWrite];
        ringWrite = (ringWrite + 1) % settings.capacity;
        if (!sample.map) sample.map = Map::build();
        // A slot in use still holds the map of the sample it gives up, which must be emptied
        // before the new copy goes in.
        sample.map->clear();
        // The builder only reads the map it slices.
        Map &source = const_cast<Map &>(map);
        addCameras(sliceBuilder->reset(source)).addAllKeyFrames(true).addMapPoints({});
        sliceBuilder->build(slice);
        slice.copyInto(map, *sample.map);
        // Transforms and counts are read from the copy, not the live map, so they agree with the
        // observations the joint adjustment later takes from it.
        fillCalibrationSample(*sample.map, sample);
    }

    // Scores the stored samples against each other, keeps the most consistent share and writes one
    // calibration combined from them. Too little data writes a failure with its reason and returns
    // false.
    bool validate() override {
        if (stored == 0 || cameraCount < 0) {
            writeCalibrationFailure(settings.resultPath, "No data for calibration");
            return false;
        }
        if (stored < settings.minSamples) {
            writeCalibrationFailure(settings.resultPath, "Not enough good data for calibration");
            return false;
        }
        // A single sample has nothing to be compared with, so it is written as it is and the error
        // figures keep their defaults. This is reached only if the required minimum allows one
        // sample.
        if (stored == 1) {
            const CalibrationSample &only = samples[ringStart];
            CalibrationResultFigures figures;
            figures.stereoMatches = static_cast<int>(sumOfCounts(only.stereoCounts) / 2);
            return writeCalibrationResult(settings.resultPath, settings.calibrationJson, only.cameraTransforms,
                                          figures);
        }

        std::vector<std::pair<std::size_t, double>> scores = scoreSamples();
        // The smallest mean angle comes first, as that sample agrees best with the others. Being
        // stable, the sort leaves equal scores in order of age, oldest first.
        std::stable_sort(scores.begin(), scores.end(),
                         [](const auto &a, const auto &b) { return a.second < b.second; });
        // Rounded down: 5 samples at a fraction of 0.5 keep 2, while 3 samples at 0.3 keep none
        // and end in the error below. The minimum prevents reading past the scores.
        const std::size_t kept = std::min<std::size_t>(
            scores.size(),
            static_cast<std::size_t>(std::floor(static_cast<double>(scores.size()) * settings.keptFraction)));
        // The settings are refused when they keep nothing; this is the guard
        // for a record that was not checked.
        if (kept == 0) util::throwError("slam.calibrationValidationQuantile keeps no calibration sample");

        CalibrationResultFigures figures;
        std::int32_t stereoMatches = 0;
        double scoreSum = 0.0;
        double squaredScoreSum = 0.0;
        selected.clear();
        for (std::size_t i = 0; i < kept; ++i) {
            // The score carries a position counted from the oldest sample, not a slot. With a
            // capacity of 4 and ringStart at 3, position 2 is slot 1.
            const CalibrationSample &sample = samples[(ringStart + scores[i].first) % settings.capacity];
            stereoMatches += static_cast<std::int32_t>(sumOfCounts(sample.stereoCounts));
            scoreSum += scores[i].second;
            squaredScoreSum += scores[i].second * scores[i].second;
            selected.push_back(sample);
        }
        figures.stereoMatches = stereoMatches / 2;
        // Both figures are in degrees and describe how far the kept samples stray from others, not
        // the error of the combined result. Scores of 0.1 and 0.3 give a mean of 0.2 and a root
        // mean square of about 0.224.
        figures.mae = scoreSum / static_cast<double>(kept);
        figures.rmse = std::sqrt(squaredScoreSum / static_cast<double>(kept));

        CalibrationSample combined;
        if (!combineSamples(combined)) return false;
        return writeCalibrationResult(settings.resultPath, settings.calibrationJson, combined.cameraTransforms,
                                      figures);
    }

private:
    // An empty list, or one that starts with -1, calls the builder without ids. Every slice made
    // here goes through this method, so snapshots and the joint map treat the cameras alike.
    MapSlice::Builder &addCameras(MapSlice::Builder &builder) const {
        if (settings.fixedCameraIds.empty() || settings.fixedCameraIds.front() == -1) return builder.addCameras();
        return builder.addCameras(settings.fixedCameraIds);
    }

    // Position 0 is the oldest sample; j must be below the stored count, or the slot may be one
    // that was not filled.
    const CalibrationSample &storedSample(std::size_t j) const { return samples[(ringStart + j) % settings.capacity]; }

    // Sample j's score is the mean angle, in degrees, between its camera
    // rotations and those of every later sample. The newest sample has no
    // later one and is compared with every earlier sample instead, so that
    // it gets a finite score that sorts with the others.
    std::vector<std::pair<std::size_t, double>> scoreSamples() const {
        const std::size_t n = stored;
        std::vector<std::pair<std::size_t, double>> scores;
        for (std::size_t j = 0; j < n; ++j) {
            const CalibrationSample &a = storedSample(j);
            double sum = 0.0;
            std::uint64_t count = 0;
            // With 4 samples, sample 0 is compared with 1 to 3, sample 2 with 3 alone, and sample
            // 3, the newest, with 0 to 2.
            const std::size_t first = j + 1 < n ? j + 1 : 0;
            const std::size_t last = j + 1 < n ? n : n - 1;
            for (std::size_t i = first; i < last; ++i) {
                const CalibrationSample &b = storedSample(i);
                for (std::size_t k = 0; k < a.cameraTransforms.size(); ++k) {
                    sum += relativeRotationAngle(a.cameraTransforms[k], b.cameraTransforms.at(k));
                    ++count;
                }
            }
            scores.emplace_back(j, count == 0 ? 0.0 : sum / static_cast<double>(count) * DEGREES_PER_RADIAN);
        }
        return scores;
    }

    bool combineSamples(CalibrationSample &combined) {
        // Needs at least one selected sample, which validate ensures by refusing a kept count of
        // zero. The samples are in score order, so this is the one with the smallest mean angle.
        const CalibrationSample &first = selected.front();
        if (settings.mode == odometry::ParametersSlam::CalibrationValidationMode::NEWEST_SAMPLE) {
            combined = first;
            return true;
        }
        if (settings.mode == odometry::ParametersSlam::CalibrationValidationMode::PER_SAMPLE) {
            for (std::size_t i = 0; i < first.cameraTransforms.size(); ++i) {
                // Only the transforms are filled in this mode; counts and map of the combined
                // sample stay empty, and validate doesn't read them.
                combined.cameraTransforms.push_back(averageCameraTransform(selected, i));
            }
            return true;
        }
        return jointAdjustment(combined);
    }

    // One map holding every selected sample's observations, its cameras
    // optimised against all of them at once.
    bool jointAdjustment(CalibrationSample &combined) {
        const bool linkKeyFrames = settings.mode == odometry::ParametersSlam::CalibrationValidationMode::LINKED_SAMPLES;
        std::unique_ptr<Map> joint = Map::build();
        // This slice takes only the cameras of the best-scored sample, which become the starting
        // values of the adjustment.
        addCameras(sliceBuilder->reset(*selected.front().map));
        sliceBuilder->build(slice);
        slice.copyInto(*selected.front().map, *joint);
        constexpr int ANCHOR = 1;
        joint->addKeyFrame(ANCHOR);
        int nextMapPointId = 1;
        int nextKeyFrameId = 2;

        for (const CalibrationSample &sample : selected) {
            const Map &source = *sample.map;
            // Snapshots of one live map can use the same point ids, so each sample's points are
            // renumbered to keep them apart in the joint map. The table is rebuilt per sample; a
            // point present in two samples becomes two points.
            std::map<int, int> newPointIds;
            if (linkKeyFrames) {
                for (const MapPoint &point : source.mapPoints()) {
                    const int id = nextMapPointId++;
                    joint->addMapPoint(id).position = point.position;
                    newPointIds[point.id] = id;
                }
            }
            bool firstKeyFrame = true;
            for (const KeyFrame &keyFrame : source.keyFrames()) {
                int representative = ANCHOR;
                // New key frame ids start at 2 because 1 belongs to the anchor. Without linking,
                // all observations are attached to the anchor.
                if (linkKeyFrames && !firstKeyFrame) {
                    representative = nextKeyFrameId++;
                    KeyFrame &added = joint->addKeyFrame(representative);
                    added.pose = keyFrame.pose;
                }
                firstKeyFrame = false;
                for (const Observation &observation : source.keyFrameObservations(keyFrame.id)) {
                    int pointId;
                    if (linkKeyFrames) {
                        pointId = newPointIds.at(observation.mapPointId);
                    } else {
                        // Here each observation gets a point of its own, so one seen by a single
                        // camera would say nothing about how the cameras sit relative to each
                        // other.
                        if (observation.measurements.size() < 2) continue;
                        pointId = nextMapPointId++;
                        // The inverse pose takes the point from map to key frame coordinates. That
                        // drops the key frame's place in the map, so observations of different key
                        // frames can share the anchor.
                        joint->addMapPoint(pointId).position =
                            keyFrame.pose.inverse() * source.mapPoint(observation.mapPointId).position;
                    }
                    joint->addObservation(representative, pointId).measurements = observation.measurements;
                }
            }
        }

        std::unique_ptr<MapOptimizer> optimizer = MapOptimizer::build(jointParameters, 0);
        // Holding the anchor fixed gives the problem a reference; if every pose were free, the
        // whole scene could shift without changing the fit.
        addCameras(sliceBuilder->reset(*joint)).addAllKeyFrames(false).addMapPoints({}).setKeyFrameFixed(ANCHOR, true);
        sliceBuilder->build(slice);
        if (optimizer->optimize(*joint, slice) != 0) return false;
        // Reads the cameras back from the joint map, so this must follow the optimizer run; before
        // it they are still the starting values.
        fillCalibrationSample(*joint, combined);
        return true;
    }

    CalibrationValidatorSettings settings;
    // A private copy set up for the joint adjustment.
    odometry::Parameters jointParameters;
    // Scratch space rebuilt before each use; its content must be copied or optimised before the
    // next build replaces it.
    MapSlice slice;
    std::unique_ptr<MapSlice::Builder> sliceBuilder;
    std::vector<CalibrationSample> selected;
    // Slot of the oldest sample. It stays 0 until the ring is full; ringWrite is the slot filled
    // next, and stored never exceeds the capacity.
    std::uint64_t ringStart = 0;
    std::uint64_t ringWrite = 0;
    std::uint64_t stored = 0;
    std::vector<CalibrationSample> samples;
    // Time of the last map that got past the interval check, or a negative time seen since.
    // Starting at -1 with an interval of 5, the first map is considered from time 4 on.
    double lastTime = -1.0;
    // Negative until a map has passed the interval check; validate treats that as having no data.
    std::int32_t cameraCount = -1;
};

} // namespace

std::unique_ptr<OptimizedCalibrationValidator> OptimizedCalibrationValidator::build(
    const odometry::Parameters &parameters) {
    return std::make_unique<OptimizedCalibrationValidatorImpl>(parameters);
}

} // namespace slam
