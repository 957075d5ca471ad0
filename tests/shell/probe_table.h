#pragma once
// Many protocol cases through one worker process: each case's packets are followed by
// a probe packet whose answer is unique to that case, so the output splits into one
// group of lines per case. A case that writes too much, too little or stops the worker
// fails under its own label without disturbing the cases after it.

#include <string>
#include <vector>

#include "harness/worker_process.h"

struct probe_case {
    std::string label;
    std::string packets;                // framed input of the case
    std::vector<std::string> expected;  // output lines of the case, without line ends
};

inline const char* const benchmark_packet_text = R"({"type":"benchmark"})";
inline const char* const benchmark_reply_line =
    R"({"accepted":false,"backend":"cpu","model_id":"unknown","type":"benchmark"})";
inline const char* const framing_rejected_line =
    R"({"message":"Worker packet exceeded its framing limits.","state":"packet_rejected","type":"diagnostic"})";
inline const char* const invalid_json_line =
    R"({"message":"Worker metadata was not valid JSON.","state":"packet_rejected","type":"diagnostic"})";
inline const char* const unknown_type_line =
    R"({"message":"Unknown worker message type.","state":"packet_rejected","type":"diagnostic"})";
inline const char* const wrong_key_type_line =
    R"({"message":"Worker message had a key of the wrong type.","state":"packet_rejected","type":"diagnostic"})";

// Bytes shown with everything outside printable ASCII as \xNN, for failure messages.
std::string printable(const std::string& bytes);

// Every run must leave standard error empty and end with status 0.
void expect_clean_exit(const worker_run& run);

// Runs all cases in one worker and checks the ready line, then each case's group.
void run_probe_table(const std::vector<probe_case>& cases);
