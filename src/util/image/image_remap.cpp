/*
 * Precomputes, for each target pixel, where in the source it comes from, then applies that table
 * to any number of images of the same size. Creation calls the mapping once per target pixel and
 * stores a source position, plus four blend weights in bilinear mode. Remapping picks a routine by
 * pixel size, mode and mask, walks the table in target order and writes 0 where there is no
 * source. Grey images without a mask and blocks fully inside the source take faster paths; border
 * and masked pixels are handled neighbour by neighbour.
 */
#include "util/image/image_remap.h"

#include "util/base/error.h"

#include <cstring>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace util {
namespace {

// With sizes up to 65535 the largest source column is 65534, so 0xFFFF is free to mean that there
// is no source.
constexpr int MAX_SIZE = 0xFFFF;
constexpr std::uint16_t NO_SOURCE = 0xFFFF;

struct Entry {
    std::uint16_t sourceX = NO_SOURCE; // upper-left of the 2x2 block in bilinear mode
    std::uint16_t sourceY = 0;
    // (x, y), (x+1, y), (x, y+1), (x+1, y+1); sum 255 in bilinear mode, 0 in nearest.
    std::uint8_t weights[4] = {0, 0, 0, 0};
};
static_assert(sizeof(Entry) == 8, "one table read per target pixel");

// A NaN coordinate fails these comparisons and so counts as outside.
bool insideSource(const ImageRemap::Point &p, int width, int height) {
    return p.x >= 0 && p.x < float(width) && p.y >= 0 && p.y < float(height);
}

Entry nearestEntry(ImageRemap::Point p, int width, int height, bool cornerBased) {
    // Here whole numbers are pixel centres, so half a pixel is added to make truncation pick the
    // nearest one: 3.6 becomes 4.1 and selects pixel 4. Corner-based coordinates already truncate
    // correctly: 3.6 lies in pixel 3.
    if (!cornerBased) {
        p.x += 0.5f;
        p.y += 0.5f;
    }
    Entry e;
    if (insideSource(p, width, height)) {
        e.sourceX = std::uint16_t(p.x);
        e.sourceY = std::uint16_t(p.y);
    }
    return e;
}

Entry bilinearEntry(ImageRemap::Point p, int width, int height, bool cornerBased) {
    // Blending measures distances between pixel centres, so corner-based positions move by half a
    // pixel: 3.75 becomes 3.25, which is pixel 3 with a fraction of 0.25 towards pixel 4.
    // Positions less than half a pixel from the left or top edge turn negative and get no source.
    if (cornerBased) {
        p.x -= 0.5f;
        p.y -= 0.5f;
    }
    Entry e;
    if (!insideSource(p, width, height)) return e;
    const int x0 = int(p.x), y0 = int(p.y);
    const float fx = p.x - float(x0), fy = p.y - float(y0);
    e.sourceX = std::uint16_t(x0);
    e.sourceY = std::uint16_t(y0);
    for (int r = 0; r < 2; ++r) {
        const float rowWeight = r == 0 ? 1 - fy : fy;
        // A missing row or column keeps weight 0, and its share goes to the first weight below.
        if (y0 + r >= height) continue;
        e.weights[2 * r] = std::uint8_t((1 - fx) * rowWeight * 255);
        if (x0 + 1 < width) e.weights[2 * r + 1] = std::uint8_t(fx * rowWeight * 255);
    }
    // The first weight takes what truncation and missing neighbours leave, so
    // that the four always sum to 255.
    const int rest = e.weights[1] + e.weights[2] + e.weights[3];
    // With fractions 0.25 across and 0.5 down the other weights truncate to 31, 95 and 31,
    // together 157, so the first becomes 98.
    e.weights[0] = std::uint8_t(rest < 255 ? 255 - rest : 0);
    return e;
}

template <int BYTES>
inline void copyPixel(const std::uint8_t *from, std::uint8_t *to) {
    std::memcpy(to, from, BYTES);
}

#if defined(__SSE2__)
// Declared ahead because blendInterior() calls it before its definition.
template <int BYTES>
void blendVector(const std::uint8_t *block, const std::size_t (&offsets)[4], const std::uint8_t (&weights)[4],
                 std::uint8_t *target);
#endif

// Bilinear blend of a 2x2 block whose four pixels all exist; zero weights
// multiply real pixels, so there is no test per neighbour. Pixels of several
// bytes are blended all bytes at once with SSE2 (part of every x86-64), two
// neighbours per register in 16-bit lanes; that reads four bytes per
// neighbour, so the lower-right one must not be the buffer's last pixel.
template <int BYTES>
inline void blendInterior(const std::uint8_t *block, const std::size_t (&offsets)[4], const std::uint8_t (&weights)[4],
                          std::uint8_t *target) {
#if defined(__SSE2__)
    if (BYTES > 1) return blendVector<BYTES>(block, offsets, weights, target);
#endif
    for (int b = 0; b < BYTES; ++b) {
        // Weights that sum to 255 keep this at or below 255 * 255 = 65025, so the quotient fits in
        // a byte.
        const unsigned sum = weights[0] * block[b] + weights[1] * block[offsets[1] + b] +
                             weights[2] * block[offsets[2] + b] + weights[3] * block[offsets[3] + b];
        target[b] = std::uint8_t(sum / 255);
    }
}

#if defined(__SSE2__)
// Puts two pixels in each register, the upper pair in `top` and the lower pair in `bottom`, with
// one 16-bit lane per byte. Each lane is multiplied by its pixel's weight, and the four products
// of each byte are then added up.
template <int BYTES>
inline void blendVector(const std::uint8_t *block, const std::size_t (&offsets)[4], const std::uint8_t (&weights)[4],
                        std::uint8_t *target) {
    const auto load = [](const std::uint8_t *p) {
        std::int32_t v;
        // Four bytes are read whatever BYTES is, and memcpy allows any alignment. The surplus
        // bytes are computed along but not stored.
        std::memcpy(&v, p, 4);
        return _mm_cvtsi32_si128(v);
    };
    const __m128i zero = _mm_setzero_si128();
    const __m128i top = _mm_unpacklo_epi8(_mm_unpacklo_epi32(load(block), load(block + offsets[1])), zero);
    const __m128i bottom =
        _mm_unpacklo_epi8(_mm_unpacklo_epi32(load(block + offsets[2]), load(block + offsets[3])), zero);
    std::int32_t packedWeights;
    std::memcpy(&packedWeights, weights, 4);
    // Lanes w0 w0 w0 w0 w1 w1 w1 w1 and w2 ... w3.
    const __m128i w = _mm_unpacklo_epi8(_mm_cvtsi32_si128(packedWeights), zero);
    // The shuffle constants repeat one weight over four lanes: 0x00 selects lane 0, 0x55 lane 1,
    // 0xAA lane 2 and 0xFF lane 3.
    const __m128i topWeights = _mm_unpacklo_epi64(_mm_shufflelo_epi16(w, 0x00), _mm_shufflelo_epi16(w, 0x55));
    const __m128i bottomWeights = _mm_unpacklo_epi64(_mm_shufflelo_epi16(w, 0xAA), _mm_shufflelo_epi16(w, 0xFF));
    // Keeping the low 16 bits of each product loses nothing: a full sum is at most 65025, which
    // fits an unsigned lane.
    __m128i sum = _mm_add_epi16(_mm_mullo_epi16(top, topWeights), _mm_mullo_epi16(bottom, bottomWeights));
    // Moves the right-hand pixels down onto the left-hand ones; only the low four lanes matter
    // from here on.
    sum = _mm_add_epi16(sum, _mm_srli_si128(sum, 8));
    // x / 255 = (x + 1 + (x >> 8)) >> 8 for x <= 255 * 255.
    const __m128i quotient =
        _mm_srli_epi16(_mm_add_epi16(_mm_add_epi16(sum, _mm_set1_epi16(1)), _mm_srli_epi16(sum, 8)), 8);
    const std::int32_t packed = _mm_cvtsi128_si32(_mm_packus_epi16(quotient, zero));
    // Writes BYTES bytes only, so that the next target pixel, or memory past the last one, is left
    // alone.
    std::memcpy(target, &packed, BYTES);
}
#endif

// Holds the table and the sizes it was built for. init() must run before remap(), which only reads
// this state.
class ImageRemapImpl : public ImageRemap {
public:
    void init(int srcW, int srcH, int dstW, int dstH, const Mapping &mapping, bool useBilinear,
              bool cornerBased) final {
        bilinear = useBilinear;
        srcWidth = srcW;
        srcHeight = srcH;
        dstWidth = dstW;
        dstHeight = dstH;
        table.clear();
        if (srcW > MAX_SIZE || srcH > MAX_SIZE)
            throwError("Source image is too large (%dx%d). Maximum=%d", srcW, srcH, MAX_SIZE);
        if (dstW > MAX_SIZE || dstH > MAX_SIZE)
            throwError("Target image is too large (%dx%d). Maximum=%d", dstW, dstH, MAX_SIZE);
        // The test keeps a negative size from turning into a huge unsigned one; such sizes leave
        // the table empty.
        if (dstW > 0 && dstH > 0) table.reserve(std::size_t(dstW) * std::size_t(dstH));
        for (int y = 0; y < dstH; ++y) {
            for (int x = 0; x < dstW; ++x) {
                // Row by row, so that entry y * dstW + x belongs to target pixel (x, y); the remap
                // loops rely on this order.
                const Point p = mapping(x, y);
                table.push_back(bilinear ? bilinearEntry(p, srcW, srcH, cornerBased)
                                         : nearestEntry(p, srcW, srcH, cornerBased));
            }
        }
    }

    // Source and target rows are packed, and the buffers must match the sizes given at creation,
    // as nothing here can check them. `validity` takes one byte per target pixel and `mask`
    // supplies one per source pixel; either may be null.
    void remap(const std::uint8_t *source, int channels, int bytesPerChannel, std::uint8_t *target,
               std::uint8_t *validity, const std::uint8_t *mask) const final {
        // Blending works on separate bytes, which would garble wider channels. Nearest mode just
        // copies, so it also takes 16-bit values or single floats.
        if (bilinear && bytesPerChannel != 1) throwInternalError(232);
        const int bytesPerPixel = channels * bytesPerChannel;
        if (channels < 1 || bytesPerChannel < 1 || bytesPerPixel > 4) throwError("unsupported bytes per pixel");
        // Turns the pixel size into a template argument, so that the inner loops copy and blend a
        // fixed number of bytes.
        switch (bytesPerPixel) {
        case 1: return remapWith<1>(source, target, validity, mask);
        case 2: return remapWith<2>(source, target, validity, mask);
        case 3: return remapWith<3>(source, target, validity, mask);
        default: return remapWith<4>(source, target, validity, mask);
        }
    }

private:
    template <int BYTES>
    void remapWith(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validity,
                   const std::uint8_t *mask) const {
        if (bilinear) {
            // The mask is tested first because the grey path below ignores it.
            if (mask) return remapBilinear<BYTES, true>(source, target, validity, mask);
            if (BYTES == 1) return remapBilinearGrey(source, target, validity);
            return remapBilinear<BYTES, false>(source, target, validity, mask);
        }
        remapNearest<BYTES>(source, target, validity, mask);
    }

    // The sentinel is tested first, since it must not be used to index the mask. In bilinear mode
    // this looks at the upper-left pixel of the block only, so that pixel alone decides whether
    // the target is valid.
    bool hasSource(const Entry &e, const std::uint8_t *mask) const {
        return e.sourceX != NO_SOURCE &&
               (!mask || mask[std::size_t(e.sourceY) * std::size_t(srcWidth) + e.sourceX] != 0);
    }

    template <int BYTES>
    void remapNearest(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validity,
                      const std::uint8_t *mask) const {
        const std::size_t rowBytes = std::size_t(srcWidth) * BYTES;
        for (std::size_t i = 0; i < table.size(); ++i, target += BYTES) {
            const Entry &e = table[i];
            const bool valid = hasSource(e, mask);
            if (validity) validity[i] = valid ? 1 : 0;
            if (valid) {
                copyPixel<BYTES>(source + e.sourceY * rowBytes + std::size_t(e.sourceX) * BYTES, target);
            } else {
                std::memset(target, 0, BYTES);
            }
        }
    }

    // The common case, grey images without mask, with one test per pixel
    // between the interior (all four neighbours exist) and the rest.
    void remapBilinearGrey(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validity) const {
        const std::size_t width = std::size_t(srcWidth), height = std::size_t(srcHeight);
        const std::size_t count = table.size();
        for (std::size_t i = 0; i < count; ++i) {
            const Entry &e = table[i];
            const std::size_t x = e.sourceX, y = e.sourceY;
            const std::uint8_t *block = source + y * width + x;
            // NO_SOURCE fails this test too: sizes stop at 65535.
            if (x + 1 < width && y + 1 < height) {
                const unsigned sum = e.weights[0] * block[0] + e.weights[1] * block[1] + e.weights[2] * block[width] +
                                     e.weights[3] * block[width + 1];
                // x / 255 = (x + 1 + (x >> 8)) >> 8 for x <= 255 * 255.
                target[i] = std::uint8_t((sum + 1 + (sum >> 8)) >> 8);
            } else if (x == NO_SOURCE) {
                target[i] = 0;
            } else {
                // Neighbours past the border have weight 0 and are not read.
                const bool inside[4] = {true, x + 1 < width, y + 1 < height, false};
                const std::size_t offsets[4] = {0, 1, width, width + 1};
                unsigned sum = 0;
                for (int k = 0; k < 3; ++k) {
                    if (inside[k]) sum += e.weights[k] * block[offsets[k]];
                }
                target[i] = std::uint8_t(sum / 255);
            }
        }
        if (validity) {
            for (std::size_t i = 0; i < count; ++i) validity[i] = table[i].sourceX != NO_SOURCE ? 1 : 0;
        }
    }

    template <int BYTES, bool MASKED>
    void remapBilinear(const std::uint8_t *source, std::uint8_t *target, std::uint8_t *validity,
                       const std::uint8_t *mask) const {
        const std::size_t width = std::size_t(srcWidth), height = std::size_t(srcHeight);
        const std::size_t rowBytes = width * BYTES;
        // Byte distances from the upper-left pixel, in the order of the weights; the mask has one
        // byte per pixel and needs its own distances.
        const std::size_t offsets[4] = {0, BYTES, rowBytes, rowBytes + BYTES};
        const std::size_t maskOffsets[4] = {0, 1, width, width + 1};
        for (std::size_t i = 0; i < table.size(); ++i, target += BYTES) {
            const Entry &e = table[i];
            const bool valid = hasSource(e, MASKED ? mask : nullptr);
            if (validity) validity[i] = valid ? 1 : 0;
            if (!valid) {
                std::memset(target, 0, BYTES);
                continue;
            }
            const std::size_t x = e.sourceX, y = e.sourceY;
            const std::uint8_t *block = source + y * rowBytes + x * BYTES;
            const bool interior = x + 1 < width && y + 1 < height;
            const bool lastPixelNeighbour = y + 2 == height && x + 2 == width;
            // Only 2 and 3 byte pixels need the exception: at the last source pixel a four-byte
            // load would run 2 or 1 bytes past the buffer. One-byte pixels use the scalar blend,
            // and four-byte pixels fill the load exactly.
            if (!MASKED && interior && (BYTES == 1 || BYTES == 4 || !lastPixelNeighbour)) {
                blendInterior<BYTES>(block, offsets, e.weights, target);
                continue;
            }
            // Neighbours past the border have weight 0 and are not read.
            const std::uint8_t *maskBlock = MASKED ? mask + y * width + x : nullptr;
            for (int b = 0; b < BYTES; ++b) {
                // Sixteen bits are enough, as the weights add up to at most 255.
                std::uint16_t sum = 0;
                for (int k = 0; k < 4; ++k) {
                    if (e.weights[k] == 0 || (MASKED && maskBlock[maskOffsets[k]] == 0)) continue;
                    sum = std::uint16_t(sum + e.weights[k] * block[offsets[k] + b]);
                }
                target[b] = std::uint8_t(sum / 255);
            }
        }
    }

    bool bilinear = false;
    int srcWidth = -1, srcHeight = -1, dstWidth = -1, dstHeight = -1;
    std::vector<Entry> table;
};

} // namespace

ImageRemap::~ImageRemap() = default;

// `mapping` is used only during this call and not kept. Sizes above 65535 throw, so no partly
// built remap is returned.
std::unique_ptr<ImageRemap> ImageRemap::create(int srcWidth, int srcHeight, int dstWidth, int dstHeight,
                                               const Mapping &mapping, bool bilinear, bool cornerBasedCoordinates) {
    auto remap = std::make_unique<ImageRemapImpl>();
    remap->init(srcWidth, srcHeight, dstWidth, dstHeight, mapping, bilinear, cornerBasedCoordinates);
    return remap;
}

} // namespace util
