#pragma once
// The model file as the worker opens it: once, by its UTF-8 path, and only when it is a
// regular file. The check and whisper.cpp's loader both read through this one handle,
// so a file renamed over the model or a link switched between the two cannot reach
// the loader unchecked.

#include <cstddef>
#include <cstdint>
#include <string>

struct model_file {
    std::intptr_t handle = -1;  // a descriptor on POSIX, a HANDLE on Windows; -1: closed
    std::uint64_t size = 0;     // bytes, as the open file reported them
};

// Opens path, a UTF-8 string (converted to UTF-16 on Windows), for reading. Refuses,
// without opening it, a path that does not name a regular file (a directory, a device,
// a named pipe that could block, a socket), and one with a NUL byte or, on Windows,
// invalid UTF-8.
bool open_model_file(const std::string& path, model_file& file);

// Reads up to count bytes at offset; fewer only at the end of the file or on an error.
std::size_t read_model_file_at(const model_file& file, std::uint64_t offset, void* buffer,
                               std::size_t count);

void close_model_file(model_file& file);

// Closes the file when the scope ends, however it ends.
struct model_file_closer {
    model_file& file;
    ~model_file_closer() { close_model_file(file); }
};
