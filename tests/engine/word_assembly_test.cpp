// Word assembly from decoded tokens, transcript trimming and the decode's thread count.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "engine/transcribe.h"

namespace {

// The first id that is not text: the cases count eot - 1 as a word's token and skip eot, eot + 1
// and 51000.
const std::int32_t eot = 1000;

// The defaults make a token that counts: its id is below eot, and 0.5 is exact in binary, so sums
// can be compared as printed text.
decoded_token token(const char* text, float p = 0.5f, std::int64_t t0 = 0, std::int64_t t1 = 0,
                    std::int32_t id = 1) {
    return {text, id, p, t0, t1};
}

// A token the rules must skip, with values that would show if it were counted.
decoded_token loud(const char* text, std::int32_t id = 1) { return {text, id, 1.0f, -50, 999}; }

// "text|tokens|probability sum|t0|t1", so a failure shows every field of every word.
std::string describe(const transcript_word& word) {
    char numbers[96];
    // %g drops trailing zeros, so a sum of 1.0 reads "1" in the expected strings. The casts match
    // %lld whatever type std::int64_t is on the platform.
    std::snprintf(numbers, sizeof numbers, "|%d|%g|%lld|%lld", word.token_count,
                  word.probability_sum, static_cast<long long>(word.t0),
                  static_cast<long long>(word.t1));
    return word.text + numbers;
}

struct assembly_case {
    const char* label;
    std::vector<decoded_token> tokens;
    std::vector<std::string> words;  // as describe() writes them
};

}  // namespace

// Feeds each case's tokens in order to add_token_to_words() and compares the words as text. A
// loud() token that was counted by mistake would show in the token count, the sum, the times or
// the text.
TEST(WordAssembly, TokenSequences) {
    // In the first case "world." is made of three tokens: 0.25 + 0.5 + 0.25 gives 1, t0 is the 10
    // of " wor" and t1 the 35 of ".". In the clamping case 1.25 counts as 1 and -0.1 as 0, so with
    // 0.5 the sum is 1.5. In the t1 case "b" ends at 120, before the 130 of " A", and 120 stands
    // because the latest token decides; "d" ends at 40, before its word's t0 of 100, so t1 becomes
    // 100.
    const std::vector<assembly_case> cases = {
        {"a leading space starts a word, others join it",
         {token(" Hello", 0.5f, 0, 10), token(" wor", 0.25f, 10, 20), token("ld", 0.5f, 20, 30),
          token(".", 0.25f, 30, 35)},
         {"Hello|1|0.5|0|10", "world.|3|1|10|35"}},
        {"the first token begins the first word without a space",
         {token("Hi"), token("!")},
         {"Hi!|2|1|0|0"}},
        {"the first kept token begins a word after skipped ones",
         {loud(nullptr), loud("<|0.00|>", eot + 1), loud(" "), token("Hi")},
         {"Hi|1|0.5|0|0"}},
        {"a trailing space does not end the word",
         {token("Hello "), token("world")},
         {"Helloworld|2|1|0|0"}},
        {"white-space-only tokens are skipped without ending the word",
         {token(" Hello", 0.5f, 0, 10), loud(" "), loud("\t"), loud("\r\n"), loud(" \t\r\n "),
          token("world", 0.5f, 10, 20)},
         {"Helloworld|2|1|0|20"}},
        {"null and empty text are skipped",
         {token(" A", 0.5f, 0, 10), loud(nullptr), loud(""), token("b", 0.5f, 10, 20)},
         {"Ab|2|1|0|20"}},
        {"ids at and above end of text are skipped",
         {token(" A", 0.5f, 0, 10, 5), loud(" B", eot), loud(" C", eot + 1), loud(" D", 51000),
          token("e", 0.5f, 10, 20, eot - 1)},
         {"Ae|2|1|0|20"}},
        {"text starting <| is skipped",
         {token(" A"), loud("<|endoftext|>"), loud("<|"), token("b")},
         {"Ab|2|1|0|0"}},
        {"< alone and <| after a space are text",
         {token(" A"), token("<"), token("b"), token(" <|x")},
         {"A<b|3|1.5|0|0", "<|x|1|0.5|0|0"}},
        {"tab, CR and LF start a word like a space, and are trimmed from it",
         {token("\tA"), token("\nB \t"), token("\r\nC\r\n"), token("d")},
         {"A|1|0.5|0|0", "B|1|0.5|0|0", "Cd|2|1|0|0"}},
        {"vertical tab, form feed and NBSP are text that joins",
         {token(" A"), token("\v"), token("\f"), token("\xC2\xA0"), token("\vB")},
         {"A\v\f\xC2\xA0\vB|5|2.5|0|0"}},
        {"probabilities are clamped to 0..1 before they are summed",
         {token(" A", 1.25f), token("b", -0.1f), token("c", 0.5f), token(" D", 2.0f)},
         {"Abc|3|1.5|0|0", "D|1|1|0|0"}},
        {"t0 comes from the first token, and a negative one is 0",
         {token(" A", 0.5f, -5, 10), token("b", 0.5f, -20, 15), token(" C", 0.5f, 40, 50),
          token("d", 0.5f, 10, 60)},
         {"Ab|2|1|0|15", "Cd|2|1|40|60"}},
        {"t1 is the latest token's end, never before the word's t0",
         {token(" A", 0.5f, 100, 130), token("b", 0.5f, 130, 120), token(" C", 0.5f, 100, 130),
          token("d", 0.5f, 10, 40), token(" E", 0.5f, 50, 20), token(" F", 0.5f, -5, -2)},
         {"Ab|2|1|100|120", "Cd|2|1|100|100", "E|1|0.5|50|50", "F|1|0.5|0|0"}},
    };
    for (const assembly_case& c : cases) {
        // Starts empty for each case. The vector is all that passes from one token to the next, so
        // an empty one is what makes the first kept token open a word.
        std::vector<transcript_word> words;
        for (const decoded_token& t : c.tokens) add_token_to_words(words, t, eot);
        std::vector<std::string> described;
        for (const transcript_word& word : words) described.push_back(describe(word));
        // Comparing whole vectors also catches a missing or an extra word.
        EXPECT_EQ(described, c.words) << c.label;
    }
}

// Only the ends are trimmed: white space between characters stays, and vertical tab, form feed and
// NBSP count as text, so they also shield a trim byte behind them.
TEST(TranscriptText, TrimsOnlySpaceTabCrLf) {
    // The NBSP literals are split before "A" because A is a hex digit and would be read as part of
    // the \xA0 escape. The case with zero bytes gives its lengths, 6 and 4, since a plain literal
    // would end at the first zero.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {" Hello world.\n", "Hello world."},
        {" \t\r\n \n", ""},
        {"", ""},
        {"\r\nHi\t \r\n", "Hi"},
        {"A \t\r\nB", "A \t\r\nB"},
        {"\vA\v", "\vA\v"},
        {"\fA\f", "\fA\f"},
        {"\xC2\xA0" "A\xC2\xA0", "\xC2\xA0" "A\xC2\xA0"},
        {" \vA\f\t", "\vA\f"},
        {std::string(" a\0b\0 ", 6), std::string("a\0b\0", 4)},
        {std::string(" One.") + " Two.", "One. Two."},
    };
    for (const auto& [text, trimmed] : cases) {
        // PrintToString escapes control characters, so a failure shows which white space the input
        // held.
        EXPECT_EQ(trim_transcript_text(text), trimmed) << testing::PrintToString(text);
    }
}

// The count follows the hardware between 1 and 4. Zero must give 1, since the standard library
// reports 0 hardware threads when it cannot tell.
TEST(InferenceThreads, OneToFour) {
    const std::vector<std::pair<unsigned, int>> cases = {{0, 1}, {1, 1}, {3, 3}, {4, 4}, {5, 4}, {32, 4}};
    for (const auto& [hardware, threads] : cases) {
        EXPECT_EQ(inference_thread_count(hardware), threads) << hardware << " hardware threads";
    }
}
