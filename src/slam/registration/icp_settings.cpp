#include "slam/registration/icp_settings.h"

#include "parameters/parameters.h"

namespace slam {

IcpSettings readIcpSettings(const odometry::Parameters &parameters) {
    const auto &p = parameters.slam;
    IcpSettings s;
    s.octreeLeafSize = p.icpOctreeMaxSizeByNode;
    s.spectralDecomposition = p.icpSpectralDecomposition;
    s.correspondenceDistance = p.icpMatcherMaxDist;
    s.trimRatio = p.icpTrimRatio;
    s.maxCorrespondenceAngle = p.icpMaxNormalAngle;
    s.pointToPlane = p.icpPointToPlane;
    s.iterationLimit = p.icpMaxIterations;
    s.rotationChangeLimit = p.icpMinDiffRotErr;
    s.translationChangeLimit = p.icpMinDiffTransErr;
    s.rotationBound = p.icpMaxRotationNorm;
    s.translationBound = p.icpMaxTranslationNorm;
    s.performanceInspector = p.icpDumpPerformance;
    s.computeNormals = p.icpComputeNormals;
    s.normalNeighbourCount = p.icpNormalsKnn;
    s.normalNeighbourDistance = p.icpNormalsMaxDist;
    s.minPointCount = p.icpMinPoints;
    s.cacheClouds = p.icpKeepKeyFrameClouds;
    s.cacheSize = p.maxKeyFrames;
    s.vioMergedCount = p.icpVioCount;
    s.vioMinOverlap = p.icpVioMinOverlap;
    s.vioMinEigenRatio = p.icpVioMinConditioning;
    s.vioFourDof = p.icpVioRefinement4Dof;
    s.loopMergedCount = p.icpLoopClosureCount;
    s.loopMinOverlap = p.icpLoopClosureMinOverlap;
    s.loopMinEigenRatio = p.icpLoopClosureMinConditioning;
    s.proximityExcludedRecent = p.icpProximityExcludeNewest;
    s.proximitySearchDistance = p.icpProximityRadius;
    s.proximityMergedCount = p.icpProximityNeighbours;
    s.proximityMinOverlap = p.icpProximityMinOverlap;
    s.proximityMinEigenRatio = p.icpProximityMinConditioning;
    return s;
}

} // namespace slam
