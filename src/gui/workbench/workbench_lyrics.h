#pragma once
// The workbench's side of lyric sync that needs no window: whether a sync
// can run and why not, the lookup title and artist, and the phrase text of
// a transcription that the result dialog copies.
#include "core/ossicsync/stt_engine.h"

#include <QString>

#include <utility>

namespace qv {

// (available, reason); the reason's second line says where to fix it.
// Checked in order: the setting, the transcription key, the provider key.
std::pair<bool, QString> lyric_sync_availability();

// A title without an artist that reads "Title - Artist" is split at its
// first " - ", both parts trimmed; anything else is returned unchanged.
std::pair<QString, QString> lookup_title_artist(const QString &title, const QString &artist);

// Words grouped into phrases: a new phrase after a gap of more than 300 ms or
// once a phrase holds 12 words; each line "[{start}ms] words". Without words,
// the plain text.
QString format_transcription_phrases(const TranscriptionResult &transcription);

} // namespace qv
