#ifndef ORVANTA_SOLVER_OWN_SMALL_BLOCK_PRODUCT_H
#define ORVANTA_SOLVER_OWN_SMALL_BLOCK_PRODUCT_H

// The product of a map point's inverted block (at most 3 by 3, stored
// column after column) with one column of its coupling. Eigen's lazy
// product of run-time shapes spent more on its set-up than on these few
// sums. Each coefficient is summed in the order of the columns, as the lazy
// product does, so both give the same values.

namespace solver {

template <class T, int P>
inline void multiplySmallBlockFixed(const T *block, const T *in, T *out) {
    for (int r = 0; r < P; ++r) {
        T sum = block[r] * in[0];
        for (int k = 1; k < P; ++k) sum += block[k * P + r] * in[k];
        out[r] = sum;
    }
}

// p rows and columns, 1 <= p <= 3.
template <class T>
inline void multiplySmallBlock(const T *block, int p, const T *in, T *out) {
    if (p == 3)
        multiplySmallBlockFixed<T, 3>(block, in, out);
    else if (p == 2)
        multiplySmallBlockFixed<T, 2>(block, in, out);
    else
        multiplySmallBlockFixed<T, 1>(block, in, out);
}

} // namespace solver

#endif
