#ifndef ORVANTA_API_MAPPING_MAPPER_BUILDER_H
#define ORVANTA_API_MAPPING_MAPPER_BUILDER_H

// The mapper that publishes the SLAM map as mapping outputs, through the
// session's output processor when the session has a mapper callback. Its interface belongs to
// the SLAM pipeline; it is built here because it makes public cameras and
// frames and delivers through the output processor.

#include "slam/pipeline/mapper.h"

#include <memory>

namespace api {
class OutputProcessor;
}
namespace tracker {
class FrameSet;
}

namespace slam {

// The output processor must outlive the mapper. The camera offsets of the
// published frames come from the VIO frames of `firstFrameSet`.
std::unique_ptr<Mapper> buildMapper(api::OutputProcessor &outputProcessor, const tracker::FrameSet &firstFrameSet);

} // namespace slam

#endif
