#ifndef ORVANTA_UTIL_BASE_CHECKED_ACCESS_H
#define ORVANTA_UTIL_BASE_CHECKED_ACCESS_H

// Bounds- and key-checked element access with the standard library's texts,
// so that every out-of-range access reads the same whichever container it hits.

#include <array>
#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

namespace util {

template <class T, class A>
T &at(std::vector<T, A> &v, std::size_t i) {
    if (i >= v.size()) throw std::out_of_range("invalid vector subscript");
    return v[i];
}
template <class T, class A>
const T &at(const std::vector<T, A> &v, std::size_t i) {
    if (i >= v.size()) throw std::out_of_range("invalid vector subscript");
    return v[i];
}

template <class T, std::size_t N>
T &at(std::array<T, N> &a, std::size_t i) {
    if (i >= N) throw std::out_of_range("invalid array<T, N> subscript");
    return a[i];
}
template <class T, std::size_t N>
const T &at(const std::array<T, N> &a, std::size_t i) {
    if (i >= N) throw std::out_of_range("invalid array<T, N> subscript");
    return a[i];
}

template <class K, class T, class C, class A, class Key>
T &at(std::map<K, T, C, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}
template <class K, class T, class C, class A, class Key>
const T &at(const std::map<K, T, C, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid map<K, T> key");
    return it->second;
}

template <class K, class T, class H, class E, class A, class Key>
T &at(std::unordered_map<K, T, H, E, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}
template <class K, class T, class H, class E, class A, class Key>
const T &at(const std::unordered_map<K, T, H, E, A> &m, const Key &key) {
    auto it = m.find(key);
    if (it == m.end()) throw std::out_of_range("invalid unordered_map<K, T> key");
    return it->second;
}

// std::stod with the library's "invalid stod argument" / "stod argument out of
// range" texts whatever the standard library says.
double stod(const std::string &text, std::size_t *consumed = nullptr);
// std::stoi likewise ("invalid stoi argument", "stoi argument out of range").
int stoi(const std::string &text, std::size_t *consumed = nullptr);

} // namespace util

#endif
