/*
 * Runs a tag detector on the images of a key frame, refines the pose of each tag whose definition
 * is known, and writes the results into the map as landmarks and observations. `process` picks
 * single, stereo or depth handling from the images present; each path detects, refines and then
 * stores, in that order. Definitions are keyed by tag id and come from a file or from a default
 * size. When tags are disabled no detector exists and `process` returns at once.
 */
#include "slam/landmarks/april_tag_impl.h"

#include "slam/map/map.h"
#include "slam/optimization/map_optimizer.h"
#include "tracker/frame/image.h"
#include "util/base/error.h"

#include <vector>

namespace slam {

std::unique_ptr<AprilTag> AprilTag::build(const odometry::Parameters &parameters, DebugPublisher *,
                                          const MapOptimizerBuilder &buildMapOptimizer) {
    return std::make_unique<AprilTagImpl>(parameters, buildMapOptimizer);
}

// `parameters` is the component's own copy, so the flag set below does not reach the caller's
// parameters.
AprilTagImpl::AprilTagImpl(const odometry::Parameters &source, const MapOptimizerBuilder &buildMapOptimizer)
    : parameters(source), settings(AprilTagSettings::read(source)) {
    // The refinement solves one key frame against fixed corners: the key
    // frame has no velocity or biases to estimate.
    parameters.slam.slamWithoutImu = true;
    // Leaves `detector` null, which is what `process` tests.
    if (!settings.enabled) return;
    if (!buildMapOptimizer) util::throwError("The map optimizer is not available in this build.");
    optimizer = buildMapOptimizer(parameters);
    privateMap = Map::build();

    std::string familyName;
    if (!settings.definitionPath.empty()) {
        std::vector<AprilTagDefinition> list;
        readAprilTagDefinitions(list, settings.definitionPath);
        if (list.empty()) util::throwError("AprilTag: 0 markers defined in %s!", settings.definitionPath.c_str());
        // One detector serves one family, so the first entry's family is taken and the others must
        // match it.
        familyName = list.front().family;
        for (AprilTagDefinition &definition : list) {
            if (definition.family != familyName) util::throwError("All AprilTags must have the same family!");
            // Copied out first, so that the key does not depend on an object that is being moved
            // from.
            const std::int32_t id = definition.id;
            definitions.emplace(id, std::move(definition));
        }
    }
    // Used when no definition file is set, or when the file's tags carry an empty family name.
    if (familyName.empty()) familyName = settings.family;
    family = AprilTagFamily::create(familyName);
    detector = tracker::AprilTagDetector::build(family->library(), tracker::AprilTagDetectorSettings{});
}

AprilTagImpl::~AprilTagImpl() = default;

// With the stereo setting off the answer is SINGLE, even if depth is present. Otherwise two images
// with bitmaps give STEREO, and a second image without a bitmap gives DEPTH.
AprilTagImpl::Mode AprilTagImpl::chooseMode(const tracker::FrameSet &frameSet) const {
    if (!settings.stereo) return Mode::SINGLE;
    const std::shared_ptr<tracker::Image> &first = frameSet.images[0];
    const std::shared_ptr<tracker::Image> &second = frameSet.images[1];
    if (!first) {
        const bool depthPair = frameSet.hasAlignedDepthPair() || frameSet.hasUnalignedDepthPair();
        return depthPair ? Mode::DEPTH : Mode::STEREO;
    }
    if (second && first->hasBitmap() && second->hasBitmap()) return Mode::STEREO;
    // A second image with a bitmap gets here only when the first image has none.
    if (!second || second->hasBitmap()) return Mode::SINGLE;
    return Mode::DEPTH;
}

void AprilTagImpl::process(const tracker::FrameSet &frameSet, Map &map) {
    if (!detector) return;
    const KeyFrame *keyFrame = map.newKeyFrame();
    // The caller must have begun a key frame, since the observations are attached to its id.
    if (!keyFrame) util::throwError("AprilTag: the map has no pending key frame.");
    const int keyFrameId = keyFrame->id;
    switch (chooseMode(frameSet)) {
    case Mode::SINGLE: processSingle(frameSet, map, keyFrameId); break;
    case Mode::STEREO: processStereo(frameSet, map, keyFrameId); break;
    case Mode::DEPTH: processDepth(frameSet, map, keyFrameId); break;
    }
}

void AprilTagImpl::processSingle(const tracker::FrameSet &frameSet, Map &map, int keyFrameId) {
    detect(frameSet, map, 0, single);
    for (auto &[id, detection] : single) {
        // A tag without a definition has no known size or corners to refine against; it skips this
        // step but is still passed to `storeObservations`.
        if (const AprilTagDefinition *definition = findDefinition(id)) refinePose(*definition, detection, map);
    }
    storeObservations(keyFrameId, map, single);
}

void AprilTagImpl::processStereo(const tracker::FrameSet &frameSet, Map &map, int keyFrameId) {
    detect(frameSet, map, 0, stereo0);
    detect(frameSet, map, 1, stereo1);
    for (auto &[id, detection] : stereo0) {
        const AprilTagDefinition *definition = findDefinition(id);
        if (!definition) continue;
        const auto other = stereo1.find(id);
        if (other != stereo1.end()) {
            // Seen by both cameras: one call refines the pose from both detections, so the second
            // loop passes over this id.
            refineStereoPose(*definition, detection, other->second, map);
        } else {
            refinePose(*definition, detection, map);
            // Cleared after the refinement, so a good fit in a single view cannot count as
            // agreement between the cameras. The detection itself is kept.
            if (settings.requireStereoAgreement) detection.reprojectionOk = false;
        }
    }
    for (auto &[id, detection] : stereo1) {
        const AprilTagDefinition *definition = findDefinition(id);
        if (!definition || stereo0.count(id)) continue;
        refinePose(*definition, detection, map);
        if (settings.requireStereoAgreement) detection.reprojectionOk = false;
    }
    // A tag seen by both cameras ends up with two observations on the same key frame, told apart
    // by `cameraIndex`.
    storeObservations(keyFrameId, map, stereo0);
    storeObservations(keyFrameId, map, stereo1);
}

void AprilTagImpl::processDepth(const tracker::FrameSet &frameSet, Map &map, int keyFrameId) {
    detect(frameSet, map, 0, single);
    const Camera &camera = map.camera(0);
    for (auto &[id, detection] : single) {
        // Depths are read before the refinement, and for undefined tags too, because
        // `storeObservations` copies them as well.
        readCornerDepths(frameSet, camera, detection);
        if (const AprilTagDefinition *definition = findDefinition(id)) refinePose(*definition, detection, map);
    }
    storeObservations(keyFrameId, map, single);
}

// Depth is all or nothing for a tag: the first corner without a usable distance clears
// `depthValid` and ends the loop. Entries of `depths` written before that remain, so they may be
// read only when the flag is set.
void AprilTagImpl::readCornerDepths(const tracker::FrameSet &frameSet, const Camera &camera,
                                    AprilTagDetection &detection) {
    const std::shared_ptr<tracker::DepthFrame> depth = frameSet.depthSourceFrame(frames);
    detection.depthValid = true;
    for (int i = 0; i < 4; ++i) {
        Eigen::Vector2f pixel;
        // The corner is mapped through the camera's distortion to find the pixel to look up. A
        // missing depth frame or a corner that cannot be mapped yields -1 and fails the test
        // below.
        const float d = depth && camera.model->distort(detection.corners[i], pixel)
                            ? depth->getDistance(tracker::Image::Point{pixel.x(), pixel.y()})
                            : -1.0f;
        // Written as a negation so that NaN is refused along with zero and negative distances.
        if (!(d > 0.0f)) {
            detection.depthValid = false;
            return;
        }
        detection.depths[i] = d;
    }
}

// Checks the configured size on use, so a bad value throws only once a default is needed. An id
// that already has a definition keeps it, as `emplace` does not overwrite.
void AprilTagImpl::addDefaultDefinition(std::int32_t id) {
    if (!isUsableAprilTagSize(settings.defaultTagSize))
        util::throwError("Invalid aprilTagSize: %f", double(settings.defaultTagSize));
    AprilTagDefinition definition;
    definition.id = id;
    definition.size = settings.defaultTagSize;
    definitions.emplace(id, definition);
}

const AprilTagDefinition *AprilTagImpl::findDefinition(std::int32_t id) const {
    const auto found = definitions.find(id);
    return found == definitions.end() ? nullptr : &found->second;
}

void AprilTagImpl::storeObservations(int keyFrameId, Map &map, const DetectionTable &table) const {
    if (!settings.storeLandmarks) return;
    for (const auto &[id, detection] : table) {
        const AprilTagDefinition *definition = findDefinition(id);
        // Pose and corners are written only when the landmark is first created; later sightings
        // just add observations.
        if (!map.hasLandmark(id)) {
            Landmark &landmark = map.addLandmark(id);
            landmark.pose = definition ? definition->tagToWorld : util::SE3d();
            landmark.corners.clear();
            if (definition) {
                // World positions of the corners: with size 0.2 and an identity `tagToWorld`,
                // corner 0 lies at (-0.1, 0.1, 0). Without a definition the list stays empty.
                for (int i = 0; i < 4; ++i) landmark.corners.push_back(definition->tagToWorld * definition->corner(i));
            }
        }
        LandmarkObservation &observation = map.addLandmarkObservation(keyFrameId, id, detection.cameraIndex);
        observation.pose = detection.pose;
        observation.depthValid = detection.depthValid;
        observation.reprojectionOk = detection.reprojectionOk;
        observation.poseValid = detection.poseValid;
        observation.center = detection.centre;
        // 0 tells that the tag has no definition, since defined sizes are checked to be positive.
        observation.size = definition ? definition->size : 0.0f;
        observation.corners.insert(observation.corners.end(), detection.corners.begin(), detection.corners.end());
        if (detection.depthValid) observation.cornerDepths = detection.depths;
    }
}

} // namespace slam
