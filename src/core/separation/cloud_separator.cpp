/*
 * Runs a remote stem separation from start to finish in one blocking call. The source is read, a
 * mono one being turned into stereo FLAC first, and posted as a multipart form; the job id in the
 * answer forms the URL that is polled until the job is done, and the ZIP fetched from it is
 * unpacked into stem files. Failures come back as failed results with a text for the user. The
 * stop flag is read between steps, so a request already under way finishes before a stop takes
 * effect.
 */
#include "core/separation/cloud_separator.h"

#include "core/audio/audio_codec.h"
#include "core/net/account_client.h"
#include "core/net/credits.h"
#include "core/net/multipart.h"
#include "core/util/clock.h"
#include "core/util/json.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QDir>
#include <QScopeGuard>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QSaveFile>
#include <QTemporaryFile>
#include <QThread>
#include <QUrl>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>

#include <algorithm>
#include <cmath>
#include <optional>

Q_LOGGING_CATEGORY(lcCloudSep, "cloud_separator")

namespace qv {

namespace {

constexpr int START_TIMEOUT_S = 120;
constexpr int STATUS_TIMEOUT_S = 30;
constexpr int RESULT_TIMEOUT_S = 120;

// NaN and both infinities become 0. The test is needed because std::clamp hands NaN back
// unchanged.
double clamp01(double v) { return std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0; }

// Takes the first of the three keys that holds a non-empty value. A value that is not a string is
// dumped as compact JSON, so structured details still reach the user. Status 503 with {"detail":
// null, "message": "busy"} reads "Separation failed (503): busy".
QString error_text(const HttpReply &reply) {
    if (const auto doc = parse_json(reply.body); doc && doc->is_object()) {
        for (const char *key : {"detail", "message", "error"}) {
            const auto it = doc->find(key);
            if (it == doc->end() || it->is_null()) continue;
            const QString value = it->is_string() ? to_qstring(*it) : QString::fromStdString(dump_json(*it, -1));
            if (value.isEmpty()) continue;
            return QStringLiteral("Separation failed (%1): %2").arg(reply.status).arg(value);
        }
    }
    return QStringLiteral("Separation failed (%1).").arg(reply.status);
}

struct Upload {
    QByteArray bytes;
    QString file_name;
    QByteArray content_type;
};

// The bytes to send: the source as it is, or a mono source upmixed to a
// stereo FLAC (lossless, about half of WAV) in a temporary file of its own,
// so two jobs of one process never share it.
Upload choose_upload(const QString &audio_path, const SeparationProgress &report, QString *error) {
    const QFileInfo source(audio_path);
    // Failure is reported through the error string, because empty bytes alone could also come from
    // an empty file. The caller must test that string before it uses the upload.
    auto read_source = [&]() -> Upload {
        QFile f(audio_path);
        if (!f.open(QIODevice::ReadOnly)) {
            *error = QStringLiteral("Could not read %1: %2").arg(audio_path, f.errorString());
            return {};
        }
        return {f.readAll(), source.fileName(), "audio/mpeg"};
    };
    const auto probed = probe_channel_count(audio_path);
    // Decoding a whole song is costly, so it happens only when the probe reports a count other
    // than two. A count that cannot be probed is treated like stereo.
    if (!probed || *probed == 2) return read_source();
    const auto decoded = decode_audio_file(audio_path);
    if (!decoded) {
        qCWarning(lcCloudSep, "Upmix skipped, the source goes up unchanged: %s", qUtf8Printable(decoded.error()));
        return read_source();
    }
    // The decoder's channel count overrides the probe's, so a file that proves to be stereo after
    // decoding still goes up unchanged.
    if (decoded->channels() == 2) return read_source();
    if (decoded->channels() != 1) {
        qCWarning(lcCloudSep, "Upmix refuses %d channels; the source goes up unchanged", decoded->channels());
        return read_source();
    }
    report(0.0, QStringLiteral("Preparing audio (mono → stereo)…"));
    QTemporaryFile temp(QDir(QDir::tempPath())
                            .filePath(QStringLiteral("quivolt_upmix_%1_XXXXXX.flac")
                                          .arg(QCoreApplication::applicationPid())));
    if (!temp.open()) {
        qCWarning(lcCloudSep, "Upmix skipped, no temporary file: %s", qUtf8Printable(temp.errorString()));
        return read_source();
    }
    // close() leaves the file on disk under its unique name until `temp` is destroyed, so the
    // encoder can fill it by path and the read below still finds it.
    temp.close();
    EncodeOptions flac;
    flac.format = AudioFileFormat::Flac;
    if (const Status s = encode_audio_file(decoded->set_channels(2), temp.fileName(), flac); !s) {
        qCWarning(lcCloudSep, "Upmix failed, the source goes up unchanged: %s", qUtf8Printable(s.error()));
        return read_source();
    }
    QFile f(temp.fileName());
    if (!f.open(QIODevice::ReadOnly)) return read_source();
    // The file goes when `temp` does: the job only needs the bytes.
    return {f.readAll(), source.completeBaseName() + QStringLiteral(".flac"), "audio/flac"};
}

// Writes the archive's stems into `out_dir`: folder parts of entry names are
// dropped, so nothing lands outside it; names outside STEMS_6 are skipped.
Result<std::map<QString, QString>> unpack_stems(const QByteArray &zip_bytes, const QString &out_dir) {
    // QuaZip reads the archive through this buffer, so the buffer is declared first and is
    // destroyed after the archive object.
    QBuffer buffer;
    buffer.setData(zip_bytes);
    QuaZip zip(&buffer);
    if (!zip.open(QuaZip::mdUnzip))
        return fail(QStringLiteral("The separation service sent stems that are not a ZIP archive."));
    std::map<QString, QString> stems;
    // A failure part way takes back every stem file already written.
    QStringList files;
    // Runs on each early return below. It lists committed files only; a stem still being written
    // is dropped by its own QSaveFile.
    auto undo = qScopeGuard([&files] {
        for (const QString &file : files) QFile::remove(file);
    });
    QByteArray chunk;
    chunk.resize(1 << 20);
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QString name = zip.getCurrentFileName();
        // Backslashes count as folder separators too, so that the last section is a bare file
        // name. For "out\Vocals.MP3" the base is "Vocals.MP3" and the stem "vocals"; if STEMS_6
        // lists it, the target is "vocals.MP3", the extension keeping its case.
        name.replace(QLatin1Char('\\'), QLatin1Char('/'));
        if (name.endsWith(QLatin1Char('/'))) continue;
        const QString base = name.section(QLatin1Char('/'), -1);
        const qsizetype dot = base.lastIndexOf(QLatin1Char('.'));
        const QString stem = (dot < 0 ? base : base.left(dot)).toLower();
        if (!STEMS_6.contains(stem)) continue;
        // An entry without an extension is taken to be in the format the upload form asked for.
        const QString ext = dot < 0 ? QStringLiteral(".mp3") : base.mid(dot);
        const QString target = QDir(out_dir).filePath(stem + ext);
        QuaZipFile in(&zip);
        if (!in.open(QIODevice::ReadOnly))
            return fail(QStringLiteral("Could not read %1 from the stem archive (error %2).").arg(name).arg(in.getZipError()));
        // QSaveFile writes to a temporary file and renames it on commit, so a return from the copy
        // loop leaves no half-written stem under the target name.
        QSaveFile out(target);
        if (!out.open(QIODevice::WriteOnly))
            return fail(QStringLiteral("Could not write %1: %2").arg(target, out.errorString()));
        qint64 written = 0;
        for (;;) {
            const qint64 n = in.read(chunk.data(), chunk.size());
            if (n < 0)
                return fail(QStringLiteral("The stem archive entry %1 is damaged (error %2).").arg(name).arg(in.getZipError()));
            if (n == 0) break;
            // Counts the bytes that really come out of the decompressor, not the size the entry
            // declares. The test comes before the write, so the chunk that crosses the limit is
            // never written; a stem of exactly the limit passes.
            written += n;
            if (written > CloudSeparator::MAX_STEM_BYTES)
                return fail(QStringLiteral("The stem %1 in the archive is too large.").arg(name));
            if (out.write(chunk.constData(), n) != n)
                return fail(QStringLiteral("Could not write %1: %2").arg(target, out.errorString()));
        }
        // The checksum of an entry is compared when the entry is closed, so the error code is read
        // after close() and before the commit. In the other order a corrupt stem would already be
        // in place when the damage showed.
        in.close();
        if (in.getZipError() != UNZ_OK)
            return fail(QStringLiteral("The stem archive entry %1 is damaged (error %2).").arg(name).arg(in.getZipError()));
        if (!out.commit()) return fail(QStringLiteral("Could not write %1: %2").arg(target, out.errorString()));
        files << target;
        stems[stem] = target;  // a later entry of the same stem wins
    }
    // The loop ends in the same way at the last entry and on a failure to step to the next one;
    // only the error code tells the two apart.
    if (zip.getZipError() != UNZ_OK)
        return fail(QStringLiteral("The stem archive could not be read (error %1).").arg(zip.getZipError()));
    // From here on the files belong to the caller, who has to remove them if the job is dropped
    // later.
    undo.dismiss();
    return stems;
}

} // namespace

CloudSeparator::CloudSeparator(QString model) : CloudSeparator(std::move(model), Timing{}) {}

CloudSeparator::CloudSeparator(QString model, Timing timing)
    : Separator(QString::fromLatin1(MODE_CLOUD), std::move(model)), timing_(std::move(timing)) {}

SeparatorAvailability CloudSeparator::available() const {
    if (credits_ai_enabled()) return {true, {}};
    return {false, QStringLiteral("Sign in to your Quivolt account (Settings → Account) to use cloud separation "
                                  "with credits.")};
}

void CloudSeparator::wait(int ms) const {
    // A negative wait would turn into a huge unsigned number in the cast, so it is raised to 0 for
    // the real sleep. The replacement function gets the value as it is.
    if (timing_.sleep) timing_.sleep(ms);
    else QThread::msleep(static_cast<unsigned long>(std::max(ms, 0)));
}

Result<SeparationResult> CloudSeparator::separate(const QString &audio_path, const QString &out_dir,
                                                  const SeparationProgress &progress_cb,
                                                  const std::atomic<bool> *stop) {
    auto report = [&](double fraction, const QString &text) {
        if (progress_cb) progress_cb(clamp01(fraction), text);
    };
    const auto stopped = [stop] { return stop && stop->load(); };
    if (!QFileInfo(audio_path).isFile()) return fail(QStringLiteral("File not found: %1").arg(audio_path));
    // Checked here as well as by the caller's own query, since the account state can change
    // between the two; nothing is read or uploaded when it fails.
    if (const auto a = available(); !a.usable) return fail(a.reason);

    report(0.0, QStringLiteral("Uploading your song…"));
    QString read_error;
    const Upload upload = choose_upload(audio_path, report, &read_error);
    if (!read_error.isEmpty()) return fail(read_error);

    const QString base = AI_BASE_URL() + QStringLiteral("/separate");
    MultipartForm form;
    form.add_field(QStringLiteral("model"), model());
    form.add_field(QStringLiteral("stems"), STEMS_6.join(QLatin1Char(',')));
    form.add_field(QStringLiteral("format"), QString::fromLatin1(OUTPUT_FORMAT));
    form.set_file(QStringLiteral("file"), upload.file_name, upload.content_type);
    // Captures the form and the upload by reference; both outlive the request. Body and
    // Content-Type header come from the same form because the boundary named in the header must
    // match the one in the body.
    const PrepareOptions prepare = [&] {
        ApiOptions o;
        o.body = form.body(upload.bytes);
        o.headers.append({"Content-Type", form.content_type()});
        return o;
    };
    const auto started = credits_request("POST", base, prepare, START_TIMEOUT_S);
    if (!started) return started.failure();
    if (started->status == 402) return fail(INSUFFICIENT_CREDITS_MSG);
    if (started->status != 200) return fail(error_text(*started));
    QString parse_error;
    const auto start_doc = parse_json(started->body, &parse_error);
    if (!start_doc) return fail(QStringLiteral("The separation service sent an unreadable answer: %1").arg(parse_error));
    // json_str is asked only when the answer is an object. Valid JSON of another shape, such as a
    // list, ends as a missing job id.
    const QString job_id = start_doc->is_object() ? json_str(*start_doc, "job_id") : QString();
    if (job_id.isEmpty()) return fail(QStringLiteral("The separation service did not start a job."));
    // The id goes into the path as one segment, whatever it holds.
    const QString job_url = base + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(job_id));
    qCInfo(lcCloudSep, "Separation job %s started", qUtf8Printable(job_id));

    // The time limit starts after the upload, so a slow connection does not use it up. With the
    // default of 900000 ms the job has 15 minutes, counted on a monotonic clock that changes to
    // the system time do not move.
    const qint64 deadline = app_clock().monotonic_ms() + timing_.poll_timeout_ms;
    int failures = 0;
    for (;;) {
        if (stopped()) return fail(SEPARATION_STOPPED);
        const auto polled = credits_request("GET", job_url + QStringLiteral("/status"), {}, STATUS_TIMEOUT_S);
        if (!polled || polled->status != 200) {
            // Counts failures in a row, whether the request failed or the status was not 200. With
            // the default limit of 5, five are waited out and the sixth ends the job with its own
            // error. This branch skips the deadline test, so the limit is what bounds an unbroken
            // run of failures.
            if (++failures > timing_.transient_limit) return fail(polled ? error_text(*polled) : polled.error());
            qCInfo(lcCloudSep, "Status poll failed (%d in a row)", failures);
            wait(timing_.poll_interval_ms);
            continue;
        }
        failures = 0;
        const auto doc = parse_json(polled->body, &parse_error);
        // A 200 answer that is not JSON ends the job at once; it does not count as a passing
        // failure.
        if (!doc) return fail(QStringLiteral("The separation service sent an unreadable status: %1").arg(parse_error));
        const QString status = doc->is_object() ? json_str(*doc, "status") : QString();
        // The status is non-empty only when the document is an object, so its fields can be read
        // here without another check.
        if (status == QLatin1String("error")) {
            const QString why = json_str(*doc, "error");
            return fail(QStringLiteral("Separation failed: ") + (why.isEmpty() ? QStringLiteral("unknown error") : why));
        }
        if (status == QLatin1String("done")) {
            report(0.97, QStringLiteral("Downloading stems…"));
            break;
        }
        // The service's own stage text goes first; the two fixed texts fill in when it sends none.
        QString stage = doc->is_object() ? json_str(*doc, "stage") : QString();
        if (stage.isEmpty())
            stage = status == QLatin1String("queued") ? QStringLiteral("Waiting for a cloud GPU…")
                                                      : QStringLiteral("Separating stems…");
        report(doc->is_object() ? json_double(*doc, "progress", 0.0) : 0.0, stage);
        // Tested after the status has been handled, so a job that turns out finished on a late
        // poll is still accepted.
        if (app_clock().monotonic_ms() >= deadline) return fail(QStringLiteral("Separation timed out."));
        wait(timing_.poll_interval_ms);
    }

    ApiOptions result_options;
    result_options.max_body_bytes = MAX_RESULT_BYTES;
    Result<HttpReply> result = HttpReply{};
    // 425 means the result is not ready yet. The defaults allow six fetches with five waits of one
    // second between them and none after the last; a 425 on the last fetch then fails below like
    // any other status. A failed request is not tried again.
    for (int attempt = 1; attempt <= timing_.result_attempts; ++attempt) {
        result = credits_request("GET", job_url + QStringLiteral("/result"), {}, RESULT_TIMEOUT_S, result_options);
        if (!result) return result.failure();
        if (result->status != 425) break;
        if (attempt < timing_.result_attempts) wait(timing_.poll_interval_ms);
    }
    if (result->status == 402) return fail(INSUFFICIENT_CREDITS_MSG);
    if (result->status != 200) return fail(error_text(*result));
    // Comes before the stop check, so the balance in this reply is taken over even when the user
    // stops the job at this point.
    update_balance_from_response(*result);

    if (stopped()) return fail(SEPARATION_STOPPED);
    if (!QDir().mkpath(out_dir)) return fail(QStringLiteral("Could not create %1").arg(out_dir));
    auto stems = unpack_stems(result->body, out_dir);
    if (!stems) return stems.failure();
    // unpack_stems has given up its own cleanup by now, so a stop that came in while it was
    // writing has to remove the stems here.
    if (stopped()) {
        remove_stems(*stems);
        return fail(SEPARATION_STOPPED);
    }
    // An archive whose entries all have names outside STEMS_6 unpacks without an error, so the
    // empty case is caught here.
    if (stems->empty()) return fail(QStringLiteral("The separation service returned no stems."));
    report(1.0, QStringLiteral("Done"));
    return SeparationResult{std::move(*stems), model(), QString::fromLatin1(MODE_CLOUD)};
}

} // namespace qv
