#pragma once
// The little the worker needs from the operating system's runtime.

// Puts standard input in binary mode so every byte arrives as the host sent it.
// On Windows this is the runtime's mode switch; elsewhere input is already binary.
// Returns false when the switch is refused.
bool set_stdin_binary();

// Keeps a write to a pipe whose reader has gone from ending the process (SIGPIPE on
// POSIX), so that the worker goes on until its input ends or "shutdown" comes.
void ignore_broken_pipe();
