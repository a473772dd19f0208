/*
 * Turns the exception being handled into a prefixed std::runtime_error, unless it already is one.
 */
#include "util/base/error_boundary.h"

#include <cstring>

namespace util {

namespace {
constexpr const char PREFIX[] = "Orvanta error: ";
}

bool isOwnError(const std::exception &error) {
    return dynamic_cast<const std::runtime_error *>(&error) &&
           std::strncmp(error.what(), PREFIX, sizeof(PREFIX) - 1) == 0;
}

void rethrowAsOwnError(const char *call) {
    try {
        // With no exception being handled, this bare throw would call std::terminate.
        throw;
    } catch (const std::bad_alloc &) {
        throwError("%s: out of memory.", call);
    } catch (const std::exception &error) {
        // Keeps the original object, so nested boundaries name only the innermost call.
        if (isOwnError(error)) throw;
        throwError("%s: %s", call, error.what());
    } catch (...) {
        throwError("%s: unknown failure.", call);
    }
}

} // namespace util
