#pragma once
/*
 * The file-operation interface over one stdio stream. One object holds at most one open
 * file; a second file needs a second object. The path operations (isExist, isDirectory, move,
 * copy, delete, createDirectory) work on their arguments alone and never touch the open file.
 *
 * Writes go through the stdio buffer and are not flushed: the bytes reach the file at the
 * latest when it is closed, which is why callers open, write and close in one go.
 */
#include <cstdio>

#include "../logging/ILog.hpp"
#include "IFileOperation.hpp"

struct FileOperation {
    IFileOperation* itfRef;     // owned; its implRef is this object
    ILog* log;                  // borrowed
    const char* fileName;       // borrowed from the caller of openFile; null while closed
    FILE* stream;               // owned; null while closed (set together with fileName)
    int fd;                     // the stream's descriptor, -1 while closed: a round asks for it at every access
    bool unbuffered;            // streams opened from now on have no stdio buffer
    bool kernelAttribute;       // the open file is a sysfs attribute (unbuffered opens only)
};

// A closed file object with its interface; borrows log, the caller owns the result. Throws EXC_CREATE.
[[nodiscard]] FileOperation* FileOperation_create(ILog* log);
// The object's interface, owned by the object.
IFileOperation* FileOperation_getItfRef(FileOperation* me);
// For files kept open while their content changes underneath (a kernel attribute): without a
// stdio buffer every read and write reaches the file, where a buffered stream would serve a
// later read at the same offset from what it read before. Such a file is read with one
// positioned read and written with one positioned write (no seek, no read to the end); a write
// trims the file after the block unless the file is a sysfs attribute, whose store replaces
// the value whole. Applies to the next open.
void FileOperation_setUnbuffered(FileOperation* me, bool unbuffered);
// Closes an open file first; the object is freed even when that close fails, and the close
// failure is then thrown.
void FileOperation_destroy(FileOperation* me);
