/*
 * Writes mono 16-bit PCM WAV files with libsndfile into a temporary file beside the target, then
 * renames that file over the target. writeWavAtomic wraps a WavWriter for one block of samples.
 * Each writer's temporary file is removed if a write, the close or the rename fails, or if it is
 * discarded or destroyed uncommitted.
 */
#include "wav.h"

#include <sndfile.h>

#include <atomic>
#include <string>
#include <unistd.h>

namespace {

std::filesystem::path temporaryBeside(const std::filesystem::path &path)
{
    // The process id and a shared counter keep names apart between writers, e.g.
    // "a.wav.tmp-4211-0".
    static std::atomic<unsigned> counter{0};
    std::filesystem::path tmp = path;
    tmp += ".tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    return tmp;
}

} // namespace

bool writeWavAtomic(const std::filesystem::path &path, const std::vector<int16_t> &samples,
                    int sampleRate)
{
    WavWriter writer(path, sampleRate);
    return writer.write(samples) && writer.commit();
}

WavWriter::WavWriter(std::filesystem::path path, int sampleRate)
    : m_path(std::move(path)), m_tmp(temporaryBeside(m_path))
{
    // A non-positive rate leaves m_file null, so write and commit return false.
    if (sampleRate <= 0)
        return;
    SF_INFO info{};
    info.samplerate = sampleRate;
    info.channels = 1;
    info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    m_file = sf_open(m_tmp.c_str(), SFM_WRITE, &info);
}

WavWriter::~WavWriter()
{
    discard();
}

bool WavWriter::write(const std::vector<int16_t> &samples)
{
    if (!m_file || m_failed)
        return false;
    const auto count = static_cast<sf_count_t>(samples.size());
    // An empty block succeeds without calling libsndfile.
    if (count > 0 && sf_write_short(m_file, samples.data(), count) != count)
        m_failed = true;
    else
        m_samples += samples.size();
    return !m_failed;
}

bool WavWriter::commit()
{
    if (!m_file)
        return false;
    // Closing completes the header before the rename makes the file visible.
    const bool closed = sf_close(m_file) == 0;
    m_file = nullptr;
    std::error_code ec;
    if (m_failed || !closed) {
        std::filesystem::remove(m_tmp, ec);
        return false;
    }
    std::filesystem::rename(m_tmp, m_path, ec);
    if (ec) {
        std::filesystem::remove(m_tmp, ec);
        return false;
    }
    return true;
}

void WavWriter::discard()
{
    // After commit m_file is null, so the destructor keeps the renamed file.
    if (!m_file)
        return;
    sf_close(m_file);
    m_file = nullptr;
    std::error_code ec;
    std::filesystem::remove(m_tmp, ec);
}
