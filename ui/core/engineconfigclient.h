#pragma once

#include <QCoro/QCoroTask>
#include <QString>
#include <optional>

// The engine's settings the interface shows.
struct EngineConfig
{
    // Absent means true.
    std::optional<bool> play_sound_on_complete;
    QString default_output_path;
    std::optional<QString> configured_output_path;

    bool playSoundOnComplete() const { return play_sound_on_complete.value_or(true); }
    // The folder to show: the default path, else the configured one.
    QString shownOutputPath() const
    {
        return default_output_path.isEmpty() ? configured_output_path.value_or(QString())
                                             : default_output_path;
    }
};

// Any subset of the settings; only the fields that are set are sent.
struct EngineConfigUpdate
{
    std::optional<bool> play_sound_on_complete;
    std::optional<QString> default_output_path;
    std::optional<QString> configured_output_path;
};

// The engine's config requests (GET/POST /config). Failures throw TavroError with the
// text ready to show ("Failed to load config", "Failed to update config" by default).
class EngineConfigClient
{
public:
    virtual ~EngineConfigClient() = default;
    virtual QCoro::Task<EngineConfig> getConfig() = 0;
    virtual QCoro::Task<EngineConfig> updateConfig(EngineConfigUpdate update) = 0;
};
