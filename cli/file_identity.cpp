#include "file_identity.h"

disk_file_identity identity_of_handle(HANDLE handle)
{
    disk_file_identity id;
    BY_HANDLE_FILE_INFORMATION info;
    // Consoles and pipes are left out: standard input and output may be one
    // terminal without being one file.
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr || GetFileType(handle) != FILE_TYPE_DISK ||
        GetFileInformationByHandle(handle, &info) == 0)
        return id;
    id.volume = info.dwVolumeSerialNumber;
    id.index = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
    id.known = true;
    return id;
}

disk_file_identity identity_of_file(const char *name)
{
    HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    disk_file_identity id = identity_of_handle(h);
    if (h != INVALID_HANDLE_VALUE)
        CloseHandle(h);
    return id;
}
