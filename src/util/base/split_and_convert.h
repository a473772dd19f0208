#ifndef ORVANTA_UTIL_BASE_SPLIT_AND_CONVERT_H
#define ORVANTA_UTIL_BASE_SPLIT_AND_CONVERT_H

// Reads a delimiter-separated list ("1,2,3") as a stream of delimiter-ended
// pieces: an empty text gives nothing, a delimiter at the very end ends the
// last piece instead of starting an empty one, while a leading delimiter or
// two adjacent ones give an empty piece. Pieces are not trimmed.

#include <string>
#include <vector>

namespace util {

// Converts each piece with `convert` (piece text -> T) and appends it to
// `out`, in order. The first failing conversion stops the split and its
// exception propagates; the pieces converted before it stay in `out`.
template <class T, class Convert>
void splitAndConvert(const std::string &text, std::vector<T> &out, char delimiter, Convert convert) {
    std::string::size_type start = 0;
    while (start < text.size()) {
        std::string::size_type end = text.find(delimiter, start);
        if (end == std::string::npos) end = text.size();
        out.push_back(convert(text.substr(start, end - start)));
        start = end + 1;
    }
}

} // namespace util

#endif
