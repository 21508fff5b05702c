#pragma once
// Proposes a track role for each stem from its file name alone, with one
// structured chat-completions call to the active language-model provider.
// Callers match the answers to their tracks and change roles themselves.
#include "core/util/json.h"
#include "core/util/result.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace qv {

// The display values of the track roles, in role order.
inline const QStringList VALID_ROLES = {
    QStringLiteral("Click"),  QStringLiteral("Drums"), QStringLiteral("Percussion"), QStringLiteral("Bass"),
    QStringLiteral("Guitar"), QStringLiteral("Guitar 2"), QStringLiteral("Keys"),   QStringLiteral("Brass"),
    QStringLiteral("Other"),  QStringLiteral("Vocals"), QStringLiteral("Backing Vocals")};

inline constexpr const char *CATEGORIZER_DEFAULT_MODEL = "google/gemini-2.5-flash";

struct TrackCategorization {
    QString filename;  // as the model returned it
    QString role;      // one of VALID_ROLES
    QString confidence;
    QString reasoning;

    ojson to_dict() const;  // "filename", "role", "confidence", "reasoning"
};

// The structured-output description sent with the request.
const ojson &categorizer_response_schema();
// The one user message sent for these file names.
QString categorizer_prompt(const QStringList &filenames);

class LLMCategorizer {
public:
    static constexpr int TIMEOUT_S = 60;

    // `base_url` empty: the active provider's API root.
    LLMCategorizer(QString api_key, QString model = QString::fromLatin1(CATEGORIZER_DEFAULT_MODEL),
                   QString base_url = {});

    // Blocks for one exchange (worker thread). Every failure is a text: no
    // key, the provider's failure, an unreadable or unexpected reply. A role
    // outside VALID_ROLES becomes "Other".
    Result<std::vector<TrackCategorization>> categorize_tracks(const QStringList &filenames) const;

private:
    QString api_key_;
    QString model_;
    QString base_url_;
};

// The role of the first entry whose file name equals `filename` exactly.
std::optional<QString> get_role_for_filename(const std::vector<TrackCategorization> &categorizations,
                                             const QString &filename);

} // namespace qv
