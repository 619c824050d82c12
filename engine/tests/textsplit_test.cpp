/*
 * Tests the text splitting used before speech: splitText breaks text into sentence chunks trimmed
 * of ordinary and Unicode spaces, splitSounds separates known sound tags from spoken text and
 * drops directions, and detectLanguage picks a language code from the text, optionally restricted
 * to a given set. Expected results are given as tables of cases.
 */
#include "textsplit.h"

#include <gtest/gtest.h>

using Chunks = std::vector<std::string>;

TEST(SplitText, OneChunkPerSentenceAndParagraph)
{
    // Covers whitespace-only input, abbreviations, decimals, initials, closing quotes, leading
    // sound tags and full-width CJK stops, none of which may cause a wrong cut.
    struct Case
    {
        const char *text;
        Chunks chunks;
    } cases[] = {
        {"", {}},
        {"   \n\n  ", {}},
        {"\u3000\u3000\u3000\u3000", {}},
        {"\u00a0\u00a0 \u00a0\n\u2003", {}},
        {"\u3000Hello.\u3000\u00a0World.\u00a0", {"Hello.", "World."}},
        {"Wide\u3000gap inside.", {"Wide\u3000gap inside."}},
        {"Hello world", {"Hello world"}},
        {"First sentence. Second one!", {"First sentence.", "Second one!"}},
        {"Really?! Yes... fine.", {"Really?!", "Yes...", "fine."}},
        {"Line one\nLine two", {"Line one", "Line two"}},
        {"Para one.\r\n\r\nPara two.", {"Para one.", "Para two."}},
        {"Mr. Smith met Dr. Jones. Then they left.",
         {"Mr. Smith met Dr. Jones.", "Then they left."}},
        {"It costs 3.50 dollars. Cheap.", {"It costs 3.50 dollars.", "Cheap."}},
        {"He said \"stop.\" Then silence.", {"He said \"stop.\"", "Then silence."}},
        {"[laugh] That was funny. [sigh] Anyway.", {"[laugh] That was funny.", "[sigh] Anyway."}},
        {"你好。今天天气很好！", {"你好。", "今天天气很好！"}},
        {"J. R. Tolkien wrote books.", {"J. R. Tolkien wrote books."}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(splitText(c.text), c.chunks) << c.text;
}

TEST(SplitText, LongSentencesAreCutAtPausesWithinTheLimit)
{
    std::string clause = "this clause goes on for a while";
    std::string text;
    // Each clause plus ", " is 33 bytes, so twenty of them and "end." make 664 bytes with no full
    // stop until the end.
    for (int i = 0; i < 20; ++i)
        text += clause + ", ";
    text += "end.";
    const auto chunks = splitText(text);
    ASSERT_GT(chunks.size(), 1u);
    std::string joined;
    for (const auto &c : chunks) {
        EXPECT_LE(c.size(), kMaxChunkBytes);
        // Every cut must fall right after a comma, and only the last chunk ends with the full
        // stop.
        EXPECT_EQ(c.back(), c == chunks.back() ? '.' : ',') << c;
        joined += (joined.empty() ? "" : " ") + c;
    }
    // Chunks are trimmed, so rejoining them with single spaces must give back the text, proving
    // nothing was dropped.
    EXPECT_EQ(joined + " ", text + " ");

    // No pause and no space: cut on a code point boundary, nothing lost.
    std::string wide;
    for (int i = 0; i < 200; ++i)
        wide += "字";
    const auto pieces = splitText(wide);
    std::string back;
    for (const auto &p : pieces) {
        EXPECT_LE(p.size(), kMaxChunkBytes);
        // A multiple of 3 shows no piece splits a character's bytes.
        EXPECT_EQ(p.size() % 3, 0u);
        back += p;
    }
    EXPECT_EQ(back, wide);
}

TEST(SplitSounds, TagsBecomeSoundsDirectionsVanishOtherBracketsAreSpoken)
{
    // Tags match regardless of case and come back lower-cased; the direction vanishes but the
    // spaces around it stay; adjacent brackets are handled separately.
    const auto parts = splitSounds("Hi [LAUGH] there [happy] you [clear throat][note] done");
    ASSERT_EQ(parts.size(), 5u);
    EXPECT_FALSE(parts[0].isSound);
    EXPECT_EQ(parts[0].text, "Hi");
    EXPECT_TRUE(parts[1].isSound);
    EXPECT_EQ(parts[1].text, "[laugh]");
    EXPECT_EQ(parts[2].text, "there   you");
    EXPECT_TRUE(parts[3].isSound);
    EXPECT_EQ(parts[3].text, "[clear throat]");
    // An unknown bracket is spoken as its inner word.
    EXPECT_EQ(parts[4].text, "note  done");

    EXPECT_TRUE(splitSounds("[whispering]").empty());
    // A bracket that never closes is left as plain text.
    const auto unclosed = splitSounds("a [sigh");
    ASSERT_EQ(unclosed.size(), 1u);
    EXPECT_EQ(unclosed[0].text, "a [sigh");
}

TEST(DetectLanguage, ByScriptWordsAndLetters)
{
    struct Case
    {
        const char *text;
        const char *language;
    } cases[] = {
        {"The weather is nice and the sun is out.", "en"},
        {"Das ist nicht gut, und ich bin müde.", "de"},
        {"El perro está en la casa con los niños.", "es"},
        {"Je ne sais pas pourquoi il est parti avec vous.", "fr"},
        {"Questo è molto bello, non è vero? Sono della città.", "it"},
        {"Het is niet goed, maar ik ben er voor je.", "nl"},
        {"Você não sabe o que é muito bom para mim.", "pt"},
        {"Jag är inte hemma och det är kallt på vintern.", "sv"},
        {"Jeg er ikke hjemme, og det er koldt på øen.", "da"},
        {"Minä olen kotona mutta hän ei ole täällä.", "fi"},
        {"Xin chào, tôi là người Việt Nam.", "vi"},
        {"今天天气很好。", "zh"},
        {"12345 !!!", ""},
    };
    // Digits and punctuation alone give an empty code.
    for (const auto &c : cases)
        EXPECT_EQ(detectLanguage(c.text), c.language) << c.text;

    // Restricted to what the active model speaks.
    EXPECT_EQ(detectLanguage("Das ist nicht gut, und ich bin müde.", {"en", "de"}), "de");
    // When the detected language is not in the allowed set, the result is empty rather than
    // another allowed code.
    EXPECT_EQ(detectLanguage("Das ist nicht gut, und ich bin müde.", {"en"}), "");
    EXPECT_EQ(detectLanguage("今天天气很好。", {"en", "de"}), "");
}
