#pragma once

#include <QString>

// How far a generation job has got, as the engine's progress events report it and the
// generation store keeps it.
struct GenerationProgress
{
    int current = 0; // chunk_index
    int total = 0;   // total_chunks
    QString text;
    QString language;
    // The finished chunk's own audio, when the engine offers it (a WAV on this machine);
    // the pieces in order make the result.
    QString chunkAudioPath = {};

    friend bool operator==(const GenerationProgress &, const GenerationProgress &) = default;
};
