#pragma once

struct EngineContext;

// The engine's one composition step: builds the model manager and the voice store, wires them
// into the context's hooks (model status, active model, languages, voice parameters) and brings
// back the last active model. The server calls it before it registers any route and before it
// takes up the jobs an earlier run left, so every route and every restored job finds them.
// Calling it again changes nothing.
void composeModelsAndVoices(EngineContext &ctx);
