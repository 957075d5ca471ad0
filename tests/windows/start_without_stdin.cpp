// Starts a program with no standard input handle, as a Windows host can, and exits
// with its exit status; standard output and standard error are passed on as they are.
// A process that Wine starts from Linux always gets a standard input handle (even with
// file descriptor 0 closed), so the Windows suite starts the worker through this to
// reach the runtime's refusal of binary mode.
//   start-without-stdin.exe PROGRAM [ARGUMENT...]

#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The command line after this program's own name, split the way CreateProcess splits it.
const wchar_t* after_program_name(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"') ++line;
        if (*line == L'"') ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
    }
    while (*line == L' ' || *line == L'\t') ++line;
    return line;
}

}  // namespace

int main() {
    std::wstring command = after_program_name(GetCommandLineW());
    if (command.empty()) {
        std::fputs("usage: start-without-stdin PROGRAM [ARGUMENT...]\n", stderr);
        return 125;
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = nullptr;
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &process)) {
        std::fprintf(stderr, "start-without-stdin: cannot start the program (error %lu)\n",
                     GetLastError());
        return 126;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hProcess);
    return static_cast<int>(status);
}
