# Cross-builds for 64-bit Windows with Debian's mingw-w64 compilers. The -posix
# variants give std::thread and std::mutex through winpthreads.
#   cmake -S . -B build-windows -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake ...
# scripts/build-windows.sh passes the rest.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR AMD64)

set(STT_MINGW_TRIPLE x86_64-w64-mingw32)
set(CMAKE_C_COMPILER ${STT_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${STT_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${STT_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${STT_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Windows 7's API level: these mingw headers lack THREAD_POWER_THROTTLING_STATE, which
# ggml uses from Windows 8 (0x0602) on.
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0601")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0601")

# One self-contained .exe: the C++ runtime, libgcc and winpthreads linked in, so it
# runs without the compiler's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
