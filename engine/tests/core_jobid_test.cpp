// Job ids are what lets a client resume or cancel a job, and result names are what
// lets it fetch the audio: neither may be guessed from the ones seen before.
#include "generation.h"
#include "jobstore.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

namespace {

// The 64-bit Mersenne Twister a seeded generator would use. Its output is an
// invertible scramble of its state, and each state word follows from three earlier
// ones, so 312 outputs in a row give away every later one.
struct TwisterPredictor
{
    static constexpr std::size_t kN = 312;
    static constexpr std::size_t kM = 156;

    static uint64_t undoRightShift(uint64_t y, int shift, uint64_t mask)
    {
        uint64_t x = y;
        for (int i = 0; i < 64 / shift + 1; ++i)
            x = y ^ ((x >> shift) & mask);
        return x;
    }
    static uint64_t undoLeftShift(uint64_t y, int shift, uint64_t mask)
    {
        uint64_t x = y;
        for (int i = 0; i < 64 / shift + 1; ++i)
            x = y ^ ((x << shift) & mask);
        return x;
    }
    static uint64_t untemper(uint64_t y)
    {
        y = undoRightShift(y, 43, ~uint64_t(0));
        y = undoLeftShift(y, 37, 0xfff7eee000000000ull);
        y = undoLeftShift(y, 17, 0x71d67fffeda60000ull);
        return undoRightShift(y, 29, 0x5555555555555555ull);
    }
    static uint64_t temper(uint64_t x)
    {
        x ^= (x >> 29) & 0x5555555555555555ull;
        x ^= (x << 17) & 0x71d67fffeda60000ull;
        x ^= (x << 37) & 0xfff7eee000000000ull;
        return x ^ (x >> 43);
    }
    // The output that follows the last kN `outputs`.
    static uint64_t next(const std::vector<uint64_t> &outputs)
    {
        const std::size_t k = outputs.size() - kN;
        const uint64_t first = untemper(outputs[k]);
        const uint64_t second = untemper(outputs[k + 1]);
        const uint64_t y = (first & 0xffffffff80000000ull) | (second & 0x7fffffffull);
        const uint64_t x =
            untemper(outputs[k + kM]) ^ (y >> 1) ^ ((y & 1) ? 0xb5026f5aa96619e9ull : 0);
        return temper(x);
    }
};

// The two 64-bit words an id would hold if it were written out nibble by nibble,
// lowest first, from generator outputs.
std::array<uint64_t, 2> wordsOf(const std::string &id)
{
    std::array<uint64_t, 2> words{};
    for (std::size_t w = 0; w < 2; ++w) {
        for (std::size_t k = 0; k < 16; ++k) {
            const char c = id[w * 16 + k];
            const uint64_t v = uint64_t(c <= '9' ? c - '0' : c - 'a' + 10);
            words[w] |= v << (4 * k);
        }
    }
    return words;
}

} // namespace

TEST(JobIds, CannotBePredictedFromEarlierOnes)
{
    // The predictor is real: it foresees a seeded generator exactly.
    std::mt19937_64 seeded(0x5eed);
    std::vector<uint64_t> outputs;
    for (std::size_t i = 0; i < TwisterPredictor::kN; ++i)
        outputs.push_back(seeded());
    for (int i = 0; i < 8; ++i) {
        const uint64_t predicted = TwisterPredictor::next(outputs);
        outputs.push_back(seeded());
        ASSERT_EQ(predicted, outputs.back());
    }

    // Job ids fed to it foretell nothing.
    std::vector<uint64_t> words;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < TwisterPredictor::kN / 2; ++i) {
        const std::string id = newJobId();
        ASSERT_TRUE(isJobId(id)) << id;
        seen.insert(id);
        for (uint64_t w : wordsOf(id))
            words.push_back(w);
    }
    int foreseen = 0;
    for (int i = 0; i < 8; ++i) {
        const std::string id = newJobId();
        ASSERT_TRUE(isJobId(id)) << id;
        seen.insert(id);
        const uint64_t predicted = TwisterPredictor::next(words);
        const auto actual = wordsOf(id);
        foreseen += predicted == actual[0];
        words.push_back(actual[0]);
        words.push_back(actual[1]);
    }
    EXPECT_EQ(foreseen, 0) << "job ids follow from the ones before them";
    EXPECT_EQ(seen.size(), TwisterPredictor::kN / 2 + 8);
}

TEST(JobIds, ResultNamesCarryTheWholeId)
{
    struct Case
    {
        const char *name;
        bool generated;
    } cases[] = {
        {"tavro_20250101_120000_0123456789abcdef0123456789abcdef.wav", true},
        // Results of earlier engines, named after the first eight digits, stay theirs.
        {"tavro_20250101_120000_0123abcd.wav", true},
        {"tavro_20250101_120000_0123456789abcdef0123456789abcde.wav", false},
        {"tavro_20250101_120000_0123456789ABCDEF0123456789ABCDEF.wav", false},
        {"tavro_20250101_120000_0123abc.wav", false},
        {"tavro_2025010_120000_0123abcd.wav", false},
        {"tavro_20250101_120000_0123abcd.mp3", false},
        {"other_20250101_120000_0123abcd.wav", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(isGeneratedFileName(c.name), c.generated) << c.name;
}
