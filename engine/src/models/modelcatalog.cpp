/*
 * Holds the fixed table of models the engine knows, built once on first use as a function-local
 * static, and lets callers look a model up by id or turn a language code into eSpeak NG's name.
 */
#include "modelcatalog.h"

const std::vector<ModelDefinition> &modelCatalog()
{
    // Entries are aggregate-initialised in ModelDefinition's member order, so the five flags are,
    // in turn, voice clone, emotion tags, language tags, exaggeration and default; reordering the
    // struct's members would silently reshuffle them.
    static const std::vector<ModelDefinition> models = {
        {"tavro-turbo",
         "Tavro Flash",
         "Best for English-only use. Fast, expressive, and offers the richest controls.",
         "fast",
         {"en"},
         true,
         true,
         false,
         true,
         true,
         "zap",
         "1 MB"},
        {"tavro-multilingual",
         "Tavro Global",
         "Built for multilingual speech generation with support for 12 languages.",
         "standard",
         {"da", "de", "en", "es", "fi", "fr", "it", "nl", "pt", "sv", "vi", "zh"},
         false,
         false,
         true,
         false,
         false,
         "globe",
         "4 MB"},
    };
    return models;
}

// Returns a pointer into the static table, valid for the program's lifetime, or nullptr for an
// unknown id.
const ModelDefinition *findModel(const std::string &id)
{
    for (const auto &m : modelCatalog()) {
        if (m.id == id)
            return &m;
    }
    return nullptr;
}

std::string espeakLanguage(const std::string &code)
{
    if (code == "zh")
        return "cmn";
    return code;
}
