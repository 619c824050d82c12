#include "generation.h"

#include "context.h"
#include "jobstore.h"
#include "securerandom.h"
#include "textsplit.h"
#include "wav.h"

#include <algorithm>
#include <ctime>
#include <iostream>

using nlohmann::json;

namespace {

constexpr double kPauseBetweenParts = 0.08;  // around a sound tag
constexpr double kPauseBetweenChunks = 0.25; // between sentences
constexpr std::size_t kMaxKeptJobs = 200;
constexpr auto kKeepFinishedJobs = std::chrono::hours(1);
constexpr auto kModelLoadCheck = std::chrono::milliseconds(100);

void append(std::vector<int16_t> &out, const std::vector<int16_t> &more)
{
    out.insert(out.end(), more.begin(), more.end());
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

std::string newJobId()
{
    return secureRandomHex(16);
}

Job::Job(std::string id, GenerateOptions options, int64_t createdAt, int attempts)
    : m_id(std::move(id)), m_options(std::move(options)), m_createdAt(createdAt),
      m_attempts(attempts)
{
    m_events.push_back(json{{"type", "start"}, {"job_id", m_id}});
}

void Job::push(json event)
{
    event["job_id"] = m_id;
    m_events.push_back(std::move(event));
    m_changed.notify_all();
}

json Job::statusJson() const
{
    std::lock_guard lock(m_mutex);
    json j{{"id", m_id}, {"status", m_status}};
    if (!m_progress.is_null())
        j["progress"] = m_progress;
    if (!m_result.is_null())
        j["result"] = m_result;
    if (!m_error.empty())
        j["error"] = m_error;
    return j;
}

bool Job::finished() const
{
    std::lock_guard lock(m_mutex);
    return m_status == "complete" || m_status == "failed";
}

bool Job::eventsFrom(std::size_t from, std::vector<json> &out, std::chrono::milliseconds wait) const
{
    std::unique_lock lock(m_mutex);
    auto done = [&] { return m_status == "complete" || m_status == "failed"; };
    m_changed.wait_for(lock, wait, [&] { return m_events.size() > from || done(); });
    for (std::size_t i = from; i < m_events.size(); ++i)
        out.push_back(m_events[i]);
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
    for (std::size_t i = m_events.size(); i-- > 1;) {
        if (m_events[i].value("type", "") == "progress")
            return i;
    }
    return 1;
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

void Job::progress(int index, int total, const std::string &text, const std::string &language)
{
    std::lock_guard lock(m_mutex);
    m_progress = json{{"current", index}, {"total", total}, {"text", text}, {"language", language}};
    push(json{{"type", "progress"},
              {"chunk_index", index},
              {"total_chunks", total},
              {"text", text},
              {"language", language}});
}

void Job::complete(const std::string &audioPath, double duration)
{
    std::lock_guard lock(m_mutex);
    m_status = "complete";
    m_result = json{{"audio_path", audioPath}, {"duration", duration}};
    m_finishedAt = std::chrono::steady_clock::now();
    push(json{{"type", "complete"}, {"audio_path", audioPath}, {"duration", duration}});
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
}

JobManager::JobManager(EngineContext &ctx, CompletionHook onComplete)
    : m_ctx(ctx), m_onComplete(std::move(onComplete)),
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

std::shared_ptr<Job> JobManager::submit(GenerateOptions options)
{
    std::shared_ptr<Job> job;
    {
        // Checked and queued under one lock: a deletion of the user's data either
        // comes first and refuses the job, or finds it queued and cancels it.
        std::lock_guard lock(m_mutex);
        if (auto gone = m_forgotten.find(options.userId);
            gone != m_forgotten.end() && options.authorizedAt <= gone->second)
            return nullptr;
        job = std::make_shared<Job>(newJobId(), std::move(options),
                                    static_cast<int64_t>(std::time(nullptr)));
        m_store->save(job->id(), job->options(), job->createdAt(), 0);
        prune();
        m_jobs[job->id()] = job;
        m_queue.push_back(job);
    }
    m_wake.notify_one();
    return job;
}

std::size_t JobManager::restore()
{
    std::vector<JobStore::Record> records = m_store->load();
    std::size_t taken = 0;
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
                m_jobs[job->id()] = job;
                continue;
            }
            ++taken;
            std::cerr << "generation: job " << job->id() << " taken up again, "
                      << job->options().chunks.size() << " chunk(s)\n";
            m_jobs[job->id()] = job;
            m_queue.push_back(std::move(job));
        }
    }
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
    if (queued)
        job->fail("Generation cancelled");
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
    std::lock_guard lock(m_mutex);
    for (const auto &id : ids)
        m_jobs.erase(id);
}

void JobManager::prune()
{
    // Finished jobs go after an hour, and the oldest first when too many are kept.
    const auto now = std::chrono::steady_clock::now();
    std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> finished;
    for (const auto &[id, job] : m_jobs) {
        std::lock_guard lock(job->m_mutex);
        if (job->m_status == "complete" || job->m_status == "failed")
            finished.emplace_back(job->m_finishedAt, id);
    }
    std::sort(finished.begin(), finished.end());
    for (const auto &[at, id] : finished) {
        if (now - at > kKeepFinishedJobs || m_jobs.size() >= kMaxKeptJobs)
            m_jobs.erase(id);
    }
}

void JobManager::run()
{
    while (true) {
        std::shared_ptr<Job> job;
        {
            std::unique_lock lock(m_mutex);
            m_wake.wait(lock, [&] { return m_stopping.load() || !m_queue.empty(); });
            if (m_stopping)
                return;
            job = m_queue.front();
            m_queue.pop_front();
            // Counted before the run: a run that takes the process down leaves no
            // chance to count it afterwards.
            if (!job->m_withdrawn)
                m_store->save(job->id(), job->options(), job->createdAt(), job->attempts() + 1);
        }
        try {
            generate(*job);
        } catch (const std::exception &e) {
            std::cerr << "generation: job failed: " << e.what() << '\n';
            job->fail("Generation failed");
        }
        // A job cut short by the engine's own stop keeps its record, with this run
        // given back, and runs again at the next start; every other end is final.
        std::lock_guard lock(m_mutex);
        if (!m_stopping)
            m_store->remove(job->id());
        else if (!job->m_withdrawn && !job->completed())
            m_store->save(job->id(), job->options(), job->createdAt(), job->attempts());
    }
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

    const auto *cancel = job.cancelFlag();
    std::vector<int16_t> audio;
    const int total = static_cast<int>(o.chunks.size());
    for (int i = 0; i < total; ++i) {
        if (job.cancelRequested())
            return job.fail("Generation cancelled");
        const std::string &chunk = o.chunks[static_cast<std::size_t>(i)];
        std::string language = o.language;
        if (language.empty()) {
            language = detectLanguage(chunk, allowed);
            if (language.empty())
                language = wholeLanguage;
        }
        job.progress(i + 1, total, chunk, language);

        const SpeakParams params = applyDelivery(
            m_ctx.voiceParams(o.voiceId, language, o.userId).value_or(*voice), o.delivery);
        bool first = true;
        for (const auto &part : splitSounds(chunk)) {
            if (!first)
                append(audio, silence(rate, kPauseBetweenParts));
            first = false;
            std::vector<int16_t> samples = part.isSound
                                               ? renderSound(synth, part.text, params, cancel)
                                               : synth.speak(part.text, params, cancel);
            if (samples.empty() && !part.isSound && !job.cancelRequested() &&
                params.voice != voice->voice) {
                // The active pack may lack this language; speak it in the voice's own.
                SpeakParams fallback = params;
                fallback.voice = voice->voice;
                samples = synth.speak(part.text, fallback, cancel);
            }
            append(audio, samples);
        }
        if (job.cancelRequested())
            return job.fail("Generation cancelled");
        if (i + 1 < total)
            append(audio, silence(rate, kPauseBetweenChunks));
    }
    if (audio.empty())
        return job.fail("Nothing in the text could be spoken");

    const std::filesystem::path folder = m_ctx.config.outputPath();
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    const std::filesystem::path file = folder / outputFileName(job.id());
    if (!writeWavAtomic(file, audio, rate)) {
        std::cerr << "generation: cannot write to the output folder\n";
        return job.fail("Could not save the audio file in the output folder");
    }
    const double duration = static_cast<double>(audio.size()) / rate;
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
        return job.fail("Generation cancelled");
    }
    m_ctx.config.rememberOutputFolder(folder);
    job.complete(file.string(), duration);
}
