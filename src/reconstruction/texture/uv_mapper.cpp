/*
 * Collects image candidates per triangle, reshapes their weights so that a key frame fades out
 * towards the edge of its area, and picks key frames to give up. addCandidate fills `candidates`
 * alone; computeWeights derives `keyFrameTriangles` from it and leaves each list sorted best
 * first, which selectKeyFramesToRemove relies on. The order is therefore clear, addCandidate,
 * computeWeights once, then selection and getCandidates. A second computeWeights would scale the
 * weights again.
 */
#include "reconstruction/texture/uv_mapper.h"

#include "util/base/error.h"

#include <absl/container/flat_hash_map.h>
#include <absl/container/flat_hash_set.h>

#include <algorithm>
#include <map>

namespace reconstruction {
namespace {

using VertexSet = absl::flat_hash_set<std::int64_t>;
using VertexWeights = absl::flat_hash_map<std::int64_t, float>;

void sortByWeight(std::vector<TextureCandidate> &candidates) {
    // Stable, so that equal weights keep the order they were found in.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const TextureCandidate &a, const TextureCandidate &b) { return a.weight > b.weight; });
}

class UVMapperImpl : public UVMapper {
public:
    void clear() override {
        candidates.clear();
        keyFrameTriangles.clear();
    }

    void addCandidate(std::int32_t triangle, const TextureCandidate &candidate) override {
        candidates[triangle].push_back(candidate);
    }

    void getCandidates(std::int32_t triangle, std::vector<TextureCandidate> &out) const override {
        out.clear();
        const auto it = candidates.find(triangle);
        if (it != candidates.end()) out = it->second;
    }

    void computeWeights(const std::vector<SurfaceTriangle> &surfaceTriangles) override {
        for (const auto &entry : candidates) {
            if (entry.first < 0 || std::size_t(entry.first) >= surfaceTriangles.size()) {
                util::throwError("texture candidate for triangle %d of a surface of %zu triangles", entry.first,
                                 surfaceTriangles.size());
            }
        }
        triangles = &surfaceTriangles;
        keyFrameTriangles.clear();
        neighbours.clear();
        for (const SurfaceTriangle &t : surfaceTriangles) {
            for (const std::int64_t a : t)
                for (const std::int64_t b : t) neighbours[a].insert(b);
        }
        for (const auto &[triangle, list] : candidates) {
            for (const TextureCandidate &c : list) keyFrameTriangles[std::int32_t(c.keyFrameId)].insert(triangle);
        }
        // Feathering: full weight only five vertex rings inside the area a
        // key frame sees.
        for (const auto &[keyFrame, ofKeyFrame] : keyFrameTriangles) {
            regionOf(ofKeyFrame);
            ring.clear();
            for (const std::int64_t v : region) {
                const VertexSet &around = neighbours[v];
                // The ring is the border towards vertices outside the region. The open edge of the
                // surface has no vertices beyond it, so it does not count, and a key frame
                // covering the whole surface keeps its full weights.
                if (std::any_of(around.begin(), around.end(), [&](std::int64_t w) { return !region.contains(w); })) {
                    ring.insert(v);
                }
            }
            // Rings get 0, 0.2, 0.4, 0.6 and 0.8. A triangle with corners in rings 0, 0 and 1 has
            // its weight multiplied by 0.2 / 3, about 0.067; one with all corners on the border
            // drops to 0.
            spreadWeights(
                5, [](int i) { return float(i) / 5.0f; }, 1.0f);
            scaleCandidates(keyFrame, ofKeyFrame);
        }
        // The falloff pass reads front() as the best source, so the lists must be sorted first.
        // They are not sorted again until that pass ends, so its result does not depend on the
        // order of key frames.
        for (auto &entry : candidates) sortByWeight(entry.second);
        // Falloff: nothing more than one vertex ring outside the triangles
        // where the key frame is the best source.
        for (const auto &[keyFrame, ofKeyFrame] : keyFrameTriangles) {
            regionOf(ofKeyFrame);
            ring.clear();
            for (const std::int32_t t : ofKeyFrame) {
                const std::vector<TextureCandidate> &list = candidates[t];
                if (list.empty() || std::int32_t(list.front().keyFrameId) != keyFrame) continue;
                for (const std::int64_t v : (*triangles)[std::size_t(t)]) ring.insert(v);
            }
            // Vertices of the best triangles get 1, the next ring 0.5, the rest 0: a neighbour
            // across an edge with its third corner in ring 1 keeps 2.5 / 3, about 0.83, of its
            // weight.
            spreadWeights(
                2, [](int i) { return 1.0f - 0.5f * float(i); }, 0.0f);
            scaleCandidates(keyFrame, ofKeyFrame);
        }
        for (auto &entry : candidates) {
            std::vector<TextureCandidate> &list = entry.second;
            // Sorting brings zero weights to the back, where they are popped. A list can end up
            // empty, and appendTriangleSources then treats the triangle as seen by no image.
            sortByWeight(list);
            while (!list.empty() && !(list.back().weight > 0.0f)) list.pop_back();
        }
        triangles = nullptr;
    }

    void selectKeyFramesToRemove(std::int32_t limit, std::vector<std::int32_t> &out) override {
        out.clear();
        // Counts are taken anew in each round, since dropping a key frame promotes the next source
        // in its triangles.
        while (keyFrameTriangles.size() > std::size_t(std::max(limit, 0))) {
            std::int32_t chosen = 0;
            std::size_t fewest = 0;
            bool first = true;
            for (const auto &[keyFrame, ofKeyFrame] : keyFrameTriangles) {
                std::size_t best = 0;
                for (const std::int32_t t : ofKeyFrame) {
                    const auto it = candidates.find(t);
                    if (it != candidates.end() && !it->second.empty() &&
                        std::int32_t(it->second.front().keyFrameId) == keyFrame) {
                        ++best;
                    }
                }
                // Ascending ids: on equal counts the smaller id stays chosen.
                if (first || best < fewest) {
                    chosen = keyFrame;
                    fewest = best;
                    first = false;
                }
            }
            // The smallest and largest ids are kept, and choosing one ends the search even above
            // the limit. With best counts 5, 1, 4 for ids 3, 7, 9 and limit 2, key frame 7 goes;
            // with counts 1, 5, 4 none does.
            if (chosen == keyFrameTriangles.begin()->first || chosen == keyFrameTriangles.rbegin()->first) return;
            for (const std::int32_t t : keyFrameTriangles[chosen]) {
                std::vector<TextureCandidate> &list = candidates[t];
                list.erase(
                    std::remove_if(list.begin(), list.end(),
                                   [&](const TextureCandidate &c) { return std::int32_t(c.keyFrameId) == chosen; }),
                    list.end());
            }
            keyFrameTriangles.erase(chosen);
            out.push_back(chosen);
        }
    }

private:
    void regionOf(const absl::flat_hash_set<std::int32_t> &ofKeyFrame) {
        region.clear();
        for (const std::int32_t t : ofKeyFrame) {
            for (const std::int64_t v : (*triangles)[std::size_t(t)]) region.insert(v);
        }
    }

    // Gives ring i (i from 0 while below `rings`) the weight ringWeight(i),
    // moving inwards through the region; the rest of the region gets `inside`.
    template <class RingWeight>
    void spreadWeights(int rings, RingWeight ringWeight, float inside) {
        weights.clear();
        for (int i = 0; i < rings && !ring.empty(); ++i) {
            nextRing.clear();
            for (const std::int64_t v : ring) {
                weights[v] = ringWeight(i);
                for (const std::int64_t w : neighbours[v]) {
                    // Skips earlier rings, the current ring and vertices outside the region, so
                    // each vertex keeps the weight of the first ring that reaches it.
                    if (!weights.contains(w) && !ring.contains(w) && region.contains(w)) nextRing.insert(w);
                }
            }
            std::swap(ring, nextRing);
        }
        // try_emplace leaves ring weights alone and completes the map for the region, so
        // scaleCandidates finds a weight for each corner.
        for (const std::int64_t v : region) weights.try_emplace(v, inside);
    }

    void scaleCandidates(std::int32_t keyFrame, const absl::flat_hash_set<std::int32_t> &ofKeyFrame) {
        for (const std::int32_t t : ofKeyFrame) {
            const SurfaceTriangle &corners = (*triangles)[std::size_t(t)];
            const float mean = (weights[corners[0]] + weights[corners[1]] + weights[corners[2]]) / 3.0f;
            for (TextureCandidate &c : candidates[t]) {
                if (std::int32_t(c.keyFrameId) == keyFrame) c.weight *= mean;
            }
        }
    }

    absl::flat_hash_map<std::int32_t, std::vector<TextureCandidate>> candidates;
    // Ordered by id: selection depends on that for ties and for finding the first and last id.
    std::map<std::int32_t, absl::flat_hash_set<std::int32_t>> keyFrameTriangles;
    absl::flat_hash_map<std::int64_t, VertexSet> neighbours;
    VertexSet region, ring, nextRing;
    VertexWeights weights;
    // The surface, during computeWeights.
    const std::vector<SurfaceTriangle> *triangles = nullptr;
};

} // namespace

std::unique_ptr<UVMapper> UVMapper::create() { return std::make_unique<UVMapperImpl>(); }

} // namespace reconstruction
