/*
 * Turns configured image fractions into pixel rectangles and marks the feature views that fall
 * inside them as masked. The first applyTrackerMasks call builds the rectangles into the caller's
 * TrackerMasks; later calls reuse them, so a change of the parameters or image size has no effect
 * while `built` stays true. Each rectangle carries its frame's position in `vioFrames`, and a
 * feature view is tested only against rectangles with the same index.
 */
#include "tracker/detect/tracker_masks.h"

#include "parameters/parameters.h"
#include "tracker/frame/frame.h"
#include "util/base/checked_access.h"
#include "util/base/error.h"
#include "util/base/split_and_convert.h"

#include <cmath>
#include <string>

namespace tracker {
namespace {

// A fraction of a side in pixels, truncated toward zero.
std::int32_t toPixels(double side, double fraction) {
    if (!std::isfinite(fraction))
        util::throwError("Got non-finite floating point input `%f` (%s).", fraction, "tracker mask");
    double pixels = side * fraction;
    // Checked before the cast, because converting a double outside the int range is undefined. A
    // side of 640 and a fraction of 0.3339 give 213.696, which becomes 213.
    if (std::abs(pixels) >= 2147483647.0)
        util::throwError("Got unexpectedly large floating point input `%f` (%s).", fraction, "tracker mask");
    return static_cast<std::int32_t>(pixels);
}

// One rectangle per complete group of four fractions; a shorter tail is ignored.
void appendRectangles(const Frame &frame, std::size_t frameIndex, const std::vector<double> &fractions,
                      std::vector<MaskRect> &out) {
    const double width = frame.width();
    const double height = frame.height();
    // Written as `i + 4 <= size` because `size - 4` would wrap around for lists shorter than four.
    // Six values give one rectangle.
    for (std::size_t i = 0; i + 4 <= fractions.size(); i += 4) {
        out.push_back(MaskRect{toPixels(width, fractions[i]), toPixels(height, fractions[i + 1]),
                               toPixels(width, fractions[i + 2]), toPixels(height, fractions[i + 3]), frameIndex});
    }
}

void appendForFrame(const std::vector<const Frame *> &vioFrames, std::size_t frameIndex,
                    const std::vector<double> &fractions, std::vector<MaskRect> &out) {
    const Frame *frame = vioFrames[frameIndex];
    if (!frame) {
        util::warn("Failed to set tracker masks for camera %zu.", frameIndex);
        return;
    }
    appendRectangles(*frame, frameIndex, fractions, out);
}

bool isInside(const MaskRect &rectangle, const Feature::Point &point) {
    // Beyond the int range (or NaN) nothing can be inside a rectangle.
    const float limit = 2147483520.0f;
    // The negated form also rejects NaN, for which both comparisons are false. The limit is the
    // largest float below 2^31, so the casts that follow stay defined.
    if (!(std::abs(point.x) < limit && std::abs(point.y) < limit)) return false;
    int x = static_cast<int>(point.x);
    int y = static_cast<int>(point.y);
    // Both ends count as inside: with left 10 and right 20, x = 20.9 truncates to 20 and is still
    // masked.
    return rectangle.left <= x && x <= rectangle.right && rectangle.top <= y && y <= rectangle.bottom;
}

} // namespace

std::vector<MaskRect> buildTrackerMasks(const std::vector<const Frame *> &vioFrames,
                                        const odometry::Parameters &parameters) {
    const odometry::ParametersTracker &tracker = parameters.tracker;
    std::vector<MaskRect> rectangles;
    const std::string &text = tracker.trackerMaskText;
    if (!text.empty()) {
        // Without an underscore the single list goes to every frame; with one, list i goes to
        // frame i alone.
        const bool shared = text.find('_') == std::string::npos;
        std::vector<std::string> parts;
        util::splitAndConvert(text, parts, '_', [](const std::string &part) { return part; });
        std::vector<double> fractions;
        // Surplus lists are not parsed, and in the per-frame form frames beyond the last list get
        // no rectangles.
        for (std::size_t i = 0; i < vioFrames.size() && i < parts.size(); ++i) {
            fractions.clear();
            util::splitAndConvert(parts[i], fractions, ',', [](const std::string &piece) { return util::stod(piece); });
            for (std::size_t j = 0; j < vioFrames.size(); ++j) {
                if (shared || j == i) appendForFrame(vioFrames, j, fractions, rectangles);
            }
        }
    } else if (tracker.trackerMaskRectangles.size() >= 2) {
        for (std::size_t i = 0; i < vioFrames.size(); ++i)
            appendForFrame(vioFrames, i, tracker.trackerMaskRectangles, rectangles);
    }
    return rectangles;
}

void applyTrackerMasks(const std::vector<const Frame *> &vioFrames, std::vector<Feature> &features, TrackerMasks &masks,
                       const odometry::Parameters &parameters) {
    if (!masks.built) {
        masks.rectangles = buildTrackerMasks(vioFrames, parameters);
        // Set only after the build has returned, so if it throws, the next call builds again.
        masks.built = true;
    }
    const bool keepSingleViews = parameters.tracker.keepSingleViewFeatures;
    for (const MaskRect &rectangle : masks.rectangles) {
        for (Feature &feature : features) {
            for (int view = 0; view < 2; ++view) {
                if (feature.frameIndex[view] < 0 || std::uint64_t(feature.frameIndex[view]) != rectangle.frameIndex)
                    continue;
                if (!isInside(rectangle, feature.point[view])) continue;
                // A hit in view 0 masks both views whatever the setting. Only a hit in view 1 can
                // leave the first view usable, and a later rectangle may still mask that one.
                if (view == 1 && keepSingleViews) {
                    feature.status[1] = Feature::MASKED;
                } else {
                    feature.status[0] = Feature::MASKED;
                    feature.status[1] = Feature::MASKED;
                }
                break;
            }
        }
    }
}

} // namespace tracker
