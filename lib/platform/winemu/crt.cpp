#include "winemu/crt.h"

#include <unistd.h>

int _write(int fd, const void *buffer, unsigned int count)
{
    return static_cast<int>(::write(fd, buffer, count));
}
