// The taper of a visual update's accepted-track cap: the tracks from two
// before the cap on are held, and enter the filter at the frame's end as one
// stacked update, each weighed by how far its order key lies past the cap's
// (accepted_taper.h). Held rows share one linearization point, the filter
// as the tracks before them left it, as the batched path's rows do.

#include "odometry/update/accepted_taper.h"
#include "odometry/update/visual_update_implementation.h"

#include "odometry/filter/ekf.h"

#include <algorithm>
#include <cmath>

namespace odometry {

void VisualUpdateImplementation::reserveHeldRows(const VisualUpdateFrame &frame, Eigen::Index rows) {
    const Eigen::Index needed = work.heldRows + rows;
    const Eigen::Index width = frame.stateDimension;
    if (work.heldH.cols() != width) {
        work.heldH.resize(std::max<Eigen::Index>(needed, work.heldH.rows()), width);
    } else if (work.heldH.rows() < needed) {
        work.heldH.conservativeResize(std::max(needed, 2 * work.heldH.rows()), width);
    }
    if (work.heldZ.size() < work.heldH.rows()) {
        work.heldZ.conservativeResize(work.heldH.rows());
        work.heldPrediction.conservativeResize(work.heldH.rows());
    }
}

void VisualUpdateImplementation::holdForTaper(const VisualUpdateFrame &frame, const VisualUpdateAttempt &track,
                                              std::size_t acceptedIndex) {
    const util::ScratchMatrix::View H = work.H.view();
    const util::ScratchMatrix::VectorView h = work.h.vector(), z = work.z.vector();
    // The held rows share one noise: a noisier track's rows are divided by
    // its scale instead, as in the batch.
    const double weight = 1.0 / trackNoiseScale(frame, track);
    reserveHeldRows(frame, H.rows());
    const Eigen::Index first = work.heldRows;
    // Without stacking H may stop at the last column it touches.
    work.heldH.middleRows(first, H.rows()).setZero();
    work.heldH.block(first, 0, H.rows(), H.cols()) = weight * H;
    work.heldPrediction.segment(first, h.size()) = weight * h;
    work.heldZ.segment(first, z.size()) = weight * z;
    work.heldRows += H.rows();
    work.heldTracks.push_back({acceptedIndex, first, H.rows()});
}

void VisualUpdateImplementation::applyHeldTracks(EKF &ekf, const VisualUpdateFrame &frame) {
    if (work.heldTracks.empty()) return;
    taperWeights(work.acceptedLevels, frame.taperHead, frame.cap, frame.taper, work.taperWeights);
    // Weighed in place and packed to the front: a track of weight 0 adds no rows.
    Eigen::Index rows = 0;
    for (const VisualUpdateWorkArea::HeldTrack &held : work.heldTracks) {
        const double weight = work.taperWeights[held.acceptedIndex - frame.taperHead];
        if (!(weight > 0.0)) continue;
        const double rowScale = std::sqrt(weight);
        work.heldH.middleRows(rows, held.rows) = rowScale * work.heldH.middleRows(held.firstRow, held.rows);
        work.heldPrediction.segment(rows, held.rows) = rowScale * work.heldPrediction.segment(held.firstRow, held.rows);
        work.heldZ.segment(rows, held.rows) = rowScale * work.heldZ.segment(held.firstRow, held.rows);
        rows += held.rows;
    }
    // Rows still in the batch were linearized where the held ones were:
    // they go into the same update.
    if (frame.stacking && stackedRows > 0) {
        work.heldRows = rows;
        reserveHeldRows(frame, stackedRows);
        work.heldH.middleRows(rows, stackedRows) = work.batchH.topRows(stackedRows);
        work.heldPrediction.segment(rows, stackedRows) = work.batchPrediction.head(stackedRows);
        work.heldZ.segment(rows, stackedRows) = work.batchZ.head(stackedRows);
        rows += stackedRows;
        stackedRows = 0;
    }
    work.heldTracks.clear();
    work.heldRows = 0;
    if (rows == 0) return;
    ekf.measurementUpdate(work.heldH.topRows(rows), work.heldPrediction.head(rows), work.heldZ.head(rows),
                          frame.updateNoise);
}

} // namespace odometry
