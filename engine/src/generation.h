#pragma once

#include "refusal.h"

#include "delivery.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct EngineContext;
class JobStore;

// Most text one job may speak, in bytes: the script, or all its chunks together.
inline constexpr std::size_t kMaxTextBytes = 20000;
// Most audio one job may make. The editor takes 5,000 characters a job: English that long
// is about five minutes of speech, Chinese (read at about three characters a second) half
// an hour, and an hour at the slowest delivery. A job that would pass this is refused,
// or stopped when it gets there, so no request can fill the disk or keep the queue for hours.
inline constexpr double kMaxAudioSeconds = 90 * 60;
// Unfinished jobs (waiting or running) one account may have, and all accounts together.
// The application runs one job at a time; the bounds keep a client that starts jobs
// and walks away from filling the queue (and the records taken up at the next start).
inline constexpr std::size_t kMaxUnfinishedJobsPerAccount = 8;
inline constexpr std::size_t kMaxUnfinishedJobs = 32;
// Runs a job may begin without finishing before it is no longer taken up at start:
// whatever in it brings the engine down must not do so at every start.
inline constexpr int kMaxJobRuns = 2;

struct GenerateOptions
{
    std::vector<std::string> chunks; // already split
    std::string voiceId;
    std::string language; // empty: detect per chunk
    Delivery delivery;
    std::string userId;
    // When the user's token was found valid for this job; a job whose check came
    // before its user's data was deleted is not started. Not kept in the job's record.
    std::chrono::steady_clock::time_point authorizedAt{};
};

// The least audio `chunks` can make when spoken at `wordsPerMinute`, in seconds: the
// pauses between chunks, and for each character less time than eSpeak takes for it at
// any rate. Far below the real length for most texts; what it is for is that a text
// whose estimate passes a bound surely passes it when spoken.
double leastSpeechSeconds(const std::vector<std::string> &chunks, int wordsPerMinute);

// Refusals of a job that would make too much audio: up front, from the text, and while
// it is spoken.
std::string textTooLongForAudio(double leastSeconds, double maxSeconds);
std::string audioTooLong(double maxSeconds);

// One generation. Its events (start, progress..., complete or error) are numbered from
// 0; a stream opened later is served the start event, the latest progress and what
// follows. Only those, and a short window of recent events for streams that follow
// the job as it runs, are kept, each as the JSON text it is sent as: a finished job is
// kept for an hour, up to two hundred of them, and text takes a fraction of the memory
// of a parsed event.
class Job
{
public:
    // `attempts`: runs of the job an earlier engine began and never saw end.
    Job(std::string id, GenerateOptions options, int64_t createdAt, int attempts = 0);

    const std::string &id() const { return m_id; }
    int64_t createdAt() const { return m_createdAt; }
    int attempts() const { return m_attempts; }
    const std::string &userId() const { return m_options.userId; }
    const GenerateOptions &options() const { return m_options; }

    // The JobStatus record.
    nlohmann::json statusJson() const;
    bool finished() const;
    bool completed() const;

    // Events (their JSON text) from index `next` on, waiting up to `wait` for one to
    // arrive; `next` moves past what was added to `out`. A reader that fell behind the
    // kept events goes on from the oldest one kept. Answers true once the job has its
    // final event.
    bool eventsFrom(std::size_t &next, std::vector<std::string> &out,
                    std::chrono::milliseconds wait) const;
    const std::string &startEvent() const { return m_startEvent; }
    // Index of the latest progress event (or of the first event after the start when
    // there is none yet).
    std::size_t resumeIndex() const;

    // Stops the job at its next step (the engine's own stop).
    void requestCancel();
    // A user's cancel: false when the job has finished, or has already kept its result
    // and will finish (an acknowledged cancel must win, so one that comes too late is
    // refused rather than acknowledged).
    bool tryCancel();
    bool cancelRequested() const { return m_cancel.load(); }
    const std::atomic<bool> *cancelFlag() const { return &m_cancel; }

    // Worker side.
    void markGenerating();
    // Chunk `index` of `total` is spoken; `chunkAudioPath` is the file holding its audio
    // (empty when it could not be written: the event then goes without it).
    void progress(int index, int total, const std::string &text, const std::string &language,
                  const std::string &chunkAudioPath);
    // Keeps the job's result unless a cancel came first: runs `keep` (which counts the
    // job) under the job's lock, so no cancel can be acknowledged in between. Answers
    // false, running nothing, when the job was cancelled.
    bool commit(const std::function<void()> &keep);
    void complete(const std::string &audioPath, double duration);
    void fail(const std::string &error);
    // Lets go of the job's text once it has ended and will not run again.
    void releaseText();

private:
    void push(nlohmann::json event); // caller holds m_mutex
    void keepOnlyTheEnd();           // caller holds m_mutex

    const std::string m_id;
    GenerateOptions m_options; // its chunks are cleared by releaseText() alone
    const int64_t m_createdAt;
    const int m_attempts;
    bool m_withdrawn = false; // cancelled by its user; guarded by JobManager::m_mutex
    std::atomic<bool> m_cancel{false};
    bool m_committed = false; // its result is kept; guarded by m_mutex
    // Chunk audio files of this run are named up to this index; set by the worker before
    // each file is made, so that every file there may be is removed with the job.
    std::atomic<int> m_chunkAudio{0};
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    const std::string m_startEvent;
    std::vector<std::string> m_events; // event m_firstEvent, m_firstEvent + 1, ...
    std::size_t m_firstEvent = 1;
    std::size_t m_latestProgress = 0; // 0: none yet
    std::string m_status = "pending";
    std::string m_progress; // JSON text; empty: none yet
    std::string m_result;
    std::string m_error;
    std::chrono::steady_clock::time_point m_finishedAt;
    friend class JobManager;
};

// Runs generation jobs one after another on a worker thread; eSpeak can only
// speak one text at a time anyway.
class JobManager
{
public:
    using CompletionHook = std::function<void(const Job &, double seconds)>;

    JobManager(EngineContext &ctx, CompletionHook onComplete);
    ~JobManager();
    JobManager(const JobManager &) = delete;
    JobManager &operator=(const JobManager &) = delete;

    // nullptr, with why in `refusal`, when the user's data was deleted after the job's
    // token check or the queue holds as many unfinished jobs as it may (in all, or of
    // the job's account).
    std::shared_ptr<Job> submit(GenerateOptions options, std::string &refusal);
    // The refusal (429) of any new job now, whoever asks (the queue is full in all), or
    // none: answered before a request's token is checked.
    std::optional<tavro::Refusal> queueRefusal() const;
    // Queues again, under their own ids, the jobs an earlier run of the engine left
    // unfinished; they run from their first chunk. A job whose runs already took the
    // engine down kMaxJobRuns times is set aside as failed instead; records beyond the
    // queue's bounds (the newest first) are removed. Call once, before
    // serving, when the model hooks are in place. Answers how many were taken up.
    std::size_t restore();
    std::shared_ptr<Job> find(const std::string &id) const;

    enum class CancelResult { NotFound, AlreadyFinished, Cancelled };
    CancelResult cancel(const std::string &id);

    // Cancels the user's unfinished jobs and forgets all of them (an account that
    // is deleted leaves no history here). When it returns, no job of the user can
    // count a generation any more: each was cancelled or has already been counted.
    void forgetUser(const std::string &userId);

    // Cancels what runs, wakes every waiting stream and stops the worker.
    void shutdown();
    bool stopping() const { return m_stopping.load(); }

private:
    void run();
    void generate(Job &job);
    void waitWhileModelLoads(const Job &job);
    // Takes the finished jobs that are kept no longer out of the jobs kept; caller holds
    // m_mutex, and removes their chunk audio once it has let go of it.
    std::vector<std::shared_ptr<Job>> prune();
    void removeChunkAudio(const Job &job) const;
    // Why the queue takes no further job of `userId` (nullptr: of anyone, so only the
    // bound in all counts), or empty when it does; caller holds m_mutex.
    std::string refusalFor(const std::string *userId) const;
    // Takes the next job to run out of the queue (not empty): the oldest job of the account
    // whose turn it is. Caller holds m_mutex.
    std::shared_ptr<Job> takeNext();

    EngineContext &m_ctx;
    CompletionHook m_onComplete;
    const std::filesystem::path m_chunkFolder; // absolute: its paths go to clients
    std::unique_ptr<JobStore> m_store;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::shared_ptr<Job>> m_queue;
    std::shared_ptr<Job> m_running; // taken from the queue and not yet ended
    // When each account with jobs queued or running last had a job started (a count of the
    // starts): the accounts take turns, whoever was served least recently first.
    std::map<std::string, std::uint64_t> m_lastStart;
    std::uint64_t m_starts = 0;
    std::map<std::string, std::shared_ptr<Job>> m_jobs;
    // Users whose data was deleted, with when: jobs checked before then are refused.
    std::map<std::string, std::chrono::steady_clock::time_point> m_forgotten;
    std::atomic<bool> m_stopping{false};
    std::thread m_worker;
};

// A new job id: 128 bits from the system's secure random source, as 32 lower-case
// hexadecimal digits. Knowing every earlier id tells nothing about the next one.
std::string newJobId();

// True for the name generation gives its files ("tavro_<date>_<time>_<job id>.wav";
// also the eight-digit form of earlier engines).
bool isGeneratedFileName(const std::string &name);
// True only for result names that carry a whole 128-bit job id: the names that
// cannot be guessed, which alone are served without a token.
bool isUnguessableResultName(const std::string &name);

// The file holding the audio of chunk `index` (from 1) of job `jobId`, in the engine's
// chunk folder: "chunk_<job id>_<index>.wav". It carries the whole id, like a result.
std::string chunkAudioFileName(const std::string &jobId, int index);
// True only for names chunkAudioFileName makes (the index without leading zeros), so no
// two names reach one file and nothing else in the chunk folder is ever served.
bool isChunkAudioName(const std::string &name);
