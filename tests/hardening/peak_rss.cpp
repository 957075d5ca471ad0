// Runs a command on this process's standard streams, then writes the command's peak
// resident memory in kB (ru_maxrss of the one child waited for) to OUT_FILE and exits
// with the command's status, as a shell reports it.
//
//   peak-rss OUT_FILE COMMAND [ARG...]

#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: peak-rss OUT_FILE COMMAND [ARG...]\n");
        return 2;
    }
    pid_t pid = 0;
    if (posix_spawnp(&pid, argv[2], nullptr, nullptr, argv + 2, environ) != 0) return 127;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return 127;
    }
    rusage usage{};
    ::getrusage(RUSAGE_CHILDREN, &usage);
    if (std::FILE* out = std::fopen(argv[1], "w")) {
        std::fprintf(out, "%ld\n", usage.ru_maxrss);
        std::fclose(out);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
