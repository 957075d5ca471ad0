/*
 * Runs a table of packet cases through a single worker process and checks the output lines case by
 * case. run_table() joins the setup packets and the packets of the cases into one input, with a
 * start_session marker after each group, and then uses the marker replies to cut the output back
 * into groups. Because the process is shared, state such as a loaded model carries over from one
 * case to the next, so the order of the cases matters. The other functions build the packets and
 * the expected lines that tables are made of.
 */
#include "case_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace {

using json = nlohmann::json;

// The prefix keeps a marker's session apart from the short session ids the cases use themselves.
std::string marker_id(const std::string& label) { return "after " + label; }

std::string printable(const std::string& bytes) {
    std::string shown;
    // Read as unsigned, so that bytes from 0x80 up index the digit table with 0 to 15 rather than
    // a negative number. A line feed shows as \x0a.
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F) {
            shown += static_cast<char>(c);
        } else {
            static const char digits[] = "0123456789abcdef";
            shown += "\\x";
            shown += digits[c >> 4];
            shown += digits[c & 15];
        }
    }
    return shown;
}

void expect_line(const expected_line& expected, const std::string& actual_text) {
    if (expected.exact) {
        EXPECT_EQ(actual_text, expected.pattern.dump());
        return;
    }
    // With exceptions off, broken JSON gives a discarded value, which the object check below turns
    // into a readable failure.
    const json actual = json::parse(actual_text, nullptr, false);
    ASSERT_TRUE(actual.is_object()) << printable(actual_text);
    // Only the pattern's keys are compared, so the line may hold others. A missing key reads as
    // null and fails against a value that is not null.
    for (const auto& [key, value] : expected.pattern.items()) {
        EXPECT_EQ(actual.value(key, json()), value) << "key \"" << key << "\" of " << actual_text;
    }
    if (expected.check_word_capture_base) {
        ASSERT_TRUE(actual.contains("words") && !actual["words"].empty()) << actual_text;
        for (const json& word : actual["words"]) {
            const auto captured = word["captured_at_ms"].get<std::uint64_t>();
            const auto start = static_cast<std::uint64_t>(word["audio_start_ms"].get<double>());
            // Unsigned subtraction undoes a wrap past 2^64: with a base of 2^64 - 7 and a start of
            // 10, a captured time of 3 gives the base back.
            EXPECT_EQ(captured - start, expected.word_capture_base) << actual_text;
        }
    }
}

}  // namespace

void run_table(const std::string& setup_packets, const std::vector<expected_line>& setup_expected,
               const std::vector<table_case>& cases) {
    // The setup is the first group, so its replies are checked like those of a case before the
    // cases are looked at.
    std::vector<table_case> groups = {{"setup", setup_packets, setup_expected}};
    groups.insert(groups.end(), cases.begin(), cases.end());
    std::string input;
    for (const table_case& c : groups) {
        input += c.packets;
        input += packet(json{{"type", "start_session"}, {"session", {{"id", marker_id(c.label)}}}});
    }

    const worker_run run = run_worker(input);
    EXPECT_EQ(run.err, "") << "the worker wrote to standard error";
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<std::string> lines = output_lines(run);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), ready_line);

    std::size_t next = 1;
    for (const table_case& c : groups) {
        SCOPED_TRACE(c.label);
        const std::string marker =
            json{{"type", "session_started"}, {"session_id", marker_id(c.label)}}.dump();
        std::size_t end = next;
        while (end < lines.size() && lines[end] != marker) ++end;
        // Without its marker the end of this group is unknown, and so is the start of the later
        // ones, so the comparison stops here.
        if (end == lines.size()) {
            ADD_FAILURE() << "no reply to the packet after this case: the worker stopped or "
                             "wrote something else";
            return;
        }
        const std::vector<std::string> group(lines.begin() + static_cast<std::ptrdiff_t>(next),
                                             lines.begin() + static_cast<std::ptrdiff_t>(end));
        // The lambda runs only on a mismatch, as gtest evaluates the streamed message only then.
        // The loop below still compares the lines both sides have.
        EXPECT_EQ(group.size(), c.expected.size()) << "lines of the case:\n" << [&] {
            std::string all;
            for (const std::string& l : group) all += printable(l) + "\n";
            return all;
        }();
        for (std::size_t i = 0; i < std::min(group.size(), c.expected.size()); ++i) {
            expect_line(c.expected[i], group[i]);
        }
        // Steps over the marker's reply, which belongs to no group.
        next = end + 1;
    }
    EXPECT_EQ(next, lines.size()) << "output after the last case";
}

expected_line model_loaded(const std::string& id) {
    return line({{"type", "model_loaded"}, {"model_id", id}, {"backend", "cpu"}});
}

expected_line benchmark_reply(bool accepted, const std::string& id) {
    return line({{"type", "benchmark"}, {"accepted", accepted}, {"model_id", id}, {"backend", "cpu"}});
}

std::string load(const std::string& path, const std::string& id) {
    return packet(json{{"type", "load_model"}, {"model", {{"path", path}, {"id", id}}}});
}

std::string voiced_pcm(unsigned ms) {
    // 16 samples per millisecond at 16 kHz: 50 ms gives 800 samples. The peak of 6000 fits in 16
    // bits.
    std::vector<std::int16_t> samples(ms * 16);
    for (std::size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(6000.0 * std::sin(2.0 * M_PI * 220.0 * i / 16000.0));
    }
    return pcm_bytes(samples);
}

// The track and the wall-clock time are fixed; callers overwrite single keys of the result to make
// the packets they need.
json audio_metadata(const std::string& session, std::uint64_t capture_us) {
    return {{"type", "audio"},
            {"session_id", session},
            {"track_id", "t"},
            {"capture_timestamp_us", capture_us},
            {"captured_at", 1'700'000'000'000}};
}

std::string stop(const std::string& session) {
    return packet(json{{"type", "stop_session"}, {"session_id", session}});
}

expected_line session_stopped(const std::string& session) {
    return line({{"type", "session_stopped"}, {"session_id", session}});
}

// Matched by these keys alone, so the words of the line go unchecked unless the caller sets
// check_word_capture_base. The span is in microseconds on the capture clock.
expected_line hypothesis(const std::string& session, bool final, std::uint64_t start_us,
                         std::uint64_t end_us) {
    return {{{"type", "hypothesis"},
             {"session_id", session},
             {"track_id", "t"},
             {"text", forced_text},
             {"final", final},
             {"audio_start_us", start_us},
             {"audio_end_us", end_us}},
            false};
}
