#pragma once
// What this machine answers when a watchdog ioctl is made on a regular file: ENOTTY from the
// kernel, ENOSYS from qemu-user (which forwards only the ioctls it knows). Tests of the real
// device operations compare the failure text with this.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <linux/watchdog.h>
#include <sys/ioctl.h>

inline std::string watchdogIoctlRefusalText()
{
    FILE* file = tmpfile();
    if (file == nullptr) {
        return strerror(ENOTTY);
    }
    int value = 0;
    const int result = ioctl(fileno(file), WDIOC_GETTIMEOUT, &value);
    const int error = errno;
    fclose(file);
    return strerror(result < 0 ? error : ENOTTY);
}
