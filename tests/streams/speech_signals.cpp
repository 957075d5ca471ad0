/*
 * Produces 16 kHz test audio either by computing sines and zeros or by having a script speak into
 * a temporary WAV file, which is then parsed here. The parser walks the RIFF chunks and accepts
 * sample data only after a matching format chunk. Failures are recorded as non-fatal and an empty
 * vector is returned, so the calling test keeps running and must cope with no samples.
 */
#include "speech_signals.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>

#include "harness/worker_process.h"

namespace {

constexpr unsigned samples_per_ms = 16;
constexpr double pi = 3.14159265358979323846;

// Reads up to four bytes, lowest first: 0x80 0x3E gives 0x3E80, or 16000. The caller must have
// checked that they lie within the string.
std::uint32_t little_endian(const std::string& bytes, size_t at, size_t width) {
    std::uint32_t value = 0;
    for (size_t i = 0; i < width; ++i) {
        // Without the unsigned char step, a byte of 0x80 or more could be sign-extended and set
        // all the higher bits.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
    }
    return value;
}

pcm_samples sine(unsigned ms, double hz, double peak) {
    pcm_samples samples(ms * samples_per_ms);
    for (size_t i = 0; i < samples.size(); ++i) {
        samples[i] = static_cast<std::int16_t>(std::lround(peak * std::sin(2 * pi * hz * i / 16000.0)));
    }
    return samples;
}

}  // namespace

pcm_samples spoken(const std::string& ssml) {
    static int made = 0;
    // The process id and the counter keep parallel test runs and repeated calls from sharing a
    // file.
    const std::string path = testing::TempDir() + "speech_" + std::to_string(::getpid()) + "_" +
                             std::to_string(++made) + ".wav";
    worker_options options;
    options.command = {"bash", STT_SPEAK_SCRIPT, ssml, path, "-m"};
    const worker_run run = run_worker("", options);
    EXPECT_EQ(run.exit_status, 0) << "speak.sh failed: " << run.err;
    if (run.exit_status != 0) return {};
    pcm_samples samples = read_wav_samples(path);
    std::remove(path.c_str());
    return samples;
}

pcm_samples read_wav_samples(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.size() < 12 || bytes.compare(0, 4, "RIFF") != 0 || bytes.compare(8, 4, "WAVE") != 0) {
        ADD_FAILURE() << path << " is not a WAV file";
        return {};
    }
    bool format_ok = false;
    for (size_t at = 12; at + 8 <= bytes.size();) {
        const std::string id = bytes.substr(at, 4);
        const size_t size = little_endian(bytes, at + 4, 4);
        const size_t body = at + 8;
        // A chunk that claims more bytes than the file holds ends the walk, so nothing is read
        // past the end.
        if (body + size > bytes.size()) break;
        if (id == "fmt " && size >= 16) {
            // The fields are the format tag (1 is PCM), channel count, sample rate and, at offset
            // 14, bits per sample.
            format_ok = little_endian(bytes, body, 2) == 1 && little_endian(bytes, body + 2, 2) == 1 &&
                        little_endian(bytes, body + 4, 4) == 16000 &&
                        little_endian(bytes, body + 14, 2) == 16;
        } else if (id == "data") {
            if (!format_ok) break;
            // An odd last byte is dropped: a size of 5 gives 2 samples.
            pcm_samples samples(size / 2);
            for (size_t i = 0; i < samples.size(); ++i) {
                samples[i] = static_cast<std::int16_t>(little_endian(bytes, body + 2 * i, 2));
            }
            return samples;
        }
        at = body + size + (size & 1);  // chunks are padded to an even length
    }
    ADD_FAILURE() << path << " holds no 16 kHz mono 16-bit PCM data";
    return {};
}

pcm_samples tone(unsigned ms) { return sine(ms, 440, 3000); }

pcm_samples hum(unsigned ms) { return sine(ms, 100, 400); }

pcm_samples silence(unsigned ms) { return pcm_samples(ms * samples_per_ms, 0); }

pcm_samples join(const std::vector<pcm_samples>& parts) {
    pcm_samples all;
    for (const pcm_samples& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
