// Sessions and tracks through the built worker, with the generated models: spoken and
// synthetic audio in 20 ms packets, sent as fast as the worker reads them.
//
// What each track should write is worked out from its audio alone, by the track rules:
// a packet is voiced at an RMS of 0.012; a silent track keeps a 400 ms pre-roll; an
// utterance is final 750 ms (capture clock) after its last voice; nothing is transcribed
// before half a second is buffered. The one timing fact checked is the lower bound on
// the spacing of partials, which holds whatever the speed of the machine.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <set>
#include <string>
#include <vector>

#include "harness/worker_process.h"
#include "speech_signals.h"

namespace {

using json = nlohmann::json;

constexpr std::size_t packet_samples = 320;  // 20 ms at 16 kHz
constexpr std::uint64_t packet_us = 20000;
// At 16 kHz 6400 samples are 400 ms, and the 8000 of min_transcribe_samples below are half a
// second.
constexpr std::size_t preroll_samples = 6400;
constexpr std::size_t min_transcribe_samples = 8000;
constexpr std::uint64_t final_silence_us = 750000;
// Upper limit for audio_between when a feed is sent to its end: the limit itself is excluded, and
// no packet is captured that late.
constexpr std::uint64_t no_end = std::numeric_limits<std::uint64_t>::max();

// Far in the past, so every latency is the plain difference of the two clocks.
constexpr std::uint64_t default_wall_offset_ms = 1'700'000'000'000;

// What the forced model is expected to say on every attempt, whatever the audio.
// expect_hypothesis_shape also counts on its splitting into the two words "Hello" and "world.".
const std::string forced_text = "Hello world.";

// One packet as make_feed cuts it. capture_us is the time of its first sample, so its end is
// capture_us plus the length of its samples.
struct pcm_packet {
    std::uint64_t capture_us = 0;
    pcm_samples samples;
};

// One track's audio as a host sends it; "captured_at" is wall_offset_ms + capture_us / 1000.
struct feed {
    std::string session;
    std::string track;
    std::uint64_t wall_offset_ms = default_wall_offset_ms;
    std::vector<pcm_packet> packets;
};

// Packet n is stamped start_us + n * 20000: with start_us at 10000000, the samples from index 640
// on are packet 2, at 10040000. The division by packet_samples is exact because the index moves in
// whole packets. Empty audio gives a feed without packets.
feed make_feed(const std::string& session, const std::string& track, std::uint64_t start_us,
               const pcm_samples& samples, std::uint64_t wall_offset_ms = default_wall_offset_ms) {
    feed f{session, track, wall_offset_ms, {}};
    for (std::size_t at = 0; at < samples.size(); at += packet_samples) {
        pcm_packet p{start_us + at / packet_samples * packet_us, {}};
        p.samples.assign(samples.begin() + at, samples.begin() + std::min(at + packet_samples, samples.size()));
        // A short tail is filled up with zeros, so every packet is a full 20 ms. The zeros count
        // as buffered audio and lower the RMS of that last packet.
        p.samples.resize(packet_samples, 0);
        f.packets.push_back(std::move(p));
    }
    return f;
}

// The feed's packets captured in [from_us, to_us).
std::vector<pcm_packet> packets_in(const feed& f, std::uint64_t from_us, std::uint64_t to_us) {
    // A packet is chosen by its start and taken whole. As the upper limit is excluded,
    // neighbouring ranges that share a limit give each packet once, which lets a test split a feed
    // at a stop or a removal. Use the same limits here and in audio_between, or the expectation
    // describes other audio than was sent.
    std::vector<pcm_packet> chosen;
    for (const pcm_packet& p : f.packets) {
        if (p.capture_us >= from_us && p.capture_us < to_us) chosen.push_back(p);
    }
    return chosen;
}

// Keeps the capture times as they are, so leaving out a part leaves a gap on the capture clock,
// just as the worker sees it.
std::vector<pcm_packet> concatenated(const std::vector<std::vector<pcm_packet>>& parts) {
    std::vector<pcm_packet> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The ids may be empty or hold line feeds, since the tests use both. Packed without samples, this
// metadata also serves as an audio message with an empty payload.
json audio_metadata(const std::string& session, const std::string& track, std::uint64_t capture_us,
                    std::uint64_t captured_at_ms) {
    return {{"type", "audio"},
            {"session_id", session},
            {"track_id", track},
            {"capture_timestamp_us", capture_us},
            {"captured_at", captured_at_ms}};
}

// The framed "audio" packets of the feeds captured in [from_us, to_us), in capture
// order; packets captured together go in the order of the feeds.
std::string audio_between(const std::vector<const feed*>& feeds, std::uint64_t from_us,
                          std::uint64_t to_us) {
    // Points into the feeds instead of copying their samples, so the feeds must stay unchanged
    // until the bytes are built.
    struct item {
        std::uint64_t capture_us;
        const feed* source;
        const pcm_packet* p;
    };
    std::vector<item> items;
    for (const feed* f : feeds) {
        for (const pcm_packet& p : f->packets) {
            if (p.capture_us >= from_us && p.capture_us < to_us) items.push_back({p.capture_us, f, &p});
        }
    }
    // The sort must be stable: tracks that start together have equal capture times throughout, and
    // an unstable sort could send them in an order that differs from that of the feeds.
    std::stable_sort(items.begin(), items.end(),
                     [](const item& a, const item& b) { return a.capture_us < b.capture_us; });
    std::string bytes;
    for (const item& i : items) {
        // Capture times in these tests are whole milliseconds, so the division loses nothing. With
        // an offset of 1650000000123, a packet at 10020000 us is stamped 1650000010143.
        bytes += packet(audio_metadata(i.source->session, i.source->track, i.capture_us,
                                       i.source->wall_offset_ms + i.capture_us / 1000),
                        pcm_bytes(i.p->samples));
    }
    return bytes;
}

// This and the four helpers below build control messages, which carry metadata and no payload.
std::string load_model(const std::string& path, const std::string& id) {
    return packet(json{{"type", "load_model"}, {"model", {{"path", path}, {"id", id}}}});
}
std::string start_session(const std::string& session) {
    return packet(json{{"type", "start_session"}, {"session", {{"id", session}}}});
}
std::string add_track(const std::string& session, const std::string& track) {
    // A track is named by "source_uuid" inside "track" here, but by a flat "track_id" in audio and
    // remove_track. Both must hold the same string for the messages to mean one track.
    return packet(json{{"type", "add_track"}, {"session_id", session}, {"track", {{"source_uuid", track}}}});
}
std::string remove_track(const std::string& session, const std::string& track) {
    return packet(json{{"type", "remove_track"}, {"session_id", session}, {"track_id", track}});
}
std::string stop_session(const std::string& session) {
    return packet(json{{"type", "stop_session"}, {"session_id", session}});
}

// The worker's own voice test, in the same arithmetic, so edge packets of speech
// count the same on both sides.
bool is_voiced(const pcm_samples& samples) {
    // The threshold is near a constant level of 393 in 16-bit units: 400 gives 0.0122 and is
    // voiced, 390 gives 0.0119 and is not. Changing the arithmetic or the threshold here without
    // the worker shifts onsets and ends in expected_utterances by whole packets.
    double sum_of_squares = 0.0;
    for (std::int16_t s : samples) {
        // The scaling is done in float and is exact, the factor being a power of two; the squares
        // are then summed in double.
        const double x = static_cast<float>(s) * (1.0f / 32768.0f);
        sum_of_squares += x * x;
    }
    return std::sqrt(sum_of_squares / static_cast<double>(samples.size())) >= 0.012;
}

// Cuts the audio keep_ms after the end of its last voiced 20 ms packet.
pcm_samples ending_after_last_voice(const pcm_samples& samples, unsigned keep_ms) {
    // Stays 0 when no packet is voiced, in which case just the first keep_ms are kept.
    std::size_t voiced_end = 0;
    for (std::size_t at = 0; at < samples.size(); at += packet_samples) {
        const std::size_t end = std::min(at + packet_samples, samples.size());
        if (is_voiced(pcm_samples(samples.begin() + at, samples.begin() + end))) voiced_end = end;
    }
    // There are 16 samples in a millisecond, so 200 ms adds 3200. The result is capped at the
    // length of the audio, so no silence is made up when the input ends sooner.
    return pcm_samples(samples.begin(), samples.begin() + std::min(samples.size(), voiced_end + keep_ms * 16));
}

// The value open means that no final is due. It covers an utterance whose input ends, whose track
// is removed, or which has too little audio when its session stops.
enum class ending { open, by_silence, by_stop };

// Filled by expected_utterances as the packets go by; stopped may later change how it ends. The
// first two members are set by position when an utterance is pushed, so their order matters.
struct expected_utterance {
    std::uint64_t audio_start_us = 0;        // first buffered sample
    std::uint64_t onset_us = 0;              // capture time of its first voiced packet
    // The end of the last voiced packet, not its start; the 750 ms of silence are counted from
    // here.
    std::uint64_t last_voice_end_us = 0;
    std::uint64_t first_partial_end_us = 0;  // end of the first packet with 0.5 s buffered; 0: none
    std::uint64_t end_us = 0;                // end of its last packet
    std::size_t samples = 0;                 // buffered at that end
    ending how = ending::open;
};

// The utterances a fresh track makes of these packets, all taken.
std::vector<expected_utterance> expected_utterances(const std::vector<pcm_packet>& packets) {
    // Plays the track rules packet by packet. Take 500 ms of silence, a voiced second, then
    // silence: the pre-roll has moved the buffer start to 100000 us at the onset, half a second is
    // buffered at 600000, the last voice ends at 1500000, and the final comes with the packet
    // ending at 2260000. Packets must be in capture order, or the unsigned differences wrap.
    std::vector<expected_utterance> utterances;
    std::size_t buffered = 0;
    std::uint64_t buffer_start_us = 0;
    bool in_speech = false;
    for (const pcm_packet& p : packets) {
        // An empty buffer takes its start from the next packet, at the beginning and again after a
        // final. No pre-roll is carried over from the finished utterance, so the next one can
        // start no earlier than where that one ended.
        if (buffered == 0) buffer_start_us = p.capture_us;
        buffered += p.samples.size();
        // For a full packet this is 320 * 1000000 / 16000 = 20000 us after its capture time.
        const std::uint64_t end_us = p.capture_us + p.samples.size() * 1000000 / 16000;
        if (is_voiced(p.samples)) {
            // The utterance begins at the start of the buffer, which includes the pre-roll, while
            // its onset is this packet. Pushing it before the next lines makes back() refer to it.
            if (!in_speech) utterances.push_back({buffer_start_us, p.capture_us});
            in_speech = true;
            utterances.back().last_voice_end_us = end_us;
        } else if (!in_speech && buffered > preroll_samples) {
            // The start moves forward by the dropped audio: 6720 buffered samples drop 320, which
            // is 20000 us. This happens on silent packets outside speech, so the onset packet
            // comes on top of a full pre-roll and an utterance in progress is never trimmed.
            buffer_start_us += (buffered - preroll_samples) * 1000000 / 16000;
            buffered = preroll_samples;
        }
        // Silence between utterances must not move the end of a finished one, and before the first
        // utterance back() would have nothing to refer to.
        if (!in_speech) continue;
        expected_utterance& u = utterances.back();
        u.end_us = end_us;
        u.samples = buffered;
        // Since 750 ms is not a multiple of 20 ms, unbroken packets reach the limit at 760 ms
        // after the last voice. A voiced packet has just moved last_voice_end_us to its own end,
        // so it never ends the utterance, even after a long gap.
        const bool final = end_us - u.last_voice_end_us >= final_silence_us;
        // With unbroken packets the silence alone is over half a second, so the sample count can
        // hold back a final only after a gap in capture. The utterance then stays open and goes on
        // buffering.
        if (final && buffered >= min_transcribe_samples) {
            u.how = ending::by_silence;
            buffered = 0;
            in_speech = false;
        } else if (!final && buffered >= min_transcribe_samples && u.first_partial_end_us == 0) {
            // Set once, at the first packet with enough audio. Later partials depend on the speed
            // of the machine and are checked by their spacing and order, not predicted.
            u.first_partial_end_us = end_us;
        }
    }
    return utterances;
}

// After a stop_session: an open utterance with enough audio gets its final there.
std::vector<expected_utterance> stopped(std::vector<expected_utterance> utterances) {
    // Earlier utterances already have their finals, so just the last one can change. Its end_us
    // stays the end of its last packet, which is the stop time when the packets run up to the
    // stop.
    if (!utterances.empty() && utterances.back().how == ending::open &&
        utterances.back().samples >= min_transcribe_samples) {
        utterances.back().how = ending::by_stop;
    }
    return utterances;
}

// For a track that is removed and used again: each life is worked out by its own call of
// expected_utterances, so neither buffer nor speech state passes from one to the next.
std::vector<expected_utterance> then(std::vector<expected_utterance> first,
                                     const std::vector<expected_utterance>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

void expect_clean_exit(const worker_run& run) {
    EXPECT_EQ(run.err, "") << "the worker wrote to standard error";
    EXPECT_EQ(run.exit_status, 0);
}

std::set<std::string> keys_of(const json& object) {
    std::set<std::string> keys;
    for (const auto& item : object.items()) keys.insert(item.key());
    return keys;
}

// Compared as a whole set, so an extra key in the message fails just as a missing one does.
const std::set<std::string> hypothesis_keys = {
    "audio_end_us", "audio_start_us", "backend", "emitted_at_ms", "final", "incomplete_word",
    "inference_ms", "model_id", "new_utterance", "session_id", "text", "track_id", "type", "words"};

bool has_type(const json& message, const std::string& type) {
    // Looked up with find because indexing a const json object with a missing key is undefined; a
    // message without a type is simply of another type.
    const auto it = message.find("type");
    return it != message.end() && *it == type;
}

// A hypothesis with all its keys, so the checks below may read any of them.
bool is_hypothesis(const json& message) {
    return has_type(message, "hypothesis") && keys_of(message) == hypothesis_keys;
}

// A hypothesis with the wrong keys is reported here and then left out, so the checks that follow
// can index the rest without testing for each key.
std::vector<json> hypotheses_in(const std::vector<json>& replies) {
    std::vector<json> found;
    for (const json& m : replies) {
        if (!has_type(m, "hypothesis")) continue;
        EXPECT_EQ(keys_of(m), hypothesis_keys) << m.dump();
        if (is_hypothesis(m)) found.push_back(m);
    }
    return found;
}

// Selects by type alone, so a malformed hypothesis is reported once by hypotheses_in and does not
// also disturb the comparison of the control replies.
std::vector<json> other_replies(const std::vector<json>& replies) {
    std::vector<json> found;
    std::copy_if(replies.begin(), replies.end(), std::back_inserter(found),
                 [](const json& m) { return !has_type(m, "hypothesis"); });
    return found;
}

// Blanks are dropped because the words carry none, while the text has them between its words.
std::string without_blanks(const std::string& text) {
    std::string kept;
    for (char c : text) {
        if (c != ' ' && c != '\t' && c != '\r' && c != '\n') kept += c;
    }
    return kept;
}

std::uint64_t u64(const json& value) { return value.get<std::uint64_t>(); }

// The message on its own: its keys, their types, and its words against its own stamps.
void expect_hypothesis_shape(const json& h, const feed& source, const std::string& model_id, bool forced) {
    SCOPED_TRACE(h.dump());
    static const std::set<std::string> word_keys = {"audio_end_ms", "audio_start_ms", "captured_at_ms",
                                                    "confidence", "latency_ms", "text"};
    // A failed ASSERT leaves this function but not its caller, which goes on with the same
    // message.
    ASSERT_EQ(keys_of(h), hypothesis_keys);
    EXPECT_EQ(h["backend"], "cpu");
    EXPECT_EQ(h["model_id"], model_id);
    // The types are checked before the values are read, since get throws on a mismatch. A negative
    // or fractional stamp fails here too, because the parser stores only non-negative integers as
    // unsigned.
    ASSERT_TRUE(h["audio_start_us"].is_number_unsigned() && h["audio_end_us"].is_number_unsigned() &&
                h["emitted_at_ms"].is_number_unsigned());
    ASSERT_TRUE(h["final"].is_boolean() && h["incomplete_word"].is_boolean() && h["new_utterance"].is_boolean());
    ASSERT_TRUE(h["inference_ms"].is_number());
    EXPECT_GE(h["inference_ms"].get<double>(), 0.0);
    ASSERT_TRUE(h["text"].is_string());
    const std::string text = h["text"];
    EXPECT_FALSE(text.empty());
    if (h["final"]) {
        EXPECT_FALSE(h["incomplete_word"]);
    }

    const std::uint64_t start_us = u64(h["audio_start_us"]);
    // Measured between the stamps and cut to whole milliseconds. The word times below are relative
    // to the start of the buffer and have to fit in it.
    const std::uint64_t duration_ms = (u64(h["audio_end_us"]) - start_us) / 1000;
    const std::uint64_t emitted_at_ms = u64(h["emitted_at_ms"]);
    // The first buffered sample's wall-clock stamp, as the feed sent it.
    const std::uint64_t track_captured_at_ms = source.wall_offset_ms + start_us / 1000;
    ASSERT_TRUE(h["words"].is_array());
    EXPECT_FALSE(h["words"].empty());
    std::string word_texts;
    double previous_start_ms = 0.0;
    for (const json& word : h["words"]) {
        ASSERT_EQ(keys_of(word), word_keys) << word;
        ASSERT_TRUE(word["text"].is_string() && word["confidence"].is_number() &&
                    word["audio_start_ms"].is_number() && word["audio_end_ms"].is_number() &&
                    word["captured_at_ms"].is_number_unsigned() && word["latency_ms"].is_number_unsigned())
            << word;
        const std::string word_text = word["text"];
        EXPECT_FALSE(word_text.empty());
        EXPECT_EQ(without_blanks(word_text), word_text) << "word with blanks";
        word_texts += word_text;
        EXPECT_GE(word["confidence"].get<double>(), 0.0) << word;
        EXPECT_LE(word["confidence"].get<double>(), 1.0) << word;
        const double start_ms = word["audio_start_ms"];
        const double end_ms = word["audio_end_ms"];
        // Words may start together but not go back; the first is compared with 0, which rules out
        // a negative start.
        EXPECT_GE(start_ms, previous_start_ms) << word;
        EXPECT_LE(start_ms, end_ms) << word;
        EXPECT_LE(end_ms, static_cast<double>(duration_ms)) << word << " ends after the buffer";
        previous_start_ms = start_ms;
        // The fraction of the word's start is cut, not rounded. With an offset of 1650000000123, a
        // buffer start at 10600000 us and a word at 412.7 ms, the stamp is 1650000010723 + 412 =
        // 1650000011135.
        const std::uint64_t captured_at_ms = track_captured_at_ms + static_cast<std::uint64_t>(start_ms);
        EXPECT_EQ(u64(word["captured_at_ms"]), captured_at_ms) << word;
        EXPECT_EQ(u64(word["latency_ms"]), emitted_at_ms - captured_at_ms) << word;
    }
    // Compares spelling and order at once: a lost, doubled or misplaced word changes the joined
    // string.
    EXPECT_EQ(without_blanks(text), word_texts) << "the words do not spell the text";
    if (forced) {
        EXPECT_EQ(text, forced_text);
        EXPECT_FALSE(h["incomplete_word"]);
        ASSERT_EQ(h["words"].size(), 2u);
        EXPECT_EQ(h["words"][0]["text"], "Hello");
        EXPECT_EQ(h["words"][1]["text"], "world.");
    }
}

// One track's hypotheses (picked from all of them by its ids) against its utterances:
// partials, then one final when the utterance ends; new_utterance on the first message
// only; the stamps of each utterance; partials spaced by the 600 ms rule.
// With the forced model every attempt has text, so the first partial comes exactly
// when half a second is buffered.
void expect_track_hypotheses(const std::vector<json>& all, const feed& source,
                             const std::vector<expected_utterance>& expected,
                             const std::string& model_id, bool forced) {
    // The ids are dumped as JSON so that a line feed or an empty id can be read in the failure
    // message.
    const std::string label = "track " + json(source.session).dump() + "/" + json(source.track).dump();
    SCOPED_TRACE(label);
    std::vector<std::vector<json>> groups(expected.size());
    // Moves forward only. A hypothesis is matched to an utterance by its exact buffer start, and
    // one that belongs to an earlier utterance runs the index to the end and fails. Utterances
    // passed over keep an empty group, which the second loop judges.
    std::size_t k = 0;
    for (const json& h : all) {
        if (h["session_id"] != source.session || h["track_id"] != source.track) continue;
        expect_hypothesis_shape(h, source, model_id, forced);
        const std::uint64_t start_us = u64(h["audio_start_us"]);
        while (k < expected.size() && expected[k].audio_start_us != start_us) ++k;
        if (k == expected.size()) {
            ADD_FAILURE() << "hypothesis of no expected utterance, or out of order: " << h.dump();
            return;
        }
        groups[k].push_back(h);
    }

    for (std::size_t i = 0; i < expected.size(); ++i) {
        const expected_utterance& u = expected[i];
        const std::vector<json>& group = groups[i];
        SCOPED_TRACE("utterance " + std::to_string(i) + " from " + std::to_string(u.audio_start_us) +
                     " us, voice " + std::to_string(u.onset_us) + ".." + std::to_string(u.last_voice_end_us));
        EXPECT_LE(u.audio_start_us, u.onset_us);
        const bool has_final = u.how != ending::open;
        // The last message is set aside when a final is due and the rest are held to be partials.
        // The test for an empty group keeps the iterator in range; the missing final is reported
        // just below.
        std::vector<json> partials(group.begin(), group.end() - (has_final && !group.empty() ? 1 : 0));
        if (has_final) {
            ASSERT_FALSE(group.empty()) << "no final";
            const json& final = group.back();
            EXPECT_TRUE(final["final"]) << final;
            EXPECT_EQ(u64(final["audio_end_us"]), u.end_us) << final;
            if (u.how == ending::by_silence) {
                EXPECT_GE(u64(final["audio_end_us"]) - u.last_voice_end_us, final_silence_us);
            }
        }
        // At least one partial is required once half a second was buffered before the end. A real
        // model may find no text at the first attempt, so the exact packet is demanded of the
        // forced model alone; others are held to the lower bound in the loop below.
        if (u.first_partial_end_us != 0) {
            ASSERT_FALSE(partials.empty()) << "no partial";
            if (forced) {
                EXPECT_EQ(u64(partials.front()["audio_end_us"]), u.first_partial_end_us);
            }
        } else {
            EXPECT_TRUE(partials.empty());
        }
        std::uint64_t previous_end_us = 0;
        for (std::size_t j = 0; j < partials.size(); ++j) {
            const json& p = partials[j];
            EXPECT_FALSE(p["final"]) << p;
            const std::uint64_t end_us = u64(p["audio_end_us"]);
            EXPECT_GE(end_us, u.first_partial_end_us) << p;
            // Strictly later, because a packet may lead to one transcript of its track at most.
            EXPECT_GT(end_us, previous_end_us) << "two transcripts of one packet: " << p;
            EXPECT_LE(end_us, u.end_us) << p;
            previous_end_us = end_us;
            if (j > 0) {
                // Leaves one millisecond of slack under the 600 ms. The rule is checked between
                // partials of one utterance; a final may follow a partial at once.
                EXPECT_GE(u64(p["emitted_at_ms"]), u64(partials[j - 1]["emitted_at_ms"]) + 599)
                    << "partials closer than 600 ms";
            }
        }
        for (std::size_t j = 0; j < group.size(); ++j) {
            // When an utterance has no partial, its final is the first message and carries the
            // flag.
            EXPECT_EQ(group[j]["new_utterance"], j == 0) << group[j];
        }
    }
}

// Every hypothesis comes from one of the feeds, and all of them come in capture order.
void expect_only_these_tracks(const std::vector<json>& hypotheses, const std::vector<const feed*>& feeds) {
    // Each transcript ends at the packet that caused it, and packets are sent in capture order, so
    // the ends never go back even across tracks. Equal ends are allowed: tracks share capture
    // times, and a stop flushes several at once.
    std::uint64_t previous_end_us = 0;
    for (const json& h : hypotheses) {
        const bool known = std::any_of(feeds.begin(), feeds.end(), [&](const feed* f) {
            return h["session_id"] == f->session && h["track_id"] == f->track;
        });
        EXPECT_TRUE(known) << "hypothesis of an unknown track: " << h.dump();
        EXPECT_GE(u64(h["audio_end_us"]), previous_end_us) << "out of capture order: " << h.dump();
        previous_end_us = u64(h["audio_end_us"]);
    }
}

// The occurrence-th "session_stopped" of session comes right after the finals of
// exactly these tracks, each ending at the stop, and after no other final of the stop.
void expect_stop_reply(const std::vector<json>& replies, const std::string& session, int occurrence,
                       std::uint64_t stop_us, const std::set<std::string>& flushed_tracks) {
    SCOPED_TRACE("stop_session " + json(session).dump() + " #" + std::to_string(occurrence));
    const json reply = {{"type", "session_stopped"}, {"session_id", session}};
    std::size_t at = 0;
    // The counter starts at -1 and rises only on a matching reply, so occurrence 0 is the first
    // match and 1 the second.
    for (int seen = -1; at < replies.size(); ++at) {
        if (replies[at] == reply && ++seen == occurrence) break;
    }
    ASSERT_LT(at, replies.size()) << "no such session_stopped";
    // Without this the unsigned subtraction below would wrap when there are fewer replies than
    // flushed tracks.
    ASSERT_GE(at, flushed_tracks.size());
    const std::size_t first = at - flushed_tracks.size();
    // A set, because the order of the flushed tracks is free. A track flushed twice still shows:
    // it takes the place of another, and the set comes out too small.
    std::set<std::string> flushed;
    for (std::size_t i = first; i < at; ++i) {
        const json& h = replies[i];
        ASSERT_TRUE(is_hypothesis(h)) << h.dump();
        EXPECT_EQ(h["session_id"], session) << h.dump();
        EXPECT_TRUE(h["final"]) << h.dump();
        EXPECT_EQ(u64(h["audio_end_us"]), stop_us) << h.dump();
        flushed.insert(h["track_id"].get<std::string>());
    }
    EXPECT_EQ(flushed, flushed_tracks);
    // Looks one reply further back for a final that was not expected; with no flushed tracks this
    // is the whole check. A final by silence with the same end would look alike, so choose stop
    // times at which no track of the session finishes by silence in its last packet.
    if (first > 0) {
        const json& before = replies[first - 1];
        EXPECT_FALSE(is_hypothesis(before) && before["session_id"] == session && before["final"] &&
                     u64(before["audio_end_us"]) == stop_us)
            << "one more final of the stop: " << before.dump();
    }
}

// These three replies are compared as whole objects, so an additional key would fail the tests.
json model_loaded(const std::string& id) {
    return {{"type", "model_loaded"}, {"model_id", id}, {"backend", "cpu"}};
}
json session_started(const std::string& session) {
    return {{"type", "session_started"}, {"session_id", session}};
}
json session_stopped(const std::string& session) {
    return {{"type", "session_stopped"}, {"session_id", session}};
}

std::size_t count_of(const std::vector<expected_utterance>& utterances, ending how) {
    return static_cast<std::size_t>(std::count_if(utterances.begin(), utterances.end(),
                                                  [&](const expected_utterance& u) { return u.how == how; }));
}

}  // namespace

// Real decoding of speech: three sentences with long pauses, then a fourth that the
// input cuts off 200 ms after its last voice.
TEST(TrackStreams, SpokenUtterancesGetPartialsThenOneFinalEachAndEndOfInputDropsTheLast) {
    // The 1300 ms breaks are well over the 750 ms that end an utterance. The exact lengths depend
    // on the speech generator, so the test asserts the shape of the expectation before it runs the
    // worker.
    const pcm_samples speech = spoken(
        R"(<speak>Good morning.<break time="1300ms"/>The weather is fine today.)"
        R"(<break time="1300ms"/>See you soon.<break time="1300ms"/>And one more thing</speak>)");
    ASSERT_FALSE(speech.empty());
    // The leading 600 ms are exactly 30 packets, so the cut made on the speech alone falls on the
    // same packet grid as the feed. Keeping 200 ms after the last voice is too little silence for
    // a final.
    const feed mic = make_feed("call", "mic", 0, join({silence(600), ending_after_last_voice(speech, 200)}));
    const std::vector<expected_utterance> expected = expected_utterances(mic.packets);
    ASSERT_EQ(expected.size(), 4u) << "the spoken audio does not hold four utterances";
    ASSERT_EQ(count_of(expected, ending::by_silence), 3u);
    ASSERT_EQ(expected.back().how, ending::open);

    const worker_run run = run_worker(load_model(STT_TEST_MINIMAL_MODEL, "minimal") + start_session("call") +
                                      add_track("call", "mic") + audio_between({&mic}, 0, no_end));
    expect_clean_exit(run);
    // The :: is needed because the variable being declared already hides the function of the same
    // name.
    const std::vector<json> replies = ::replies(run);
    EXPECT_EQ(other_replies(replies), (std::vector<json>{model_loaded("minimal"), session_started("call")}));
    const std::vector<json> hypotheses = hypotheses_in(replies);
    expect_only_these_tracks(hypotheses, {&mic});
    expect_track_hypotheses(hypotheses, mic, expected, "minimal", false);
    ASSERT_FALSE(hypotheses.empty());
    // The input just ends, without a stop_session, so the last thing written must still be a
    // partial of the fourth sentence.
    EXPECT_FALSE(hypotheses.back()["final"]) << "the cut-off utterance got a final";
}

TEST(TrackStreams, ForcedModelGivesItsExactWordsWithTheirStamps) {
    const pcm_samples speech = spoken("<speak>Hello world.</speak>");
    ASSERT_FALSE(speech.empty());
    // A capture clock that does not start at zero, and a wall clock apart from it.
    const std::uint64_t wall_offset_ms = 1'650'000'000'123;
    // The second of silence is longer than the pre-roll, so the buffer start has moved on from the
    // start of the feed, and the 1500 ms at the end are enough for a final by silence.
    const feed mic = make_feed("s", "t", 10'000'000, join({silence(1000), speech, silence(1500)}), wall_offset_ms);
    const std::vector<expected_utterance> expected = expected_utterances(mic.packets);
    ASSERT_EQ(expected.size(), 1u);
    ASSERT_EQ(expected[0].how, ending::by_silence);

    const worker_run run = run_worker(load_model(STT_TEST_FORCED_MODEL, "forced-hello") + start_session("s") +
                                      add_track("s", "t") + audio_between({&mic}, 0, no_end));
    expect_clean_exit(run);
    const std::vector<json> replies = ::replies(run);
    EXPECT_EQ(other_replies(replies), (std::vector<json>{model_loaded("forced-hello"), session_started("s")}));
    const std::vector<json> hypotheses = hypotheses_in(replies);
    expect_only_these_tracks(hypotheses, {&mic});
    expect_track_hypotheses(hypotheses, mic, expected, "forced-hello", true);

    ASSERT_FALSE(hypotheses.empty());
    const json& final = hypotheses.back();
    ASSERT_TRUE(final["final"]);
    EXPECT_EQ(final["text"], "Hello world.");
    EXPECT_EQ(final["incomplete_word"], false);
    // True only if no partial came before, as the flag belongs to the first message of the
    // utterance.
    EXPECT_EQ(final["new_utterance"], hypotheses.size() == 1);
    EXPECT_EQ(u64(final["audio_start_us"]), expected[0].audio_start_us);
    ASSERT_EQ(final["words"].size(), 2u);
    const std::uint64_t track_captured_at_ms = wall_offset_ms + expected[0].audio_start_us / 1000;
    for (std::size_t i = 0; i < 2; ++i) {
        const json& word = final["words"][i];
        // Asserted again although the shape was checked above: a failure there ends just the
        // helper, and the lines below index these keys.
        ASSERT_EQ(keys_of(word), (std::set<std::string>{"audio_end_ms", "audio_start_ms", "captured_at_ms",
                                                         "confidence", "latency_ms", "text"}));
        EXPECT_EQ(word["text"], i == 0 ? "Hello" : "world.");
        EXPECT_GE(word["confidence"].get<double>(), 0.0);
        EXPECT_LE(word["confidence"].get<double>(), 1.0);
        EXPECT_LE(word["audio_start_ms"].get<double>(), word["audio_end_ms"].get<double>());
        const std::uint64_t captured_at_ms =
            track_captured_at_ms + static_cast<std::uint64_t>(word["audio_start_ms"].get<double>());
        EXPECT_EQ(u64(word["captured_at_ms"]), captured_at_ms) << word;
        EXPECT_EQ(u64(word["latency_ms"]), u64(final["emitted_at_ms"]) - captured_at_ms) << word;
    }
}

// Two sessions with the same two track ids, packets interleaved. S1's tracks talk in
// short bursts; S2/a too, while S2/b holds one long utterance, so the other tracks'
// transcripts take time between its partials. S1 is stopped with both its tracks in
// speech; S2 goes on, and is stopped with a/ in speech on too little audio for a final.
TEST(TrackStreams, InterleavedSessionsKeepTheirTracksApart) {
    // The 200 ms hums are far below 750 ms, so all eleven tones make one utterance. The last voice
    // ends at 6.9 s and the final comes at 7.66 s, before the stop at 8 s.
    std::vector<pcm_samples> long_talk = {hum(500)};
    for (int i = 0; i < 11; ++i) {
        long_talk.push_back(tone(400));
        long_talk.push_back(hum(200));
    }
    long_talk.push_back(hum(900));
    // Each 900 ms pause is longer than the 760 ms a final takes, so each burst is an utterance of
    // its own.
    std::vector<pcm_samples> bursts = {silence(600)};
    for (int i = 0; i < 6; ++i) {
        bursts.push_back(tone(300));
        bursts.push_back(silence(900));
    }
    // The sixth burst ends at 6.9 s and gets its final at 7.66 s. From there to the stop 340 ms
    // are buffered, 5440 samples, which is below the 8000 a final needs.
    bursts.push_back(tone(200));  // 7800..8000: in speech at the stop
    const feed s1a = make_feed("S1", "a", 0,
                               join({silence(300), tone(300), silence(900), tone(300), silence(900), tone(300),
                                     silence(1000), tone(1100)}));
    const feed s1b = make_feed("S1", "b", 0, join({hum(900), tone(300), hum(1200), tone(300), hum(1800), tone(600)}));
    const feed s2a = make_feed("S2", "a", 0, join(bursts));
    const feed s2b = make_feed("S2", "b", 0, join(long_talk));
    // S1/a has buffered since its third final at 3.76 s and S1/b since its pre-roll at 4.1 s, so
    // at 4.9 s both have more than half a second and are flushed. The remaining audio of their
    // feeds is never sent.
    const std::uint64_t stop_s1_us = 4'900'000;
    const std::uint64_t stop_s2_us = 8'000'000;

    const auto expected_s1a = stopped(expected_utterances(packets_in(s1a, 0, stop_s1_us)));
    const auto expected_s1b = stopped(expected_utterances(packets_in(s1b, 0, stop_s1_us)));
    const auto expected_s2a = stopped(expected_utterances(packets_in(s2a, 0, stop_s2_us)));
    const auto expected_s2b = stopped(expected_utterances(packets_in(s2b, 0, stop_s2_us)));
    ASSERT_EQ(expected_s1a.size(), 4u);
    ASSERT_EQ(expected_s1a.back().how, ending::by_stop);
    ASSERT_EQ(expected_s1b.size(), 3u);
    ASSERT_EQ(expected_s1b.back().how, ending::by_stop);
    ASSERT_EQ(expected_s2a.size(), 7u);
    ASSERT_EQ(expected_s2a.back().how, ending::open);
    ASSERT_LT(expected_s2a.back().samples, min_transcribe_samples);
    ASSERT_EQ(expected_s2b.size(), 1u);
    ASSERT_EQ(expected_s2b.back().how, ending::by_silence);

    std::string input = load_model(STT_TEST_FORCED_MODEL, "forced") + start_session("S1") + start_session("S2");
    for (const feed* f : {&s1a, &s1b, &s2a, &s2b}) input += add_track(f->session, f->track);
    // S1's feeds are left out after its stop: with further audio its tracks would start again.
    input += audio_between({&s1a, &s1b, &s2a, &s2b}, 0, stop_s1_us) + stop_session("S1") +
             audio_between({&s2a, &s2b}, stop_s1_us, stop_s2_us) + stop_session("S2");
    const worker_run run = run_worker(input);
    expect_clean_exit(run);
    const std::vector<json> replies = ::replies(run);
    // The exact list also shows that add_track is not answered.
    EXPECT_EQ(other_replies(replies),
              (std::vector<json>{model_loaded("forced"), session_started("S1"), session_started("S2"),
                                 session_stopped("S1"), session_stopped("S2")}));
    const std::vector<json> hypotheses = hypotheses_in(replies);
    expect_only_these_tracks(hypotheses, {&s1a, &s1b, &s2a, &s2b});
    expect_track_hypotheses(hypotheses, s1a, expected_s1a, "forced", true);
    expect_track_hypotheses(hypotheses, s1b, expected_s1b, "forced", true);
    expect_track_hypotheses(hypotheses, s2a, expected_s2a, "forced", true);
    expect_track_hypotheses(hypotheses, s2b, expected_s2b, "forced", true);
    expect_stop_reply(replies, "S1", 0, stop_s1_us, {"a", "b"});
    // S2/a is in speech at this stop but short of audio, and S2/b is already finished, so no final
    // may stand right before the reply.
    expect_stop_reply(replies, "S2", 0, stop_s2_us, {});

    // S2 was answered both before and after S1 stopped.
    const auto stop_s1 = std::find(replies.begin(), replies.end(), session_stopped("S1"));
    const auto is_s2 = [](const json& m) { return is_hypothesis(m) && m["session_id"] == "S2"; };
    EXPECT_TRUE(std::any_of(replies.begin(), stop_s1, is_s2));
    EXPECT_TRUE(std::any_of(stop_s1, replies.end(), is_s2));
}

// R/x is removed after its first partial and later used again; R/y talks on through
// the removals, and its second utterance is cut by "shutdown", after which nothing is
// read: neither its audio nor a stop_session.
TEST(TrackStreams, RemovedTrackWritesNothingAndItsIdsStartAfresh) {
    // Speech starts at 0.5 s, so 1.1 s are buffered when the track is removed at 1.2 s. That would
    // be enough for a final at a stop, which makes the missing final the mark of a removal.
    const feed x_before = make_feed("R", "x", 0, join({silence(500), tone(700)}));
    const feed x_after = make_feed("R", "x", 2'500'000, join({silence(500), tone(600), silence(1000)}));
    // The second tone starts at 5.0 s with its pre-roll from 4.6 s, so a partial is due at 5.1 s
    // and a full second is buffered at the shutdown at 5.6 s.
    const feed y = make_feed("R", "y", 0, join({silence(700), tone(1000), silence(3300), tone(800), silence(1200)}));
    const std::uint64_t remove_us = 1'200'000;
    const std::uint64_t shutdown_us = 5'600'000;

    const auto expected_x = then(expected_utterances(x_before.packets), expected_utterances(x_after.packets));
    const auto expected_y = expected_utterances(packets_in(y, 0, shutdown_us));
    ASSERT_EQ(expected_x.size(), 2u);
    ASSERT_EQ(expected_x[0].how, ending::open);
    ASSERT_NE(expected_x[0].first_partial_end_us, 0u);
    ASSERT_EQ(expected_x[1].how, ending::by_silence);
    ASSERT_EQ(expected_y.size(), 2u);
    ASSERT_EQ(expected_y[0].how, ending::by_silence);
    ASSERT_EQ(expected_y[1].how, ending::open);

    // R/x is not added again after its removal; its later audio alone has to start the new track.
    // The other three removals name no existing track, and R/y must go on unharmed with no reply
    // to any of them.
    const std::string input =
        load_model(STT_TEST_FORCED_MODEL, "forced") + start_session("R") + add_track("R", "x") +
        add_track("R", "y") + audio_between({&x_before, &y}, 0, remove_us) + remove_track("R", "x") +
        remove_track("R", "missing") + remove_track("R2", "y") + remove_track("", "y") +
        audio_between({&x_after, &y}, remove_us, shutdown_us) + packet(json{{"type", "shutdown"}}) +
        audio_between({&x_after, &y}, shutdown_us, no_end) + stop_session("R");
    const worker_run run = run_worker(input);
    expect_clean_exit(run);
    const std::vector<json> replies = ::replies(run);
    EXPECT_EQ(other_replies(replies), (std::vector<json>{model_loaded("forced"), session_started("R")}));
    const std::vector<json> hypotheses = hypotheses_in(replies);
    // The two feeds of R/x share their ids and wall clock offset, so x_before stands for both here
    // and in the check below.
    expect_only_these_tracks(hypotheses, {&x_before, &y});
    expect_track_hypotheses(hypotheses, x_before, expected_x, "forced", true);
    expect_track_hypotheses(hypotheses, y, expected_y, "forced", true);
    ASSERT_FALSE(hypotheses.empty());
    // The very last reply is a hypothesis, so nothing answered the stop_session sent after the
    // shutdown.
    EXPECT_EQ(hypotheses.back(), replies.back());
    EXPECT_FALSE(hypotheses.back()["final"]) << "a final after shutdown";
}

// Session "A" has a talking, a silent and a "B\ntalk" track; session "A\nB" has a
// "talk" track, whose key would be A's "B\ntalk" if line feeds were not kept apart.
// Stopping one of the two sessions flushes and removes only its own tracks.
TEST(TrackStreams, StopSessionFlushesOnlyItsOwnTracksInSpeech) {
    const feed a_talk = make_feed("A", "talk", 0, join({silence(500), tone(1000), silence(1500)}));
    const feed a_quiet = make_feed("A", "quiet", 0, join({hum(1500), tone(500), silence(1000)}));
    // Its first utterance is final at 1.36 s, just before A's first stop at 1.4 s, so that stop
    // finds the track idle. The second has its pre-roll from 2.3 s and holds 700 ms at the last
    // stop.
    const feed a_lf = make_feed("A", "B\ntalk", 0, join({silence(300), tone(300), silence(2100), tone(400)}));
    // The first tone runs from 0.7 to 1.5 s, across A's stop. If that stop touched this track, its
    // utterance would be cut instead of lasting to its final at 2.26 s.
    const feed ab_talk = make_feed("A\nB", "talk", 0, join({silence(700), tone(800), silence(1100), tone(500)}));
    const std::vector<const feed*> feeds = {&a_talk, &a_quiet, &a_lf, &ab_talk};
    const std::uint64_t stop_a_us = 1'400'000;
    const std::uint64_t stop_all_us = 3'000'000;

    // A's tracks start afresh after A's first stop.
    const auto expected_a_talk = then(stopped(expected_utterances(packets_in(a_talk, 0, stop_a_us))),
                                      expected_utterances(packets_in(a_talk, stop_a_us, stop_all_us)));
    const auto expected_a_quiet = then(stopped(expected_utterances(packets_in(a_quiet, 0, stop_a_us))),
                                       expected_utterances(packets_in(a_quiet, stop_a_us, stop_all_us)));
    const auto expected_a_lf = then(stopped(expected_utterances(packets_in(a_lf, 0, stop_a_us))),
                                    stopped(expected_utterances(packets_in(a_lf, stop_a_us, stop_all_us))));
    const auto expected_ab_talk = stopped(expected_utterances(packets_in(ab_talk, 0, stop_all_us)));
    ASSERT_EQ(expected_a_talk.size(), 2u);
    ASSERT_EQ(expected_a_talk[0].how, ending::by_stop);
    // The tone is still sounding at the stop, so the new life begins in speech, with no pre-roll
    // before it.
    ASSERT_EQ(expected_a_talk[1].audio_start_us, stop_a_us);
    ASSERT_EQ(expected_a_quiet.size(), 1u);  // the hum before the stop is no utterance
    ASSERT_EQ(expected_a_lf.size(), 2u);
    ASSERT_EQ(expected_a_lf[0].how, ending::by_silence);
    ASSERT_EQ(expected_a_lf[1].how, ending::by_stop);
    ASSERT_EQ(expected_ab_talk.size(), 2u);
    ASSERT_EQ(expected_ab_talk[0].how, ending::by_silence);
    ASSERT_LT(expected_ab_talk[0].onset_us, stop_a_us);
    ASSERT_GT(expected_ab_talk[0].end_us, stop_a_us);
    ASSERT_EQ(expected_ab_talk[1].how, ending::by_stop);

    std::string input = load_model(STT_TEST_FORCED_MODEL, "forced") + start_session("A") + start_session("A\nB");
    for (const feed* f : feeds) input += add_track(f->session, f->track);
    // A is not started again after its stop; audio with its ids is enough to bring its tracks
    // back. At the end "A\nB" is stopped first, so A's finals of the second stop come after that
    // session's reply.
    input += audio_between(feeds, 0, stop_a_us) + stop_session("A") + audio_between(feeds, stop_a_us, stop_all_us) +
             stop_session("A\nB") + stop_session("A");
    const worker_run run = run_worker(input);
    expect_clean_exit(run);
    // Searched in the raw output, where the escape is a backslash and an n; once parsed, the id
    // would not show how it was written.
    EXPECT_NE(run.out.find(R"("session_id":"A\nB")"), std::string::npos) << "the line feed is not escaped";
    const std::vector<json> replies = ::replies(run);
    EXPECT_EQ(other_replies(replies),
              (std::vector<json>{model_loaded("forced"), session_started("A"), session_started("A\nB"),
                                 session_stopped("A"), session_stopped("A\nB"), session_stopped("A")}));
    const std::vector<json> hypotheses = hypotheses_in(replies);
    expect_only_these_tracks(hypotheses, feeds);
    expect_track_hypotheses(hypotheses, a_talk, expected_a_talk, "forced", true);
    expect_track_hypotheses(hypotheses, a_quiet, expected_a_quiet, "forced", true);
    expect_track_hypotheses(hypotheses, a_lf, expected_a_lf, "forced", true);
    expect_track_hypotheses(hypotheses, ab_talk, expected_ab_talk, "forced", true);
    expect_stop_reply(replies, "A", 0, stop_a_us, {"talk"});
    // Both tracks named "talk" have had a second life or utterance by now, but A's was final at
    // 2.26 s, so this flush belongs to "A\nB" alone.
    expect_stop_reply(replies, "A\nB", 0, stop_all_us, {"talk"});
    expect_stop_reply(replies, "A", 1, stop_all_us, {"B\ntalk"});
}

// Audio is taken only while a model is loaded and only with a payload and both ids;
// what is refused leaves no track behind, which a later stop_session would flush.
TEST(TrackStreams, AudioWithoutAModelOrWithoutIdsIsIgnored) {
    // 0..1.8 s before any model; 4..5 s only empty payloads; 6.16..7.4 s after a failed load.
    const feed t = make_feed("S", "t", 0,
                             join({tone(1000), silence(1000), tone(600), silence(800), tone(600), silence(1000),
                                   tone(400), silence(760), tone(1240), silence(600), tone(600), silence(800)}));
    // Speech from before the load. Had it been buffered, the stop_session right after the load
    // would have a full second to flush.
    const feed u = make_feed("S", "u", 0, tone(1000));
    // This feed and the next hold 1.6 s of tone under an incomplete pair of ids. The stops of "S"
    // and of the empty session at the end would flush them if they had become tracks.
    const feed no_session = make_feed("", "t", 3'400'000, tone(1600));
    const feed no_track = make_feed("S", "", 3'400'000, tone(1600));
    const std::uint64_t load_us = 1'800'000;
    const std::uint64_t empty_from_us = 4'000'000;
    const std::uint64_t empty_to_us = 5'000'000;
    const std::uint64_t failed_load_us = 6'160'000;
    const std::uint64_t reload_us = 7'400'000;
    const std::uint64_t end_us = 9'400'000;

    // The ranges in which t's audio should count. The second utterance starts at 3.36 s and lasts
    // across the gap from 4 to 5 s, because the first packet after the gap is voiced. Its last
    // voice ends at 5.4 s and its final comes at 6.16 s.
    const auto expected_t = expected_utterances(concatenated({packets_in(t, load_us, empty_from_us),
                                                              packets_in(t, empty_to_us, failed_load_us),
                                                              packets_in(t, reload_us, end_us)}));
    ASSERT_EQ(expected_t.size(), 3u);
    ASSERT_EQ(count_of(expected_t, ending::by_silence), 3u);
    ASSERT_EQ(expected_t[1].end_us, failed_load_us);  // the buffer is empty at the failed load
    // The 600 ms of silence after the reload are trimmed to the 400 ms pre-roll, which moves the
    // start by 200 ms.
    ASSERT_EQ(expected_t[2].audio_start_us, reload_us + 200'000);

    // Stamped over a full second, longer than the silence that ends an utterance. If the worker
    // took them for silence, t's second utterance would end too early.
    std::string empty_payloads;
    for (std::uint64_t us = empty_from_us; us < empty_to_us; us += packet_us) {
        empty_payloads += packet(audio_metadata("S", "t", us, default_wall_offset_ms + us / 1000));
    }
    // The order sets what is tested: audio before a model, a stop that must find nothing, audio
    // with missing ids and empty payloads, a load that fails, audio that is ignored after it, and
    // a reload that works.
    const std::string input =
        audio_between({&t, &u}, 0, load_us) + load_model(STT_TEST_FORCED_MODEL, "forced") + stop_session("S") +
        audio_between({&t, &no_session, &no_track}, load_us, empty_from_us) + empty_payloads +
        audio_between({&no_session, &no_track}, empty_from_us, empty_to_us) +
        audio_between({&t}, empty_to_us, failed_load_us) +
        load_model("/nonexistent", "gone") + audio_between({&t}, failed_load_us, reload_us) +
        load_model(STT_TEST_FORCED_MODEL, "forced-again") + audio_between({&t}, reload_us, end_us) +
        stop_session("S") + stop_session("");
    const worker_run run = run_worker(input);
    expect_clean_exit(run);
    const std::vector<json> replies = ::replies(run);
    const std::vector<json> others = other_replies(replies);
    // Asserted because the lines below index six replies.
    ASSERT_EQ(others.size(), 6u) << json(others).dump();
    EXPECT_EQ(others[0], model_loaded("forced"));
    EXPECT_EQ(others[1], session_stopped("S"));
    EXPECT_EQ(others[2]["type"], "model_error");
    EXPECT_EQ(others[2]["code"], "MODEL_LOAD_FAILED");
    EXPECT_EQ(others[3], model_loaded("forced-again"));
    EXPECT_EQ(others[4], session_stopped("S"));
    EXPECT_EQ(others[5], session_stopped(""));
    // Taken from the full list, as others leaves hypotheses out: position 1 shows that nothing
    // came between the loaded model and the reply to the stop.
    EXPECT_EQ(replies.at(1), session_stopped("S")) << "the first stop flushed audio sent before the model";

    const std::vector<json> hypotheses = hypotheses_in(replies);
    expect_only_these_tracks(hypotheses, {&t});
    // The model id a transcript carries is the one loaded at the time.
    const auto first_model = std::vector<json>(hypotheses.begin(),
                                               std::find_if(hypotheses.begin(), hypotheses.end(), [&](const json& h) {
                                                   // The utterances start at 1.8, 3.36 and 7.6 s, so
                                                   // the reload at 7.4 s parts them. The hypotheses are
                                                   // in capture order, which makes those of the first
                                                   // model a plain prefix.
                                                   return u64(h["audio_start_us"]) >= reload_us;
                                               }));
    const auto second_model = std::vector<json>(
        hypotheses.begin() + static_cast<std::ptrdiff_t>(first_model.size()), hypotheses.end());
    // Each part is checked against its own utterances and model id, so a transcript that carries
    // the id of the other model fails.
    expect_track_hypotheses(first_model, t, {expected_t[0], expected_t[1]}, "forced", true);
    expect_track_hypotheses(second_model, t, {expected_t[2]}, "forced-again", true);
}
