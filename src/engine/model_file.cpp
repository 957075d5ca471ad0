#include "engine/model_file.h"

#ifdef _WIN32
#include <windows.h>

#include <cwctype>

namespace {

// The path as Windows takes it: UTF-16, converted from the host's UTF-8 as whisper.cpp's
// own loader converts it. Invalid UTF-8 names no file.
bool utf8_to_wide(const std::string& path, std::wstring& wide) {
    if (path.empty()) return false;
    const int length = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                                           static_cast<int>(path.size()), nullptr, 0);
    if (length <= 0) return false;
    wide.assign(static_cast<std::size_t>(length), L'\0');
    return MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, path.data(),
                               static_cast<int>(path.size()), wide.data(), length) == length;
}

}  // namespace

// The device namespace (\\.\ and //./), and the names Windows keeps for devices in
// every folder (CON, NUL, COM1, "nul.bin" ...): opening one can connect to a pipe's
// server or touch a port, so such a path is refused before any open.
bool names_a_device(const std::wstring& path) {
    if (path.size() >= 4 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/') &&
        path[2] == L'.' && (path[3] == L'\\' || path[3] == L'/')) {
        return true;
    }
    const std::size_t slash = path.find_last_of(L"\\/");
    std::wstring name = path.substr(slash == std::wstring::npos ? 0 : slash + 1);
    if (name.size() >= 2 && name[1] == L':') name.erase(0, 2);  // "C:NUL"
    name = name.substr(0, name.find_first_of(L".:"));  // "nul.bin", "COM1:"
    while (!name.empty() && (name.back() == L' ')) name.pop_back();
    for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
    for (const wchar_t* device : {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$"}) {
        if (name == device) return true;
    }
    return name.size() == 4 && (name.compare(0, 3, L"COM") == 0 || name.compare(0, 3, L"LPT") == 0) &&
           name[3] >= L'0' && name[3] <= L'9';
}

bool open_model_file(const std::string& path, model_file& file) {
    file = {};
    if (path.find('\0') != std::string::npos) return false;
    std::wstring wide;
    if (!utf8_to_wide(path, wide) || names_a_device(wide)) return false;
    const DWORD attributes = GetFileAttributesW(wide.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) return false;
    // Anything else that is not a file on a disk (found only once opened) is closed
    // again unread: reading it could block.
    HANDLE handle = CreateFileW(wide.c_str(), GENERIC_READ,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION info;
    LARGE_INTEGER size;
    if (GetFileType(handle) != FILE_TYPE_DISK || !GetFileInformationByHandle(handle, &info) ||
        (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || !GetFileSizeEx(handle, &size) ||
        size.QuadPart < 0) {
        CloseHandle(handle);
        return false;
    }
    file.handle = reinterpret_cast<std::intptr_t>(handle);
    file.size = static_cast<std::uint64_t>(size.QuadPart);
    return true;
}

std::size_t read_model_file_at(const model_file& file, std::uint64_t offset, void* buffer,
                               std::size_t count) {
    HANDLE handle = reinterpret_cast<HANDLE>(file.handle);
    std::size_t done = 0;
    while (done < count) {
        OVERLAPPED at = {};
        const std::uint64_t position = offset + done;
        at.Offset = static_cast<DWORD>(position & 0xFFFFFFFFu);
        at.OffsetHigh = static_cast<DWORD>(position >> 32);
        const std::size_t rest = count - done;
        const DWORD chunk = rest > 0x40000000u ? 0x40000000u : static_cast<DWORD>(rest);
        DWORD got = 0;
        if (!ReadFile(handle, static_cast<char*>(buffer) + done, chunk, &got, &at) || got == 0) break;
        done += got;
    }
    return done;
}

void close_model_file(model_file& file) {
    if (file.handle != -1) CloseHandle(reinterpret_cast<HANDLE>(file.handle));
    file = {};
}

#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

bool open_model_file(const std::string& path, model_file& file) {
    file = {};
    if (path.empty() || path.find('\0') != std::string::npos) return false;
    // Looked at before it is opened: opening a named pipe with no writer blocks, and
    // opening a device can have effects of its own.
    struct stat before;
    if (::stat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return false;
    // Non-blocking all the same, in case the path was switched to a pipe since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat opened;
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode) || opened.st_size < 0) {
        ::close(fd);
        return false;
    }
    // Reads of a regular file never wait, but some network file systems answer a
    // non-blocking read with EAGAIN.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags == -1 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == -1) {
        ::close(fd);
        return false;
    }
    file.handle = fd;
    file.size = static_cast<std::uint64_t>(opened.st_size);
    return true;
}

std::size_t read_model_file_at(const model_file& file, std::uint64_t offset, void* buffer,
                               std::size_t count) {
    std::size_t done = 0;
    while (done < count) {
        const std::size_t rest = count - done;
        const ssize_t got = ::pread(static_cast<int>(file.handle), static_cast<char*>(buffer) + done,
                                    rest > 0x40000000u ? 0x40000000u : rest,
                                    static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        done += static_cast<std::size_t>(got);
    }
    return done;
}

void close_model_file(model_file& file) {
    if (file.handle != -1) ::close(static_cast<int>(file.handle));
    file = {};
}
#endif
