#include "generation.h"

#include "context.h"
#include "httputil.h"
#include "jobstore.h"
#include "securerandom.h"
#include "textsplit.h"
#include "wav.h"

#include <algorithm>
#include <ctime>
#include <iostream>
#include <optional>
#include <utility>

using nlohmann::json;

namespace {

constexpr double kPauseBetweenParts = 0.08;  // around a sound tag
constexpr double kPauseBetweenChunks = 0.25; // between sentences
constexpr std::size_t kMaxKeptJobs = 200;
constexpr auto kKeepFinishedJobs = std::chrono::hours(1);
constexpr auto kModelLoadCheck = std::chrono::milliseconds(100);
// How often an idle worker lets go of the finished jobs kept past their time.
constexpr auto kIdlePrune = std::chrono::minutes(1);
// Events kept of a running job for the streams that follow it: far more than a reader
// that keeps up ever lags behind, and few enough that a job of thousands of chunks
// holds no more than these.
constexpr std::size_t kRecentEvents = 64;

// Seconds of speech each kind of character makes at least, at 175 words a minute:
// about half of what eSpeak NG takes for the fastest of them (a letter in short words,
// a digit of a round number, a Chinese or Japanese character, a punctuation pause).
constexpr double kLetterSeconds = 0.025;
constexpr double kDigitSeconds = 0.15; // each digit but 0: 9,999 is four words
constexpr double kIdeographSeconds = 0.15;
constexpr double kPauseMarkSeconds = 0.04;

// The next code point of `text` from `at` (moved past it); U+FFFD for a bad byte.
char32_t nextCodePoint(const std::string &text, std::size_t &at)
{
    const auto c = static_cast<unsigned char>(text[at++]);
    if (c < 0x80)
        return c;
    const int more = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    char32_t cp = c & (0x3F >> more);
    for (int i = 0; i < more && at < text.size(); ++i, ++at) {
        const auto b = static_cast<unsigned char>(text[at]);
        if ((b & 0xC0) != 0x80)
            return 0xFFFD;
        cp = (cp << 6) | (b & 0x3F);
    }
    return more == 0 ? 0xFFFD : cp;
}

double leastCharacterSeconds(char32_t c)
{
    if (c >= '1' && c <= '9')
        return kDigitSeconds;
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))
        return kLetterSeconds;
    if (c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?' ||
        (c >= 0x3001 && c <= 0x3002) || c == 0xFF01 || c == 0xFF0C || c == 0xFF1F)
        return kPauseMarkSeconds;
    // Kana, Han (with its extensions and compatibility forms) and Hangul syllables.
    if ((c >= 0x3040 && c <= 0x30FF) || (c >= 0x3400 && c <= 0x9FFF) ||
        (c >= 0xAC00 && c <= 0xD7AF) || (c >= 0xF900 && c <= 0xFAFF) ||
        (c >= 0x20000 && c <= 0x3FFFF))
        return kIdeographSeconds;
    // Letters of other scripts; spaces and marks of any width count the same, which
    // only ever makes the estimate longer by a little.
    if (c >= 0x80)
        return kLetterSeconds;
    return 0;
}

std::string outputFileName(const std::string &jobId)
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tm);
    // The whole id: the name is what a client fetches the audio by.
    return std::string("tavro_") + stamp + "_" + jobId + ".wav";
}

} // namespace

bool isGeneratedFileName(const std::string &name)
{
    // tavro_YYYYMMDD_HHMMSS_<32 hex digits>.wav; earlier engines used eight digits.
    static const std::string prefix = "tavro_dddddddd_dddddd_";
    static const std::string suffix = ".wav";
    if (name.size() < prefix.size() + suffix.size() || !name.ends_with(suffix))
        return false;
    const std::size_t digits = name.size() - prefix.size() - suffix.size();
    if (digits != 32 && digits != 8)
        return false;
    for (std::size_t i = 0; i < prefix.size() + digits; ++i) {
        const char c = name[i];
        const char want = i < prefix.size() ? prefix[i] : 'h';
        const bool ok = want == 'd'   ? (c >= '0' && c <= '9')
                        : want == 'h' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
                                      : c == want;
        if (!ok)
            return false;
    }
    return true;
}

bool isUnguessableResultName(const std::string &name)
{
    return isGeneratedFileName(name) &&
           name.size() == std::string("tavro_dddddddd_dddddd_.wav").size() + 32;
}

std::string chunkAudioFileName(const std::string &jobId, int index)
{
    return "chunk_" + jobId + "_" + std::to_string(index) + ".wav";
}

bool isChunkAudioName(const std::string &name)
{
    static const std::string prefix = "chunk_";
    static const std::string suffix = ".wav";
    // More digits than any job has chunks (its text is at most kMaxTextBytes).
    constexpr std::size_t kMaxIndexDigits = 5;
    if (!name.starts_with(prefix) || !name.ends_with(suffix) ||
        name.size() < prefix.size() + 32 + 1 + 1 + suffix.size())
        return false;
    const std::string id = name.substr(prefix.size(), 32);
    const bool lowerHex = std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (!lowerHex || name[prefix.size() + 32] != '_')
        return false;
    const std::size_t from = prefix.size() + 33;
    const std::string index = name.substr(from, name.size() - from - suffix.size());
    return !index.empty() && index.size() <= kMaxIndexDigits && index.front() != '0' &&
           std::all_of(index.begin(), index.end(), [](char c) { return c >= '0' && c <= '9'; });
}

std::string newJobId()
{
    return secureRandomHex(16);
}

double leastSpeechSeconds(const std::vector<std::string> &chunks, int wordsPerMinute)
{
    if (chunks.empty())
        return 0;
    double speech = 0;
    for (const auto &chunk : chunks) {
        for (std::size_t at = 0; at < chunk.size();)
            speech += leastCharacterSeconds(nextCodePoint(chunk, at));
    }
    const double rate = std::max(wordsPerMinute, 1);
    return speech * 175.0 / rate + kPauseBetweenChunks * static_cast<double>(chunks.size() - 1);
}

namespace {

std::string minutes(double seconds)
{
    const auto m = static_cast<long>(seconds / 60.0);
    return std::to_string(m) + (m == 1 ? " minute" : " minutes");
}

} // namespace

std::string textTooLongForAudio(double leastSeconds, double maxSeconds)
{
    return "The text would make at least " + minutes(leastSeconds) + " of audio, more than the " +
           minutes(maxSeconds) + " one generation may make. Split it into shorter parts.";
}

std::string audioTooLong(double maxSeconds)
{
    return "Generation stopped: the audio passed " + minutes(maxSeconds) +
           ", the most one generation may make. Split the text into shorter parts.";
}

Job::Job(std::string id, GenerateOptions options, int64_t createdAt, int attempts)
    : m_id(std::move(id)), m_options(std::move(options)), m_createdAt(createdAt),
      m_attempts(attempts), m_startEvent(dumpJson(json{{"type", "start"}, {"job_id", m_id}}))
{}

void Job::push(json event)
{
    event["job_id"] = m_id;
    m_events.push_back(dumpJson(event));
    // A stream that lags this far behind goes on from the oldest event kept: it only
    // misses progress that later progress replaces.
    if (m_events.size() > kRecentEvents) {
        const std::size_t dropped = m_events.size() - kRecentEvents;
        m_events.erase(m_events.begin(), m_events.begin() + static_cast<std::ptrdiff_t>(dropped));
        m_firstEvent += dropped;
    }
    m_changed.notify_all();
}

void Job::keepOnlyTheEnd()
{
    // The final event follows the latest progress: a resumed stream needs no more. The last
    // few events stay too, so a stream that lags a little behind a job that ends quickly
    // still sees each chunk (and its audio) rather than only the last.
    std::size_t keepFrom =
        m_latestProgress >= m_firstEvent ? m_latestProgress : m_firstEvent + m_events.size() - 1;
    const std::size_t end = m_firstEvent + m_events.size();
    keepFrom = std::min(keepFrom, end - std::min(end, kRecentEvents));
    keepFrom = std::max(keepFrom, m_firstEvent);
    const std::size_t dropped =
        std::min(keepFrom - std::min(keepFrom, m_firstEvent), m_events.size());
    m_events.erase(m_events.begin(), m_events.begin() + static_cast<std::ptrdiff_t>(dropped));
    m_firstEvent += dropped;
    m_events.shrink_to_fit();
}

void Job::releaseText()
{
    std::lock_guard lock(m_mutex);
    std::vector<std::string>().swap(m_options.chunks);
}

json Job::statusJson() const
{
    std::lock_guard lock(m_mutex);
    json j{{"id", m_id}, {"status", m_status}};
    if (!m_progress.empty())
        j["progress"] = json::parse(m_progress);
    if (!m_result.empty())
        j["result"] = json::parse(m_result);
    if (!m_error.empty())
        j["error"] = m_error;
    return j;
}

bool Job::finished() const
{
    std::lock_guard lock(m_mutex);
    return m_status == "complete" || m_status == "failed";
}

bool Job::eventsFrom(std::size_t &next, std::vector<std::string> &out,
                     std::chrono::milliseconds wait) const
{
    std::unique_lock lock(m_mutex);
    auto done = [&] { return m_status == "complete" || m_status == "failed"; };
    auto end = [&] { return m_firstEvent + m_events.size(); };
    m_changed.wait_for(lock, wait, [&] { return next == 0 || end() > next || done(); });
    if (next == 0) {
        out.push_back(m_startEvent);
        next = 1;
    }
    next = std::max(next, m_firstEvent);
    for (; next < end(); ++next)
        out.push_back(m_events[next - m_firstEvent]);
    return done();
}

bool Job::completed() const
{
    std::lock_guard lock(m_mutex);
    return m_status == "complete";
}

std::size_t Job::resumeIndex() const
{
    std::lock_guard lock(m_mutex);
    return m_latestProgress > 0 ? m_latestProgress : 1;
}

void Job::requestCancel()
{
    m_cancel = true;
    std::lock_guard lock(m_mutex);
    m_changed.notify_all();
}

bool Job::tryCancel()
{
    std::lock_guard lock(m_mutex);
    if (m_committed || m_status == "complete" || m_status == "failed")
        return false;
    m_cancel = true;
    m_changed.notify_all();
    return true;
}

bool Job::commit(const std::function<void()> &keep)
{
    std::lock_guard lock(m_mutex);
    if (m_cancel.load())
        return false;
    m_committed = true;
    if (keep)
        keep();
    return true;
}

void Job::markGenerating()
{
    std::lock_guard lock(m_mutex);
    if (m_status == "pending")
        m_status = "generating";
}

void Job::progress(int index, int total, const std::string &text, const std::string &language,
                   const std::string &chunkAudioPath)
{
    std::lock_guard lock(m_mutex);
    m_progress = dumpJson(
        json{{"current", index}, {"total", total}, {"text", text}, {"language", language}});
    m_latestProgress = m_firstEvent + m_events.size();
    json event{{"type", "progress"},
               {"chunk_index", index},
               {"total_chunks", total},
               {"text", text},
               {"language", language}};
    if (!chunkAudioPath.empty())
        event["chunk_audio_path"] = chunkAudioPath;
    push(std::move(event));
}

void Job::complete(const std::string &audioPath, double duration)
{
    std::lock_guard lock(m_mutex);
    m_status = "complete";
    m_result = dumpJson(json{{"audio_path", audioPath}, {"duration", duration}});
    m_finishedAt = std::chrono::steady_clock::now();
    push(json{{"type", "complete"}, {"audio_path", audioPath}, {"duration", duration}});
    keepOnlyTheEnd();
}

void Job::fail(const std::string &error)
{
    std::lock_guard lock(m_mutex);
    if (m_status == "complete" || m_status == "failed")
        return;
    m_status = "failed";
    m_error = error;
    m_finishedAt = std::chrono::steady_clock::now();
    push(json{{"type", "error"}, {"error", error}});
    keepOnlyTheEnd();
}

JobManager::JobManager(EngineContext &ctx, CompletionHook onComplete)
    : m_ctx(ctx), m_onComplete(std::move(onComplete)),
      m_chunkFolder(std::filesystem::absolute(ctx.chunksDir())),
      m_store(std::make_unique<JobStore>(ctx.jobsDir()))
{
    // A write cut short by a crash leaves only its temporary file; nobody else
    // names files "*.wav.tmp-*", so they can go.
    std::error_code ec;
    for (std::filesystem::directory_iterator it(m_ctx.config.outputPath(), ec), end;
         !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().find(".wav.tmp-") != std::string::npos)
            std::filesystem::remove(it->path(), ec);
    }
    // Chunk audio lives no longer than its job's record in memory, so all of it in the
    // folder is left from an earlier run (whole files, and temporary ones a kill cut
    // short). A job taken up again makes its chunks anew.
    int removed = 0;
    for (std::filesystem::directory_iterator it(m_chunkFolder, ec), end; !ec && it != end;
         it.increment(ec)) {
        std::error_code rm;
        if (it->path().filename().string().starts_with("chunk_") &&
            std::filesystem::remove(it->path(), rm))
            ++removed;
    }
    if (removed > 0)
        std::cerr << "generation: removed " << removed << " chunk audio file(s) of earlier runs\n";
    m_worker = std::thread([this] { run(); });
}

JobManager::~JobManager()
{
    shutdown();
}

void JobManager::shutdown()
{
    {
        std::lock_guard lock(m_mutex);
        if (m_stopping.exchange(true))
            return;
        for (auto &[id, job] : m_jobs)
            job->requestCancel();
    }
    m_wake.notify_all();
    if (m_worker.joinable())
        m_worker.join();
    std::lock_guard lock(m_mutex);
    for (auto &[id, job] : m_jobs)
        job->fail("The engine is shutting down");
}

std::string JobManager::refusalFor(const std::string *userId) const
{
    std::size_t all = 0;
    std::size_t own = 0;
    auto count = [&](const std::shared_ptr<Job> &job) {
        ++all;
        if (userId && job->userId() == *userId)
            ++own;
    };
    for (const auto &job : m_queue)
        count(job);
    if (m_running)
        count(m_running);
    if (all >= kMaxUnfinishedJobs)
        return "The generation queue is full: " + std::to_string(all) +
               " jobs are waiting or running. Try again when one has finished.";
    if (own >= kMaxUnfinishedJobsPerAccount)
        return "The generation queue is full: this account already has " + std::to_string(own) +
               " jobs waiting or running. Wait for one to finish, or cancel one.";
    return {};
}

std::optional<tavro::Refusal> JobManager::queueRefusal() const
{
    std::lock_guard lock(m_mutex);
    std::string refusal = refusalFor(nullptr);
    if (refusal.empty())
        return std::nullopt;
    return tavro::Refusal{429, {}, std::move(refusal)};
}

std::shared_ptr<Job> JobManager::submit(GenerateOptions options, std::string &refusal)
{
    std::shared_ptr<Job> job;
    std::vector<std::shared_ptr<Job>> dropped;
    {
        // Checked and queued under one lock: a deletion of the user's data either
        // comes first and refuses the job, or finds it queued and cancels it.
        std::lock_guard lock(m_mutex);
        if (auto gone = m_forgotten.find(options.userId);
            gone != m_forgotten.end() && options.authorizedAt <= gone->second) {
            refusal = "AUTH_REQUIRED: This account's data was deleted";
            return nullptr;
        }
        refusal = refusalFor(&options.userId);
        if (!refusal.empty())
            return nullptr;
        job = std::make_shared<Job>(newJobId(), std::move(options),
                                    static_cast<int64_t>(std::time(nullptr)));
        m_store->save(job->id(), job->options(), job->createdAt(), 0);
        dropped = prune();
        m_jobs[job->id()] = job;
        m_queue.push_back(job);
        std::cerr << "generation: job " << job->id() << " queued, " << job->options().chunks.size()
                  << " chunk(s)\n";
    }
    m_wake.notify_one();
    for (const auto &gone : dropped)
        removeChunkAudio(*gone);
    return job;
}

std::size_t JobManager::restore()
{
    std::vector<JobStore::Record> records = m_store->load();
    std::size_t taken = 0;
    std::size_t dropped = 0;
    {
        std::lock_guard lock(m_mutex);
        for (auto &r : records) {
            if (m_jobs.contains(r.id))
                continue;
            auto job = std::make_shared<Job>(r.id, std::move(r.options), r.createdAt, r.attempts);
            if (r.attempts >= kMaxJobRuns) {
                // Kept as a failed job, so a client that follows it learns its end.
                m_store->setAside(r.id, "was begun " + std::to_string(r.attempts) +
                                            " times and never finished; not run again");
                job->fail("Generation failed: the job stopped the engine before it could "
                          "finish");
                job->releaseText();
                m_jobs[job->id()] = job;
                continue;
            }
            // Records are read oldest first: what the queue's bounds leave out are the
            // newest of a flood, which an engine without those bounds may have left.
            if (!refusalFor(&job->userId()).empty()) {
                m_store->remove(r.id);
                ++dropped;
                continue;
            }
            ++taken;
            std::cerr << "generation: job " << job->id() << " taken up again, "
                      << job->options().chunks.size() << " chunk(s)\n";
            m_jobs[job->id()] = job;
            m_queue.push_back(std::move(job));
        }
    }
    if (dropped > 0)
        std::cerr << "generation: " << dropped
                  << " unfinished job(s) beyond the queue's bounds removed\n";
    m_wake.notify_one();
    return taken;
}

std::shared_ptr<Job> JobManager::find(const std::string &id) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_jobs.find(id);
    return it == m_jobs.end() ? nullptr : it->second;
}

JobManager::CancelResult JobManager::cancel(const std::string &id)
{
    auto job = find(id);
    if (!job)
        return CancelResult::NotFound;
    if (!job->tryCancel())
        return CancelResult::AlreadyFinished;
    // A job still waiting in the queue ends here; a running one at its next step.
    bool queued = false;
    {
        std::lock_guard lock(m_mutex);
        job->m_withdrawn = true;
        m_store->remove(id);
        for (auto it = m_queue.begin(); it != m_queue.end(); ++it) {
            if ((*it)->id() == id) {
                m_queue.erase(it);
                queued = true;
                break;
            }
        }
    }
    if (queued) {
        job->fail("Generation cancelled");
        job->releaseText();
    }
    return CancelResult::Cancelled;
}

void JobManager::forgetUser(const std::string &userId)
{
    std::vector<std::string> ids;
    {
        std::lock_guard lock(m_mutex);
        m_forgotten[userId] = std::chrono::steady_clock::now();
        for (const auto &[id, job] : m_jobs) {
            if (job->userId() == userId)
                ids.push_back(id);
        }
    }
    for (const auto &id : ids)
        cancel(id);
    std::vector<std::shared_ptr<Job>> forgotten;
    {
        std::lock_guard lock(m_mutex);
        for (const auto &id : ids) {
            if (auto it = m_jobs.find(id); it != m_jobs.end()) {
                forgotten.push_back(it->second);
                m_jobs.erase(it);
            }
        }
    }
    // A job that was running removes its own when it sees the cancel; one that had kept
    // its result has made all its chunks by now.
    for (const auto &job : forgotten)
        removeChunkAudio(*job);
}

std::vector<std::shared_ptr<Job>> JobManager::prune()
{
    // Finished jobs go after an hour, and the oldest first when too many are kept.
    std::vector<std::shared_ptr<Job>> dropped;
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> finished;
    for (const auto &[id, job] : m_jobs) {
        std::lock_guard lock(job->m_mutex);
        if (job->m_status == "complete" || job->m_status == "failed")
            finished.emplace_back(job->m_finishedAt, id);
    }
    std::sort(finished.begin(), finished.end());
    for (const auto &[at, id] : finished) {
        if (now - at > kKeepFinishedJobs || m_jobs.size() >= kMaxKeptJobs) {
            auto it = m_jobs.find(id);
            dropped.push_back(std::move(it->second));
            m_jobs.erase(it);
        }
    }
    return dropped;
}

void JobManager::removeChunkAudio(const Job &job) const
{
    std::error_code ec;
    for (int index = job.m_chunkAudio.load(); index > 0; --index)
        std::filesystem::remove(m_chunkFolder / chunkAudioFileName(job.id(), index), ec);
}

void JobManager::run()
{
    while (true) {
        std::shared_ptr<Job> job;
        std::vector<std::shared_ptr<Job>> dropped;
        {
            std::unique_lock lock(m_mutex);
            const bool woken = m_wake.wait_for(
                lock, kIdlePrune, [&] { return m_stopping.load() || !m_queue.empty(); });
            if (m_stopping)
                return;
            if (!woken) {
                // Idle: finished jobs, and their chunk audio, still go after their hour.
                dropped = prune();
            }
        }
        for (const auto &gone : dropped)
            removeChunkAudio(*gone);
        {
            std::lock_guard lock(m_mutex);
            if (m_stopping)
                return;
            if (m_queue.empty())
                continue;
            job = takeNext();
            m_running = job;
            // Counted before the run: a run that takes the process down leaves no
            // chance to count it afterwards.
            if (!job->m_withdrawn)
                m_store->save(job->id(), job->options(), job->createdAt(), job->attempts() + 1);
        }
        try {
            generate(*job);
        } catch (const std::exception &e) {
            std::cerr << "generation: job failed: " << e.what() << '\n';
            removeChunkAudio(*job);
            job->fail("Generation failed");
        }
        // A job cut short by the engine's own stop keeps its record, with this run
        // given back, and runs again at the next start; every other end is final.
        std::lock_guard lock(m_mutex);
        m_running.reset();
        if (!m_stopping)
            m_store->remove(job->id());
        else if (!job->m_withdrawn && !job->completed())
            m_store->save(job->id(), job->options(), job->createdAt(), job->attempts());
        // Its record holds the text from here on, for a run at the next start.
        job->releaseText();
    }
}

std::shared_ptr<Job> JobManager::takeNext()
{
    // eSpeak speaks one text at a time in a process, so jobs cannot run side by side; what
    // can be fair is their order. Accounts take turns, each with its oldest job: a job
    // waits for at most one job of every other account with work queued, never for another
    // account's whole queue. Within an account jobs run in the order they came.
    auto turn = [&](const std::shared_ptr<Job> &job) {
        const auto it = m_lastStart.find(job->userId());
        return it == m_lastStart.end() ? 0 : it->second;
    };
    auto next = m_queue.begin();
    for (auto it = std::next(next); it != m_queue.end(); ++it) {
        if (turn(*it) < turn(*next))
            next = it;
    }
    std::shared_ptr<Job> job = *next;
    m_queue.erase(next);
    m_lastStart[job->userId()] = ++m_starts;
    // An account with nothing queued or running waits for nobody when it comes back.
    std::erase_if(m_lastStart, [&](const auto &entry) {
        return entry.first != job->userId() &&
               std::none_of(m_queue.begin(), m_queue.end(),
                            [&](const auto &queued) { return queued->userId() == entry.first; });
    });
    return job;
}

void JobManager::waitWhileModelLoads(const Job &job)
{
    // The model of a job taken up at start is restored in the background; speaking
    // before its pack is in place would fail the job.
    while (!m_stopping && !job.cancelRequested() && m_ctx.modelStatus() == "loading") {
        std::unique_lock lock(m_mutex);
        m_wake.wait_for(lock, kModelLoadCheck, [&] { return m_stopping.load(); });
    }
}

void JobManager::generate(Job &job)
{
    const GenerateOptions &o = job.options();
    waitWhileModelLoads(job);
    job.markGenerating();
    Synth &synth = m_ctx.synth;
    const int rate = synth.sampleRate();
    if (!synth.isLoaded() || rate <= 0)
        return job.fail("No speech model is loaded");
    const auto voice = m_ctx.voiceParams(o.voiceId, o.language, o.userId);
    if (!voice)
        return job.fail("Voice not found: " + o.voiceId);

    const std::vector<std::string> allowed = m_ctx.supportedLanguages();
    std::string wholeLanguage = o.language;
    if (wholeLanguage.empty()) {
        std::string all;
        for (const auto &c : o.chunks)
            all += c + "\n";
        wholeLanguage = detectLanguage(all, allowed);
        if (wholeLanguage.empty())
            wholeLanguage = allowed.empty() ? "en" : allowed.front();
    }

    // The audio goes to its file chunk by chunk: a long job holds no more than one
    // chunk's samples, and one that passes the bound is stopped where it passes it.
    const std::filesystem::path folder = m_ctx.config.outputPath();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path file = folder / outputFileName(job.id());
    WavWriter audio(file, rate);
    if (!audio.isOpen()) {
        std::cerr << "generation: cannot write to the output folder\n";
        return job.fail("Could not save the audio file in the output folder");
    }
    // Each chunk's audio, with the pause that follows it, also goes to a file of its own,
    // named in the chunk's progress event: a client plays the start of a long script
    // while the rest is made, and the chunks in order are the result. They are a help,
    // not the result: a chunk file that cannot be written leaves its event without it.
    const std::filesystem::path chunkFolder = m_chunkFolder;
    std::filesystem::create_directories(chunkFolder, ec);
    std::optional<WavWriter> chunkAudio;
    bool chunkAudioFailed = false;
    // A job that ends here leaves nothing behind by the time its end is reported: the
    // temporary files go first, not when the writers go out of scope after.
    const auto failWith = [&](const std::string &why) {
        audio.discard();
        chunkAudio.reset();
        removeChunkAudio(job);
        return job.fail(why);
    };
    const double maxSeconds = m_ctx.maxAudioSeconds;
    const auto maxSamples = static_cast<std::size_t>(maxSeconds * rate);
    // Writes `samples`; false when the job is to end (the bound passed, or the disk failed).
    std::string stopped;
    auto add = [&](const std::vector<int16_t> &samples) {
        if (audio.samples() + samples.size() > maxSamples)
            stopped = audioTooLong(maxSeconds);
        else if (!audio.write(samples))
            stopped = "Could not save the audio file in the output folder";
        else if (chunkAudio)
            chunkAudio->write(samples);
        return stopped.empty();
    };

    // One buffer for the samples of every part of every chunk, so that its memory is taken
    // from the system once per job rather than once per sentence (Synth::speakInto).
    std::vector<int16_t> samples;
    const auto *cancel = job.cancelFlag();
    const int total = static_cast<int>(o.chunks.size());
    for (int i = 0; i < total; ++i) {
        if (job.cancelRequested())
            return failWith("Generation cancelled");
        const std::string &chunk = o.chunks[static_cast<std::size_t>(i)];
        std::string language = o.language;
        if (language.empty()) {
            language = detectLanguage(chunk, allowed);
            if (language.empty())
                language = wholeLanguage;
        }
        // Counted before the file can exist, so whatever removes the job's chunk audio
        // finds it.
        const std::string chunkName = chunkAudioFileName(job.id(), i + 1);
        job.m_chunkAudio = i + 1;
        chunkAudio.emplace(chunkFolder / chunkName, rate);

        const SpeakParams params = applyDelivery(
            m_ctx.voiceParams(o.voiceId, language, o.userId).value_or(*voice), o.delivery);
        bool first = true;
        for (const auto &part : splitSounds(chunk)) {
            if (!first && !add(silence(rate, kPauseBetweenParts)))
                break;
            first = false;
            // Synthesis itself stops just past what the job may still take.
            const std::size_t room = maxSamples - audio.samples() + 1;
            if (part.isSound) {
                const auto sound = renderSound(synth, part.text, params, cancel);
                samples.assign(sound.begin(), sound.end());
            } else {
                synth.speakInto(samples, part.text, params, cancel, room);
            }
            if (samples.empty() && !part.isSound && !job.cancelRequested() &&
                params.voice != voice->voice) {
                // The active pack may lack this language; speak it in the voice's own.
                SpeakParams fallback = params;
                fallback.voice = voice->voice;
                synth.speakInto(samples, part.text, fallback, cancel, room);
            }
            if (!add(samples))
                break;
        }
        if (job.cancelRequested())
            return failWith("Generation cancelled");
        if (stopped.empty() && i + 1 < total)
            add(silence(rate, kPauseBetweenChunks));
        if (!stopped.empty()) {
            std::cerr << "generation: job " << job.id() << " stopped: " << stopped << '\n';
            return failWith(stopped);
        }
        std::string chunkPath;
        if (chunkAudio->commit())
            chunkPath = (chunkFolder / chunkName).string();
        else if (!std::exchange(chunkAudioFailed, true))
            std::cerr << "generation: cannot write chunk audio to " << chunkFolder << '\n';
        chunkAudio.reset();
        job.progress(i + 1, total, chunk, language, chunkPath);
    }
    if (audio.samples() == 0)
        return failWith("Nothing in the text could be spoken");
    const double duration = static_cast<double>(audio.samples()) / rate;
    if (!audio.commit()) {
        std::cerr << "generation: cannot write to the output folder\n";
        return failWith("Could not save the audio file in the output folder");
    }
    // A cancel (or the deletion of the user's data) acknowledged while the file was
    // written wins: the file goes and nothing is counted.
    const bool kept = job.commit([&] {
        // The record goes before the job is counted: an engine stopped in between must
        // not run the job again and count it a second time.
        m_store->remove(job.id());
        if (m_onComplete)
            m_onComplete(job, duration);
    });
    if (!kept) {
        std::filesystem::remove(file, ec);
        return failWith("Generation cancelled");
    }
    m_ctx.config.rememberOutputFolder(folder);
    job.complete(file.string(), duration);
}
