/*
 * Joins the packets of all cases, each followed by its own probe, runs the worker once and cuts
 * the output at the probe replies. A probe is a start_session packet with the id "probe N", which
 * the reply echoes, so the lines since the previous probe belong to case N. Packet and expected
 * reply must take the id from the same function.
 */
#include "probe_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

namespace {

std::string probe_id(size_t index) { return "probe " + std::to_string(index); }

std::string probe_packet(size_t index) {
    return packet(nlohmann::json{{"type", "start_session"}, {"session", {{"id", probe_id(index)}}}});
}

std::string probe_line(size_t index) {
    return R"({"session_id":")" + probe_id(index) + R"(","type":"session_started"})";
}

}  // namespace

std::string printable(const std::string& bytes) {
    std::string shown;
    for (const char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        // The backslash is escaped too, as \x5C, so a newline byte shown as \x0A cannot be
        // confused with those four characters sent as text.
        if (u >= 0x20 && u < 0x7F && u != '\\') {
            shown += c;
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", u);
            shown += escaped;
        }
    }
    return shown;
}

void expect_clean_exit(const worker_run& run) {
    EXPECT_EQ(run.err, "") << "the worker wrote to standard error";
    EXPECT_EQ(run.exit_status, 0);
}

void run_probe_table(const std::vector<probe_case>& cases) {
    std::string input;
    for (size_t i = 0; i < cases.size(); ++i) input += cases[i].packets + probe_packet(i);
    const worker_run run = run_worker(input);
    expect_clean_exit(run);

    const std::vector<std::string> lines = output_lines(run);
    // Leaves the function on empty output, where front() and begin() + 1 would be invalid.
    ASSERT_FALSE(lines.empty()) << "no ready line";
    EXPECT_EQ(lines.front(), ready_line);
    auto next = lines.begin() + 1;
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto probe = std::find(next, lines.end(), probe_line(i));
        // Without this probe the later groups have no boundary, so the comparison stops here.
        if (probe == lines.end()) {
            ADD_FAILURE() << "case " << cases[i].label
                          << ": its probe was never answered (the worker stopped reading); "
                          << "lines after the previous probe: "
                          << testing::PrintToString(std::vector<std::string>(next, lines.end()));
            return;
        }
        EXPECT_EQ(std::vector<std::string>(next, probe), cases[i].expected)
            << "case " << cases[i].label;
        next = probe + 1;
    }
    EXPECT_EQ(std::vector<std::string>(next, lines.end()), std::vector<std::string>{})
        << "lines after the last probe";
}
