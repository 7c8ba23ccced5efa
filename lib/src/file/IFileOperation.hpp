#pragma once
/*
 * Operations on one file at a time: open/close, append, overwrite-and-cut, block and line
 * reads, and path operations (existence, directory test, move, copy, delete, mkdir) that
 * need no open file. Every run-time failure is thrown; nothing returns an error code.
 *
 * Components never call stdio themselves: they get an interface reference and a file name as
 * a FileContainer and go through the forwarders below, so a test can hand them another
 * implementation built with IFileOperation_ctor.
 */
#include <cstddef>
#include <cstdint>
#include <sys/types.h>

using IFileOperationIsFileOpenFn = bool (*)(void* implRef);
// fileName is kept by reference until the file is closed; mode is the stdio mode ("r", "w", "r+").
using IFileOperationOpenFileFn = void (*)(void* implRef, const char* fileName, const char* mode);
using IFileOperationCloseFileFn = void (*)(void* implRef);
using IFileOperationGetFileNameFn = const char* (*)(void* implRef);
// Appends at the end of the file, whatever the stream position; returns the block count, 1.
using IFileOperationWriteToFileFn = size_t (*)(void* implRef, const void* data, size_t length);
// Writes at offset and cuts the file right after the block; returns 0.
using IFileOperationWriteUpdateToFileFn = int (*)(void* implRef, uint32_t offset, const void* data,
                                                  size_t length);
// Reads up to length bytes at offset; neither reports the count nor terminates the buffer.
using IFileOperationReadFromFileFn = int (*)(void* implRef, void* buffer, size_t length,
                                             uint32_t offset);
// Leaves the lineNumber-th line (first = 1) with its newline in buffer; 0 reads nothing.
using IFileOperationReadLineFromFileFn = void (*)(void* implRef, uint32_t lineNumber, char* buffer,
                                                  size_t bufferLength);
using IFileOperationMoveFileFn = void (*)(void* implRef, const char* srcFileName,
                                          const char* dstFileName);
using IFileOperationCopyFileFn = void (*)(void* implRef, const char* srcFileName,
                                          const char* dstFileName);
using IFileOperationDeleteFilePathFn = void (*)(void* implRef, const char* filePath);
using IFileOperationCreateDirectoryFn = void (*)(void* implRef, const char* dirPath, mode_t mode);
using IFileOperationIsExistFn = bool (*)(void* implRef, const char* fileName);
using IFileOperationIsDirectoryFn = bool (*)(void* implRef, const char* path);
using IFileOperationGetFiledescriptorFn = int (*)(void* implRef);

struct IFileOperation {
    void* implRef;                                          // borrowed: the implementation
    IFileOperationIsFileOpenFn isFileOpen;
    IFileOperationOpenFileFn openFile;
    IFileOperationCloseFileFn closeFile;
    IFileOperationGetFileNameFn getFileName;
    IFileOperationWriteToFileFn writeToFile;
    IFileOperationWriteUpdateToFileFn writeUpdateToFile;
    IFileOperationReadFromFileFn readFromFile;
    IFileOperationReadLineFromFileFn readLineFromFile;
    IFileOperationMoveFileFn moveFile;
    IFileOperationCopyFileFn copyFile;
    IFileOperationDeleteFilePathFn deleteFilePath;
    IFileOperationCreateDirectoryFn createDirectory;
    IFileOperationIsExistFn isExist;
    IFileOperationIsDirectoryFn isDirectory;
    IFileOperationGetFiledescriptorFn getFiledescriptor;
};
static_assert(sizeof(IFileOperation) == 16 * sizeof(void*), "implRef and fifteen operations");

// A file lent to a component: its compiled-in path and the interface that reaches it.
struct FileContainer {
    const char* fileName;           // borrowed; must stay valid while the file is open
    IFileOperation* fileOpItf;      // borrowed
};

// An interface record over implRef (borrowed) and the given slots, all asserted; the caller owns it.
[[nodiscard]] IFileOperation* IFileOperation_ctor(
    void* implRef, IFileOperationIsFileOpenFn isFileOpen, IFileOperationOpenFileFn openFile,
    IFileOperationCloseFileFn closeFile, IFileOperationGetFileNameFn getFileName,
    IFileOperationWriteToFileFn writeToFile, IFileOperationWriteUpdateToFileFn writeUpdateToFile,
    IFileOperationReadFromFileFn readFromFile, IFileOperationReadLineFromFileFn readLineFromFile,
    IFileOperationMoveFileFn moveFile, IFileOperationCopyFileFn copyFile,
    IFileOperationDeleteFilePathFn deleteFilePath, IFileOperationCreateDirectoryFn createDirectory,
    IFileOperationIsExistFn isExist, IFileOperationIsDirectoryFn isDirectory,
    IFileOperationGetFiledescriptorFn getFiledescriptor);
// Frees the record only; null is ignored.
void IFileOperation_destroy(IFileOperation* itf);

bool IFileOperation_isFileOpen(IFileOperation* me);
// Opens fileName (borrowed while open) with the fopen mode. Throws EXC_OPEN, also when a file is open.
void IFileOperation_open(IFileOperation* me, const char* fileName, const char* mode);
// Closes the open file; none open does nothing. Throws EXC_CLOSE (the file is closed anyway).
void IFileOperation_close(IFileOperation* me);
const char* IFileOperation_getFileName(IFileOperation* me);
// Appends and flushes. Throws EXC_WRITE (also with no file open), EXC_READ (seek).
size_t IFileOperation_writeToFile(IFileOperation* me, const void* data, size_t length);
// Writes data at offset, flushes and cuts the file after it; 0. Throws EXC_WRITE, EXC_READ (seek).
int IFileOperation_writeUpdateToFile(IFileOperation* me, uint32_t offset, const void* data,
                                     size_t length);
// Reads up to length bytes from offset into buffer; 0. Throws EXC_READ (also for an empty file),
// EXC_WRITE with no file open.
int IFileOperation_readFromFile(IFileOperation* me, void* buffer, size_t length, uint32_t offset);
// Reads line lineNumber (1-based) into buffer. Throws EXC_READ, EXC_WRITE with no file open.
void IFileOperation_readLineFromFile(IFileOperation* me, uint32_t lineNumber, char* buffer,
                                     size_t bufferLength);
// File-system operations on paths (borrowed). move and copy throw EXC_WRITE (copy: EXC_OPEN),
// delete EXC_REMOVE, createDirectory EXC_CREATE, isDirectory EXC_READ for a path it cannot stat.
void IFileOperation_move(IFileOperation* me, const char* srcFileName, const char* dstFileName);
void IFileOperation_copy(IFileOperation* me, const char* srcFileName, const char* dstFileName);
void IFileOperation_delete(IFileOperation* me, const char* filePath);
void IFileOperation_createDirectory(IFileOperation* me, const char* dirPath, mode_t mode);
bool IFileOperation_isExist(IFileOperation* me, const char* fileName);
bool IFileOperation_isDirectory(IFileOperation* me, const char* path);
// The open stream's descriptor, still owned by the stream. Throws EXC_WRITE with no file open,
// EXC_CONVERSION when the stream has none.
int IFileOperation_getFiledescriptor(IFileOperation* me);
