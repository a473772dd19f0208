/*
 * Builds one visualization record per input: an image plus a rectangle for each view on it. Pairs
 * go through composePair, which picks the layout, and placeInComposition, which reuses the canvas
 * memory; frame sets are tiled on a grid, and depth is first turned into 8-bit grey. The last
 * canvas is kept in `composition`, which later gives createRenderTarget its shape, so some view
 * must have been made before that call. Because the canvas and the scratch images are reused
 * between calls, records get memory of their own.
 */
#include "api/inputs/visualization_helper.h"

#include "api/inputs/visualization_settings.h"
#include "tracker/frame/frame.h"
#include "tracker/frame/frame_set.h"
#include "util/base/error.h"
#include "util/image/bitmap.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <array>

namespace api {
namespace {

// Grid of a frame set by frame count (1 to 9), as (columns, rows), and the
// cell of each frame: the first four fill a 2 x 2 square before the grid
// grows to three columns and rows.
constexpr std::array<std::array<int, 2>, 9> GRID_SIZE{
    {{1, 1}, {2, 1}, {2, 2}, {2, 2}, {3, 2}, {3, 2}, {3, 3}, {3, 3}, {3, 3}}};
// Frame i's cell must lie inside the grid chosen for each count above i, or its tile would fall
// off the canvas. With five frames the grid is 3 x 2 and the fifth goes to column 2, row 0,
// leaving the cell below it black.
constexpr std::array<std::array<int, 2>, 9> GRID_CELL{
    {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {2, 0}, {2, 1}, {0, 2}, {1, 2}, {2, 2}}};

// The image itself when it is neither grey nor four-channel, else its BGR
// conversion in `scratch`.
const cv::Mat &asBgr(const cv::Mat &image, cv::Mat &scratch) {
    // The result may refer to `scratch`, so it holds only until that is written again.
    switch (image.channels()) {
    case 1: cv::cvtColor(image, scratch, cv::COLOR_GRAY2BGR); return scratch;
    case 4: cv::cvtColor(image, scratch, cv::COLOR_BGRA2BGR); return scratch;
    default: return image;
    }
}

// Brings grey and BGR images to BGRA; other channel counts are copied unchanged.
void toBgra(const cv::Mat &image, cv::Mat &out) {
    switch (image.channels()) {
    case 1: cv::cvtColor(image, out, cv::COLOR_GRAY2BGRA); break;
    case 3: cv::cvtColor(image, out, cv::COLOR_BGR2BGRA); break;
    default: image.copyTo(out);
    }
}

// A null bitmap gives an empty image. That image is static because the function returns a
// reference, which must outlive the call.
const cv::Mat &matOf(const std::shared_ptr<util::Bitmap> &bitmap) {
    static const cv::Mat empty;
    return bitmap ? bitmap->getMat() : empty;
}

class VisualizationHelperImplementation : public VisualizationHelper {
public:
    VisualizationHelperImplementation(int width, int height, const odometry::Parameters &parameters)
        : settings(VisualizationSettings::fromParameters(parameters)), width(width), height(height) {}

    std::unique_ptr<util::Bitmap> createRenderTarget() override {
        if (composition.empty())
            util::throwError(
                "The VIDEO visualization render target must not be created before first output from VIO API.");
        return util::Bitmap::createLike(composition);
    }

    Record visualizeFrame(std::shared_ptr<util::Bitmap> image) override {
        const cv::Mat &mat = matOf(image);
        // Only the shape matters here, so that createRenderTarget can work after a single-image
        // view. The pixels are not filled in, and an existing composition is left alone.
        if (composition.empty()) composition.create(mat.rows, mat.cols, CV_8UC4);
        Record record = odometry::FrameVisualization::create();
        record->viewRects = {cv::Rect(0, 0, width, height)};
        record->image = mat.clone();
        return record;
    }

    Record visualizeStereoFrames(std::shared_ptr<util::Bitmap> first, std::shared_ptr<util::Bitmap> second) override {
        Record record = odometry::FrameVisualization::create();
        // composePair may return an image that shares the composition's memory, so without the
        // clone the next pair could overwrite this record.
        record->image = composePair(matOf(first), matOf(second), record->viewRects).clone();
        return record;
    }

    // Every cell is as large as the greatest width and the greatest height in the set. Three 640 x
    // 480 frames give a 2 x 2 grid on a 1280 x 960 canvas, with the third at (0, 480) and the last
    // cell black.
    Record visualizeFrameSet(const tracker::FrameSet &set) override {
        if (set.hasTrackableInput()) {
            set.getVioFrames(frames);
        } else {
            set.getAllFrames(frames);
        }
        int maxWidth = 0;
        int maxHeight = 0;
        for (const tracker::Frame *frame : frames) {
            if (!frame) continue;
            maxWidth = std::max(maxWidth, frame->width());
            maxHeight = std::max(maxHeight, frame->height());
        }
        const std::size_t count = frames.size();
        // Out of range for an empty set or one of more than nine frames.
        const std::array<int, 2> &grid = GRID_SIZE.at(count - 1);
        cv::Mat canvas(maxHeight * grid[1], maxWidth * grid[0], CV_8UC3, cv::Scalar::all(0));
        Record record = odometry::FrameVisualization::create();
        for (std::size_t i = 0; i < count; ++i) {
            const std::array<int, 2> &cell = GRID_CELL.at(i);
            const int x = cell[0] * maxWidth;
            const int y = cell[1] * maxHeight;
            const tracker::Frame *frame = frames[i];
            if (!frame) {
                // A missing frame still gets a rectangle, of full cell size, so that rectangle i
                // belongs to frame i.
                record->viewRects.emplace_back(x, y, maxWidth, maxHeight);
                continue;
            }
            const cv::Rect view(x, y, frame->width(), frame->height());
            // Added before the image is looked at, so a frame without pixels keeps its rectangle
            // over a black area.
            record->viewRects.push_back(view);
            const cv::Mat &image = matOf(frame->colorBitmap ? frame->colorBitmap : frame->bitmap);
            if (image.empty()) continue;
            // The conversion rounds and saturates: at a scale of 0.001, a raw depth of 1000
            // becomes 63.75, stored as 64, and anything from 4000 up becomes 255.
            if (frame->isDepth()) image.convertTo(depth8, CV_8U, frame->depthScale() * DEPTH_TO_GREY);
            const cv::Mat &tile = asBgr(frame->isDepth() ? depth8 : image, tileScratch);
            // A tile larger than its frame's recorded size is cut to it.
            const cv::Size size(std::min(tile.cols, view.width), std::min(tile.rows, view.height));
            tile(cv::Rect(cv::Point(0, 0), size)).copyTo(canvas(cv::Rect(view.tl(), size)));
        }
        record->image = canvas;
        // Later pair views may draw into the composition in place; the
        // record must not change with it.
        composition = canvas.clone();
        return record;
    }

    // Makes a pair of the colour image and the grey depth. Both are brought to the same size and
    // to BGRA first, because joining them needs equal types and matching sides. A 640 x 480 colour
    // image with a 320 x 240 depth gives two 640 x 480 halves, the depth filling the top-left
    // quarter of its own.
    Record visualizeRgbd(const cv::Mat &color, const cv::Mat &depth, double depthScale, bool aligned) override {
        ORVANTA_ASSERT(settings.stereo, 189);
        ORVANTA_ASSERT(!color.empty(), 190);
        ORVANTA_ASSERT(!depth.empty(), 191);
        const double factor = depthScale * DEPTH_TO_GREY;
        const cv::Mat *colorSource = &color;
        // Images marked as aligned but of different sizes take the padded path too.
        if (aligned && color.size() == depth.size()) {
            depth.convertTo(depth8, CV_8U, factor);
        } else {
            // Both top-left aligned on a black canvas that fits either.
            const int rows = std::max(color.rows, depth.rows);
            const int cols = std::max(color.cols, depth.cols);
            depth8.create(rows, cols, CV_8U);
            // create() keeps the old memory when size and type are unchanged, so without clearing,
            // the border would show an earlier frame.
            depth8.setTo(0);
            depth.convertTo(depth8(cv::Rect(0, 0, depth.cols, depth.rows)), CV_8U, factor);
            paddedColor.create(rows, cols, color.type());
            paddedColor.setTo(0);
            color.copyTo(paddedColor(cv::Rect(0, 0, color.cols, color.rows)));
            colorSource = &paddedColor;
        }
        toBgra(*colorSource, colorConversion);
        cv::cvtColor(depth8, depthBgra, cv::COLOR_GRAY2BGRA);
        Record record = odometry::FrameVisualization::create();
        record->image = composePair(colorConversion, depthBgra, record->viewRects).clone();
        // Index 1 is the depth view in every layout, since composePair lists rectangles in
        // argument order. Only the rectangle is emptied; the depth stays in the image.
        if (aligned) record->viewRects[1] = cv::Rect(0, 0, 0, 0);
        return record;
    }

    // Gives one view without depth or stereo, depth beside a black view without SLAM, and
    // otherwise a 2 x 2 arrangement with the grey pair in the lower row.
    Record visualizeDepth(const cv::Mat &depth, double depthScale, bool aligned, const util::Bitmap *first,
                          const util::Bitmap *second) override {
        if (blank.empty()) blank = cv::Mat(height, width, CV_8UC3, cv::Scalar::all(0));
        const bool hasDepth = !depth.empty();
        if (hasDepth) depthToView(depth, depthScale * DEPTH_TO_GREY, aligned);
        Record record = odometry::FrameVisualization::create();
        if (!hasDepth || !settings.stereo) {
            if (hasDepth) {
                cv::cvtColor(depth8, record->image, cv::COLOR_GRAY2BGR);
            } else {
                record->image = blank.clone();
            }
            // A clone, because later views may draw into the composition in place and `blank` has
            // to stay black.
            composition = blank.clone();
            record->viewRects = {cv::Rect(0, 0, width, height)};
            return record;
        }
        cv::Mat depthBgr;
        cv::cvtColor(depth8, depthBgr, cv::COLOR_GRAY2BGR);
        record->viewRects = {cv::Rect(0, 0, width, height), cv::Rect(width, 0, width, height)};
        if (!settings.slamEnabled) {
            cv::hconcat(depthBgr, blank, composition);
            record->image = composition.clone();
            return record;
        }
        cv::hconcat(depthBgr, blank, upperRow);
        record->viewRects.emplace_back(0, height, width, height);
        record->viewRects.emplace_back(width, height, width, height);
        if (lowerRow.empty()) lowerRow = cv::Mat(height, 2 * width, CV_8UC3, cv::Scalar::all(0));
        // Unless both images are given, the lower row keeps the last pair shown, or black if there
        // has been none.
        if (first && second) {
            cv::hconcat(first->getMat(), second->getMat(), grayPair);
            cv::cvtColor(grayPair, lowerRow, cv::COLOR_GRAY2BGR);
        }
        record->image =
            placeInComposition(upperRow.rows + lowerRow.rows, upperRow.cols, upperRow.type(), [&](cv::Mat &out) {
                cv::vconcat(upperRow, lowerRow, out);
            }).clone();
        return record;
    }

private:
    // Depth as 8-bit grey in `depth8`: the whole image when it is aligned and
    // of the view's size, else its top-left part on a black view.
    void depthToView(const cv::Mat &depth, double factor, bool aligned) {
        if (aligned && depth.rows == height && depth.cols == width) {
            depth.convertTo(depth8, CV_8U, factor);
            return;
        }
        // `depth8` is empty only until the first conversion, which keeps the note from being
        // repeated for each frame.
        if (depth8.empty() && (depth.cols > width || depth.rows > height))
            util::warn("NOTE: depth image is cropped in visualization");
        depth8.create(height, width, CV_8U);
        depth8.setTo(0);
        const cv::Rect part(0, 0, std::min(depth.cols, width), std::min(depth.rows, height));
        // The target is a window into `depth8` of matching size and type, so the conversion writes
        // straight into the view and the rest stays black.
        depth(part).convertTo(depth8(part), CV_8U, factor);
    }

    // Writes the canvas into the composition's memory when it fits (or the
    // composition is empty); otherwise into new memory, leaving the
    // composition as it was.
    template <class Compose>
    cv::Mat placeInComposition(int rows, int cols, int type, const Compose &compose) {
        // `rows`, `cols` and `type` must describe exactly what `compose` produces, since OpenCV
        // reuses the output's memory only if they match. The returned image may share the
        // composition's memory, so callers clone it before storing it.
        const bool fits = composition.rows == rows && composition.cols == cols && composition.type() == type;
        if (composition.empty() || fits) {
            compose(composition);
            return composition;
        }
        cv::Mat canvas;
        compose(canvas);
        return canvas;
    }

    // The two views arranged by the configured layout, modulo 4.
    cv::Mat composePair(const cv::Mat &first, const cv::Mat &second, std::vector<cv::Rect> &viewRects) {
        // The remainder of a negative number is negative in C++, hence the second step: -1 gives
        // 3. Layout 0 puts the first view left, 1 the second on top, 2 the second left and 3 the
        // first on top.
        const int layout = ((settings.pairLayout % 4) + 4) % 4;
        const cv::Rect origin(0, 0, width, height);
        const cv::Rect right(width, 0, width, height);
        const cv::Rect below(0, height, width, height);
        const bool sideBySide = layout == 0 || layout == 2;
        const bool firstLeads = layout == 0 || layout == 3;
        const cv::Mat &lead = firstLeads ? first : second;
        const cv::Mat &follow = firstLeads ? second : first;
        const cv::Rect &followRect = sideBySide ? right : below;
        // Rectangles follow the argument order, not the position: when the second view leads, the
        // first one's rectangle is the right or lower one.
        viewRects = firstLeads ? std::vector<cv::Rect>{origin, followRect} : std::vector<cv::Rect>{followRect, origin};
        const int rows = sideBySide ? lead.rows : lead.rows + follow.rows;
        const int cols = sideBySide ? lead.cols + follow.cols : lead.cols;
        return placeInComposition(rows, cols, lead.type(), [&](cv::Mat &out) {
            if (sideBySide) {
                cv::hconcat(lead, follow, out);
            } else {
                cv::vconcat(lead, follow, out);
            }
        });
    }

    const VisualizationSettings settings;
    const int width;
    const int height;
    // The last canvas kept, which may be overwritten in place by the next view.
    cv::Mat composition;
    cv::Mat depth8;
    cv::Mat colorConversion;
    cv::Mat paddedColor;
    cv::Mat depthBgra;
    cv::Mat blank;
    // Survives between calls on purpose: it holds the last grey pair for depth views that come
    // without one.
    cv::Mat lowerRow;
    cv::Mat upperRow;
    cv::Mat grayPair;
    // Scratch of the frame-set view.
    cv::Mat tileScratch;
    // Refilled by each visualizeFrameSet call and not read outside it.
    tracker::FrameSet::FrameList frames;
};

} // namespace

FrameVisualizationVisualizer::~FrameVisualizationVisualizer() = default;

std::unique_ptr<VisualizationHelper> VisualizationHelper::create(int width, int height,
                                                                 const odometry::Parameters &parameters) {
    return std::make_unique<VisualizationHelperImplementation>(width, height, parameters);
}

} // namespace api
