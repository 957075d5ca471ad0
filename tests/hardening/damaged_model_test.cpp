// Damaged copies of the minimal model, made at run time from its bytes. whisper.cpp's
// loader trusts the file: each of these once ended the worker, took gigabytes, leaked
// the weights or loaded a model that failed at its first decode. Each load must now be
// answered MODEL_LOAD_FAILED with the earlier model released, and the same worker must
// then load a good model and transcribe with it. Run sanitized, as CI runs the suite, a
// leak shows as a report on the worker's standard error, which must stay empty.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "case_table.h"
#include "harness/worker_process.h"

#if defined(__SANITIZE_ADDRESS__)
#define STT_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define STT_TEST_ASAN 1
#endif
#endif

namespace {

using json = nlohmann::json;

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::uint32_t u32_at(const std::string& bytes, std::size_t at) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
    return value;
}

void put_u32(std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (8 * i) & 0xFF);
}

std::string u32_bytes(std::uint32_t value) {
    std::string bytes(4, '\0');
    put_u32(bytes, 0, value);
    return bytes;
}

std::string with_u32(std::string bytes, std::size_t at, std::uint32_t value) {
    put_u32(bytes, at, value);
    return bytes;
}

// The hyper-parameters, in file order after the magic.
enum hparam : std::size_t {
    n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer,
    n_text_ctx, n_text_state, n_text_head, n_text_layer, n_mels, ftype,
};

constexpr std::size_t at_hparam(hparam h) { return 4 + 4 * std::size_t{h}; }
constexpr std::size_t filters_at = 4 + 11 * 4;  // n_mel, n_fft, then the filters

// Where the sections of a model file start (f32 and f16 tensors only).
struct model_map {
    std::size_t vocabulary = 0;  // the token count
    std::size_t vocabulary_end = 0;  // the first tensor header
    std::size_t space_token = 0;  // the byte of the one-byte token " "
    std::vector<std::size_t> tensors;  // header offsets
};

model_map map_model(const std::string& model) {
    model_map map;
    map.vocabulary = filters_at + 8 + std::size_t{u32_at(model, filters_at)} * u32_at(model, filters_at + 4) * 4;
    std::size_t at = map.vocabulary + 4;
    for (std::uint32_t i = 0, count = u32_at(model, map.vocabulary); i < count; ++i) {
        const std::uint32_t length = u32_at(model, at);
        if (length == 1 && model[at + 4] == ' ') map.space_token = at + 4;
        at += 4 + length;
    }
    map.vocabulary_end = at;
    while (at + 12 <= model.size()) {
        map.tensors.push_back(at);
        const std::uint32_t dims = u32_at(model, at);
        std::size_t data = u32_at(model, at + 8) == 0 ? 4 : 2;
        for (std::uint32_t d = 0; d < dims; ++d) data *= u32_at(model, at + 12 + 4 * d);
        at += 12 + 4 * dims + u32_at(model, at + 4) + data;
    }
    return map;
}

// The model with its mel filter bank rebuilt as bands x bins, from its own values.
std::string with_filters(const std::string& model, const model_map& map, std::uint32_t bands,
                         std::uint32_t bins) {
    const std::string old = model.substr(filters_at + 8, map.vocabulary - filters_at - 8);
    std::string filters(std::size_t{bands} * bins * 4, '\0');
    for (std::size_t i = 0; i < filters.size(); ++i) filters[i] = old[i % old.size()];
    return model.substr(0, filters_at) + u32_bytes(bands) + u32_bytes(bins) + filters +
           model.substr(map.vocabulary);
}

// A directory of damaged files, removed with everything in it.
struct scratch_dir {
    std::string path;
    std::vector<std::string> files;

    scratch_dir() {
        std::string pattern = ::testing::TempDir() + "stt-damaged-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp " + pattern);
        path = pattern;
    }
    ~scratch_dir() {
        for (const std::string& file : files) ::unlink(file.c_str());
        ::rmdir(path.c_str());
    }
    std::string add(const std::string& name, const std::string& bytes) {
        files.push_back(path + "/" + name);
        std::ofstream(files.back(), std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        return files.back();
    }
};

struct damaged_file {
    std::string label;
    std::string path;
};

// Damaged copies of the minimal model, one for each way its load went wrong before.
std::vector<damaged_file> refused_files(scratch_dir& dir) {
    const std::string model = file_bytes(minimal_model);
    const model_map map = map_model(model);
    if (map.tensors.size() < 2 || map.space_token == 0) throw std::runtime_error("unexpected minimal model");
    const std::size_t first = map.tensors.front();
    const std::size_t last = map.tensors.back();
    const std::string head = model.substr(0, map.vocabulary_end);  // 0.6 MB: no tensors
    const std::size_t last_name = last + 12 + 4 * u32_at(model, last);

    std::string extra_tokens;  // 51865 in all, while n_vocab says 51864
    for (std::uint32_t i = u32_at(model, map.vocabulary); i < 51865; ++i) {
        const std::string token = "<extra " + std::to_string(i) + ">";
        extra_tokens += u32_bytes(static_cast<std::uint32_t>(token.size())) + token;
    }
    std::string renamed_tensor = model;
    renamed_tensor[last_name] = 'X';
    std::string renamed_space = model;
    renamed_space[map.space_token] = '\x7f';
    // The last tensor dropped and the first one written twice: as many records as tensors.
    const std::string twice = model.substr(0, last) + model.substr(first, map.tensors[1] - first);

    // Written one at a time: together they would take a quarter of a gigabyte.
    std::vector<damaged_file> damaged;
    auto add = [&](const std::string& label, const std::string& bytes) {
        damaged.push_back({label, dir.add(std::to_string(damaged.size()) + ".bin", bytes)});
    };
    add("cut in the weights", model.substr(0, model.size() / 2));
    add("cut inside the last tensor", model.substr(0, model.size() - 1));
    add("a tensor of five dimensions", with_u32(model, first, 5));
    add("a tensor of no dimensions", with_u32(model, first, 0));
    add("a tensor name of negative length", with_u32(model, first + 4, 0xFFFFFFFF));
    add("a tensor of an unknown type", with_u32(model, first + 8, 1000));
    add("a token longer than the file", with_u32(model, map.vocabulary + 4, 0x7FFFFFFF));
    add("a negative vocabulary size", with_u32(model, map.vocabulary, 0x80000000));
    add("no tensors at all", head);
    add("n_audio_head 0", with_u32(model, at_hparam(n_audio_head), 0));
    add("n_text_head 3, which does not divide the state", with_u32(model, at_hparam(n_text_head), 3));
    add("ftype -1", with_u32(model, at_hparam(ftype), 0xFFFFFFFF));
    add("n_text_state 65535", with_u32(model, at_hparam(n_text_state), 65535));
    add("n_text_layer 2^24", with_u32(model, at_hparam(n_text_layer), 1u << 24));
    add("n_audio_state 0", with_u32(model, at_hparam(n_audio_state), 0));
    add("no tensors, n_audio_state 1024", with_u32(head, at_hparam(n_audio_state), 1024));
    add("no tensors, n_audio_state 2^20", with_u32(head, at_hparam(n_audio_state), 1u << 20));
    add("no tensors, n_audio_ctx 2^24", with_u32(head, at_hparam(n_audio_ctx), 1u << 24));
    add("no tensors, n_audio_ctx 65536", with_u32(head, at_hparam(n_audio_ctx), 65536));
    add("no tensors, n_text_ctx 2^24", with_u32(head, at_hparam(n_text_ctx), 1u << 24));
    add("no tensors, n_vocab 1000", with_u32(head, at_hparam(n_vocab), 1000));
    add("no tensors, n_mels 128", with_u32(head, at_hparam(n_mels), 128));
    add("no tensors, ftype 0", with_u32(head, at_hparam(ftype), 0));
    add("10 million empty tokens",
        model.substr(0, map.vocabulary) + u32_bytes(10'000'000) + std::string(40'000'000, '\0'));
    add("51865 tokens, n_vocab 51864",
        model.substr(0, map.vocabulary) + u32_bytes(51865) +
            model.substr(map.vocabulary + 4, map.vocabulary_end - map.vocabulary - 4) + extra_tokens +
            model.substr(map.vocabulary_end));
    add("81 mel filters for n_mels 80", with_filters(model, map, 81, 201));
    add("128 mel filters for n_mels 80", with_filters(model, map, 128, 201));
    add("a 2 x 5000 mel filter bank", with_filters(model, map, 2, 5000));
    add("the one-byte token \" \" renamed", renamed_space);
    add("the last tensor renamed", renamed_tensor);
    add("one tensor twice, the last one missing", twice);
    add("cut where the last tensor header starts", model.substr(0, last));
    add("cut in the last tensor header's fields", model.substr(0, last + 6));
    add("cut in the last tensor's name", model.substr(0, last_name + 3));
    add("a tail of a tensor header's size", model + std::string(12, '\0'));
    return damaged;
}

const expected_line load_failed = line({{"type", "model_error"},
                                        {"code", "MODEL_LOAD_FAILED"},
                                        {"message", "whisper.cpp could not load the selected model."}});

// Half a second of speech and the stop: the loaded model must give the forced model's
// text as a partial and as the final.
table_case transcribes(const std::string& label, const std::string& session) {
    return {label, packet(audio_metadata(session, 0), voiced_pcm(500)) + stop(session),
            {hypothesis(session, false, 0, 500'000), hypothesis(session, true, 0, 500'000),
             session_stopped(session)}};
}

// A refused load, the model it released, and a good load that transcribes.
table_case refused_then_good_load(const damaged_file& file, const std::string& session) {
    table_case c = transcribes(file.label, session);
    c.packets = load(file.path, file.label) + packet(json{{"type", "benchmark"}}) + load(forced_model, "forced") +
                c.packets;
    c.expected.insert(c.expected.begin(),
                      {load_failed, benchmark_reply(false, "forced"), model_loaded("forced")});
    return c;
}

TEST(DamagedModelFiles, AreRefusedAndTheNextGoodModelTranscribes) {
    scratch_dir dir;
    std::vector<table_case> cases;
    for (const damaged_file& file : refused_files(dir)) {
        cases.push_back(refused_then_good_load(file, "s" + std::to_string(cases.size())));
    }
    // Taken as whisper.cpp's loader takes it: a tail too short for a tensor header.
    table_case tail = transcribes("a tail shorter than a tensor header", "tail");
    tail.packets = load(dir.add("tail.bin", file_bytes(forced_model) + std::string(11, '\0')), "tail") + tail.packets;
    tail.expected.insert(tail.expected.begin(), model_loaded("tail"));
    cases.push_back(tail);

    run_table(load(forced_model, "forced"), {model_loaded("forced")}, cases);
}

// Opens the named pipe for writing without blocking, once the worker has had ample
// time: a reader blocked in open then returns and reads the end of the file, so a
// worker that waits for a writer fails the test instead of hanging it.
struct pipe_writer_of_last_resort {
    std::string pipe;
    bool worker_waited = false;
    bool done = false;
    std::mutex mutex;
    std::condition_variable finished;
    std::thread thread;

    explicit pipe_writer_of_last_resort(std::string path) : pipe(std::move(path)) {
        thread = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex);
            if (finished.wait_for(lock, std::chrono::seconds(20), [this] { return done; })) return;
            while (!finished.wait_for(lock, std::chrono::milliseconds(50), [this] { return done; })) {
                const int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK);
                if (fd >= 0) {
                    worker_waited = true;
                    ::close(fd);
                }
            }
        });
    }
    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex);
            done = true;
        }
        finished.notify_all();
        thread.join();
    }
};

// A Windows worker never meets a POSIX named pipe, and Wine may block its server on one.
TEST(DamagedModelFiles, NamedPipeWithoutWriterIsRefusedAtOnce) {
    if (worker_runs_on_windows()) GTEST_SKIP() << "named pipes are for the native worker";
    scratch_dir dir;
    const std::string pipe = dir.path + "/pipe.bin";
    const std::string link = dir.path + "/link.bin";
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(pipe.c_str(), link.c_str()), 0);
    dir.files = {link, pipe};

    pipe_writer_of_last_resort writer(pipe);
    run_table(load(forced_model, "forced"), {model_loaded("forced")},
              {refused_then_good_load({"a named pipe with no writer", pipe}, "pipe"),
               refused_then_good_load({"a link to that pipe", link}, "link")});
    writer.stop();
    EXPECT_FALSE(writer.worker_waited) << "the worker waited for a writer of the named pipe";
}

// The worker's peak resident memory over a run, in kB, with the replies checked: the
// ready line, then one line per expected line, stderr empty and exit status 0.
long peak_kb_of_run(const std::string& input, const std::vector<expected_line>& expected,
                    const std::string& figure_file) {
    worker_options options;
    options.command = {STT_PEAK_RSS_PATH, figure_file};
    for (const std::string& word : worker_command()) options.command.push_back(word);
    const worker_run run = run_worker(input, options);
    EXPECT_EQ(run.err, "") << "the worker wrote to standard error";
    EXPECT_EQ(run.exit_status, 0);
    const std::vector<std::string> lines = output_lines(run);
    EXPECT_EQ(lines.size(), expected.size() + 1);
    if (!lines.empty()) {
        EXPECT_EQ(lines.front(), ready_line);
    }
    for (std::size_t i = 1; i < lines.size() && i <= expected.size(); ++i) {
        EXPECT_EQ(lines[i], expected[i - 1].pattern.dump()) << "line " << i;
    }
    long kb = -1;
    if (std::FILE* in = std::fopen(figure_file.c_str(), "r")) {
        if (std::fscanf(in, "%ld", &kb) != 1) kb = -1;
        std::fclose(in);
    }
    ::unlink(figure_file.c_str());
    return kb;
}

// Every refused file loaded 20 times: the sanitized worker reports no leak, and the plain
// one peaks within 16 MB of a worker that only started (one leaked copy of the minimal
// model's weights is 8 MB, so twenty would show as 160).
TEST(DamagedModelFiles, RefusedRepeatedlyLeakNothingAndKeepThePeak) {
    constexpr int repeats = 20;
    scratch_dir dir;
    const std::vector<damaged_file> files = refused_files(dir);
    std::string input;
    std::vector<expected_line> expected;
    for (int i = 0; i < repeats; ++i) {
        for (const damaged_file& file : files) {
            input += load(file.path, file.label);
            expected.push_back(load_failed);
        }
    }
    const std::string figure = dir.path + "/peak";
    const long started_kb = peak_kb_of_run("", {}, figure);
    const long refused_kb = peak_kb_of_run(input, expected, figure);
    const long loaded_kb = peak_kb_of_run(load(minimal_model, "m"), {model_loaded("m")}, figure);
    ASSERT_GT(started_kb, 0);
    ASSERT_GT(refused_kb, 0);
    std::printf("peak resident memory: started only %.1f MB; %zu refused loads %.1f MB (%+.1f MB); "
                "the minimal model loaded once %.1f MB\n",
                started_kb / 1024.0, expected.size(), refused_kb / 1024.0, (refused_kb - started_kb) / 1024.0,
                loaded_kb / 1024.0);
#ifndef STT_TEST_ASAN
    // Under AddressSanitizer freed blocks stay in quarantine, so only its leak report counts.
    if (!worker_runs_on_windows()) {
        EXPECT_LE(refused_kb - started_kb, 16 * 1024);
    }
#endif
}

}  // namespace
