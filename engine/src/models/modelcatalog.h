#pragma once

#include <string>
#include <vector>

// The speech models this engine knows. Each is an eSpeak NG data pack; the pack
// decides which languages can be spoken, this table what the application is told.
struct ModelDefinition
{
    std::string id;
    std::string displayName;
    std::string description;
    std::string tier;
    std::vector<std::string> languages;
    bool supportsVoiceClone = false;
    bool supportsEmotionTags = false;
    bool supportsLanguageTags = false;
    bool supportsExaggeration = false;
    bool isDefault = false;
    std::string icon;
    std::string defaultSize;
};

const std::vector<ModelDefinition> &modelCatalog();
const ModelDefinition *findModel(const std::string &id);

// eSpeak NG's name for a language code of the application ("zh" is "cmn").
std::string espeakLanguage(const std::string &code);
