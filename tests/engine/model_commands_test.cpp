// "load_model" and "benchmark" through the built worker. The cases of each test run in
// one worker process, in order, so the loaded model and its id carry from case to case;
// every case that needs a model loads its own first.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "harness/worker_process.h"
#include "../shell/probe_table.h"

namespace {

using json = nlohmann::json;

// Must stay above the two paths built from it: namespace-scope objects of one source file are
// constructed in order of definition.
const std::string model_dir = STT_TEST_MODEL_DIR;
const std::string minimal_model = model_dir + "/minimal.bin";
const std::string forced_model = model_dir + "/forced-hello.bin";

// Keys stand in alphabetical order, as nlohmann::json writes its objects by default.
const char* const path_required_line =
    R"({"code":"MODEL_PATH_REQUIRED","message":"The model packet did not include a local path.","type":"model_error"})";
const char* const load_failed_line =
    R"({"code":"MODEL_LOAD_FAILED","message":"whisper.cpp could not load the selected model.","type":"model_error"})";

// The id is pasted in without JSON escaping, so it must hold no quote, backslash or control
// character. UTF-8 beyond ASCII can stand as it is, because the worker writes it unescaped.
std::string loaded_line(const std::string& id) {
    return R"({"backend":"cpu","model_id":")" + id + R"(","type":"model_loaded"})";
}

// The two values move separately: accepted is false once a load has failed, while the id remains
// that of the last load that succeeded.
std::string benchmark_line(bool accepted, const std::string& id) {
    return std::string(R"({"accepted":)") + (accepted ? "true" : "false") +
           R"(,"backend":"cpu","model_id":")" + id + R"(","type":"benchmark"})";
}

// Takes any JSON value, so that a case can also send null, a number or a string as the model. A
// braced list of pairs that each begin with a string becomes an object, which is why arrays are
// spelled json::array.
std::string load(const json& model) { return packet(json{{"type", "load_model"}, {"model", model}}); }

// Appended to a case to show what the worker holds after the loads before it.
const std::string benchmark = packet(std::string(benchmark_packet_text));

// Only builds the name and creates nothing. The process id keeps test processes running at the
// same time out of each other's files.
std::string scratch_path(const std::string& name) {
    return testing::TempDir() + "engine_tests_" + std::to_string(::getpid()) + "_" + name;
}

// The temporary stream closes at the end of its statement, so the bytes are flushed before the
// path is returned. A failed write is not reported.
std::string write_scratch_file(const std::string& name, const std::string& bytes) {
    const std::string path = scratch_path(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

// Stream buffer iterators keep whitespace bytes, which formatted reading would skip. A file that
// cannot be opened gives an empty string.
std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

}  // namespace

// The first of path, file and filename that holds a string decides, even if it names no file or is
// empty. Most rows pair a good path with a missing one, so taking the wrong key swaps success and
// failure. Order matters: the first row needs a worker without a model, and the last three expect
// "u", loaded by the row before them.
TEST(ModelCommands, PathSearch) {
    const std::string missing = scratch_path("missing.bin");
    // Each row gives a description, the packets sent back to back and the reply lines in order;
    // two loads and a benchmark make three lines.
    run_probe_table({
        {"benchmark before any load", benchmark, {benchmark_reply_line}},
        {"path is taken before file",
         load({{"id", "p"}, {"path", minimal_model}, {"file", missing}}),
         {loaded_line("p")}},
        {"path is taken before file even when it names no file",
         load({{"id", "q"}, {"path", missing}, {"file", minimal_model}}) + benchmark,
         {load_failed_line, benchmark_line(false, "p")}},
        {"file is taken before filename",
         load({{"id", "f"}, {"file", minimal_model}, {"filename", missing}}) +
             load({{"id", "g"}, {"file", missing}, {"filename", minimal_model}}),
         {loaded_line("f"), load_failed_line}},
        {"filename alone", load({{"id", "n"}, {"filename", minimal_model}}), {loaded_line("n")}},
        {"keys that are not strings are passed over",
         load({{"id", "s"}, {"path", 7}, {"file", minimal_model}}) +
             load({{"id", "t"}, {"path", nullptr}, {"file", json::array({minimal_model})}, {"filename", minimal_model}}) +
             load({{"id", "u"}, {"path", json::object({{"path", missing}})}, {"file", true}, {"filename", minimal_model}}),
         {loaded_line("s"), loaded_line("t"), loaded_line("u")}},
        {"an empty string ends the search and the loaded model stays",
         load({{"id", "e"}, {"path", ""}, {"file", missing}, {"filename", minimal_model}}) +
             load({{"id", "e"}, {"path", 7}, {"file", ""}, {"filename", minimal_model}}) + benchmark,
         {path_required_line, path_required_line, benchmark_line(true, "u")}},
        {"no model object with a path key, and the loaded model stays",
         packet(json{{"type", "load_model"}}) + load(minimal_model) + load(json::array({minimal_model})) +
             load(nullptr) + load(5) + load(json::object()) +
             load({{"id", "x"}, {"name", minimal_model}, {"url", minimal_model}, {"Path", minimal_model}}) +
             benchmark,
         {path_required_line, path_required_line, path_required_line, path_required_line,
          path_required_line, path_required_line, path_required_line, benchmark_line(true, "u")}},
        {"path keys outside the model object are ignored",
         packet(json{{"type", "load_model"}, {"path", minimal_model}, {"file", minimal_model},
                     {"filename", minimal_model}, {"id", "top"}}) +
             packet(json{{"type", "load_model"}, {"path", minimal_model}, {"model", {{"id", "m"}}}}) +
             benchmark,
         {path_required_line, path_required_line, benchmark_line(true, "u")}},
    });
}

// Separates failures that keep the loaded model from those that release it. An id of the wrong
// type is refused before the load, so "kept" is still accepted afterwards; a path that fails to
// load leaves "a" as a mere id with accepted false. Rows lean on earlier ones here too: the
// shortened file expects "again" from the row above it.
TEST(ModelCommands, LoadOutcomes) {
    const std::string missing = scratch_path("missing.bin");
    // This file exists and opens, so its load fails on the content, whereas the missing path fails
    // on opening.
    const std::string not_a_model = write_scratch_file("not-a-model.bin", "not a model file\n");
    // Ends in the middle of the weights. (whisper.cpp takes a file that ends before the
    // first tensor for an empty model, and loads it.)
    const std::string model_bytes = file_bytes(minimal_model);
    // Half the file, rounded down, ends inside the weights only while the data before them fills
    // less than half of minimal.bin; a replacement model has to keep that proportion.
    const std::string damaged = write_scratch_file("damaged.bin", model_bytes.substr(0, model_bytes.size() / 2));
    // Built with a count because the literal "\0" would append nothing. If the path were cut at
    // the NUL, it would name the real minimal.bin and the load would succeed, which the expected
    // failure rules out.
    const std::string with_nul = minimal_model + std::string(1, '\0');
    const std::string with_nul_inside = minimal_model + std::string(1, '\0') + ".other";
    // A user's folder name beyond ASCII: the path goes to the file system as UTF-8 on
    // POSIX and as UTF-16 on Windows.
    const std::string wide_dir = scratch_path("J\xc3\xbcrgen \xe5\xa3\xb0\xe9\x9f\xb3");
    ::mkdir(wide_dir.c_str(), 0700);
    // A hex escape swallows every hex digit that follows it. The "l" after \xa8 ends this one; a
    // letter from a to f there would change the byte.
    const std::string wide_path = wide_dir + "/mod\xc3\xa8le.bin";
    // A full copy of a model that loads, so a failure in that row points to the path and not to
    // the content.
    std::ofstream(wide_path, std::ios::binary) << model_bytes;

    // On POSIX the device names are ordinary file names, so their row relies on no such files
    // existing in the working directory or the model directory.
    run_probe_table({
        {"a load with an id", load({{"id", "first"}, {"path", minimal_model}}) + benchmark,
         {loaded_line("first"), benchmark_line(true, "first")}},
        {"a load without an id is unknown after an earlier id",
         load({{"path", forced_model}}) + benchmark,
         {loaded_line("unknown"), benchmark_line(true, "unknown")}},
        {"an empty id", load({{"id", ""}, {"path", minimal_model}}) + benchmark,
         {loaded_line(""), benchmark_line(true, "")}},
        {"an id that is not a string is refused before the load",
         load({{"id", "kept"}, {"path", minimal_model}}) + load({{"id", 5}, {"path", forced_model}}) +
             load({{"id", nullptr}, {"path", forced_model}}) +
             load({{"id", json::object({{"id", "x"}})}, {"path", forced_model}}) +
             load({{"id", false}, {"path", missing}}) + benchmark,
         {loaded_line("kept"), wrong_key_type_line, wrong_key_type_line, wrong_key_type_line,
          wrong_key_type_line, benchmark_line(true, "kept")}},
        {"a file that is not a model releases the loaded one",
         load({{"id", "a"}, {"path", minimal_model}}) + load({{"id", "b"}, {"path", not_a_model}}) + benchmark,
         {loaded_line("a"), load_failed_line, benchmark_line(false, "a")}},
        {"a path naming no file releases the loaded one",
         load({{"id", "c"}, {"path", forced_model}}) + load({{"id", "d"}, {"path", missing}}) + benchmark,
         {loaded_line("c"), load_failed_line, benchmark_line(false, "c")}},
        {"a directory, then a load after failures",
         load({{"id", "dir"}, {"path", model_dir}}) + load({{"id", "again"}, {"path", minimal_model}}) + benchmark,
         {load_failed_line, loaded_line("again"), benchmark_line(true, "again")}},
        {"a model file cut short", load({{"id", "cut"}, {"path", damaged}}) + benchmark,
         {load_failed_line, benchmark_line(false, "again")}},
        {"a NUL byte in the path opens no file",
         load({{"id", "h"}, {"path", minimal_model}}) + load({{"id", "i"}, {"path", with_nul}}) +
             load({{"id", "j"}, {"file", with_nul_inside}}) + benchmark,
         {loaded_line("h"), load_failed_line, load_failed_line, benchmark_line(false, "h")}},
        {"a path with characters beyond ASCII",
         load({{"id", "\xc3\xbc"}, {"path", wide_path}}) + benchmark,
         {loaded_line("\xc3\xbc"), benchmark_line(true, "\xc3\xbc")}},
        {"device names, which Windows opens in every folder, and its device namespace",
         load({{"id", "k"}, {"path", minimal_model}}) + load({{"id", "l"}, {"path", "CON"}}) +
             load({{"id", "l"}, {"path", model_dir + "/nul.bin"}}) + load({{"id", "l"}, {"path", "COM1:"}}) +
             load({{"id", "l"}, {"path", "\\\\.\\pipe\\stt-none"}}) + benchmark,
         {loaded_line("k"), load_failed_line, load_failed_line, load_failed_line, load_failed_line,
          benchmark_line(false, "k")}},
        {"the same path twice", load({{"id", "r"}, {"path", forced_model}}) + load({{"id", "r"}, {"path", forced_model}}) + benchmark,
         {loaded_line("r"), loaded_line("r"), benchmark_line(true, "r")}},
    });

    // Files go first, since rmdir removes only an empty directory and wide_path lies inside
    // wide_dir.
    for (const std::string& path : {not_a_model, damaged, wide_path}) ::unlink(path.c_str());
    ::rmdir(wide_dir.c_str());
}
