/*
 * Asks a language model to assign a role to each track filename and turns its JSON reply into
 * TrackCategorization values. categorize_tracks() sends the text from categorizer_prompt() along
 * with the schema from categorizer_response_schema(), then checks the shape of the reply before it
 * reads the entries. get_role_for_filename() searches the finished list. Prompt, schema and parser
 * have to agree on the field names and on the spelling of the roles.
 */
#include "core/ai/llm_categorizer.h"

#include "core/net/llm_client.h"

#include <QLoggingCategory>

Q_LOGGING_CATEGORY(lcCategorizer, "llm_categorizer")

namespace qv {

ojson TrackCategorization::to_dict() const {
    ojson d = ojson::object();
    d["filename"] = to_json(filename);
    d["role"] = to_json(role);
    d["confidence"] = to_json(confidence);
    d["reasoning"] = to_json(reasoning);
    return d;
}

const ojson &categorizer_response_schema() {
    // Built by the lambda on the first call and kept for the life of the program, so the returned
    // reference stays valid; C++ makes this first call safe across threads.
    static const ojson schema = [] {
        auto text = [](const char *description) {
            ojson p = ojson::object();
            p["type"] = "string";
            p["description"] = description;
            return p;
        };
        auto choice = [](const QStringList &values, const char *description) {
            ojson p = ojson::object();
            p["type"] = "string";
            p["enum"] = to_json(values);
            p["description"] = description;
            return p;
        };
        ojson props = ojson::object();
        props["filename"] = text("The original filename");
        // The allowed values come straight from VALID_ROLES, so a role added there enters the
        // schema by itself. The category list in categorizer_prompt() is written by hand and has
        // to be extended as well.
        props["role"] = choice(VALID_ROLES, "The assigned category/role");
        props["confidence"] = choice({QStringLiteral("high"), QStringLiteral("medium"), QStringLiteral("low")},
                                     "Confidence level in the categorization");
        props["reasoning"] = text("Brief explanation for the categorization");
        ojson item = ojson::object();
        item["type"] = "object";
        item["properties"] = props;
        // The model is asked for all four fields, yet categorize_tracks() still copes with an
        // entry that lacks some of them.
        item["required"] = ojson::array({"filename", "role", "confidence", "reasoning"});
        ojson tracks = ojson::object();
        tracks["type"] = "array";
        tracks["items"] = item;
        ojson body = ojson::object();
        // The list is wrapped in an object under "tracks", the key categorize_tracks() looks up in
        // the reply.
        body["type"] = "object";
        body["properties"] = ojson::object({{"tracks", tracks}});
        body["required"] = ojson::array({"tracks"});
        ojson s = ojson::object();
        // The outer object pairs a name with the schema proper; this pair is what goes into
        // ChatOptions::json_schema.
        s["name"] = "TrackCategorizations";
        s["schema"] = body;
        return s;
    }();
    return schema;
}

// Builds the prompt as a list of lines, where an empty string becomes a blank line in the joined
// text. The filenames go between the categories and the guidelines, one "- " line each and
// unchanged, because the reply is matched to them by name later.
QString categorizer_prompt(const QStringList &filenames) {
    QStringList lines = {
        QStringLiteral("You are an expert audio engineer categorizing multi-track stems for a backing track system."),
        QString(),
        QStringLiteral("Given these audio track filenames, categorize each into the most appropriate role:"),
        QString(),
        QStringLiteral("**Available Categories:**"),
        QStringLiteral("- **Click**: Metronome, count-ins, guide cues, tempo tracks"),
        QStringLiteral("- **Drums**: Kit drums (kick, snare, toms, cymbals, overheads, full kit)"),
        QStringLiteral("- **Percussion**: Shakers, tambourines, loops, electronic beats, hand percussion, auxiliary "
                       "percussion"),
        QStringLiteral("- **Bass**: Bass guitar, synth bass, sub bass"),
        QStringLiteral("- **Guitar**: Electric guitar, acoustic guitar, lead guitar, guitar solos"),
        QStringLiteral("- **Guitar 2**: Second/rhythm guitar, acoustic 2 (use when there are clearly multiple guitar "
                       "tracks)"),
        QStringLiteral("- **Keys**: Piano, organ, synth, rhodes, keyboard, electric piano"),
        QStringLiteral("- **Brass**: Horns, trumpet, trombone, saxophone, brass section"),
        QStringLiteral("- **Other**: Strings, pads, orchestra, ambient, sound effects, anything that doesn't fit above"),
        QStringLiteral("- **Vocals**: Lead vocals, main vocal, singer"),
        QStringLiteral("- **Backing Vocals**: Harmonies, background vocals, choir, BGVs"),
        QString(),
        QStringLiteral("**Track Filenames to Categorize:**"),
    };
    for (const QString &name : filenames) lines << QStringLiteral("- ") + name;
    lines << QString() << QStringLiteral("**Guidelines:**")
          << QStringLiteral("1. Look for keywords in the filename that indicate the instrument")
          << QStringLiteral("2. Consider common abbreviations (gtr=guitar, vox=vocals, bgv=backing vocals, "
                            "perc=percussion, etc.)")
          << QStringLiteral("3. If a filename contains numbers like \"Guitar 2\" or \"Gtr 2\", use \"Guitar 2\" category")
          << QStringLiteral("4. For ambiguous files, use \"Other\" and note low confidence")
          << QStringLiteral("5. Click/guide tracks often contain words like \"click\", \"guide\", \"count\", \"tempo\"")
          << QStringLiteral("6. Backing tracks often have \"BGV\", \"harmony\", \"backing\" in the name") << QString()
          << QStringLiteral("Analyze each filename and provide the best categorization.");
    return lines.join(QLatin1Char('\n'));
}

// Nothing is checked here: an empty key is reported by categorize_tracks(), and an empty base_url
// is filled in there.
LLMCategorizer::LLMCategorizer(QString api_key, QString model, QString base_url)
    : api_key_(std::move(api_key)), model_(std::move(model)), base_url_(std::move(base_url)) {}

Result<std::vector<TrackCategorization>> LLMCategorizer::categorize_tracks(const QStringList &filenames) const {
    // Tested before the key, so an empty list succeeds without a key and without a request.
    if (filenames.isEmpty()) return std::vector<TrackCategorization>{};
    if (api_key_.isEmpty()) return fail(QStringLiteral("LLM API key not configured"));

    ChatOptions options;
    options.json_schema = categorizer_response_schema();
    // An empty base_url_ is looked up at each call, so a long-lived categorizer follows a change
    // of the active address.
    options.base_url = base_url_.isEmpty() ? active_base_url() : base_url_;
    options.timeout_s = TIMEOUT_S;
    ojson message = ojson::object();
    message["role"] = "user";
    message["content"] = to_json(categorizer_prompt(filenames));
    qCInfo(lcCategorizer, "Categorizing %lld track names with %s", static_cast<long long>(filenames.size()),
           qUtf8Printable(model_));
    // The conversation is a single user message, so nothing from earlier calls influences the
    // answer.
    const ChatResult reply = chat_completion(api_key_, model_, ojson::array({message}), options);
    if (!reply) return reply.failure();

    QString parse_error;
    // The reply's text is itself a JSON document and has to be parsed; any words around the JSON
    // make it fail here.
    const auto doc = parse_json(reply->toUtf8(), &parse_error);
    if (!doc) return fail(QStringLiteral("Failed to parse LLM response: ") + parse_error);
    if (!doc->is_object()) return fail(QStringLiteral("Unexpected LLM response: the reply is not a JSON object"));
    std::vector<TrackCategorization> out;
    const auto tracks = doc->find("tracks");
    // A reply without "tracks" counts as a success with no results, whereas "tracks" of another
    // type is an error.
    if (tracks == doc->end()) return out;
    if (!tracks->is_array()) return fail(QStringLiteral("Unexpected LLM response: \"tracks\" is not a list"));
    for (const ojson &entry : *tracks) {
        // One malformed entry fails the whole call, and the entries read before it are dropped.
        if (!entry.is_object()) return fail(QStringLiteral("Unexpected LLM response: a track entry is not an object"));
        TrackCategorization t;
        t.filename = entry.contains("filename") ? to_qstring(entry["filename"]) : QString();
        const QString role = entry.contains("role") ? to_qstring(entry["role"]) : QString();
        // The comparison is exact, case included: a role not spelled as in VALID_ROLES becomes
        // "Other" instead of failing the call.
        t.role = VALID_ROLES.contains(role) ? role : QStringLiteral("Other");
        // A missing confidence counts as "medium"; a given one is kept as it is, without a check
        // against the three values of the schema.
        t.confidence = entry.contains("confidence") ? to_qstring(entry["confidence"]) : QStringLiteral("medium");
        t.reasoning = entry.contains("reasoning") ? to_qstring(entry["reasoning"]) : QString();
        out.push_back(std::move(t));
    }
    // The entries are those the model sent, in its order. They are not compared with `filenames`,
    // so one may be missing or appear twice.
    return out;
}

// Matches the filename exactly as the model repeated it, case and extension included. With
// duplicates the first entry wins; a name the model left out or altered gives nullopt, which the
// caller has to handle.
std::optional<QString> get_role_for_filename(const std::vector<TrackCategorization> &categorizations,
                                             const QString &filename) {
    for (const TrackCategorization &c : categorizations)
        if (c.filename == filename) return c.role;
    return std::nullopt;
}

} // namespace qv
