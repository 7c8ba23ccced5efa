#include "FileOperation.hpp"

#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <new>

#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include "../exception/exception-posix.hpp"

namespace {

constexpr size_t COPY_BLOCK_SIZE = 8192;
// f_type of sysfs (linux/magic.h).
constexpr long SYSFS_FS_MAGIC = 0x62656572;

struct StreamCloser {
    void operator()(FILE* stream) const { (void)fclose(stream); }
};
using StreamHolder = std::unique_ptr<FILE, StreamCloser>;

FileOperation* self(void* implRef)
{
    return static_cast<FileOperation*>(implRef);
}

bool isFileOpen(void* implRef)
{
    kx_assert(implRef != NULL);
    return self(implRef)->stream != NULL;
}

const char* getFileName(void* implRef)
{
    kx_assert(implRef != NULL);
    return self(implRef)->fileName;
}

bool isExist(void* /*implRef*/, const char* fileName)
{
    kx_assert(fileName != NULL);
    return access(fileName, F_OK) == 0;
}

bool isDirectory(void* /*implRef*/, const char* path)
{
    kx_assert(path != NULL);
    struct stat status {};
    if (stat(path, &status) != 0) {
        Throw(EXC_READ, "isDirectory - cannot stat '%s': %s", path, strerror(errno));
    }
    return (status.st_mode & S_IFMT) == S_IFDIR;
}

void openFile(void* implRef, const char* fileName, const char* mode)
{
    kx_assert(implRef != NULL);
    kx_assert(fileName != NULL);
    FileOperation* me = self(implRef);
    if (me->stream != NULL) {
        Throw(EXC_OPEN, "A file (%s) is already openened", me->fileName);
    }
    StreamHolder stream(fopen(fileName, mode));
    if (!stream) {
        Throw(EXC_OPEN, "Couldn't open file %s: %s", fileName, strerror(errno));
    }
    bool kernelAttribute = false;
    if (me->unbuffered) {
        if (setvbuf(stream.get(), nullptr, _IONBF, 0) != 0) {
            Throw(EXC_OPEN, "Couldn't open file %s without buffer: %s", fileName, strerror(errno));
        }
        struct statfs fileSystem {};
        kernelAttribute = fstatfs(fileno(stream.get()), &fileSystem) == 0 && fileSystem.f_type == SYSFS_FS_MAGIC;
    }
    me->fd = fileno(stream.get());
    me->stream = stream.release();
    me->kernelAttribute = kernelAttribute;
    me->fileName = fileName;
}

void closeFile(void* implRef)
{
    kx_assert(implRef != NULL);
    FileOperation* me = self(implRef);
    if (me->stream == NULL) {
        return;
    }
    const char* name = me->fileName;
    // The stream is gone after fclose whatever it reports, so the object is closed either way.
    const int result = fclose(me->stream);
    const int closeErrno = errno;
    me->stream = NULL;
    me->fd = -1;
    me->fileName = NULL;
    me->kernelAttribute = false;
    if (result != 0) {
        Throw(EXC_CLOSE, "Couldn't close file %s: %s", name, strerror(closeErrno));
    }
}

int getFiledescriptor(void* implRef)
{
    kx_assert(implRef != NULL);
    FileOperation* me = self(implRef);
    if (me->stream == NULL) {
        Throw(EXC_WRITE, "There is no opened file to get a file descriptor of");
    }
    const int fd = me->fd;
    if (fd < 0) {
        Throw(EXC_CONVERSION, "Filed getting file descriptor for file %s: %s", me->fileName, strerror(errno));
    }
    return fd;
}

size_t writeToFile(void* implRef, const void* data, size_t length)
{
    kx_assert(implRef != NULL);
    FileOperation* me = self(implRef);
    if (me->stream == NULL) {
        Throw(EXC_WRITE, "There is no opened file to write to");
    }
    if (fseek(me->stream, 0, SEEK_END) != 0) {
        Throw(EXC_READ, "Could not go to the end to write to %s: %s", me->fileName, strerror(errno));
    }
    // A zero-length block writes no item and fails with whatever errno then says; start clean.
    errno = 0;
    const size_t count = fwrite(data, length, 1, me->stream);
    if (count == 0) {
        Throw(EXC_WRITE, "Could not write data to %s: %s", me->fileName, strerror(errno));
    }
    return count;
}

// One positioned write of the whole block, for a stream without buffer (a kept-open attribute):
// no seek of its own and nothing left in a stdio buffer.
void writeUnbufferedAt(FileOperation* me, uint32_t offset, const void* data, size_t length)
{
    const int fd = me->fd;
    ssize_t written;
    do {
        written = pwrite(fd, data, length, static_cast<off_t>(offset));
    } while (written < 0 && errno == EINTR);
    if (written < 0) {
        Throw(EXC_WRITE, "Could not write data to %s: %s", me->fileName, strerror(errno));
    }
    if (static_cast<size_t>(written) != length) {
        Throw(EXC_WRITE, "Could not write data to %s: %zd of %zu bytes taken", me->fileName, written, length);
    }
}

int writeUpdateToFile(void* implRef, uint32_t offset, const void* data, size_t length)
{
    kx_assert(implRef != NULL);
    FileOperation* me = self(implRef);
    if (me->stream == NULL) {
        Throw(EXC_WRITE, "There is no opened file to write an update to");
    }
    if (me->unbuffered) {
        writeUnbufferedAt(me, offset, data, length);
        // A sysfs store replaces the attribute's value whole; the file has no length to trim.
        if (me->kernelAttribute) {
            return 0;
        }
    } else {
        if (fseek(me->stream, static_cast<long>(offset), SEEK_SET) != 0) {
            Throw(EXC_READ, "Could not go to the offset %lu to write an update to %s: %s",
                  static_cast<unsigned long>(offset), me->fileName, strerror(errno));
        }
        errno = 0;
        if (fwrite(data, length, 1, me->stream) == 0) {
            Throw(EXC_WRITE, "Could not write data to %s: %s", me->fileName, strerror(errno));
        }
        // The block goes out now, not at some later flush: a caller that keeps the file open
        // needs the store to happen with this call.
        if (fflush(me->stream) != 0) {
            Throw(EXC_WRITE, "Could not write data to %s: %s", me->fileName, strerror(errno));
        }
    }
    if (ftruncate(me->fd, static_cast<off_t>(offset) + static_cast<off_t>(length)) != 0) {
        Throw(EXC_WRITE, "Could not trim file %s to updated data: %s", me->fileName, strerror(errno));
    }
    return 0;
}

int readFromFile(void* implRef, void* buffer, size_t length, uint32_t offset)
{
    kx_assert(implRef != NULL);
    FileOperation* me = self(implRef);
    if (me->stream == NULL) {
        Throw(EXC_WRITE, "There is no opened file to read from");
    }
    if (me->unbuffered) {
        // One positioned read: a kernel attribute hands its whole value to the first read, so
        // there is no read to the end of the file after it.
        ssize_t count;
        do {
            count = pread(me->fd, buffer, length, static_cast<off_t>(offset));
        } while (count < 0 && errno == EINTR);
        if (count < 0) {
            Throw(EXC_READ, "Could not read from %s: %s", me->fileName, strerror(errno));
        }
        if (count == 0 && length != 0) {
            // ENODATA tells a caller that the file had nothing in it, which the read did not fail.
            errno = ENODATA;
            Throw(EXC_READ, "empty response from %s", me->fileName);
        }
        return 0;
    }
    if (fseek(me->stream, static_cast<long>(offset), SEEK_SET) != 0) {
        Throw(EXC_READ, "Could not go to the offset of %uBytes to read from %s: %s", offset,
              me->fileName, strerror(errno));
    }
    // The error indicator is sticky: a write that failed earlier on this stream must not turn
    // this read into a failure.
    clearerr(me->stream);
    errno = 0;
    const size_t count = fread(buffer, 1, length, me->stream);
    if (ferror(me->stream) != 0) {
        Throw(EXC_READ, "Could not read from %s: %s", me->fileName, strerror(errno));
    }
    // Nothing there is no system error: errno would say "Success".
    if (count == 0 && feof(me->stream) != 0) {
        Throw(EXC_READ, "empty response from %s", me->fileName);
    }
    return 0;
}

// Consumes one whole line; a line longer than the buffer is read in chunks, each replacing the
// one before, so only the final chunk (ending with the newline) is left.
char* readFullLine(FileOperation* me, char** pBuffer, size_t length, uint32_t index,
                   uint32_t demandedLine)
{
    kx_assert(me != NULL);
    kx_assert(pBuffer != NULL);
    // fgets needs room for one character and the terminator, else it reads nothing forever.
    kx_assert(length >= 2);
    char* buffer = *pBuffer;
    const int chunk = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
    for (;;) {
        memset(buffer, 0, length);
        errno = 0;
        if (fgets(buffer, chunk, me->stream) == NULL) {
            if (feof(me->stream) != 0) {
                Throw(EXC_READ, "End of file reached before reading line nbr=%u", demandedLine);
            }
            Throw(EXC_READ, "Failed reading line %u (demanded=%u) from %s: %s", index + 1, demandedLine,
                  me->fileName, strerror(errno));
        }
        const size_t textLength = strlen(buffer);
        if (textLength > 0 && buffer[textLength - 1] == '\n') {
            return buffer + textLength;
        }
    }
}

void readLineFromFile(void* implRef, uint32_t lineNumber, char* buffer, size_t bufferLength)
{
    kx_assert(implRef != NULL);
    FileOperation* me = self(implRef);
    if (me->stream == NULL) {
        Throw(EXC_WRITE, "There is no opened file to read a line from");
    }
    if (fseek(me->stream, 0, SEEK_SET) != 0) {
        Throw(EXC_READ, "Could not rewind %s to read a line: %s", me->fileName, strerror(errno));
    }
    for (uint32_t index = 0; index < lineNumber; ++index) {
        (void)readFullLine(me, &buffer, bufferLength, index, lineNumber);
    }
}

void moveFile(void* /*implRef*/, const char* srcFileName, const char* dstFileName)
{
    kx_assert(srcFileName != NULL);
    kx_assert(dstFileName != NULL);
    if (rename(srcFileName, dstFileName) != 0) {
        Throw(EXC_WRITE, "Moving/Renaming file '%s' to '%s': %s", srcFileName, dstFileName,
              strerror(errno));
    }
}

void copyFile(void* /*implRef*/, const char* srcFileName, const char* dstFileName)
{
    kx_assert(srcFileName != NULL);
    kx_assert(dstFileName != NULL);
    StreamHolder src(fopen(srcFileName, "rb"));
    if (!src) {
        Throw(EXC_OPEN, "cannot open source file %s for copying: %s", srcFileName, strerror(errno));
    }
    StreamHolder dst(fopen(dstFileName, "wb"));
    if (!dst) {
        Throw(EXC_OPEN, "cannot open/create destination file %s for copying: %s", dstFileName,
              strerror(errno));
    }
    char block[COPY_BLOCK_SIZE];
    for (;;) {
        const size_t count = fread(block, 1, sizeof(block), src.get());
        if (count == 0) {
            // A read error or a failed final flush would otherwise leave a truncated copy
            // that looks complete.
            if (ferror(src.get()) != 0) {
                Throw(EXC_WRITE, "Copying file '%s' to '%s': %s", srcFileName, dstFileName,
                      strerror(errno));
            }
            (void)fclose(src.release());
            if (fclose(dst.release()) != 0) {
                Throw(EXC_WRITE, "Copying file '%s' to '%s': %s", srcFileName, dstFileName,
                      strerror(errno));
            }
            return;
        }
        if (fwrite(block, 1, count, dst.get()) < count) {
            Throw(EXC_WRITE, "Copying file '%s' to '%s': %s", srcFileName, dstFileName, strerror(errno));
        }
    }
}

void deleteFilePath(void* /*implRef*/, const char* filePath)
{
    kx_assert(filePath != NULL);
    if (remove(filePath) != 0) {
        Throw(EXC_REMOVE, "Deleting file path '%s': %s", filePath, strerror(errno));
    }
}

void createDirectory(void* /*implRef*/, const char* dirPath, mode_t mode)
{
    kx_assert(dirPath != NULL);
    if (mkdir(dirPath, mode) != 0) {
        Throw(EXC_CREATE, "Create directory '%s': %s", dirPath, strerror(errno));
    }
}

}  // namespace

FileOperation* FileOperation_create(ILog* log)
{
    FileOperation* me = new (std::nothrow) FileOperation{};
    if (me == NULL) {
        Throw(EXC_CREATE, "Creating FileOperation failed");
    }
    me->log = log;
    me->fd = -1;
    me->itfRef = IFileOperation_ctor(me, isFileOpen, openFile, closeFile, getFileName, writeToFile,
                                     writeUpdateToFile, readFromFile, readLineFromFile, moveFile,
                                     copyFile, deleteFilePath, createDirectory, isExist,
                                     isDirectory, getFiledescriptor);
    return me;
}

IFileOperation* FileOperation_getItfRef(FileOperation* me)
{
    kx_assert(me != NULL);
    return me->itfRef;
}

void FileOperation_setUnbuffered(FileOperation* me, bool unbuffered)
{
    kx_assert(me != NULL);
    me->unbuffered = unbuffered;
}

void FileOperation_destroy(FileOperation* me)
{
    if (me == NULL) {
        return;
    }
    // Frees the interface and the object also when the close below throws.
    struct Release {
        FileOperation* me;
        ~Release()
        {
            IFileOperation_destroy(me->itfRef);
            delete me;
        }
    } release{me};
    closeFile(me);
}
