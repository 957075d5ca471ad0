// How the worker parses metadata texts, through the built worker: one process runs the
// whole table.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "harness/worker_process.h"
#include "probe_table.h"

namespace {

const std::string bom = "\xEF\xBB\xBF";
const std::string benchmark = benchmark_packet_text;

// Each text travels with a payload that is itself a whole benchmark packet: a worker
// that left the payload unread would answer it as one more benchmark.
probe_case parse_case(const std::string& text, const char* expected_line) {
    return {printable(text), packet(text, packet(benchmark)), {expected_line}};
}

probe_case accepted(const std::string& text) { return parse_case(text, benchmark_reply_line); }
probe_case rejected(const std::string& text) { return parse_case(text, invalid_json_line); }

std::string with_note(const std::string& note_literal) {
    return R"({"type":"benchmark","note":)" + note_literal + "}";
}

}  // namespace

TEST(MetadataParse, OnlyOneJsonObjectIsAccepted) {
    using namespace std::string_literals;
    run_probe_table({
        accepted(benchmark),
        accepted(benchmark + "\n"),
        accepted(benchmark + "\r\n"),
        accepted(" \t\r\n" + benchmark),
        // A NUL byte ends the text for the parser: what follows it is never looked at.
        accepted(benchmark + "\0"s),
        accepted(benchmark + "\0 junk \xFF{\"type\":\"shutdown\"}"s),
        accepted(benchmark + " \0"s),
        accepted(bom + benchmark),
        accepted(with_note("\"\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\xA4\"")),
        accepted(with_note("1e308")),
        parse_case(R"({})", unknown_type_line),
        // Of repeated keys the last one counts.
        accepted(R"({"type":"nope","type":"benchmark"})"),
        parse_case(R"({"type":"benchmark","type":"nope"})", unknown_type_line),
        parse_case(R"({"type":"benchmark","type":5})", unknown_type_line),

        rejected(" "),
        rejected("nope"),
        rejected(R"({"type":"benchmark")"),
        rejected(R"({'type':'benchmark'})"),
        rejected(R"({type:"benchmark"})"),
        rejected(benchmark + "x"),
        rejected("[]"),
        rejected("[" + benchmark + "]"),
        rejected(R"("benchmark")"),
        rejected("1"),
        rejected("true"),
        rejected("false"),
        rejected("null"),
        rejected("\0"s + benchmark),
        rejected(R"({"type":"benchmark")" + "\0}"s),
        // A byte order mark is the three bytes EF BB BF, first in the text, at most once.
        rejected("\xEF" + benchmark),
        rejected("\xEF\xBB" + benchmark),
        rejected("\xEF\xBB\xBE" + benchmark),
        rejected(bom + bom + benchmark),
        rejected(" " + bom + benchmark),
        rejected(bom),
        rejected(benchmark + "//c"),
        rejected("//c\n" + benchmark),
        rejected("/*c*/" + benchmark),
        rejected(R"({"type":/*c*/"benchmark"})"),
        rejected(benchmark + "/*c*/"),
        rejected(benchmark + benchmark),
        rejected(benchmark + "\n" + benchmark),
        rejected(benchmark + ","),
        rejected(R"({"type":"benchmark",})"),
        rejected(with_note("\"a\x01z\"")),
        rejected(with_note("\"a\tz\"")),
        rejected(with_note("\"a\nz\"")),
        rejected(with_note("\"a\x1Fz\"")),
        rejected(with_note("\"\x80\"")),              // lone continuation byte
        rejected(with_note("\"\xC3\"")),              // sequence cut short
        rejected(with_note("\"\xC0\xAF\"")),          // overlong form
        rejected(with_note("\"\xED\xA0\x80\"")),      // encoded surrogate
        rejected(with_note("\"\xF4\x90\x80\x80\"")),  // beyond U+10FFFF
        rejected(with_note("\"\xFF\"")),
        rejected(with_note(R"("\ud800")")),           // lone surrogate escape
        rejected(with_note("1e400")),
        rejected(with_note("-1e400")),
        rejected(with_note("NaN")),
    });
}
