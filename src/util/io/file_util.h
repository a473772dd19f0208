#ifndef ORVANTA_UTIL_IO_FILE_UTIL_H
#define ORVANTA_UTIL_IO_FILE_UTIL_H

// Folder, file, path and small string helpers. Paths are plain strings with
// "/" as the separator written; a backslash is understood where stated.

#include <cstdint>
#include <string>
#include <vector>

namespace util {

// Creates the folder and any missing parents. True when the folder exists
// afterwards as a folder (created now or before).
bool makeDirectories(const std::string &path);

// The path itself when that file exists, else the first existing file of the
// same name in up to maxLevels folders above it, then the bare name relative
// to the working folder; the empty string when none exists.
std::string findFileInParentFolders(const std::string &path, unsigned maxLevels);

bool isDirectory(const std::string &path);

// A file that can be opened for reading (a folder is not a file).
bool fileExists(const std::string &path);

// The text after the last ".", or "" when there is none.
std::string splitExtension(const std::string &fileName);

// folder + "/" + name, without doubling a trailing "/" of the folder; an
// empty folder gives the name alone.
std::string joinPath(const std::string &folder, const std::string &name);

// The path without one trailing "/".
std::string stripTrailingSlash(const std::string &path);

// The whole file; "" when it cannot be read.
std::string readFile(const std::string &path);

// a mod b in [0, b) for b > 0. Throws when b is 0.
std::int32_t positiveModulo(std::int32_t a, std::int32_t b);

// Appends the pieces between delimiters: "a,,b," gives a, "", b; an empty
// text gives nothing.
void splitString(const std::string &text, std::vector<std::string> &pieces, char delimiter);

// Every byte through the C library's upper-case conversion (C locale).
std::string toUpperCase(const std::string &text);

} // namespace util

#endif
