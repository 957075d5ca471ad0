#include "shell/platform.h"

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <stdio.h>

bool set_stdin_binary() {
    constexpr int binary_mode_flag = 0x8000;  // the runtime's _O_BINARY
    return _setmode(_fileno(stdin), binary_mode_flag) != -1;
}

void ignore_broken_pipe() {}  // Windows raises no signal for a broken pipe.
#else
#include <csignal>

bool set_stdin_binary() { return true; }

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }
#endif
