/*
 * Turns a cue text into an MP3 on disk in three steps: generate_guide_cue() builds one JSON body,
 * proxy_audio() or own_key_audio() fetches MP3 bytes for it, and write_cue() decodes, resamples
 * and re-encodes them. Both fetchers send the same body and ask for the same output format; they
 * differ in route, credentials and how a refusal is reported. last_error_ links the steps:
 * proxy_audio() fills it when a refusal already has its user wording, and an empty last_error_
 * after a failed fetch makes generate_guide_cue() pass the raw fault through fault_message().
 */
#include "core/guidevoice/tts_engine.h"

#include "core/audio/audio_codec.h"
#include "core/net/credits.h"
#include "core/net/http_client.h"
#include "core/ossicsync/stt_engine.h"
#include "core/util/json.h"

#include <QDir>
#include <QLoggingCategory>
#include <QTemporaryFile>
#include <QUrl>

Q_LOGGING_CATEGORY(lcTts, "tts_engine")

namespace qv {

namespace {

constexpr const char *TTS_LANGUAGE = "en";
constexpr const char *TTS_BITRATE = "192k";

// The voice is absent here because it travels in the URL path; stability and similarity are fixed,
// so only text, model and speed vary between bodies.
QByteArray request_body(const QString &text, const QString &model_id, double speed) {
    ojson settings = ojson::object();
    settings["stability"] = 0.5;
    settings["similarity_boost"] = 0.75;
    settings["speed"] = speed;
    ojson body = ojson::object();
    body["text"] = to_json(text);
    body["model_id"] = to_json(model_id);
    body["language_code"] = TTS_LANGUAGE;
    body["voice_settings"] = settings;
    return dump_json_bytes(body, -1);
}

// A voice id is a path segment: whatever the settings hold cannot reach
// another route.
QString voice_segment(const QString &voice_id) { return QString::fromLatin1(QUrl::toPercentEncoding(voice_id)); }

// The "error" member of a JSON object, else the first 500 characters.
QString proxy_detail(const QByteArray &body) {
    // {"error":"no voice"} gives the bare text, {"error":{"code":7}} gives the inner object as
    // JSON text, and a body that is not JSON, such as an HTML page, falls through to its raw
    // start.
    const auto doc = parse_json(body);
    if (doc && doc->is_object()) {
        const auto it = doc->find("error");
        if (it != doc->end())
            return it->is_string() ? QString::fromStdString(it->get<std::string>())
                                   : QString::fromStdString(dump_json_inline(*it));
    }
    return QString::fromUtf8(body).left(500);
}

// Decodes the service's MP3, brings it to the target rate and encodes the
// cue. The encoder writes "<path>.part" and renames it over the target only
// when complete, so a failure here never leaves a truncated cue behind.
Status write_cue(const QByteArray &mp3, const QString &output_path, int target_rate) {
    // The decoder takes a file name, so the bytes pass through a temporary file, which the
    // QTemporaryFile object removes on whichever return ends this function.
    QTemporaryFile tmp(QDir::temp().filePath(QStringLiteral("quivolt-tts-XXXXXX.mp3")));
    // A short write counts as a failure, and flush() empties Qt's buffer, so a full disk shows up
    // here and not later as a decoding error.
    if (!tmp.open() || tmp.write(mp3) != mp3.size() || !tmp.flush())
        return fail(QStringLiteral("cannot keep the received audio: ") + tmp.errorString());
    tmp.close();
    auto decoded = decode_audio_file(tmp.fileName());
    if (!decoded) return decoded.failure();
    AudioSegment audio = std::move(decoded).value();
    if (audio.empty()) return fail(QStringLiteral("the voice service sent no audio"));
    // A target of 0 or less keeps the decoded rate. Audio decoded at 44100 Hz with the default
    // target skips this step; a target of 48000 resamples it.
    if (target_rate > 0 && audio.frame_rate() != target_rate) {
        qCInfo(lcTts, "Resampling TTS from %d to %d Hz", audio.frame_rate(), target_rate);
        audio = audio.set_frame_rate(target_rate);
    }
    return encode_audio_file(audio, output_path, {AudioFileFormat::Mp3, QString::fromLatin1(TTS_BITRATE)});
}

} // namespace

// The credits marker becomes an empty key, so it can never be sent as one and the own-key route
// reports itself as unconfigured. Trailing slashes are cut because own_key_audio() appends a path
// that starts with one: "root//" becomes "root".
TTSEngine::TTSEngine(QString api_key, QString api_root)
    : api_key_(api_key == QLatin1String(CREDITS_MARKER) ? QString() : std::move(api_key)),
      api_root_(api_root.isEmpty() ? QString::fromLatin1(ELEVENLABS_API_ROOT) : std::move(api_root)) {
    while (api_root_.endsWith(QLatin1Char('/'))) api_root_.chop(1);
}

// Works on plain substrings because a fault arrives as text: "status_code: 402, body: ..." from
// own_key_audio() gives the quota message. A fault that matches nothing keeps its first 160
// characters.
QString TTSEngine::fault_message(const QString &fault) {
    if (fault.contains(QLatin1String("401")) || fault.contains(QLatin1String("invalid_api_key")) ||
        fault.contains(QLatin1String("unauthorized"), Qt::CaseInsensitive))
        return QStringLiteral("ElevenLabs rejected your API key (Settings → Guide Voice).");
    if (fault.contains(QLatin1String("quota"), Qt::CaseInsensitive) ||
        fault.contains(QLatin1String("payment"), Qt::CaseInsensitive) || fault.contains(QLatin1String("402")))
        return QStringLiteral("Your ElevenLabs account is out of quota or has a payment issue.");
    return QStringLiteral("The voice service failed: ") + fault.left(160);
}

Status TTSEngine::generate_guide_cue(const QString &text, const QString &output_path, const QString &model_id,
                                     const QString &voice_id, int target_sample_rate, double speed,
                                     std::optional<bool> use_credits) {
    // Must come first: after the fetch a non-empty last_error_ is taken as proxy_audio()'s
    // wording, so a message left from an earlier call would hide the new fault.
    last_error_.clear();
    const bool credits = use_credits.value_or(credits_ai_enabled());
    // Only the own-key route needs a key; with credits an empty one passes.
    if (!credits && api_key_.isEmpty()) {
        last_error_ = elevenlabs_unconfigured_msg();
        qCCritical(lcTts, "TTS unavailable: %s", qUtf8Printable(last_error_));
        return fail(last_error_);
    }
    const QByteArray body = request_body(text, model_id, speed);
    // own_key_audio() is const and leaves last_error_ empty, so its failures go on to
    // fault_message() below, as do proxy requests that fail without a reply.
    const Result<QByteArray> audio = credits ? proxy_audio(voice_id, body) : own_key_audio(voice_id, body);
    // A refusal the proxy answered is already worded for the user.
    if (!audio && !last_error_.isEmpty()) return fail(last_error_);
    // Fetch and write failures merge into one Status here, so both are worded and logged in the
    // same place.
    const Status written = audio ? write_cue(*audio, output_path, target_sample_rate) : audio.failure();
    if (written) return {};
    last_error_ = fault_message(written.error());
    // The log gets the raw error, while the returned Status and last_error_ carry the user's
    // wording.
    qCCritical(lcTts, "Exception calling ElevenLabs: %s", qUtf8Printable(written.error()));
    return fail(last_error_);
}

Result<QByteArray> TTSEngine::proxy_audio(const QString &voice_id, const QByteArray &body) {
    ApiOptions options;
    options.body = body;
    options.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    options.query.addQueryItem(QStringLiteral("output_format"), QString::fromLatin1(TTS_OUTPUT_FORMAT));
    const QString url = AI_BASE_URL() + QStringLiteral("/text-to-speech/") + voice_segment(voice_id);
    qCInfo(lcTts, "Generating a cue through the credits proxy");
    auto reply = credits_request("POST", url, {}, TTS_PROXY_TIMEOUT_S, options);
    // last_error_ stays empty on this return, which leaves the wording to the caller.
    if (!reply) return reply.failure();
    const int status = reply->status;
    if (status == 402) {
        last_error_ = INSUFFICIENT_CREDITS_MSG;
        qCWarning(lcTts, "TTS failed: %s", qUtf8Printable(last_error_));
        return fail(last_error_);
    }
    if (status != 200) {
        // The proxy's own detail goes to the log only; the user sees a fixed sentence, with the
        // status number unless it is 401 or 403.
        const QString detail = proxy_detail(reply->body);
        last_error_ = (status == 401 || status == 403)
                          ? QStringLiteral("Your Quivolt account couldn't authorise this request - sign in again "
                                           "in Settings → Account.")
                          : QStringLiteral("The voice service returned an error (%1).").arg(status);
        qCWarning(lcTts, "TTS proxy error (%d): %s", status, qUtf8Printable(detail));
        return fail(last_error_);
    }
    // Reached only on status 200, and before the audio is decoded, so the balance is updated even
    // if writing the cue fails afterwards.
    update_balance_from_response(*reply);
    return reply->body;
}

Result<QByteArray> TTSEngine::own_key_audio(const QString &voice_id, const QByteArray &body) const {
    const QString url = api_root_ + QStringLiteral("/v1/text-to-speech/") + voice_segment(voice_id);
    // The API root can be set by the caller, so the finished URL is checked before the key goes
    // into a header; a refusal sends nothing.
    if (!credentials_allowed(url))
        return fail(QStringLiteral("Refusing to send your ElevenLabs key to %1 without https.").arg(QUrl(url).host()));
    HttpCall call;
    call.method = "POST";
    call.url = url;
    call.query.addQueryItem(QStringLiteral("output_format"), QString::fromLatin1(TTS_OUTPUT_FORMAT));
    call.headers.append({"xi-api-key", api_key_.toUtf8()});
    call.headers.append({QByteArray("Content-Type"), QByteArray("application/json")});
    call.headers.append({QByteArray("Accept"), QByteArray("audio/mpeg")});
    call.body = body;
    call.carries_credentials = true;
    // The constant is in seconds, this field in milliseconds: 120 becomes 120000.
    call.timeout_ms = TTS_PROXY_TIMEOUT_S * 1000;
    qCInfo(lcTts, "Generating a cue with the user's own key");
    auto reply = http_client()->send(call);
    if (!reply) return reply.failure();
    // Worded as the vendor's client words its errors, so that the status and
    // the service's own codes ("invalid_api_key", "quota_exceeded") are seen.
    if (reply->status != 200)
        return fail(QStringLiteral("status_code: %1, body: %2")
                        .arg(reply->status)
                        .arg(QString::fromUtf8(reply->body.left(500))));
    return reply->body;
}

} // namespace qv
