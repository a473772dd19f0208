#ifndef ORVANTA_ODOMETRY_UPDATE_ACCEPTED_TAPER_H
#define ORVANTA_ODOMETRY_UPDATE_ACCEPTED_TAPER_H

// How much each track a frame accepts near its cap counts. A hard cap takes
// the first `cap` accepted tracks whole and none after: two runs whose
// order keys differ in the last digits can swap two neighbouring tracks
// across it, and the filter then takes one track's whole information in
// one run and the other's in the other. With a taper, the tracks past the
// cap still enter, weighed down the further their key lies past the cap's,
// so that a swap of two near-equal keys moves the weights by as little as
// the keys moved.

#include <cstddef>
#include <vector>

namespace odometry {

// Blur of the ranks in the tracks' order levels (natural log units): keys
// closer than about this share their rank.
constexpr double TAPER_RANK_BLUR = 0.01;

// The order level of a track with order key `key` (negative; larger keys
// go first): log(-key), smaller first. It depends on the track's score only
// through log(score), so the blur is the same at every scale of scores.
double taperLevel(double key);

// The number of leading accepted tracks that get a weight of one whatever
// the later tracks: two short of the cap, so that a near tie at the edge of
// this head still gives both tracks a weight of one.
std::size_t taperHeadSize(int cap);

// The weight, in [0, 1], of every accepted track from `firstWeighed` on,
// from the order levels of all the frame's accepted tracks. A track's rank
// is the number of accepted tracks before it in level order, each counted
// by a logistic step of the level difference over the blur (so the rank is
// smooth in the levels); the weight is 1 up to rank cap - 1 and falls
// linearly to 0 at rank cap + taper - 1, the last track the frame accepts.
// The weights sum to about cap + (taper - 1) / 2 when the frame takes all
// cap + taper tracks. A taper below 1 gives 1 up to rank cap - 1 and 0 after
// by plain ranks (the hard cap). A level that is not a number gets 0 and is
// left out of the others' ranks.
void taperWeights(const std::vector<double> &levels, std::size_t firstWeighed, int cap, int taper,
                  std::vector<double> &weights);

} // namespace odometry

#endif
