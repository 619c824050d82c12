#include "voiceanalysis.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace {

constexpr double kMinPitch = 60.0;
constexpr double kMaxPitch = 500.0;
// Analysing more than this adds nothing to a median and only costs time.
constexpr double kMaxSeconds = 60.0;

// Box-filtered decimation to roughly 8-16 kHz: pitch lives far below that, and the
// autocorrelation cost falls with the square of the rate.
std::vector<float> decimate(const std::vector<float> &in, int sampleRate, int &outRate)
{
    const int factor = std::max(1, sampleRate / 11025);
    outRate = sampleRate / factor;
    const std::size_t limit = std::min(in.size(), std::size_t(kMaxSeconds * sampleRate));
    std::vector<float> out;
    out.reserve(limit / std::size_t(factor) + 1);
    for (std::size_t i = 0; i + std::size_t(factor) <= limit; i += std::size_t(factor)) {
        float sum = 0.0f;
        for (int k = 0; k < factor; ++k)
            sum += in[i + std::size_t(k)];
        out.push_back(sum / float(factor));
    }
    return out;
}

double median(std::vector<double> v)
{
    const auto mid = v.begin() + std::ptrdiff_t(v.size() / 2);
    std::nth_element(v.begin(), mid, v.end());
    if (v.size() % 2 == 1)
        return *mid;
    const double hi = *mid;
    const double lo = *std::max_element(v.begin(), mid);
    return (lo + hi) / 2.0;
}

} // namespace

std::optional<double> estimatePitch(const std::vector<float> &samples, int sampleRate)
{
    if (sampleRate <= 0 || samples.empty())
        return std::nullopt;
    int rate = 0;
    const std::vector<float> x = decimate(samples, sampleRate, rate);
    const auto minLag = std::size_t(std::floor(rate / kMaxPitch));
    const auto maxLag = std::size_t(std::ceil(rate / kMinPitch));
    const auto frame = std::size_t(rate * 0.04); // two periods of the lowest pitch
    const auto hop = std::size_t(rate * 0.02);
    if (minLag < 2 || x.size() < frame + maxLag + 1)
        return std::nullopt;

    // Quiet frames (pauses, breath, noise floor) are not voiced whatever their shape.
    std::vector<double> energies;
    for (std::size_t start = 0; start + frame + maxLag < x.size(); start += hop) {
        double e = 0.0;
        for (std::size_t i = 0; i < frame; ++i)
            e += double(x[start + i]) * x[start + i];
        energies.push_back(e / double(frame));
    }
    if (energies.empty())
        return std::nullopt;
    const double loudest = *std::max_element(energies.begin(), energies.end());
    if (loudest <= 1e-10)
        return std::nullopt;

    // Running energy, so the normalisation of each lag costs two look-ups.
    std::vector<double> cumulative(x.size() + 1, 0.0);
    for (std::size_t i = 0; i < x.size(); ++i)
        cumulative[i + 1] = cumulative[i] + double(x[i]) * x[i];
    const auto energy = [&](std::size_t from) {
        return cumulative[from + frame] - cumulative[from];
    };

    std::vector<double> pitches;
    std::vector<double> nccf(maxLag + 2, 0.0);
    for (std::size_t f = 0; f < energies.size(); ++f) {
        if (energies[f] < loudest * 0.05)
            continue;
        const std::size_t start = f * hop;
        const float *a = x.data() + start;
        const double e0 = energy(start);
        double best = 0.0;
        for (std::size_t lag = minLag - 1; lag <= maxLag + 1; ++lag) {
            const float *b = a + lag;
            double cross = 0.0;
            for (std::size_t i = 0; i < frame; ++i)
                cross += double(a[i]) * b[i];
            const double e1 = energy(start + lag);
            nccf[lag] = (e0 > 0 && e1 > 0) ? cross / std::sqrt(e0 * e1) : 0.0;
            if (lag >= minLag && lag <= maxLag)
                best = std::max(best, nccf[lag]);
        }
        if (best < 0.6)
            continue; // unvoiced or too noisy to trust
        // The first local peak close to the best one is the period; later ones are
        // its multiples (octave errors).
        std::size_t pick = 0;
        for (std::size_t lag = minLag; lag <= maxLag; ++lag) {
            if (nccf[lag] >= best * 0.88 && nccf[lag] >= nccf[lag - 1] &&
                nccf[lag] >= nccf[lag + 1]) {
                pick = lag;
                break;
            }
        }
        if (pick == 0)
            continue;
        // Parabolic interpolation between lags for sub-sample precision.
        const double l = nccf[pick - 1], c = nccf[pick], r = nccf[pick + 1];
        const double denom = l - 2.0 * c + r;
        const double shift =
            std::abs(denom) > 1e-12 ? std::clamp(0.5 * (l - r) / denom, -0.5, 0.5) : 0.0;
        pitches.push_back(double(rate) / (double(pick) + shift));
    }
    // A handful of frames can be a click or a breath; require a few tens of ms.
    if (pitches.size() < 3)
        return std::nullopt;
    return median(std::move(pitches));
}

double estimateSyllableRate(const std::vector<float> &samples, int sampleRate)
{
    if (sampleRate <= 0 || samples.empty())
        return 0.0;
    const std::size_t limit = std::min(samples.size(), std::size_t(kMaxSeconds * sampleRate));
    const auto hop = std::size_t(std::max(1, sampleRate / 100)); // 10 ms frames
    std::vector<double> env;
    for (std::size_t start = 0; start + hop <= limit; start += hop) {
        double e = 0.0;
        for (std::size_t i = 0; i < hop; ++i)
            e += double(samples[start + i]) * samples[start + i];
        env.push_back(std::sqrt(e / double(hop)));
    }
    if (env.size() < 5)
        return 0.0;
    // Smooth over ~50 ms so that pitch periods and consonant bursts do not count as
    // separate nuclei.
    std::vector<double> smooth(env.size(), 0.0);
    const int half = 3;
    for (std::size_t i = 0; i < env.size(); ++i) {
        double sum = 0.0;
        int n = 0;
        for (int k = -half; k <= half; ++k) {
            const auto j = std::ptrdiff_t(i) + k;
            if (j >= 0 && j < std::ptrdiff_t(env.size())) {
                sum += env[std::size_t(j)];
                ++n;
            }
        }
        smooth[i] = sum / n;
    }
    const double top = *std::max_element(smooth.begin(), smooth.end());
    if (top <= 1e-6)
        return 0.0;
    const double active = top * 0.1;
    const std::size_t activeFrames = std::size_t(
        std::count_if(smooth.begin(), smooth.end(), [&](double v) { return v > active; }));
    if (activeFrames == 0)
        return 0.0;

    // A nucleus is a local maximum that rises clearly above the dip since the last one.
    int peaks = 0;
    double dip = smooth[0];
    bool rising = false;
    double candidate = 0.0;
    for (std::size_t i = 1; i < smooth.size(); ++i) {
        const double v = smooth[i];
        if (v > smooth[i - 1]) {
            rising = true;
            candidate = v;
        } else if (v < smooth[i - 1] && rising) {
            rising = false;
            if (candidate > top * 0.2 && candidate > dip * 1.3 + top * 0.02) {
                ++peaks;
                dip = v;
            }
        }
        if (!rising)
            dip = std::min(dip, v);
    }
    return double(peaks) / (double(activeFrames) * 0.01);
}

VoiceTraits analyseVoice(const std::vector<float> &samples, int sampleRate)
{
    VoiceTraits t;
    t.medianPitchHz = estimatePitch(samples, sampleRate);
    t.syllablesPerSecond = estimateSyllableRate(samples, sampleRate);
    if (sampleRate > 0)
        t.seconds = double(samples.size()) / sampleRate;
    return t;
}
