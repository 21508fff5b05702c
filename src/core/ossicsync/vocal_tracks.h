#pragma once
// Which stems feed a lyric sync: the lead vocal stem, or every singer's stem
// of a duet, chosen from role and file name; and the wider list of stems that
// could hold a voice, for a choice by hand. Pure functions of the track list.
#include "core/model/track_model.h"

#include <QString>
#include <optional>
#include <vector>

namespace qv {

// The stems to transcribe, in track order; empty when no stem is a usable
// vocal. Backing and harmony stems are never chosen.
std::vector<TrackModel> find_vocal_tracks(const std::vector<TrackModel> &tracks);

// Every stem that may be a vocal (backing vocals included), in track order.
std::vector<TrackModel> find_all_vocal_candidates(const std::vector<TrackModel> &tracks);

// The singer's name after a vocal prefix, as in "lead vocal anna" -> "anna".
// `name` is a lower-case file name without its extension. Only the longest
// prefix the name starts with is considered, so "lead vocals dry" has no
// suffix (never "s dry").
std::optional<QString> _extract_artist_suffix(const QString &name);

} // namespace qv
