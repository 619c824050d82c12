/*
 * Breaks script text into chunks for speech and reads what each chunk holds. splitText treats each
 * line as a paragraph. splitParagraph cuts a paragraph at sentence ends, skipping periods after
 * abbreviations and initials. cutLong then breaks any sentence longer than kMaxChunkBytes.
 * splitSounds separates bracketed sound tags in a chunk from the words around them. detectLanguage
 * guesses a language code from scripts, common words and telltale letters. nextCodePoint decodes
 * UTF-8 for all of these, and trimSpaces trims by whole code points.
 */
#include "textsplit.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <string_view>

namespace {

// Decodes one UTF-8 code point at `i`, advancing it; invalid bytes read as U+FFFD.
char32_t nextCodePoint(std::string_view s, std::size_t &i)
{
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the sequence length: 0xC3 gives (0xC3 >> 5) == 6, so two bytes. A stray
    // continuation byte, or any other pattern, gives 0.
    int len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) {
        ++i;
        return 0xFFFD;
    }
    // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three, 0x07
    // for four.
    char32_t cp = len == 1 ? b : b & (0x7F >> len);
    for (int k = 1; k < len; ++k) {
        const auto c = static_cast<unsigned char>(s[i + k]);
        if ((c & 0xC0) != 0x80) {
            // Only one byte is skipped on a bad continuation, so the next call starts again at the
            // byte that broke the sequence.
            ++i;
            return 0xFFFD;
        }
        cp = (cp << 6) | (c & 0x3F);
    }
    i += len;
    return cp;
}

// Spaces of every width and script, and the invisible ones a paste brings along (zero-width
// space, byte order mark): a script of nothing else has nothing to speak.
bool isSpace(char32_t c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v' || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200B) || c == 0x2028 || c == 0x2029 ||
           c == 0x202F || c == 0x205F || c == 0x3000 || c == 0xFEFF;
}

bool isBlank(char32_t c)
{
    return c == '\n' || isSpace(c);
}

} // namespace

std::string trimSpaces(std::string_view s)
{
    std::size_t b = 0;
    while (b < s.size()) {
        std::size_t next = b;
        if (!isBlank(nextCodePoint(s, next)))
            break;
        b = next;
    }
    std::size_t e = s.size();
    while (e > b) {
        std::size_t start = e - 1;
        // Steps back over continuation bytes to the lead byte of the last code point, so the code
        // point is decoded whole.
        while (start > b && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
            --start;
        std::size_t next = start;
        // next != e means the decoded sequence did not end exactly at e, for example a truncated
        // one; trimming stops there. Example: "a" plus U+00A0 is 'a', 0xC2, 0xA0; start backs up
        // to 1, decodes the no-break space, next is 3 == e, so e becomes 1.
        if (!isBlank(nextCodePoint(s, next)) || next != e)
            break;
        e = start;
    }
    return std::string(s.substr(b, e - b));
}

namespace {

// Ends of sentences that need a following space, and ones that end a sentence alone.
bool isSentenceEnd(char32_t c)
{
    return c == '.' || c == '!' || c == '?' || c == 0x2026;
}
bool isWideSentenceEnd(char32_t c)
{
    return c == 0x3002 || c == 0xFF01 || c == 0xFF1F || c == 0xFF0E;
}
bool isClosing(char32_t c)
{
    return c == '"' || c == '\'' || c == ')' || c == 0x201D || c == 0x2019 || c == 0x300D ||
           c == 0x300F || c == 0xFF09;
}

// Words after which a period does not end the sentence.
bool isAbbreviation(std::string_view sentenceSoFar)
{
    static const std::set<std::string, std::less<>> abbreviations = {
        "mr",  "mrs",  "ms", "dr", "st", "vs",  "etc",   "e.g",
        "i.e", "prof", "sr", "jr", "no", "fig", "approx"};
    // Takes the last word after a space, tab, newline, parenthesis or quote. The caller passes the
    // sentence without its final period, which is why the list holds "e.g" and not "e.g.".
    std::size_t start = sentenceSoFar.find_last_of(" \t\n(\"'");
    start = start == std::string_view::npos ? 0 : start + 1;
    std::string word(sentenceSoFar.substr(start));
    if (word.empty())
        return false;
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    // A single letter followed by a period is taken as an initial, whatever letter it is.
    if (word.size() == 1 && std::isalpha(static_cast<unsigned char>(word[0])))
        return true; // an initial, as in "J. Smith"
    return abbreviations.count(word) > 0;
}

// Cuts an over-long sentence at the last pause (comma, semicolon, colon, dash)
// within the limit, else at the last space, else at a code point boundary.
void cutLong(const std::string &sentence, std::vector<std::string> &out)
{
    std::string_view rest(sentence);
    while (rest.size() > kMaxChunkBytes) {
        std::size_t cut = std::string_view::npos;
        // Looks for a comma, semicolon or colon followed by a space, searching only the last two
        // thirds of the limit so no piece is tiny. The punctuation stays in the first piece.
        for (std::size_t i = kMaxChunkBytes; i > kMaxChunkBytes / 3; --i) {
            const char c = rest[i - 1];
            if ((c == ',' || c == ';' || c == ':') && (i == rest.size() || rest[i] == ' ')) {
                cut = i;
                break;
            }
        }
        if (cut == std::string_view::npos) {
            const auto space = rest.rfind(' ', kMaxChunkBytes);
            // A space at index 0 would give an empty cut and the loop would never shrink rest.
            if (space != std::string_view::npos && space > 0)
                cut = space;
        }
        if (cut == std::string_view::npos) {
            cut = kMaxChunkBytes;
            // Backs off continuation bytes so a multibyte character is not split across two
            // pieces.
            while (cut > 0 && (static_cast<unsigned char>(rest[cut]) & 0xC0) == 0x80)
                --cut;
        }
        std::string piece = trimSpaces(rest.substr(0, cut));
        if (!piece.empty())
            out.push_back(std::move(piece));
        rest.remove_prefix(cut);
    }
    std::string piece = trimSpaces(rest);
    if (!piece.empty())
        out.push_back(std::move(piece));
}

void splitParagraph(std::string_view para, std::vector<std::string> &out)
{
    std::size_t start = 0;
    std::size_t i = 0;
    while (i < para.size()) {
        const char32_t c = nextCodePoint(para, i);
        bool end = false;
        // Full-width stops end a sentence at once. The ASCII ones and the ellipsis also need a
        // space or the end of the paragraph after them.
        if (isWideSentenceEnd(c)) {
            end = true;
        } else if (isSentenceEnd(c)) {
            std::size_t j = i;
            // runs like "?!" or "..." and closing quotes belong to the sentence
            while (j < para.size()) {
                std::size_t k = j;
                const char32_t n = nextCodePoint(para, k);
                if (!isSentenceEnd(n) && !isClosing(n))
                    break;
                j = k;
            }
            std::size_t k = j;
            const bool atEnd = j >= para.size();
            const bool spaceNext = !atEnd && isSpace(nextCodePoint(para, k));
            // No space after the run means no sentence end, so "3.14" and "a.b" are not split.
            if (atEnd || spaceNext) {
                const bool period = c == '.';
                // i is just past the one-byte period, so i - 1 - start excludes it from the word
                // check. "Dr. Smith" gives "dr", which is in the list, so the sentence goes on.
                end = !(period && isAbbreviation(para.substr(start, i - 1 - start)));
            }
            if (end)
                i = j;
        }
        if (end) {
            std::string sentence = trimSpaces(para.substr(start, i - start));
            if (!sentence.empty())
                cutLong(sentence, out);
            start = i;
        }
    }
    std::string tail = trimSpaces(para.substr(start));
    if (!tail.empty())
        cutLong(tail, out);
}

} // namespace

std::vector<std::string> splitText(const std::string &text)
{
    std::vector<std::string> chunks;
    std::size_t pos = 0;
    // The <= lets a last empty paragraph be visited. Text ending in '\n' ends with pos at size(),
    // an empty view, and no chunk. Empty text yields no chunks.
    while (pos <= text.size()) {
        auto nl = text.find('\n', pos);
        if (nl == std::string::npos)
            nl = text.size();
        splitParagraph(std::string_view(text).substr(pos, nl - pos), chunks);
        pos = nl + 1;
    }
    return chunks;
}

const std::vector<std::string> &soundTags()
{
    // Built once and returned by reference. splitSounds compares its lowercased tags against
    // these.
    static const std::vector<std::string> tags = {"[laugh]",        "[chuckle]", "[cough]",
                                                  "[clear throat]", "[gasp]",    "[sigh]",
                                                  "[sniff]",        "[groan]",   "[shush]"};
    return tags;
}

std::vector<ChunkPart> splitSounds(const std::string &chunk)
{
    // Delivery tags written into the script direct the voice; they are not words.
    static const std::set<std::string, std::less<>> directions = {
        "[whispering]", "[narration]", "[advertisement]", "[angry]",    "[fear]",   "[happy]",
        "[surprised]",  "[sarcastic]", "[crying]",        "[dramatic]", "[general]"};
    std::vector<ChunkPart> parts;
    std::string words;
    auto flushWords = [&] {
        std::string t = trimSpaces(words);
        if (!t.empty())
            parts.push_back({false, std::move(t)});
        words.clear();
    };
    std::size_t i = 0;
    while (i < chunk.size()) {
        if (chunk[i] == '[') {
            const auto close = chunk.find(']', i + 1);
            // A tag needs a closing bracket, a non-empty inside, and no '[' before that bracket.
            // find returns npos, which is larger than close, when no '[' follows. In "[a [b]", the
            // first '[' stays as text.
            if (close != std::string::npos && close > i + 1 && chunk.find('[', i + 1) > close) {
                std::string tag = chunk.substr(i, close - i + 1);
                std::string lower = tag;
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return std::tolower(c); });
                const auto &tags = soundTags();
                if (std::find(tags.begin(), tags.end(), lower) != tags.end()) {
                    flushWords();
                    // Each sound becomes its own part, marked true and lowercased. "Hi [Laugh]
                    // there" gives "Hi", "[laugh]", "there".
                    parts.push_back({true, lower});
                    i = close + 1;
                    continue;
                }
                if (directions.count(lower)) {
                    // A direction becomes a space, so the words on either side do not run
                    // together.
                    words += ' ';
                    i = close + 1;
                    continue;
                }
                // Other bracketed text is spoken without its brackets.
                words += ' ' + tag.substr(1, tag.size() - 2) + ' ';
                i = close + 1;
                continue;
            }
        }
        words += chunk[i++];
    }
    flushWords();
    return parts;
}

namespace {

struct LanguageHints
{
    const char *code;
    std::vector<std::string_view> words;
    std::u32string letters; // letters that point to this language
};

const std::vector<LanguageHints> &languageHints()
{
    static const std::vector<LanguageHints> hints = {
        {"en",
         {"the", "and", "is", "are", "of", "to", "that", "it", "you", "was", "for", "with", "this",
          "have", "not", "what", "be"},
         U""},
        {"de",
         {"der", "die", "das", "und", "ist", "nicht", "ich",  "sie", "ein", "eine",
          "zu",  "mit", "auf", "den", "dem", "von",   "sich", "es",  "wir", "auch"},
         U"ßäöü"},
        {"es",
         {"el", "la",  "los", "las",  "de",  "que", "y",   "en",   "un",   "una",
          "es", "por", "con", "para", "del", "se",  "muy", "pero", "como", "está"},
         U"ñ¿¡áíóú"},
        {"fr",
         {"le",   "la",   "les", "des", "et", "est",  "un", "une", "que",  "qui",  "pas",
          "pour", "dans", "ce",  "il",  "je", "vous", "du", "sur", "avec", "c'est"},
         U"çœèêàùëî"},
        {"it",
         {"il", "lo", "la", "gli", "le", "di", "che", "e", "è", "un", "una", "per", "non", "con",
          "del", "della", "sono", "questo", "molto"},
         U"èìòà"},
        {"nl",
         {"de", "het", "een", "en", "van", "is", "niet", "dat", "ik", "je", "met", "op", "zijn",
          "voor", "te", "er", "wij", "ook"},
         U"ĳ"},
        {"pt",
         {"o", "a", "os", "as", "de", "que", "e", "é", "um", "uma", "do", "da", "não", "em", "para",
          "com", "por", "muito", "você"},
         U"ãõçâê"},
        {"sv",
         {"och", "att", "det", "som", "en", "ett", "är", "inte", "jag", "på", "med", "för", "av",
          "den", "till", "har", "vi"},
         U"åäö"},
        {"da",
         {"og", "at", "det", "som", "en", "et", "er", "ikke", "jeg", "på", "med", "for", "af",
          "den", "til", "har", "vi"},
         U"æøå"},
        {"fi",
         {"ja", "on", "ei", "se", "että", "hän", "oli", "mutta", "kun", "tämä", "minä", "sinä",
          "ole", "olen", "ovat", "myös"},
         U"äö"},
    };
    return hints;
}

std::u32string lowerLetters(std::string_view s)
{
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        char32_t c = nextCodePoint(s, i);
        // ASCII goes through tolower. Latin-1 capitals from 0xC0 to 0xDE move up by 0x20, for
        // example Ä 0xC4 to ä 0xE4. 0xD7, the multiplication sign, is left alone. Other scripts
        // pass unchanged.
        if (c < 0x80)
            c = static_cast<char32_t>(std::tolower(static_cast<int>(c)));
        else if (c >= 0xC0 && c <= 0xDE && c != 0xD7)
            c += 0x20; // Latin-1 capitals
        out += c;
    }
    return out;
}

// Encodes back to UTF-8 so split words compare with the string_view hint lists.
std::string toUtf8(std::u32string_view s)
{
    std::string out;
    for (char32_t c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

bool isWordChar(char32_t c)
{
    // The apostrophe keeps "c'est" as one word. Capitals are never seen here, because lowerLetters
    // has already run. × and ÷ are excluded.
    return (c >= 'a' && c <= 'z') || c == '\'' ||
           (c >= 0xC0 && c != 0xD7 && c != 0xF7 && c < 0x2000);
}

bool isVietnamese(char32_t c)
{
    return (c >= 0x1EA0 && c <= 0x1EF9) || c == 0x01A1 || c == 0x01B0 || c == 0x0103 ||
           c == 0x0111 || c == 0x01A0 || c == 0x01AF || c == 0x0102 || c == 0x0110;
}

} // namespace

std::string detectLanguage(const std::string &text, const std::vector<std::string> &allowed)
{
    // An empty allowed list accepts every code.
    auto isAllowed = [&](const std::string &code) {
        return allowed.empty() || std::find(allowed.begin(), allowed.end(), code) != allowed.end();
    };
    const std::u32string letters = lowerLetters(text);
    std::size_t han = 0, kana = 0, viet = 0, latin = 0;
    for (char32_t c : letters) {
        // Vietnamese is tested before Latin because its letters, such as 0x0103, lie inside the
        // Latin range counted below.
        if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF))
            ++han;
        else if (c >= 0x3040 && c <= 0x30FF)
            ++kana;
        else if (isVietnamese(c))
            ++viet;
        else if ((c >= 'a' && c <= 'z') || (c >= 0xC0 && c < 0x250))
            ++latin;
    }
    std::map<std::string, double> score;
    // With kana present, Han counts toward Japanese too. Two kana and three Han give ja 50 and zh
    // 30. If "ja" is not allowed, the Han go to zh alone.
    if (kana > 0 && isAllowed("ja"))
        score["ja"] += 10.0 * static_cast<double>(kana + han);
    if (han > 0)
        score["zh"] += 10.0 * static_cast<double>(han);
    if (viet > 0)
        score["vi"] += 5.0 * static_cast<double>(viet);

    if (latin > 0) {
        // Words, then the letters that only some languages use.
        std::vector<std::string> words;
        std::u32string word;
        // The appended space flushes the last word.
        for (char32_t c : letters + U" ") {
            if (isWordChar(c)) {
                word += c;
            } else if (!word.empty()) {
                words.push_back(toUtf8(word));
                word.clear();
            }
        }
        for (const auto &h : languageHints()) {
            double s = 0;
            // Each matching word adds 1 and each telltale letter adds 0.75, so "große" adds 0.75
            // for ß to de.
            for (const auto &w : words) {
                if (std::find(h.words.begin(), h.words.end(), w) != h.words.end())
                    s += 1.0;
            }
            for (char32_t c : letters) {
                if (h.letters.find(c) != std::u32string::npos)
                    s += 0.75;
            }
            if (s > 0)
                score[h.code] += s;
        }
    }
    std::string best;
    double bestScore = 0;
    // The map runs in code order, so a strict > keeps the first code on a tie. The lone word "de"
    // scores 1 for es, nl and pt, and es wins. The answer is empty when no allowed code scores
    // above 0.
    for (const auto &[code, s] : score) {
        if (!isAllowed(code))
            continue;
        // Ties go to English, the most common script language.
        if (s > bestScore || (s == bestScore && s > 0 && code == "en")) {
            best = code;
            bestScore = s;
        }
    }
    return best;
}
