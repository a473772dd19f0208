/*
 * Builds the replay's input as a chain of filters in which each stage pulls its samples from the
 * one made before it. The four helpers take the end of the chain and return the new end, so the
 * order of the statements is the order in which a sample passes the stages. The image-reading
 * stage is always present, and the others join only when their parameter or option asks for them.
 * Thinning comes first, then changes to the data, then the time window, then work on the images.
 */
#include "replay/session/input_chain.h"

#include "parameters/command_line_parameters.h"
#include "replay/filters/filter_read_images.h"
#include "replay/filters/filter_time_window.h"
#include "replay/filters/freak_filters.h"
#include "replay/filters/image_feature_filters.h"
#include "replay/filters/pause_and_shift_filters.h"
#include "replay/filters/pose_offset_filter.h"
#include "replay/filters/simple_filters.h"

#include <cstdint>
#include <utility>

namespace replay {
namespace {

using Chain = std::shared_ptr<odometry::InputFilter>;

// Repetition, the images of each frames sample and the thinning of frames and
// IMU samples.
Chain addReadingStages(Chain chain, InputChainSources &sources, const odometry::Parameters &parameters) {
    const int repeatCount = parameters.core.replayRepeatCount;
    // Only the stage right on the reader may rewind it.
    if (repeatCount != 1) chain = odometry::createFilterRepeatInput(chain, repeatCount);
    // Read before the call below moves `videoInputs` away; afterwards the pointer in `sources` is
    // null.
    const int frameSubsampling = sources.videoInputs->frameSubsampling;
    chain = odometry::createFilterReadImages(
        chain, sources.cameras, std::move(sources.videoInputs),
        std::vector<int>(parameters.tracker.cameraRotations.begin(), parameters.tracker.cameraRotations.end()),
        parameters.core.replayPreTrackedFeatures, parameters.tracker.readAllCameraImages);
    if (parameters.core.videoInputMode == 1 && !parameters.core.replayReadImageFolder && repeatCount == 1 &&
        !parameters.core.replayPreTrackedFeatures) {
        // Stands ahead of the thinning, so it sees the frames before any are left out on purpose.
        chain = odometry::createFilterConsecutiveCheck(chain);
    }
    if (frameSubsampling > 1) chain = odometry::createFilterFrameSub(chain, frameSubsampling);
    if (parameters.tracker.imuStride > 1) chain = odometry::createFilterImuSub(chain, parameters.tracker.imuStride);
    return chain;
}

// Pauses, time shifts and offsets of the recorded poses, headings and
// velocities.
Chain addAlteringStages(Chain chain, const CommandLineParameters &record) {
    const odometry::Parameters &parameters = record.parameters;
    // Pausing comes before shifting, so the pauses work on sample times that the time shifts have
    // not changed yet.
    if (!parameters.core.replayPauses.empty()) {
        chain =
            odometry::createFilterPauseData(chain, parameters.core.replayPauses, parameters.tracker.occlusionDarkening);
    }
    if (!parameters.core.replayTimeShifts.empty()) {
        chain = odometry::createFilterShiftTime(chain, parameters.core.replayTimeShifts);
    }
    if (!record.options.poseOffset.empty()) chain = odometry::createFilterPoseOffset(chain, record.options.poseOffset);
    if (record.options.headingOffset != 0) {
        chain = odometry::createFilterHeadingOffset(chain, record.options.headingOffset);
    }
    if (!record.options.velocityOffset.empty()) {
        chain = odometry::createFilterVelocityOffset(chain, record.options.velocityOffset);
    }
    return chain;
}

// The part of the recording that is played.
Chain addWindowStages(Chain chain, const CommandLineParameters &record, double skipUntilSeconds) {
    // Zero or less means no end time. The window stages pull from the altering stages, so they see
    // times after any shift.
    if (record.options.runUntilSeconds > 0)
        chain = odometry::createFilterRunUntil(chain, record.options.runUntilSeconds);
    if (skipUntilSeconds > 0) chain = odometry::createFilterSkipUntil(chain, skipUntilSeconds);
    // Zero is a real limit here and only a negative value means none; the test also keeps -1 from
    // turning into a huge unsigned count. Being behind the skip stage, it never sees samples that
    // were skipped.
    if (record.options.maxFrames >= 0) {
        chain = odometry::createFilterMaxFrames(chain, static_cast<std::uint64_t>(record.options.maxFrames));
    }
    return chain;
}

// Brightness matching and key points computed from, or read beside, the
// images.
Chain addImageStages(Chain chain, const odometry::Parameters &parameters, std::size_t cameraCount,
                     const std::string &dataFolder) {
    if (parameters.tracker.matchIntensitiesWeight > 0) {
        chain = odometry::createFilterMatchIntensities(chain, odometry::IntensityMatching::TEMPORAL,
                                                       parameters.tracker.matchIntensitiesWeight);
    }
    // Needs two cameras that really have a frame source, whatever the stereo setting says. It
    // follows the temporal matching, so it works on images already matched over time.
    if (parameters.tracker.useStereo && parameters.tracker.matchStereoIntensities && cameraCount >= 2) {
        chain = odometry::createFilterMatchIntensities(chain, odometry::IntensityMatching::STEREO, 1.0);
    }
    // The key point stages come after both matching stages and so get the images as those left
    // them.
    if (parameters.tracker.replayOrbFeatures) chain = odometry::createFilterOrbDetector(chain, parameters);
    if (parameters.tracker.replayFreakFiles) chain = odometry::createFilterFreakParser(chain, dataFolder);
    if (parameters.tracker.replayFreakCache) chain = odometry::createFilterFreakDetector(chain, dataFolder);
    return chain;
}

} // namespace

std::shared_ptr<odometry::InputFilter> buildInputChain(InputChainSources sources, const CommandLineParameters &record) {
    const odometry::Parameters &parameters = record.parameters;
    // Only `videoInputs` is moved out of `sources` here; the camera list and the data folder are
    // still used below.
    Chain chain = addReadingStages(sources.reader, sources, parameters);
    chain = addAlteringStages(chain, record);
    chain = addWindowStages(chain, record, sources.skipUntilSeconds);
    chain = addImageStages(chain, parameters, sources.cameras.size(), sources.dataFolder);
    if (record.options.keyframeBitmapFilter > 1) {
        chain = odometry::createFilterKeyframeBitmaps(chain, record.options.keyframeBitmapFilter);
    }
    // Zero seconds switches this stage on and a negative value leaves it out.
    if (record.options.recordingInitSeconds >= 0) {
        chain = odometry::createFilterRecordingInitTiming(chain, record.options.recordingInitSeconds,
                                                          record.options.recordingInitUseVelocity,
                                                          record.options.recordingInitUseOrientation);
    }
    return chain;
}

} // namespace replay
