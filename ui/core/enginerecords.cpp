/*
 * Turns the engine's JSON objects into the interface's records, and a generate request into its
 * JSON body. Three helpers read every field: a key that is missing or holds the wrong JSON type
 * gives an absent optional, an empty string or an empty list, so none of these functions throws on
 * malformed input. Most records also copy the whole object into raw.
 */
#include "enginerecords.h"

namespace {

// Only a JSON string counts; "language": 5 or null reads as nullopt rather than "5" or an empty
// string.
std::optional<QString> optionalText(const QJsonObject &json, const char *key)
{
    const QJsonValue value = json.value(QLatin1String(key));
    if (!value.isString())
        return std::nullopt;
    return value.toString();
}

// A missing or non-string value gives an empty QString, so an absent value and "" cannot be told
// apart here.
QString text(const QJsonObject &json, const char *key)
{
    return json.value(QLatin1String(key)).toString();
}

// Non-string items are dropped, and a value that is not an array gives an empty list.
QStringList texts(const QJsonValue &value)
{
    QStringList list;
    for (const QJsonValue &item : value.toArray()) {
        if (item.isString())
            list << item.toString();
    }
    return list;
}

} // namespace

Voice Voice::fromJson(const QJsonObject &json)
{
    Voice voice;
    voice.id = text(json, "id");
    voice.name = text(json, "name");
    voice.type = text(json, "type");
    voice.language = optionalText(json, "language");
    voice.gender = optionalText(json, "gender");
    voice.preview_url = optionalText(json, "preview_url");
    voice.created_at = optionalText(json, "created_at");
    voice.raw = json;
    return voice;
}

VoiceList VoiceList::fromJson(const QJsonObject &json)
{
    VoiceList list;
    for (const QJsonValue &value : json.value(QLatin1String("voices")).toArray()) {
        if (value.isObject())
            list.voices << Voice::fromJson(value.toObject());
    }
    return list;
}

ModelInfo ModelInfo::fromJson(const QJsonObject &json)
{
    ModelInfo model;
    model.id = text(json, "id");
    model.display_name = text(json, "display_name");
    model.description = text(json, "description");
    model.status = text(json, "status");
    const QJsonValue enabled = json.value(QLatin1String("is_enabled"));
    // Only an explicit false disables a model; a missing key or a non-bool value such as "no"
    // reads as enabled.
    model.is_enabled = !enabled.isBool() || enabled.toBool();
    model.is_default = json.value(QLatin1String("is_default")).toBool();
    model.tier = text(json, "tier");
    model.total_size_human = text(json, "total_size_human");
    const QJsonObject progress = json.value(QLatin1String("download_progress")).toObject();
    // The percent is kept only when it is a JSON number; "50" as a string leaves it absent. A
    // missing download_progress gives an empty object here, so the speed below also reads as
    // absent.
    if (progress.value(QLatin1String("percent")).isDouble())
        model.downloadPercent = progress.value(QLatin1String("percent")).toDouble();
    model.downloadSpeed = optionalText(progress, "speed_human");
    model.capabilities = json.value(QLatin1String("capabilities")).toObject();
    model.ui_config = json.value(QLatin1String("ui_config")).toObject();
    model.raw = json;
    return model;
}

ModelList ModelList::fromJson(const QJsonObject &json)
{
    ModelList list;
    for (const QJsonValue &value : json.value(QLatin1String("models")).toArray()) {
        if (value.isObject())
            list.models << ModelInfo::fromJson(value.toObject());
    }
    list.active_model_id = optionalText(json, "active_model_id");
    list.preferred_model_id = optionalText(json, "preferred_model_id");
    return list;
}

EngineStatus EngineStatus::fromJson(const QJsonObject &json)
{
    // Aggregate order is status, active_model, raw.
    return {text(json, "status"), optionalText(json, "active_model"), json};
}

JobStatus JobStatus::fromJson(const QJsonObject &json)
{
    JobStatus status;
    const QJsonValue job = json.value(QLatin1String("job"));
    if (job.isObject())
        status.job = job.toObject();
    return status;
}

QString JobStatus::error() const
{
    // A missing job, a missing error key or an empty error all give the default text, so
    // errorKind() then finds no code and yields Other.
    const QString error = job ? job->value(QLatin1String("error")).toString() : QString();
    return error.isEmpty() ? QStringLiteral("Generation failed") : error;
}

QJsonObject GenerateRequest::toJson() const
{
    // Defaults are mode "default" and speed 1.0, and stream is sent as true on every request.
    QJsonObject body{{QStringLiteral("text"), text},
                     {QStringLiteral("voice_id"), voice_id},
                     {QStringLiteral("mode"), mode.value_or(QStringLiteral("default"))},
                     {QStringLiteral("speed"), speed.value_or(1.0)},
                     {QStringLiteral("stream"), true}};
    // Inserts a field only when its optional is set; the generic lambda serves QString, double and
    // QJsonArray alike through QJsonValue's constructors.
    auto put = [&body](const char *key, const auto &value) {
        if (value)
            body.insert(QLatin1String(key), *value);
    };
    put("prompt_audio", prompt_audio);
    put("prompt_text", prompt_text);
    put("language", language);
    put("exaggeration", exaggeration);
    put("repetition_penalty", repetition_penalty);
    put("custom_chunks", custom_chunks);
    put("resume_job_id", resume_job_id);
    put("speaking_style", speaking_style);
    put("emotion", emotion);
    return body;
}

SplitPreview SplitPreview::fromJson(const QJsonObject &json)
{
    SplitPreview preview;
    // Every chunk adds one entry, and a non-object chunk or one without text adds "", so the list
    // length matches the engine's array.
    for (const QJsonValue &chunk : json.value(QLatin1String("chunks")).toArray())
        preview.chunks << chunk.toObject().value(QLatin1String("text")).toString();
    return preview;
}

TrimResult TrimResult::fromJson(const QJsonObject &json)
{
    return {text(json, "audio_path")};
}

CleanupResult CleanupResult::fromJson(const QJsonObject &json)
{
    // Aggregate order is deleted, then errors.
    return {texts(json.value(QLatin1String("deleted"))),
            texts(json.value(QLatin1String("errors")))};
}
