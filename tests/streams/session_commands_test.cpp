/*
 * Drives the session and track commands, mostly by calling their handlers directly, and checks
 * both the lines they print and the tracks left in g_tracks. The helpers send audio first to bring
 * a track into speech or leave it silent, and take_lines() then drops the output of that step so
 * later checks see the command's own lines. Recognizer text comes from the queue in g_fake, so
 * what is queued before a step decides what a transcript can say.
 */
#include "shell/message_keys.h"
#include "stream_fixture.h"
#include "streams/audio_ingest.h"
#include "streams/session_commands.h"

namespace {

class SessionCommands : public StreamRules {
protected:
    // Puts a track in speech with enough audio for a transcript.
    void speak(const std::string& session, const std::string& track) {
        // 8000 samples are 500 ms at 16 kHz, and a constant 2000 is an RMS of about 0.061 of full
        // scale.
        handle_audio(audio_metadata(session, track, 0), constant_pcm(8000, 2000));
    }
    // Sends 20 ms of zeros, which the track buffers without entering speech.
    void idle(const std::string& session, const std::string& track) {
        handle_audio(audio_metadata(session, track, 0), constant_pcm(320, 0));
    }
};

TEST_F(SessionCommands, StartSessionOnlyEchoesTheNestedId) {
    handle_start_session({{"type", "start_session"}, {"session_id", "top"}, {"session", {{"id", "a\nb"}}}});
    // With no nested session object the reply carries an empty id; it does not fall back to the
    // top-level "top".
    handle_start_session({{"type", "start_session"}, {"session_id", "top"}});
    // The raw string holds a backslash and an n: the line feed in the id is escaped, so the reply
    // stays on one output line.
    EXPECT_EQ(take_lines(), (std::vector<std::string>{R"({"session_id":"a\nb","type":"session_started"})",
                                                      R"({"session_id":"","type":"session_started"})"}));
    EXPECT_TRUE(g_tracks.empty());
}

TEST_F(SessionCommands, AddTrackTakesItsIdFromSourceUuidAndKeepsAudio) {
    handle_add_track({{"session_id", "s"}, {"track", {{"source_uuid", "t"}}}, {"track_id", "other"}});
    ASSERT_EQ(g_tracks.size(), 1u);
    idle("s", "t");
    // Adding an existing key again must not reset the track, so the 320 samples from idle() are
    // still there.
    handle_add_track({{"session_id", "s"}, {"track", {{"source_uuid", "t"}}}});
    EXPECT_EQ(find_or_create_track(make_track_key("s", "t")).samples.size(), 320u);
    handle_add_track({});
    // Both ids default to empty, which leaves just the separating line feed as the key.
    EXPECT_TRUE(g_tracks.count("\n"));
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(SessionCommands, RemoveTrackMidUtteranceWritesNothing) {
    // The second result gives a wrongly attempted final some text to print, which would then come
    // ahead of the message checked at the end.
    g_fake.results = {text_result("first"), text_result("never")};
    speak("s", "t");
    take_lines();
    handle_remove_track({{"session_id", "s"}, {"track_id", "t"}});
    // Removing an unknown track must neither throw nor create it.
    handle_remove_track({{"session_id", "s"}, {"track_id", "missing"}});
    EXPECT_TRUE(g_tracks.empty());
    g_fake.results = {text_result("again")};
    speak("s", "t");
    // The track was made anew, so its first message opens a new utterance instead of continuing
    // the removed one.
    EXPECT_EQ(take_messages().at(0)["new_utterance"], true);
}

TEST_F(SessionCommands, StopSessionFlushesTracksInSpeechThenReplies) {
    g_fake.results = {text_result("p1"), text_result("p2"), text_result("p3")};
    speak("S", "talking");
    idle("S", "silent");
    speak("S2", "other");        // a session whose id begins with the stopped one
    speak("S\nx", "tricky");     // a session id with a line feed after the stopped one
    take_lines();
    // Replaces whatever speak() left in the queue, so the final of "talking" gets this text.
    // "silent" is not in speech and adds no message, hence two in total.
    g_fake.results = {text_result("final words")};
    handle_stop_session({{"type", "stop_session"}, {"session_id", "S"}});
    const auto messages = take_messages();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0]["type"], "hypothesis");
    EXPECT_EQ(messages[0]["final"], true);
    EXPECT_EQ(messages[0]["session_id"], "S");
    EXPECT_EQ(messages[0]["track_id"], "talking");
    EXPECT_EQ(messages[1], (nlohmann::json{{"type", "session_stopped"}, {"session_id", "S"}}));
    EXPECT_EQ(g_tracks.size(), 2u);
    EXPECT_TRUE(find_or_create_track(make_track_key("S2", "other")).in_speech);
    // This key begins with "S\n" just as the keys of session S do, so a match on that prefix alone
    // would wrongly stop it.
    EXPECT_TRUE(find_or_create_track(make_track_key("S\nx", "tricky")).in_speech);
}

TEST_F(SessionCommands, StopSessionEndsEveryTrackWhicheverFinalsFail) {
    // Finals counted in the order they are attempted.
    for (const std::set<std::size_t>& failing :
         std::vector<std::set<std::size_t>>{{0}, {1}, {0, 1}}) {
        // SetUp runs once for the whole test, so each round clears the tracks and the call counts
        // itself. The fresh queue is empty, which keeps speak() from printing and leaves the three
        // lines below to the stop command.
        clear_tracks();
        g_fake = fake_streams{};
        speak("S", "a");
        speak("S", "b");
        speak("other", "c");
        const std::size_t before = g_fake.recognized_sizes.size();
        // Calls are numbered over the life of the fake, so the offsets must be shifted past those
        // speak() caused: after three calls, offset 1 means call 3 + 1 = 4.
        for (std::size_t k : failing) g_fake.failing_calls.insert(before + k);
        g_fake.results = {text_result("kept"), text_result("kept")};
        dispatch({{"type", "stop_session"}, {"session_id", "S"}});
        const auto lines = take_lines();
        // Fatal on purpose, because the checks below index lines[0] to lines[2].
        ASSERT_EQ(lines.size(), 3u) << testing::PrintToString(lines);
        for (std::size_t k = 0; k < 2; ++k) {
            if (failing.count(k)) {
                EXPECT_EQ(lines[k], failed_attempt_line);
                continue;
            }
            const auto message = nlohmann::json::parse(lines[k]);
            EXPECT_EQ(message["type"], "hypothesis");
            EXPECT_EQ(message["final"], true);
            EXPECT_EQ(message["session_id"], "S");
        }
        EXPECT_EQ(lines[2], R"({"session_id":"S","type":"session_stopped"})");
        // Exactly two more calls: a failed final is not retried, and the track of session "other"
        // is not transcribed.
        EXPECT_EQ(g_fake.recognized_sizes.size(), before + 2);
        EXPECT_EQ(g_tracks.size(), 1u);
        EXPECT_TRUE(g_tracks.count(make_track_key("other", "c")));
    }
}

TEST_F(SessionCommands, StopSessionWithoutAModelOnlyRemoves) {
    speak("s", "t");
    take_lines();
    // release() empties the handle without freeing the model, so the stop runs as if none were
    // loaded and the track in speech is dropped without a final.
    whisper_context* model = g_whisper_ctx.release();
    handle_stop_session({{"session_id", "s"}});
    g_whisper_ctx.reset(model);
    EXPECT_EQ(take_lines(), std::vector<std::string>{R"({"session_id":"s","type":"session_stopped"})"});
    EXPECT_TRUE(g_tracks.empty());
}

TEST_F(SessionCommands, StopSessionWithoutIdStopsTheEmptySession) {
    handle_add_track({});
    handle_add_track({{"session_id", "kept"}});
    handle_stop_session({});
    EXPECT_EQ(take_lines(), std::vector<std::string>{R"({"session_id":"","type":"session_stopped"})"});
    // An empty id matches the empty session alone and is no wildcard, so "kept" survives.
    EXPECT_EQ(g_tracks.size(), 1u);
}

TEST_F(SessionCommands, KeysOfTheWrongTypeChangeNothing) {
    handle_add_track({{"session_id", "s"}, {"track", {{"source_uuid", "t"}}}});
    // A key that is present with the wrong type throws, null included, whereas a missing key reads
    // as empty.
    const std::vector<nlohmann::json> bad = {
        {{"session", "x"}}, {{"session", {{"id", 3}}}}, {{"session", nullptr}}};
    for (const nlohmann::json& metadata : bad) {
        EXPECT_THROW(handle_start_session(metadata), bad_message_key) << metadata;
    }
    for (const nlohmann::json& metadata : std::vector<nlohmann::json>{
             {{"session_id", false}}, {{"track", nlohmann::json::array()}},
             {{"track", {{"source_uuid", 1.5}}}}}) {
        EXPECT_THROW(handle_add_track(metadata), bad_message_key) << metadata;
    }
    EXPECT_THROW(handle_remove_track({{"session_id", "s"}, {"track_id", 7}}), bad_message_key);
    EXPECT_THROW(handle_stop_session({{"session_id", nlohmann::json::array({"s"})}}), bad_message_key);
    EXPECT_TRUE(take_lines().empty());
    // The track added at the start is still the only one, so none of the rejected commands added
    // or removed anything before throwing.
    EXPECT_EQ(g_tracks.size(), 1u);
}

}  // namespace
