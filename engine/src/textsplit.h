#pragma once

#include <string>
#include <string_view>
#include <vector>

// Longest chunk the splitter produces, in bytes; longer sentences are cut at a
// comma or a space.
inline constexpr std::size_t kMaxChunkBytes = 300;

// The one splitter used for both the split preview and generation: one chunk per
// sentence, paragraphs never joined, over-long sentences cut at a pause.
std::vector<std::string> splitText(const std::string &text);

// `text` without the spaces (of any width or script, line ends included) around it.
std::string trimSpaces(std::string_view text);

// Guesses the language of `text` among `allowed` (all known languages when empty):
// by script first (Han, Vietnamese letters), then by common words and letters.
// Answers "" when the text gives no clue.
std::string detectLanguage(const std::string &text, const std::vector<std::string> &allowed = {});

// The nine non-verbal sound tags, lower case with brackets, in their fixed order.
const std::vector<std::string> &soundTags();

// A chunk cut into what is spoken and the sound tags between.
struct ChunkPart
{
    bool isSound = false;
    std::string text; // words to speak, or the sound tag in lower case
};
std::vector<ChunkPart> splitSounds(const std::string &chunk);
