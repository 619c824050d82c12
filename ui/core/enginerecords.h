#pragma once

#include "engineerror.h"
#include "generationprogress.h"
#include "profileclient.h"

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

// The engine's wire records as the interface reads them. Field names are the engine's JSON
// names; `raw` keeps the whole object so that fields the interface does not read pass
// through untouched. fromJson never throws: a missing or mistyped field reads as absent.

struct Voice
{
    QString id;
    QString name;
    QString type; // "preset" or "cloned"
    std::optional<QString> language;
    std::optional<QString> gender;
    std::optional<QString> preview_url;
    std::optional<QString> created_at;
    QJsonObject raw;

    bool isCloned() const { return type == u"cloned"; }
    static Voice fromJson(const QJsonObject &json);
};

struct VoiceList
{
    QList<Voice> voices;
    static VoiceList fromJson(const QJsonObject &json);
};

struct ModelInfo
{
    QString id;
    QString display_name;
    QString description;
    QString status; // "ready", "downloading", "failed", "corrupted" (also "error", "offline")
    bool is_enabled = true;
    bool is_default = false;
    QString tier;
    QString total_size_human;
    std::optional<double> downloadPercent; // download_progress.percent
    std::optional<QString> downloadSpeed;  // download_progress.speed_human
    QJsonObject capabilities;
    QJsonObject ui_config;
    QJsonObject raw;

    static ModelInfo fromJson(const QJsonObject &json);
};

struct ModelList
{
    QList<ModelInfo> models;
    std::optional<QString> active_model_id;
    std::optional<QString> preferred_model_id;
    static ModelList fromJson(const QJsonObject &json);
};

// GET /status without a job id.
struct EngineStatus
{
    QString status; // "ready" and "idle" can serve; anything else is still loading
    std::optional<QString> active_model;
    QJsonObject raw;

    bool canServe() const { return status == u"ready" || status == u"idle"; }
    static EngineStatus fromJson(const QJsonObject &json);
};

// GET /status?job_id=…: `job` absent or null when the engine does not know the job.
struct JobStatus
{
    std::optional<QJsonObject> job;
    static JobStatus fromJson(const QJsonObject &json);
    // A failed job's error ("Generation failed" when it names none), and its kind.
    QString error() const;
    EngineErrorKind errorKind() const { return EngineErrors::kindOf(error()); }
};

struct GenerateRequest
{
    QString text;
    QString voice_id;
    std::optional<QString> mode; // "default" when absent
    std::optional<double> speed; // 1 when absent
    std::optional<QString> prompt_audio;
    std::optional<QString> prompt_text;
    std::optional<QString> language;
    std::optional<double> exaggeration;
    std::optional<double> repetition_penalty;
    std::optional<QJsonArray> custom_chunks;
    std::optional<QString> resume_job_id;
    std::optional<QString> speaking_style;
    std::optional<QString> emotion;

    // The body of POST /generate, with stream true and absent fields left out.
    QJsonObject toJson() const;
};

// The complete event, whole.
struct GenerationResult
{
    QJsonObject event;
    QString audioPath() const { return event.value(QStringLiteral("audio_path")).toString(); }
    double duration() const { return event.value(QStringLiteral("duration")).toDouble(); }
};

struct SplitPreview
{
    QStringList chunks;
    static SplitPreview fromJson(const QJsonObject &json);
};

struct TrimResult
{
    QString audio_path; // a path on the engine beginning with "/"
    static TrimResult fromJson(const QJsonObject &json);
};

struct CleanupResult
{
    QStringList deleted;
    QStringList errors;
    static CleanupResult fromJson(const QJsonObject &json);
};

// An audio file to upload, already read (from a drop or a picked file).
struct AudioUpload
{
    QString fileName;
    QByteArray data;
    QString contentType; // empty: guessed from the name
};

struct VoiceChanges
{
    std::optional<QString> name;
    std::optional<QString> language;
    std::optional<QString> gender;
    std::optional<AudioUpload> file;
};
