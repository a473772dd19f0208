#ifndef ORVANTA_TESTS_AFT_SLAMSIDE_SLAM_SIDE_SCENES_H
#define ORVANTA_TESTS_AFT_SLAMSIDE_SLAM_SIDE_SCENES_H

// Small SLAM maps for the SLAM side's tests: a chain of key frames on the
// known circle motion joined by pre-integrated IMU factors (or without links,
// as in visual-only mode), key frames on a straight line, and map points
// seen by chosen key frames with or without descriptors.

#include "aft/marginalisation/key_frame_factors.h"
#include "aft/window/slam_back_end.h"
#include "slam/map/map.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace slam_side_scenes {

// Key frame ids start here, so that ids and frame numbers differ.
constexpr int FIRST_ID = 101;
// Seconds between two frames.
constexpr double FRAME_SECONDS = 0.1;

inline int idOfFrame(int frameNumber) { return FIRST_ID + frameNumber; }

// Appends the key frame of `frameNumber` on the circle motion, linked to the
// newest key frame by the IMU factor between the two (pre-integrated at
// `imuRate` Hz) when `imuLinks`.
inline void appendCircleKeyFrame(slam::Map &map, int frameNumber, bool imuLinks, double imuRate = 200) {
    const int id = idOfFrame(frameNumber);
    const double time = frameNumber * FRAME_SECONDS;
    const int previous = map.keyFrameCount() ? map.keyFramesReversed().begin()->id : -1;
    key_frame_factors::addKeyFrame(map, id, time, key_frame_factors::trueState(time));
    map.keyFrame(id, false).frameNumber = frameNumber;
    // The IMU readings of the factors carry no bias.
    slam::SpeedAndBias &speedAndBias = map.speedAndBias(id);
    speedAndBias.gyroscopeBias.setZero();
    speedAndBias.accelerometerBias.setZero();
    if (previous < 0) return;
    map.setPreviousKeyFrame(id, previous);
    if (imuLinks) {
        const double previousTime = map.keyFrame(previous, false).time;
        map.addOdometryLink(previous, id) =
            slam::OdometryLink::fromRecoveredImuFactor(key_frame_factors::preIntegrated(previousTime, time, imuRate));
    }
}

// Key frames of frame numbers first..last on the circle motion.
inline std::unique_ptr<slam::Map> circleChain(int first, int last, bool imuLinks, double imuRate = 200) {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    for (int frame = first; frame <= last; ++frame) appendCircleKeyFrame(*map, frame, imuLinks, imuRate);
    return map;
}

// Key frames with the given ids (ascending) at x positions, unrotated, each
// following the one before, frame number = id; no links.
inline std::unique_ptr<slam::Map> lineMap(const std::vector<int> &ids, const std::vector<double> &x) {
    std::unique_ptr<slam::Map> map = slam::Map::build();
    for (std::size_t i = 0; i < ids.size(); ++i) {
        slam::KeyFrame &keyFrame = map->addKeyFrame(ids[i]);
        keyFrame.frameNumber = ids[i];
        keyFrame.time = ids[i] * FRAME_SECONDS;
        keyFrame.pose =
            util::SE3d::fromTranslationQuaternion(Eigen::Vector3d(x[i], 0.0, 0.0), Eigen::Quaterniond::Identity());
        keyFrame.odometryPose = keyFrame.pose;
        if (i > 0) map->setPreviousKeyFrame(ids[i], ids[i - 1]);
    }
    return map;
}

// A map point seen by each listed key frame (a plain measurement through
// camera 0), with a descriptor observation when asked.
inline void addPoint(slam::Map &map, int id, const std::vector<int> &keyFrames, bool descriptors) {
    map.addMapPoint(id).position = Eigen::Vector3d(0.1 * id, 0.2, 5.0);
    for (int k : keyFrames) map.addObservation(k, id).measurements.push_back({0, 0.01f, 0.02f});
    if (descriptors) {
        // Descriptors are compared in 8-byte words; a saved map holds no other size.
        const std::uint8_t descriptor[8] = {1, 2, 3, 4, 5, 6, 7, 8};
        map.addDescriptorObservation(id, slam::DescriptorObservationBase{}, descriptor, 8);
    }
}

inline aft::VariableIdSet sharedKeyFrames(const std::vector<int> &ids) {
    aft::VariableIdSet set;
    for (int id : ids) set.insert({slam::VariableId::KEY_FRAME, id});
    return set;
}

inline std::vector<int> keyFrameIds(const slam::Map &map) {
    std::vector<int> ids;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) ids.push_back(keyFrame.id);
    return ids;
}

inline std::vector<int> frameNumbers(const slam::Map &map) {
    std::vector<int> frames;
    for (const slam::KeyFrame &keyFrame : map.keyFrames()) frames.push_back(keyFrame.frameNumber);
    return frames;
}

} // namespace slam_side_scenes

#endif
