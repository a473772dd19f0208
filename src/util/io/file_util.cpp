/*
 * Creates folders, finds and reads files, and does small path and string work on plain strings.
 * The path functions report failure as false or an empty string, so the result of readFile does
 * not tell an empty file from an unreadable one. Both makeDirectories and fileExists rest on
 * isDirectory, and the parent search and readFile rest on fileExists.
 */
#include "util/io/file_util.h"

#include "util/base/error.h"
#include "util/base/split_and_convert.h"

#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/types.h>

namespace util {
namespace {

bool createFolder(const std::string &path) { return ::mkdir(path.c_str(), 0777) == 0; }

// After a failed creation: the folder is there when it already existed as a
// folder (also when another thread or process made it meanwhile).
bool existsAfterFailure(const std::string &path) { return errno == EEXIST && isDirectory(path); }

// A backslash counts only when the path has no slash at all: "a\b/c" gives "a\b".
std::string parentFolder(const std::string &path) {
    std::size_t separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    if (separator == std::string::npos) return "";
    return path.substr(0, separator);
}

} // namespace

// Tries the full path first and climbs only on ENOENT, a missing parent. For "a/b/c" where just
// "a" exists, the first mkdir fails, the recursive call creates "a/b" and the retry creates "c".
bool makeDirectories(const std::string &path) {
    if (createFolder(path)) return true;
    // errno is still that of the mkdir above; a system call in between could overwrite it.
    if (errno == EEXIST) return isDirectory(path);
    if (errno != ENOENT) return false;
    std::string parent = parentFolder(path);
    if (parent.empty() || !makeDirectories(parent)) return false;
    // Retried creation of a path with a trailing separator finds the folder
    // the recursion has just made, which counts as success.
    return createFolder(path) || existsAfterFailure(path);
}

std::string findFileInParentFolders(const std::string &path, unsigned maxLevels) {
    if (fileExists(path)) return path;
    std::size_t separator = path.rfind('/');
    if (separator == std::string::npos || maxLevels == 0) return "";
    std::string folder = path.substr(0, separator);
    const std::string fileName = path.substr(separator + 1);
    // For "a/b/c.txt" the first round tries "a/c.txt"; the second finds no slash left in "a" and
    // tries "c.txt" in the working folder. That last attempt uses up a level too, so maxLevels 1
    // does not reach it.
    for (unsigned level = 0; level < maxLevels; ++level) {
        std::size_t parentEnd = folder.rfind('/');
        if (folder.empty() || parentEnd == std::string::npos) {
            return fileExists(fileName) ? fileName : "";
        }
        folder = folder.substr(0, parentEnd);
        std::string candidate = folder + "/" + fileName;
        if (fileExists(candidate)) return candidate;
    }
    return "";
}

bool isDirectory(const std::string &path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

bool fileExists(const std::string &path) {
    // Opening a folder for reading succeeds here, unlike on other platforms;
    // it is not a file.
    if (isDirectory(path)) return false;
    std::ifstream file(path);
    return file.is_open();
}

std::string splitExtension(const std::string &fileName) {
    std::size_t dot = fileName.rfind('.');
    if (dot == std::string::npos) return "";
    return fileName.substr(dot + 1);
}

std::string joinPath(const std::string &folder, const std::string &name) {
    if (folder.empty()) return name;
    return stripTrailingSlash(folder) + "/" + name;
}

// "a//" becomes "a/", and "/" becomes empty, from which joinPath still builds "/name".
std::string stripTrailingSlash(const std::string &path) {
    if (!path.empty() && path.back() == '/') return path.substr(0, path.size() - 1);
    return path;
}

std::string readFile(const std::string &path) {
    if (!fileExists(path)) return "";
    std::ifstream file(path);
    if (!file.is_open()) return "";
    std::ostringstream content;
    content << file.rdbuf();
    return content.str();
}

std::int32_t positiveModulo(std::int32_t a, std::int32_t b) {
    if (b == 0) throwError("positiveModulo: modulus must not be 0.");
    if (b == -1) return 0; // INT32_MIN % -1 would trap
    // The remainder takes the sign of a: -7 % 3 is -1, and adding 3 gives 2.
    std::int32_t remainder = a % b;
    return remainder < 0 ? remainder + b : remainder;
}

void splitString(const std::string &text, std::vector<std::string> &pieces, char delimiter) {
    splitAndConvert(text, pieces, delimiter, [](std::string piece) { return piece; });
}

std::string toUpperCase(const std::string &text) {
    std::string upper = text;
    // A signed char is negative for bytes from 0x80 up, and toupper is undefined for negative
    // values other than EOF.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper;
}

} // namespace util
