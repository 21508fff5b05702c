#pragma once
// The render pipeline's log category ("audio_processor").
#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcAudioProcessor)
