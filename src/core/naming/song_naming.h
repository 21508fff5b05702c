#pragma once
// Best guesses of a song's title and artist from folder and stem file names,
// and the two canonical name strings of a song.
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <utility>

namespace qv {

inline const QString ORDER_TITLE_ARTIST = QStringLiteral("title-artist");
inline const QString ORDER_ARTIST_TITLE = QStringLiteral("artist-title");

using TitleArtist = std::pair<QString, QString>;

// Lower-case audio extensions (with the dot) recognised in song and stem
// names; the hashed stem set (stem_audio_exts) leaves ".opus" out.
const QStringList &audio_name_exts();

QString strip_extension(const QString &name);
bool is_generic_container(const QString &name);
QString common_name_prefix(const QStringList &file_names);
TitleArtist split_title_artist(const QString &text, const QString &order = ORDER_TITLE_ARTIST);
TitleArtist guess_from_names(const QString &container, const QStringList &file_names,
                             const QString &order = ORDER_TITLE_ARTIST);
QString project_name(const QString &title, const QString &artist);
QString folder_name(const QString &title, const QString &artist);

// Sets "title" and "artist" of a song document (project state, download
// metadata) and, when it has them, the display names in "sanitized_info".
void stamp_title_artist(ojson &doc, const QString &title, const QString &artist);

// The structured-output schema of the language-model guess.
const ojson &llm_schema();
// The single user message of the language-model guess.
QString llm_guess_prompt(const QString &container, const QStringList &file_names);

// How the language-model guess reaches a model: `ready` says whether a
// provider is configured; `complete` sends one user message with a JSON
// schema and returns the answer's text.
struct LlmGuessBackend {
    std::function<bool()> ready;
    std::function<Result<QString>(const QString &user_message, const ojson &schema,
                                  double temperature, int max_tokens, double timeout_s)>
        complete;
};
// The backend used when none is given; replaceable (tests, start-up wiring).
LlmGuessBackend &llm_guess_backend();

bool llm_available();
std::optional<TitleArtist> llm_guess(const QString &container, const QStringList &file_names,
                                     double timeout_s = 30.0);

} // namespace qv
