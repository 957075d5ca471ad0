#pragma once
// The worker's main loop, shared by main and the fuzz target.

// Reads one packet at a time from std::cin and dispatches each whose metadata is an
// object, until the input ends or falls short, a header breaks the framing limits, or
// "shutdown" comes. Whatever follows on standard input then stays unread.
void run_packet_loop();
