#pragma once

#include "engineconfigclient.h"
#include "engineerror.h"

#include <QList>
#include <optional>

// The engine's config requests answered from memory. Set a failure text to make the next
// calls throw it, as the engine client does when the engine is unreachable.
class FakeEngineConfigClient : public EngineConfigClient
{
public:
    QCoro::Task<EngineConfig> getConfig() override
    {
        ++getCalls;
        if (getFailure)
            throw EngineError(*getFailure);
        co_return config;
    }

    QCoro::Task<EngineConfig> updateConfig(EngineConfigUpdate update) override
    {
        updates.append(update);
        if (updateFailure)
            throw EngineError(*updateFailure);
        if (update.play_sound_on_complete)
            config.play_sound_on_complete = update.play_sound_on_complete;
        if (update.default_output_path)
            config.default_output_path = *update.default_output_path;
        if (update.configured_output_path)
            config.configured_output_path = update.configured_output_path;
        co_return config;
    }

    EngineConfig config;
    std::optional<QString> getFailure;
    std::optional<QString> updateFailure;
    int getCalls = 0;
    QList<EngineConfigUpdate> updates;
};
