// The model file is opened once: what the check read is what whisper.cpp's loader gets,
// whatever happens to the path or the file's head meanwhile.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "engine/model_file.h"
#include "engine/model_file_check.h"
#include "engine/model_loader.h"
#include "engine/transcribe.h"
#include "whisper.h"

namespace {

const std::string minimal_model = STT_TEST_MODEL_DIR "/minimal.bin";

void silent_log(ggml_log_level, const char*, void*) {}

std::string scratch_path(const std::string& name) {
    return testing::TempDir() + "model_loader_test_" + std::to_string(::getpid()) + "_" + name;
}

std::string file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// Where the blank token's one byte lies: the token " " is stored as length 1, then 0x20.
std::size_t blank_token_offset(const std::string& model) {
    const std::string needle("\x01\x00\x00\x00\x20", 5);
    const std::size_t at = model.find(needle);
    EXPECT_NE(at, std::string::npos);
    return at + 4;
}

// A context that decodes: whisper.cpp looks the blank token up at every decode and
// throws when it is missing.
bool decodes(whisper_context* ctx) {
    const std::vector<float> second(16000, 0.0f);
    try {
        return whisper_full(ctx, decoding_parameters(), second.data(), static_cast<int>(second.size())) == 0;
    } catch (const std::exception&) {
        return false;
    }
}

class ModelLoader : public testing::Test {
protected:
    void SetUp() override { whisper_log_set(silent_log, nullptr); }
};

TEST_F(ModelLoader, AFileRenamedOverThePathAfterTheOpenNeverReachesTheLoader) {
    const std::string good = file_bytes(minimal_model);
    std::string damaged = good;
    damaged[blank_token_offset(damaged)] = 'X';  // loads, then throws at every decode
    const std::string path = scratch_path("model.bin");
    const std::string replacement = scratch_path("replacement.bin");
    write_file(path, good);
    write_file(replacement, damaged);

    model_file file;
    ASSERT_TRUE(open_model_file(path, file));
    ASSERT_EQ(std::rename(replacement.c_str(), path.c_str()), 0);  // as a download renamed over it
    model_layout layout;
    EXPECT_EQ(check_model_file(file, layout), nullptr);
    whisper_context* ctx = load_checked_model(file, layout, whisper_context_default_params());
    close_model_file(file);
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(decodes(ctx));  // the file that was opened, not the one now at the path
    whisper_free(ctx);

    EXPECT_STREQ(model_file_refusal(path), "the vocabulary has no blank token");
    ::unlink(path.c_str());
}

TEST_F(ModelLoader, TheLoaderGetsTheCheckedHeadEvenWhenTheFileIsRewrittenInPlace) {
    std::string bytes = file_bytes(minimal_model);
    const std::string path = scratch_path("in-place.bin");
    write_file(path, bytes);

    model_file file;
    ASSERT_TRUE(open_model_file(path, file));
    model_layout layout;
    ASSERT_EQ(check_model_file(file, layout), nullptr);
    bytes[blank_token_offset(bytes)] = 'X';
    {
        std::fstream in_place(path, std::ios::binary | std::ios::in | std::ios::out);
        in_place.seekp(static_cast<std::streamoff>(blank_token_offset(bytes)));
        in_place.put('X');
    }
    whisper_context* ctx = load_checked_model(file, layout, whisper_context_default_params());
    ASSERT_NE(ctx, nullptr);
    EXPECT_TRUE(decodes(ctx));
    whisper_free(ctx);

    // Weights cut off after the check: the load fails and releases what it built.
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(bytes.size() - 4096)), 0);
    EXPECT_EQ(load_checked_model(file, layout, whisper_context_default_params()), nullptr);
    close_model_file(file);
    ::unlink(path.c_str());
}

TEST_F(ModelLoader, OnlyRegularFilesAreOpened) {
    const std::string fifo = scratch_path("pipe");
    const std::string link = scratch_path("link-to-pipe");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    ASSERT_EQ(::symlink(fifo.c_str(), link.c_str()), 0);
    const std::string dir = STT_TEST_MODEL_DIR;
    for (const std::string& path : {fifo, link, dir, std::string("/dev/null"), std::string(""),
                                    scratch_path("missing.bin")}) {
        model_file file;
        EXPECT_FALSE(open_model_file(path, file)) << path;
        EXPECT_EQ(file.handle, -1);
    }
    model_file file;
    ASSERT_TRUE(open_model_file(minimal_model, file));
    EXPECT_EQ(file.size, file_bytes(minimal_model).size());
    close_model_file(file);
    ::unlink(link.c_str());
    ::unlink(fifo.c_str());
}

}  // namespace
