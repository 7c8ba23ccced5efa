/*
 * Builds a record of function pointers and forwards file calls through it. The constructor fills
 * and checks the record; each forwarder then tests only the record pointer and calls one slot with
 * implRef as first argument, passing the other arguments and any result through unchanged. No
 * state is kept here, so whether a file is open is known only behind implRef.
 */
#include "IFileOperation.hpp"

#include <new>

#include "../exception/exception-posix.hpp"

// A new operation needs a parameter, an assignment and a check here besides its field, and the
// size assertion in the header, now 16 pointers, has to grow with it.
IFileOperation* IFileOperation_ctor(
    void* implRef, IFileOperationIsFileOpenFn isFileOpen, IFileOperationOpenFileFn openFile,
    IFileOperationCloseFileFn closeFile, IFileOperationGetFileNameFn getFileName,
    IFileOperationWriteToFileFn writeToFile, IFileOperationWriteUpdateToFileFn writeUpdateToFile,
    IFileOperationReadFromFileFn readFromFile, IFileOperationReadLineFromFileFn readLineFromFile,
    IFileOperationMoveFileFn moveFile, IFileOperationCopyFileFn copyFile,
    IFileOperationDeleteFilePathFn deleteFilePath, IFileOperationCreateDirectoryFn createDirectory,
    IFileOperationIsExistFn isExist, IFileOperationIsDirectoryFn isDirectory,
    IFileOperationGetFiledescriptorFn getFiledescriptor)
{
    // The nothrow form yields null when memory runs out, so the check below sees the failure
    // instead of a std::bad_alloc leaving the function.
    IFileOperation* me = new (std::nothrow) IFileOperation{};
    kx_assert(me != NULL);
    me->implRef = implRef;
    // openFile, moveFile and copyFile share one signature, as do isExist and isDirectory. Two of
    // them swapped in a caller's argument list still compile and pass the null checks, so callers
    // must keep the parameter order exactly.
    me->isFileOpen = isFileOpen;
    me->openFile = openFile;
    me->closeFile = closeFile;
    me->getFileName = getFileName;
    me->writeToFile = writeToFile;
    me->writeUpdateToFile = writeUpdateToFile;
    me->readFromFile = readFromFile;
    me->readLineFromFile = readLineFromFile;
    me->moveFile = moveFile;
    me->copyFile = copyFile;
    me->deleteFilePath = deleteFilePath;
    me->createDirectory = createDirectory;
    me->isExist = isExist;
    me->isDirectory = isDirectory;
    me->getFiledescriptor = getFiledescriptor;

    // Checked in the order of the single-file operations first, then the path operations.
    kx_assert(me->isFileOpen != NULL);
    kx_assert(me->openFile != NULL);
    kx_assert(me->closeFile != NULL);
    kx_assert(me->getFileName != NULL);
    kx_assert(me->getFiledescriptor != NULL);
    kx_assert(me->writeToFile != NULL);
    kx_assert(me->writeUpdateToFile != NULL);
    kx_assert(me->readFromFile != NULL);
    kx_assert(me->readLineFromFile != NULL);
    kx_assert(me->isExist != NULL);
    kx_assert(me->isDirectory != NULL);
    kx_assert(me->moveFile != NULL);
    kx_assert(me->copyFile != NULL);
    kx_assert(me->deleteFilePath != NULL);
    kx_assert(me->createDirectory != NULL);
    return me;
}

// Does not follow implRef, so an implementation can free its own record during its teardown
// without being called back.
void IFileOperation_destroy(IFileOperation* itf)
{
    delete itf;
}

bool IFileOperation_isFileOpen(IFileOperation* me)
{
    kx_assert(me != NULL);
    return me->isFileOpen(me->implRef);
}

void IFileOperation_open(IFileOperation* me, const char* fileName, const char* mode)
{
    kx_assert(me != NULL);
    me->openFile(me->implRef, fileName, mode);
}

void IFileOperation_close(IFileOperation* me)
{
    kx_assert(me != NULL);
    me->closeFile(me->implRef);
}

const char* IFileOperation_getFileName(IFileOperation* me)
{
    kx_assert(me != NULL);
    return me->getFileName(me->implRef);
}

// The result counts blocks, not bytes: by the slot's contract a 20-byte append returns 1, so it
// must not be compared with length.
size_t IFileOperation_writeToFile(IFileOperation* me, const void* data, size_t length)
{
    kx_assert(me != NULL);
    return me->writeToFile(me->implRef, data, length);
}

// By the slot's contract, 3 bytes written at offset 4 leave a regular file 7 bytes long; whatever
// followed them is lost.
int IFileOperation_writeUpdateToFile(IFileOperation* me, uint32_t offset, const void* data,
                                     size_t length)
{
    kx_assert(me != NULL);
    return me->writeUpdateToFile(me->implRef, offset, data, length);
}

// The returned 0 does not tell a short read from a full one. For text, pass a zeroed buffer at
// least one byte larger than length.
int IFileOperation_readFromFile(IFileOperation* me, void* buffer, size_t length, uint32_t offset)
{
    kx_assert(me != NULL);
    return me->readFromFile(me->implRef, buffer, length, offset);
}

void IFileOperation_readLineFromFile(IFileOperation* me, uint32_t lineNumber, char* buffer,
                                     size_t bufferLength)
{
    kx_assert(me != NULL);
    me->readLineFromFile(me->implRef, lineNumber, buffer, bufferLength);
}

void IFileOperation_move(IFileOperation* me, const char* srcFileName, const char* dstFileName)
{
    kx_assert(me != NULL);
    me->moveFile(me->implRef, srcFileName, dstFileName);
}

void IFileOperation_copy(IFileOperation* me, const char* srcFileName, const char* dstFileName)
{
    kx_assert(me != NULL);
    me->copyFile(me->implRef, srcFileName, dstFileName);
}

void IFileOperation_delete(IFileOperation* me, const char* filePath)
{
    kx_assert(me != NULL);
    me->deleteFilePath(me->implRef, filePath);
}

void IFileOperation_createDirectory(IFileOperation* me, const char* dirPath, mode_t mode)
{
    kx_assert(me != NULL);
    me->createDirectory(me->implRef, dirPath, mode);
}

bool IFileOperation_isExist(IFileOperation* me, const char* fileName)
{
    kx_assert(me != NULL);
    return me->isExist(me->implRef, fileName);
}

bool IFileOperation_isDirectory(IFileOperation* me, const char* path)
{
    kx_assert(me != NULL);
    return me->isDirectory(me->implRef, path);
}

int IFileOperation_getFiledescriptor(IFileOperation* me)
{
    kx_assert(me != NULL);
    return me->getFiledescriptor(me->implRef);
}
