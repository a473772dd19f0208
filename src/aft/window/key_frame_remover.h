#ifndef ORVANTA_AFT_WINDOW_KEY_FRAME_REMOVER_H
#define ORVANTA_AFT_WINDOW_KEY_FRAME_REMOVER_H

// Takes one key frame out of a sliding-window map by the method its place
// calls for: plain removal of the newest, full marginalisation of one no newer
// than the anchor, merging of the factors around one in the middle, simple
// marginalisation of the oldest. The methods that keep a key frame's
// information are built elsewhere and handed in as functions.

#include <functional>
#include <memory>

namespace odometry {
struct Parameters;
}
namespace slam {
class Map;
struct KeyFrame;
} // namespace slam

namespace aft::mapCullingHelpers {

// Removes key frame k (successor s, anchor a; -1 for none); true when k is
// gone, false on a failure that left it in the map.
using RemovalMethod = std::function<bool(slam::Map &map, int keyFrameId, int successorId, int anchorId)>;

struct FullMarginalization {
    RemovalMethod marginalize;
    // After the map was changed from outside.
    std::function<void(slam::Map &map)> resetFromMap;
};

// How this build makes each method; an empty entry is a method it lacks,
// refused when the parameters need it.
struct RemovalMethodBuilders {
    std::function<RemovalMethod(const odometry::Parameters &)> buildFactorMerger;
    std::function<RemovalMethod(const odometry::Parameters &)> buildSimpleMarginalizer;
    std::function<FullMarginalization(const odometry::Parameters &)> buildFullMarginalizer;
};

class KeyFrameRemover {
public:
    // The factor merger unless in visual-only mode; with marginalisers
    // enabled (and not visual-only) the simple marginaliser, and the full one
    // in dense-prior mode.
    static std::unique_ptr<KeyFrameRemover> build(bool marginalizersEnabled, const odometry::Parameters &parameters,
                                                  const RemovalMethodBuilders &builders);

    virtual bool removeKeyFrame(slam::Map &map, const slam::KeyFrame &keyFrame, int successorId, int anchorId) = 0;
    virtual void resetFromMap(slam::Map &map) = 0;
    virtual ~KeyFrameRemover() = default;
};

// False when k lies within `distance` metres and `angleDegrees` of the
// vertical axis of an earlier key frame with id at least `minimumId`. Key
// frames with a loop closure, and the first with an absolute-pose prior after
// one without, are always needed.
bool isKeyFrameNeeded(const slam::Map &map, const slam::KeyFrame &keyFrame, float distance, float angleDegrees,
                      int minimumId);

// The oldest key frame's odometry pose becomes its map pose.
void reanchorFirstKeyFrame(slam::Map &map);

} // namespace aft::mapCullingHelpers

namespace aft {

// The id of the key frame at a position counted from the newest (0); -1 when
// the map holds fewer.
int keyFrameIdFromNewest(const slam::Map &map, int position);

} // namespace aft

#endif
