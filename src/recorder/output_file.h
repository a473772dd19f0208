#ifndef ORVANTA_RECORDER_OUTPUT_FILE_H
#define ORVANTA_RECORDER_OUTPUT_FILE_H

// A file of a recording, written with checked writes: a full disk or any
// other write failure is seen at the write that meets it, and a record (a
// line, a frame, a descriptor file) reaches the file whole or not at all.

#include <cstddef>
#include <memory>
#include <string>

namespace recorder {

class OutputFile {
public:
    enum class Mode { TRUNCATE, APPEND };

    // Opens (creating the file) at once; isOpen() tells whether it worked.
    static std::unique_ptr<OutputFile> open(const std::string &path, Mode mode);

    // Closes the file.
    virtual ~OutputFile();
    virtual bool isOpen() const = 0;
    // Writes all bytes. When that fails, the file is cut back to its length
    // before the call and closed, and the result is false.
    virtual bool write(const void *data, std::size_t size) = 0;
    // False when the file was not open or closing failed (the system could
    // not store what it had taken).
    virtual bool close() = 0;
    // Why the file did not open, or the last write or close failed
    // ("No space left on device"); empty otherwise.
    virtual std::string error() const = 0;
};

// The part of a path after its last "/": how messages name a recording's
// files.
std::string fileNameOf(const std::string &path);

// Replaces the file's content with the text. Empty when that worked, else
// the reason.
std::string writeWholeFile(const std::string &path, const std::string &text);

} // namespace recorder

#endif
