/*
 * Sends an audio file to a speech-to-text service and turns the JSON answer into words with times
 * in milliseconds. transcribe_file builds one multipart form and sends it by one of two routes: a
 * credits proxy with the file held in memory, or ElevenLabs itself with the user's key and the
 * file streamed. Both routes end in the same HttpReply, so the status checks and parse_response
 * are shared. Failures are returned as messages in the Result.
 */
#include "core/ossicsync/stt_engine.h"

#include "core/audio/audio_codec.h"
#include "core/net/credits.h"
#include "core/net/multipart.h"
#include "core/util/json.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QMimeDatabase>
#include <QStringList>
#include <QUrl>

#include <cmath>

Q_LOGGING_CATEGORY(lcStt, "ossicsync.stt")

namespace qv {

namespace {

QString transport_error(const QString &error) {
    if (is_http_timeout(error)) return QStringLiteral("Transcription request timed out. The file may be too long.");
    return QStringLiteral("Network error during transcription: %1").arg(error);
}

QString unexpected(const QString &error) { return QStringLiteral("Unexpected error during transcription: %1").arg(error); }

// Values that are not strings are written out as JSON, so a nested error object still shows up in
// the message.
QString member_text(const ojson &v) {
    if (v.is_string()) return QString::fromStdString(v.get<std::string>());
    return QString::fromStdString(dump_json_inline(v));
}

// The body, or the "detail", "message" or "error" member of a JSON object.
QString error_detail(const QByteArray &body) {
    const auto doc = parse_json(body);
    if (doc && doc->is_object()) {
        // The first key that is present and not null wins: with a null detail and a message of
        // busy, the result is busy.
        for (const char *key : {"detail", "message", "error"}) {
            const auto it = doc->find(key);
            if (it != doc->end() && !it->is_null()) return member_text(*it);
        }
    }
    return QString::fromUtf8(body);
}

} // namespace

// An empty root falls back to the built-in one. Trailing slashes are removed because
// transcribe_file appends a path that begins with a slash.
STTEngine::STTEngine(QString api_key, QString api_root)
    : api_key_(std::move(api_key)),
      api_root_(api_root.isEmpty() ? QString::fromLatin1(ELEVENLABS_API_ROOT) : std::move(api_root)) {
    while (api_root_.endsWith(QLatin1Char('/'))) api_root_.chop(1);
}

// Looks at the content first and tries the file name only when the content does not read as audio.
// If neither gives an audio type, the generic binary type is sent.
QByteArray STTEngine::audio_content_type(const QString &path) {
    const QMimeDatabase db;
    QMimeType type = db.mimeTypeForFile(path, QMimeDatabase::MatchContent);
    if (!type.name().startsWith(QLatin1String("audio/")))
        type = db.mimeTypeForFile(path, QMimeDatabase::MatchExtension);
    if (!type.name().startsWith(QLatin1String("audio/"))) return "application/octet-stream";
    return type.name().toLatin1();
}

// Decodes the file only when the probe gives no finite, positive length. The result 0 means
// unknown, and transcribe_file then leaves out the length header.
double STTEngine::audio_seconds(const QString &path) {
    const auto probed = probe_duration_seconds(path);
    if (probed && std::isfinite(*probed) && *probed > 0) return *probed;
    const auto decoded = decode_audio_file(path);
    if (decoded) return decoded->duration_seconds();
    return 0.0;
}

Result<TranscriptionResult> STTEngine::parse_response(const QByteArray &body) {
    QString error;
    const auto doc = parse_json(body, &error);
    // Valid JSON that is not an object leaves the parser's error empty, so it gets a message of
    // its own.
    if (!doc || !doc->is_object()) return fail(error.isEmpty() ? QStringLiteral("the answer is not an object") : error);
    TranscriptionResult out;
    const auto words = doc->find("words");
    // A missing words array is not a failure; the result then has text but no words.
    if (words != doc->end() && words->is_array()) {
        for (const ojson &entry : *words) {
            if (!entry.is_object()) continue;
            // Spacing and audio-event entries carry no word.
            if (json_str(entry, "type", QStringLiteral("word")) != QLatin1String("word")) continue;
            const QString text = json_str(entry, "text");
            const auto start = json_opt_double(entry, "start");
            const auto end = json_opt_double(entry, "end");
            // Entries without text or with a missing or non-finite time are dropped, so stored
            // words have finite times. The service counts in seconds: 1.25 is stored as 1250.
            if (text.isEmpty() || !start || !end || !std::isfinite(*start) || !std::isfinite(*end)) continue;
            out.words.push_back({text, *start * 1000.0, *end * 1000.0, 1.0});
        }
    }
    out.text = json_str(*doc, "text");
    out.language_code = json_str(*doc, "language_code", QStringLiteral("en"));
    const double p = json_double(*doc, "language_probability", 1.0);
    out.language_probability = std::isfinite(p) ? p : 1.0;
    return out;
}

Result<TranscriptionResult> STTEngine::transcribe_file(const QString &audio_path,
                                                       const std::optional<QString> &language_code,
                                                       const ProgressFn &progress_callback) const {
    auto status = [&](const QString &text) {
        if (progress_callback) progress_callback(text);
    };
    const bool proxy = credits_ai_enabled();
    // Only the direct route needs the user's key, so an empty one is no obstacle when the proxy is
    // on.
    if (!proxy && api_key_.isEmpty()) return fail(elevenlabs_unconfigured_msg());
    const QFileInfo info(audio_path);
    if (!info.isFile()) return fail(QStringLiteral("Audio file not found: %1").arg(audio_path));

    status(QStringLiteral("Uploading audio for transcription..."));
    MultipartForm form;
    form.add_field(QStringLiteral("model_id"), QString::fromLatin1(STT_MODEL_ID));
    form.add_field(QStringLiteral("timestamps_granularity"), QStringLiteral("word"));
    form.add_field(QStringLiteral("tag_audio_events"), QStringLiteral("false"));
    if (language_code && !language_code->isEmpty()) form.add_field(QStringLiteral("language_code"), *language_code);
    // The real type of the bytes: a vocal stem is often WAV, whatever its name.
    form.set_file(QStringLiteral("file"), info.fileName(), audio_content_type(audio_path));
    status(QStringLiteral("Transcribing audio (this may take a moment)..."));

    HttpReply reply;
    if (proxy) {
        // Held in memory so the body can be built again after a token refresh.
        QFile file(audio_path);
        if (!file.open(QIODevice::ReadOnly)) return fail(unexpected(file.errorString()));
        const QByteArray bytes = file.readAll();
        file.close();
        // Measured once, outside prepare, which may run more than once and should not probe or
        // decode the file each time.
        const double seconds = audio_seconds(audio_path);
        // Captures the form, bytes and seconds by reference, so they have to stay alive until
        // credits_request returns.
        const PrepareOptions prepare = [&] {
            ApiOptions o;
            o.body = form.body(bytes);
            o.headers.append({"Content-Type", form.content_type()});
            if (seconds > 0) o.headers.append({"X-Audio-Seconds", QByteArray::number(seconds, 'f', 1)});
            return o;
        };
        qCInfo(lcStt, "Transcribing %s through the credits proxy", qUtf8Printable(info.fileName()));
        const auto r = credits_request("POST", AI_BASE_URL() + QStringLiteral("/speech-to-text"), prepare,
                                       STT_TIMEOUT_S);
        if (!r) {
            // These two messages already tell the user what happened, so they are passed on
            // without the network error prefix.
            if (r.error() == SESSION_EXPIRED_MSG || r.error().startsWith(QLatin1String("Refusing to send")))
                return r.failure();
            return fail(transport_error(r.error()));
        }
        // Comes before the status checks, so an answer that reports an error also gets to update
        // the balance.
        update_balance_from_response(*r);
        reply = *r;
    } else {
        const QString url = api_root_ + QStringLiteral("/v1/speech-to-text");
        // Checked before the body is opened and the key is put in a header. The message names only
        // the host, not the full URL.
        if (!credentials_allowed(url))
            return fail(QStringLiteral("Refusing to send your ElevenLabs key to %1 without https.")
                            .arg(QUrl(url).host()));
        std::shared_ptr<QIODevice> body = form.stream(audio_path);
        if (!body) return fail(unexpected(QStringLiteral("cannot read %1").arg(info.fileName())));
        HttpCall call;
        call.method = "POST";
        call.url = url;
        call.headers.append({"xi-api-key", api_key_.toUtf8()});
        call.headers.append({"Content-Type", form.content_type()});
        call.body_device = body;
        call.carries_credentials = true;
        // HttpCall takes milliseconds, while credits_request above is given the same limit in
        // seconds.
        call.timeout_ms = STT_TIMEOUT_S * 1000;
        qCInfo(lcStt, "Transcribing %s with the user's own key", qUtf8Printable(info.fileName()));
        const auto r = http_client()->send(call);
        if (!r) return fail(transport_error(r.error()));
        reply = *r;
    }

    qCInfo(lcStt, "Transcription answer: status %d", reply.status);
    // Has to come before the general check, which would otherwise report 402 as a plain API error.
    if (reply.status == 402) return fail(INSUFFICIENT_CREDITS_MSG);
    if (reply.status != 200)
        return fail(QStringLiteral("Transcription API error (%1): %2").arg(reply.status).arg(error_detail(reply.body)));
    status(QStringLiteral("Processing transcription results..."));
    auto parsed = parse_response(reply.body);
    if (!parsed) return fail(unexpected(parsed.error()));
    qCInfo(lcStt, "Transcribed %d words", int(parsed->words.size()));
    return parsed;
}

// Gives one line per word with times in seconds to two decimals: hello from 1250 to 1800 ms
// becomes [1.25s - 1.80s] hello. Without words the result is an empty string.
QString get_words_as_text_with_times(const TranscriptionResult &result) {
    QStringList lines;
    for (const WordTimestamp &w : result.words)
        lines << QStringLiteral("[%1s - %2s] %3")
                     .arg(QString::number(w.start_ms / 1000.0, 'f', 2), QString::number(w.end_ms / 1000.0, 'f', 2),
                          w.text);
    return lines.join(QLatin1Char('\n'));
}

} // namespace qv
