#ifndef ORVANTA_RECONSTRUCTION_FUSION_KEY_FRAME_INPUT_H
#define ORVANTA_RECONSTRUCTION_FUSION_KEY_FRAME_INPUT_H

// One key frame as the reconstruction reads it: a published key frame's
// record, shared, with the colour image the reconstruction holds for it.

#include "reconstruction/records/map_record.h"

#include <memory>

namespace reconstruction {

struct KeyFrameInput {
    std::shared_ptr<const KeyFrameRecord> record;
    // Null when no colour image is held for the key frame.
    std::shared_ptr<const util::Bitmap> colourImage;
};

} // namespace reconstruction

#endif
