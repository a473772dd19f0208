#ifndef ORVANTA_RECONSTRUCTION_FUSION_ATLAS_TEXTURER_H
#define ORVANTA_RECONSTRUCTION_FUSION_ATLAS_TEXTURER_H

// Texturing from the key frames' colour images: the images are kept in one
// atlas, each triangle is textured from the images that see it (blended, or
// the best one), and triangles no image sees take their vertex colours when
// the colour fallback is on and are dropped otherwise. The mesh's texture is
// the rendered atlas; its texture coordinates point into the tiles.

#include "reconstruction/fusion/fusion_settings.h"
#include "reconstruction/fusion/texturer.h"

#include <memory>

namespace reconstruction {

std::unique_ptr<Texturer> createAtlasTexturer(const FusionSettings &settings);

} // namespace reconstruction

#endif
