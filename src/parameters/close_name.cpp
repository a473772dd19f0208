/*
 * Tries the spellings one edit away from an unknown name in a fixed order (deletions, neighbour
 * swaps, replacements, insertions) and stops at the first whose digest is among the known ones.
 * That order decides which name is suggested when several are equally close. The number of hashes
 * grows with the length of the name times the size of the character set, hence the length limit.
 */
#include "parameters/close_name.h"

#include <algorithm>
#include <cstring>
#include <utility>
#include <vector>

namespace parameters {
namespace {

// Longer texts cost thousands of digests and are not typed keys.
constexpr std::size_t MAX_NAME_LENGTH = 64;

// Calls visit(spelling) for each spelling one edit away, until it returns true.
template <class Visit>
bool visitSpellingsOneEditAway(const std::string &name, const char *characters, Visit &&visit) {
    const std::size_t count = std::strlen(characters);
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (visit(name.substr(0, i) + name.substr(i + 1))) return true;
    }
    for (std::size_t i = 0; i + 1 < name.size(); ++i) {
        std::string swapped = name;
        std::swap(swapped[i], swapped[i + 1]);
        // Swapping two equal neighbours gives the name back, so that hash is saved: "aab" yields
        // only "aba".
        if (swapped != name && visit(swapped)) return true;
    }
    for (std::size_t i = 0; i < name.size(); ++i) {
        for (std::size_t c = 0; c < count; ++c) {
            if (characters[c] == name[i]) continue;
            std::string changed = name;
            changed[i] = characters[c];
            if (visit(changed)) return true;
        }
    }
    // The bound includes name.size() so that a character can also be appended. A 10-character key
    // tries 11 * 62 = 682 insertions with KEY_CHARACTERS.
    for (std::size_t i = 0; i <= name.size(); ++i) {
        for (std::size_t c = 0; c < count; ++c) {
            if (visit(name.substr(0, i) + characters[c] + name.substr(i))) return true;
        }
    }
    return false;
}

} // namespace

const char KEY_CHARACTERS[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
const char SET_NAME_CHARACTERS[] = "abcdefghijklmnopqrstuvwxyz0123456789-";

std::optional<std::string> closeName(const std::string &unknown, const ParameterParser::Digest *begin,
                                     const ParameterParser::Digest *end, const char *characters) {
    if (unknown.empty() || unknown.size() > MAX_NAME_LENGTH) return std::nullopt;
    // binary_search needs sorted input and the caller's range may be in another order, so a copy
    // is sorted once for all the lookups.
    std::vector<ParameterParser::Digest> known(begin, end);
    std::sort(known.begin(), known.end());
    std::optional<std::string> found;
    visitSpellingsOneEditAway(unknown, characters, [&](const std::string &spelling) {
        if (!std::binary_search(known.begin(), known.end(), ParameterParser::keyDigest(spelling))) return false;
        found = spelling;
        return true;
    });
    return found;
}

} // namespace parameters
