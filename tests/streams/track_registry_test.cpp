/*
 * Checks how tracks are keyed, stored, found again and erased in the global g_tracks. The tests
 * build a key from a session id and a track id, pass it to find_or_create_track, then look at the
 * record or at how many records are left. Erasing a whole session goes by a key prefix, so key and
 * prefix must agree on where a session id ends.
 */
#include <gtest/gtest.h>

#include "streams/track_registry.h"

namespace {

class TrackRegistry : public ::testing::Test {
protected:
    // g_tracks outlives a single test, so it is emptied on both sides; a leftover record would
    // upset the size checks.
    void SetUp() override { clear_tracks(); }
    void TearDown() override { clear_tracks(); }
};

TEST_F(TrackRegistry, EmptyIdsMakeTheLoneLineFeedKey) {
    EXPECT_EQ(make_track_key("", ""), "\n");
    find_or_create_track(make_track_key("", "")).in_speech = true;
    // The flag set through the first reference shows up under the literal key, so both calls
    // reached one record.
    EXPECT_TRUE(find_or_create_track("\n").in_speech);
    EXPECT_EQ(g_tracks.size(), 1u);
}

TEST_F(TrackRegistry, PlainIdsAreJoinedByOneLineFeed) {
    EXPECT_EQ(make_track_key("session", "track"), "session\ntrack");
    EXPECT_EQ(make_track_key("s", "a\nb"), "s\na\nb");
}

TEST_F(TrackRegistry, ExistingRecordIsReturnedAsItStands) {
    track_state& track = find_or_create_track(make_track_key("s", "t"));
    track.samples.assign(100, 0.5f);
    track.audio_start_us = 7;
    track.in_speech = true;
    track.new_utterance = false;
    const track_state& again = find_or_create_track(make_track_key("s", "t"));
    EXPECT_EQ(again.samples.size(), 100u);
    EXPECT_EQ(again.audio_start_us, 7u);
    EXPECT_TRUE(again.in_speech);
    EXPECT_FALSE(again.new_utterance);
}

TEST_F(TrackRegistry, RemovedTrackComesBackFresh) {
    track_state& track = find_or_create_track(make_track_key("s", "t"));
    // These values differ from what a fresh record must hold, so anything left over would show
    // below.
    track = {{1.0f}, 1, 2, 3, 4, 5, true, false};
    erase_track(make_track_key("s", "t"));
    erase_track(make_track_key("s", "missing"));  // no error
    EXPECT_TRUE(g_tracks.empty());
    const track_state& fresh = find_or_create_track(make_track_key("s", "t"));
    EXPECT_TRUE(fresh.samples.empty());
    EXPECT_EQ(fresh.audio_start_us + fresh.audio_end_us + fresh.captured_at_ms + fresh.last_voice_us, 0u);
    EXPECT_EQ(fresh.last_emit_ns, 0);
    EXPECT_FALSE(fresh.in_speech);
    EXPECT_TRUE(fresh.new_utterance);
}

TEST_F(TrackRegistry, SessionPrefixRemovesExactlyThatSessionsTracks) {
    for (const auto& [session, track] : std::vector<std::pair<std::string, std::string>>{
             {"S", "a"}, {"S", ""}, {"S", "b\nc"}, {"S2", "a"}, {"", "a"}, {"", ""}, {"T", "S"}}) {
        find_or_create_track(make_track_key(session, track));
    }
    // Takes three of the seven. S2 begins with the same letter and T has S as its track id, yet
    // both stay.
    erase_session_tracks(session_key_prefix("S"));
    EXPECT_EQ(g_tracks.size(), 4u);
    EXPECT_TRUE(g_tracks.count(make_track_key("S2", "a")));
    EXPECT_TRUE(g_tracks.count(make_track_key("T", "S")));

    // An empty session id names one session and is no wildcard: its two tracks go, S2 and T stay.
    erase_session_tracks(session_key_prefix(""));
    EXPECT_EQ(g_tracks.size(), 2u);
    EXPECT_TRUE(g_tracks.count(make_track_key("S2", "a")));
}

// Line feeds in session ids must not let two (session, track) pairs share a record,
// nor let one session's prefix reach another session's tracks.
TEST_F(TrackRegistry, LineFeedsInSessionIdsKeepPairsApart) {
    using namespace std::string_literals;
    // Plain joining would give the first two pairs the same key, A\nB\nC. The s suffix keeps the
    // NUL bytes, where a plain literal would be cut off.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"A\nB", "C"}, {"A", "B\nC"}, {"A\n", "B"}, {"A", "\nB"}, {"A\0n"s, ""},
        {"A\n", ""},   {"A\0"s, "n"}, {"A", "\0n"s},  {"A\0\0"s, ""}, {"", "A"}};
    for (const auto& [session, track] : pairs) find_or_create_track(make_track_key(session, track));
    EXPECT_EQ(g_tracks.size(), pairs.size());

    erase_session_tracks(session_key_prefix("A"));
    EXPECT_FALSE(g_tracks.count(make_track_key("A", "B\nC")));
    EXPECT_FALSE(g_tracks.count(make_track_key("A", "\0n"s)));
    EXPECT_EQ(g_tracks.size(), pairs.size() - 3);  // ("A","B\nC"), ("A","\nB"), ("A","\0n")
    EXPECT_TRUE(g_tracks.count(make_track_key("A\nB", "C")));
}

}  // namespace
