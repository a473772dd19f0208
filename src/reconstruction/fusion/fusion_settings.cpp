#include "reconstruction/fusion/fusion_settings.h"

#include "parameters/parameters.h"

namespace reconstruction {

FusionSettings FusionSettings::fromParameters(const odometry::ParametersSlam &slam) {
    FusionSettings settings;
    settings.planeMode = slam.reconstructionCellAverage;
    settings.minHalfCell = slam.reconstructionVoxelSize;
    settings.minSampleDistance = slam.reconstructionMinDepth;
    settings.maxSampleDistance = slam.reconstructionMaxDepth;
    settings.freeSpaceSamples = slam.reconstructionRaySamples;
    settings.behindSurfaceSamples = slam.reconstructionSecondarySamples;
    settings.randomSpacing = slam.reconstructionRandomSamples;
    settings.minSupport = slam.reconstructionMinCellPoints;
    settings.splitCount = slam.reconstructionCountLimit;
    settings.neighbourhoodSize = slam.reconstructionNeighbours;
    settings.truncationFactor = slam.reconstructionSampleSpacing;
    settings.freeSpaceFraction = slam.reconstructionWeightBlend;
    settings.minTriangleScore = slam.reconstructionMinWeight;
    settings.dropUncoloured = slam.reconstructionSkipBlack;
    settings.texturing = slam.reconstructionTexture;
    settings.blending = slam.reconstructionRenderTexture;
    settings.colourFallback = slam.reconstructionLimitDepth;
    settings.coarseLimitFactor = slam.reconstructionMaxDepthCells;
    settings.keptKeyFrameFraction = slam.reconstructionUvFraction;
    settings.maxAtlasSize = slam.reconstructionTextureSize;
    return settings;
}

} // namespace reconstruction
