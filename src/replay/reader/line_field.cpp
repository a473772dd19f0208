/*
 * Pairs a JSON value with its place in the line and turns it into numbers, text, vectors or
 * matrices, or throws a LineError that names the place. Each [] step builds a child Field with a
 * longer place, so a chain of lookups carries the path to where a failure is found. The typed
 * readers check the kind before they convert. A Field keeps only a pointer to its value, so the
 * parsed line must outlive it.
 */
#include "replay/reader/line_field.h"

#include "util/io/json_value_kind.h"

#include <cmath>

namespace replay {
namespace {

// Parent "sensor" and key "values" give "sensor.values"; a member of the line itself gets no
// leading dot.
std::string child(const std::string &parent, const char *key) { return parent.empty() ? key : parent + "." + key; }

} // namespace

Field::Field(const Json &value, std::string place) : value(&value), name(std::move(place)) {}

// A value that is no object answers false instead of throwing, so an optional member of it reads
// as absent.
bool Field::has(const char *key) const { return value->is_object() && value->contains(key); }

bool Field::hasValue(const char *key) const {
    if (!value->is_object()) return false;
    auto found = value->find(key);
    return found != value->end() && !found->is_null();
}

Field Field::operator[](const char *key) const {
    if (!value->is_object()) wrongKind("an object");
    // Looked up with find because the library's own operator[] has no defined result for a missing
    // key of a const object.
    auto found = value->find(key);
    if (found == value->end()) throw LineError(child(name, key) + " is missing");
    return Field(*found, child(name, key));
}

Field Field::operator[](std::size_t index) const {
    // size() also refuses anything but an array. Index 2 of a two-element array reports "needs at
    // least 3 elements, has 2".
    const std::size_t length = size();
    if (index >= length) {
        fail("needs at least " + std::to_string(index + 1) + " elements, has " + std::to_string(length));
    }
    return Field((*value)[index], name + "[" + std::to_string(index) + "]");
}

std::size_t Field::size() const {
    if (!value->is_array()) wrongKind("an array");
    return value->size();
}

void Field::requireNumber() const {
    if (!value->is_number()) wrongKind("a number");
}

double Field::number() const {
    requireNumber();
    const double number = value->get<double>();
    // JSON has no infinities: an overflowing literal reads as one.
    if (!std::isfinite(number)) fail("out of range");
    return number;
}

float Field::single() const {
    const double number = this->number();
    // Checked before the cast, as converting a double beyond the float range is undefined.
    if (std::abs(number) > std::numeric_limits<float>::max()) fail("out of range");
    return static_cast<float>(number);
}

std::int32_t Field::integer(std::int32_t min, std::int32_t max) const {
    requireNumber();
    bool inRange = false;
    std::int64_t whole = 0;
    // Tested first because is_number_integer() is true for unsigned values as well, and one above
    // the signed 64-bit range would turn negative when read as int64.
    if (value->is_number_unsigned()) {
        const std::uint64_t number = value->get<std::uint64_t>();
        // A negative max would become a huge number in the unsigned comparison, hence the test of
        // its sign.
        inRange = max >= 0 && number <= static_cast<std::uint64_t>(max);
        whole = inRange ? static_cast<std::int64_t>(number) : 0;
    } else if (value->is_number_integer()) {
        whole = value->get<std::int64_t>();
        inRange = true;
    } else {
        // Truncated as a conversion would, but only once it is known to fit.
        const double truncated = std::trunc(value->get<double>());
        // 3.7 gives 3 and -3.7 gives -3. The limits apply after truncation, so -0.5 passes a min
        // of 0.
        inRange = std::isfinite(truncated) && truncated >= double(min) && truncated <= double(max);
        whole = inRange ? static_cast<std::int64_t>(truncated) : 0;
    }
    // Also applies min to unsigned values, which have been compared only with max so far.
    if (!inRange || whole < min || whole > max) fail("out of range");
    return static_cast<std::int32_t>(whole);
}

bool Field::boolean() const {
    if (!value->is_boolean()) wrongKind("a boolean");
    return value->get<bool>();
}

std::string Field::text() const {
    if (!value->is_string()) wrongKind("a string");
    return value->get<std::string>();
}

odometry::InputSample::Vector3 Field::vector3() const {
    const Field &array = *this;
    // The explicit size_t is needed because a plain 0 could also mean a null `const char *` and so
    // the key overload. Elements past the third are ignored.
    return {array[std::size_t(0)].number(), array[std::size_t(1)].number(), array[std::size_t(2)].number()};
}

odometry::InputSample::Vector3 Field::xyz() const {
    const Field &object = *this;
    return {object["x"].number(), object["y"].number(), object["z"].number()};
}

odometry::InputSample::Matrix3 Field::matrix3() const {
    odometry::InputSample::Matrix3 matrix{};
    for (std::size_t r = 0; r < 3; ++r) {
        const Field row = (*this)[r];
        for (std::size_t c = 0; c < 3; ++c) matrix[r][c] = row[c].number();
    }
    return matrix;
}

std::string Field::pathInsideFolder() const {
    const std::string path = text();
    bool inside = !path.empty() && path[0] != '/' && path[0] != '\\';
    // Any ".." component, with either separator.
    std::size_t start = 0;
    // `<=` and `end + 1` let the last component be checked and then end the loop. For "a/.." the
    // components are "a" and "..", so it is refused; "a..b/c" passes because only a component of
    // exactly two dots counts.
    while (inside && start <= path.size()) {
        std::size_t end = path.find_first_of("/\\", start);
        if (end == std::string::npos) end = path.size();
        if (end - start == 2 && path.compare(start, 2, "..") == 0) inside = false;
        start = end + 1;
    }
    if (!inside) fail("leaves the recording folder (`" + path + "`)");
    return path;
}

void Field::fail(const std::string &problem) const {
    throw LineError((name.empty() ? std::string("the line") : name) + " " + problem);
}

void Field::wrongKind(const char *expected) const {
    fail(std::string("must be ") + expected + ", not " + util::jsonValueKind(*value));
}

} // namespace replay
