/*
 * Drives a separate engine program over its pipes and runs a whole song through the model it
 * serves. EngineProcessModel::load starts the process and waits for one JSON line describing the
 * model; apply_segment then writes a request and blocks until its answer has been read, so one
 * request is in flight at a time. apply_model sits above this and knows the model only through the
 * SeparationModel interface: it cuts the song into chunks, sends them one by one and joins the
 * weighted answers. Failures travel back as Result values, often with the last line of the
 * engine's stderr as the reason.
 */
#include "core/separation/separation_engine.h"

#include "core/app/app_paths.h"
#include "core/separation/separator.h"
#include "core/util/json.h"

#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QProcess>
#include <QtEndian>

#include <algorithm>
#include <cstring>
#include <random>

Q_LOGGING_CATEGORY(lcSepEngine, "separation_engine")

namespace qv {

// Sample buffers cross the pipes as raw bytes with no swapping, while the 32-bit integers go
// through the qToLittleEndian and qFromLittleEndian helpers. A big-endian build would therefore
// send garbled audio, so it must not compile.
static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "the engine boundary sends samples as stored");

namespace {

// Loading weights and running one segment on a CPU take long; an engine that
// sends nothing for this long is taken to hang.
constexpr int ENGINE_IDLE_TIMEOUT_MS = 600'000;
// Applies separately to starting a process and to waiting for the "devices" answer; loading a
// model has the longer idle limit instead.
constexpr int DEVICES_TIMEOUT_MS = 30'000;
// Bytes of stderr kept while an answer is awaited. Only the last line is ever shown, so older
// output can be dropped.
constexpr qsizetype STDERR_TAIL = 4096;
// Bounds the buffer allocated for an error text, whose length comes from the engine.
constexpr quint32 MAX_ERROR_BYTES = 64 * 1024;
// Ten minutes of audio at 192 kHz: far above any model's segment.
constexpr int64_t MAX_SEGMENT_FRAMES = int64_t(192'000) * 600;

// Trimming first means a trailing newline does not hide the last real line; "a\nb\n" gives "b",
// and blank output gives an empty string.
QString last_lines(const QByteArray &tail) {
    const QString text = QString::fromUtf8(tail).trimmed();
    const QStringList lines = text.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return lines.isEmpty() ? QString() : lines.last().trimmed();
}

} // namespace

Result<EngineDevices> query_engine_devices(const QString &program) {
    QProcess p;
    prepare_child_process(p);
    // With the null device as stdin the engine reads end of input at once and cannot block waiting
    // for it.
    p.setStandardInputFile(QProcess::nullDevice());
    p.start(program, {QStringLiteral("devices")});
    if (!p.waitForStarted(DEVICES_TIMEOUT_MS))
        return fail(QStringLiteral("Could not start the separation engine: %1").arg(p.errorString()));
    if (!p.waitForFinished(DEVICES_TIMEOUT_MS)) {
        p.kill();
        p.waitForFinished(1000);
        return fail(QStringLiteral("The separation engine did not answer."));
    }
    // A crash is checked apart from the exit code, because the code means nothing unless the
    // process ended normally.
    if (p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0)
        return fail(QStringLiteral("The separation engine failed: %1").arg(last_lines(p.readAllStandardError())));
    const auto doc = parse_json(p.readAllStandardOutput().trimmed());
    if (!doc || !doc->is_object()) return fail(QStringLiteral("The separation engine's answer cannot be read."));
    return EngineDevices{json_bool(*doc, "cuda"), json_bool(*doc, "mps")};
}

// ---- engine process ---------------------------------------------------------------------

EngineProcessModel::EngineProcessModel(QString program, QString model, QString device)
    : program_(std::move(program)), model_(std::move(model)), device_(std::move(device)) {}

// Defined here because QProcess is only forward declared in the header. Destruction can block for
// some seconds while stop() waits for the engine to end.
EngineProcessModel::~EngineProcessModel() { stop(); }

Result<std::unique_ptr<EngineProcessModel>> EngineProcessModel::load(const QString &program, const QString &model,
                                                                     const QString &device) {
    // The constructor is private, so std::make_unique cannot reach it. If start() fails, the
    // pointer destroys the half-made model on return.
    std::unique_ptr<EngineProcessModel> m(new EngineProcessModel(program, model, device));
    if (const Status s = m->start(); !s) return s.failure();
    return m;
}

// Collects whatever stderr is still unread before choosing the reason, so a message written just
// before the engine died is included. Without any stderr text, `what` stands alone.
QString EngineProcessModel::failure_text(const QString &what) {
    if (process_) stderr_tail_ += process_->readAllStandardError();
    const QString reason = last_lines(stderr_tail_);
    return reason.isEmpty() ? what : what + QStringLiteral(": ") + reason;
}

// Serves both the first load and restart(). Any earlier process is ended first and its stderr
// forgotten, so a new failure is not explained by an old message.
Status EngineProcessModel::start() {
    stop();
    stderr_tail_.clear();
    process_ = std::make_unique<QProcess>();
    prepare_child_process(*process_);
    process_->start(program_, {QStringLiteral("serve"), QStringLiteral("--model"), model_, QStringLiteral("--device"),
                               device_});
    if (!process_->waitForStarted(DEVICES_TIMEOUT_MS))
        return fail(QStringLiteral("Could not start the separation engine: %1").arg(process_->errorString()));
    QElapsedTimer idle;
    idle.start();
    // The description line arrives only after the weights are loaded. The timer is not restarted
    // here, so the limit covers the whole load, and the 200 ms waits let the loop notice an exit
    // or the timeout.
    while (!process_->canReadLine()) {
        if (process_->state() == QProcess::NotRunning || idle.elapsed() > ENGINE_IDLE_TIMEOUT_MS) {
            // The engine's own reason, when it gave one, is the whole message.
            stderr_tail_ += process_->readAllStandardError();
            QString reason = last_lines(stderr_tail_);
            if (reason.isEmpty())
                reason = process_->state() == QProcess::NotRunning
                             ? QStringLiteral("the engine stopped (exit status %1)").arg(process_->exitCode())
                             : QStringLiteral("the engine did not answer");
            stop();
            return fail(reason);
        }
        process_->waitForReadyRead(200);
    }
    const auto doc = parse_json(process_->readLine().trimmed());
    SeparationModelInfo info;
    if (doc && doc->is_object()) {
        // Clamping happens before the cast, so a huge number cannot wrap around when narrowed to
        // int; a negative one becomes 0 and is rejected below.
        info.sample_rate = static_cast<int>(std::clamp<int64_t>(json_int(*doc, "sample_rate"), 0, 1'000'000));
        info.segment_frames = std::clamp<int64_t>(json_int(*doc, "segment_frames"), 0, MAX_SEGMENT_FRAMES);
        info.sources = json_str_list(*doc, "sources");
    }
    // An unreadable line leaves sample_rate at its default of 44100, and is caught by the zero
    // segment_frames and the empty source list.
    if (info.sample_rate <= 0 || info.segment_frames <= 0 || info.sources.isEmpty()) {
        stop();
        return fail(QStringLiteral("the engine described its model in a form that cannot be read"));
    }
    // Replaced only once the new description has passed, so a failed restart leaves the previous
    // one in place.
    info_ = info;
    return {};
}

// Asks politely first: closing stdin lets the engine finish by itself, and it is killed only after
// 5 seconds. Calling this with no process does nothing.
void EngineProcessModel::stop() {
    if (!process_) return;
    if (process_->state() != QProcess::NotRunning) {
        process_->closeWriteChannel();  // the engine ends when its input closes
        if (!process_->waitForFinished(5000)) {
            process_->kill();
            process_->waitForFinished(1000);
        }
    }
    process_.reset();
}

Status EngineProcessModel::restart() { return start(); }

// Sends one request and reads its whole answer. Bytes left unread would be taken for the start of
// the next answer, so the order and sizes here must match the engine's protocol exactly.
Result<std::vector<std::vector<float>>> EngineProcessModel::apply_segment(std::span<const float> stereo) {
    if (!process_ || process_->state() != QProcess::Running)
        return fail(failure_text(QStringLiteral("The separation engine is not running")));
    const auto frames = static_cast<quint32>(stereo.size() / 2);
    // A request of 0 frames tells the engine to quit, so an empty input is answered here with one
    // empty buffer per source.
    if (frames == 0) return std::vector<std::vector<float>>(static_cast<size_t>(info_.sources.size()));

    // Writes pieces of at most 4 MiB and drains each before the next, which keeps QProcess from
    // buffering a second copy of a large segment.
    auto write_all = [&](const char *data, qint64 size) -> Status {
        qint64 done = 0;
        while (done < size) {
            const qint64 n = process_->write(data + done, std::min<qint64>(size - done, qint64(1) << 22));
            if (n < 0) return fail(failure_text(QStringLiteral("Could not send audio to the separation engine")));
            done += n;
            while (process_->bytesToWrite() > 0)
                if (!process_->waitForBytesWritten(ENGINE_IDLE_TIMEOUT_MS))
                    return fail(failure_text(QStringLiteral("The separation engine stopped taking audio")));
        }
        return {};
    };
    // Reads before looking at the process state, so bytes the engine sent just before exiting are
    // still used. The timer restarts whenever data arrives: it limits silence, not the length of
    // the whole answer.
    auto read_exact = [&](char *into, qint64 size) -> Status {
        qint64 done = 0;
        QElapsedTimer idle;
        idle.start();
        while (done < size) {
            const qint64 n = process_->read(into + done, size - done);
            if (n < 0) return fail(failure_text(QStringLiteral("Could not read the separation engine's answer")));
            if (n > 0) {
                done += n;
                idle.restart();
                continue;
            }
            stderr_tail_ = (stderr_tail_ + process_->readAllStandardError()).right(STDERR_TAIL);
            if (process_->state() == QProcess::NotRunning)
                return fail(failure_text(QStringLiteral("The separation engine stopped")));
            if (idle.elapsed() > ENGINE_IDLE_TIMEOUT_MS)
                return fail(QStringLiteral("The separation engine stopped answering."));
            process_->waitForReadyRead(200);
        }
        return {};
    };

    const quint32 header = qToLittleEndian(frames);
    if (Status s = write_all(reinterpret_cast<const char *>(&header), 4); !s) return s.failure();
    // Two channels of 4-byte floats make 8 bytes a frame, so 1000 frames are 8000 bytes.
    if (Status s = write_all(reinterpret_cast<const char *>(stereo.data()), qint64(frames) * 2 * 4); !s)
        return s.failure();

    quint32 status = 0;
    if (Status s = read_exact(reinterpret_cast<char *>(&status), 4); !s) return s.failure();
    // A non-zero status is followed by a byte count and a text instead of samples. The process is
    // left running, since the engine has reported the error itself.
    if (qFromLittleEndian(status) != 0) {
        quint32 length = 0;
        if (Status s = read_exact(reinterpret_cast<char *>(&length), 4); !s) return s.failure();
        length = std::min(qFromLittleEndian(length), MAX_ERROR_BYTES);
        QByteArray text(static_cast<qsizetype>(length), '\0');
        if (Status s = read_exact(text.data(), length); !s) return s.failure();
        return fail(QString::fromUtf8(text));
    }
    std::vector<std::vector<float>> out(static_cast<size_t>(info_.sources.size()));
    for (auto &source : out) {
        source.resize(size_t(frames) * 2);
        if (Status s = read_exact(reinterpret_cast<char *>(source.data()), qint64(frames) * 2 * 4); !s)
            return s.failure();
    }
    return out;
}

// ---- whole-song application --------------------------------------------------------------

Result<std::vector<std::vector<float>>> apply_model(SeparationModel &model, const std::vector<float> &stereo,
                                                    const ApplyOptions &options, const ChunkProgress &progress) {
    const SeparationModelInfo &info = model.info();
    const size_t sources = static_cast<size_t>(info.sources.size());
    const int64_t length = static_cast<int64_t>(stereo.size() / 2);
    const int shifts = std::max(options.shifts, 0);
    const int64_t max_shift = shifts > 0 ? int64_t(0.5 * info.sample_rate) : 0;
    // A model without a fixed segment length gets the whole signal as one chunk; the minimum of 1
    // keeps the sizes below valid for empty input.
    const int64_t segment = info.segment_frames > 0 ? info.segment_frames : std::max<int64_t>(length, 1);
    // Distance between chunk starts: a segment of 1000 frames with overlap 0.25 gives 750. The
    // minimum of 1 guarantees that the chunk loop advances even when the overlap is 1 or more.
    const int64_t stride = std::max<int64_t>(1, int64_t((1.0 - options.overlap) * double(segment)));

    // The padded signal: max_shift of silence on both sides.
    const int64_t padded_length = length + 2 * max_shift;
    // Computes the padding on the fly, so no padded copy of the song is held in memory.
    auto padded_at = [&](int64_t frame, int channel) -> float {
        const int64_t f = frame - max_shift;
        return (f < 0 || f >= length) ? 0.0f : stereo[size_t(f) * 2 + size_t(channel)];
    };

    std::vector<float> weight(static_cast<size_t>(segment));
    // Rises to the middle and falls again: a segment of 4 gives 1, 2, 2, 1, then 0.5, 1, 1, 0.5
    // after scaling. No weight is zero, which the later division by their sum relies on.
    for (int64_t i = 0; i < segment; ++i) weight[size_t(i)] = float(i < segment / 2 ? i + 1 : segment - i);
    const float weight_max = float(std::max(segment / 2, segment - segment / 2));
    for (float &w : weight) w /= weight_max;

    // A fixed non-zero seed repeats the same offsets from run to run.
    std::mt19937 rng(options.seed ? options.seed : std::random_device{}());
    const int runs = std::max(shifts, 1);
    // Chunks per shift depend on the shift's length; count them up front
    // so the reporter knows its total from the start.
    std::vector<int64_t> offsets_of_run;
    int64_t total_chunks = 0;
    for (int r = 0; r < runs; ++r) {
        const int64_t offset = max_shift > 0 ? std::uniform_int_distribution<int64_t>(0, max_shift)(rng) : 0;
        offsets_of_run.push_back(offset);
        const int64_t shifted_length = length + max_shift - offset;
        // Rounds up to match the chunk loop below: 10000 frames at stride 750 give 14 chunks,
        // starting at 0 through 9750.
        total_chunks += shifted_length > 0 ? (shifted_length + stride - 1) / stride : 0;
    }
    int64_t done = 0;
    if (progress) progress(done, total_chunks);

    std::vector<std::vector<float>> result;  // the sum over shifts, when there are several
    std::vector<float> request(size_t(segment) * 2);
    for (int r = 0; r < runs; ++r) {
        const int64_t shift_offset = offsets_of_run[size_t(r)];
        // The shifted view ends exactly where the song ends in the padded signal, and starts with
        // max_shift - shift_offset frames of silence. A larger offset therefore means less leading
        // silence, never lost audio.
        const int64_t shifted_length = length + max_shift - shift_offset;
        std::vector<std::vector<float>> out(sources, std::vector<float>(size_t(std::max<int64_t>(shifted_length, 0)) * 2, 0.0f));
        std::vector<float> sum_weight(size_t(std::max<int64_t>(shifted_length, 0)), 0.0f);
        for (int64_t off = 0; off < shifted_length; off += stride) {
            const int64_t chunk_length = std::min(segment, shifted_length - off);
            // A short chunk is centred in a full segment with the signal
            // around it as context; the output is cut back to the chunk.
            const int64_t context = (segment - chunk_length) / 2;
            // With segment 1000, stride 750 and 1600 frames unshifted, the last chunk starts at
            // 1500 and has 100 frames. Context is then 450, so the request covers 1050 to 2049.
            const int64_t start = shift_offset + off - context;
            for (int64_t i = 0; i < segment; ++i) {
                const int64_t f = start + i;
                const bool inside = f >= 0 && f < padded_length;
                request[size_t(i) * 2] = inside ? padded_at(f, 0) : 0.0f;
                request[size_t(i) * 2 + 1] = inside ? padded_at(f, 1) : 0.0f;
            }
            // Checked before each chunk, so a stop takes effect once the chunk in progress has
            // been answered.
            if (options.stop && options.stop->load()) return fail(SEPARATION_STOPPED);
            auto answer = model.apply_segment(request);
            if (!answer) return answer.failure();
            if (answer->size() != sources)
                return fail(QStringLiteral("The separation engine returned %1 sources instead of %2.")
                                .arg(answer->size())
                                .arg(sources));
            for (size_t s = 0; s < sources; ++s) {
                const std::vector<float> &src = (*answer)[s];
                // The copy below indexes without bounds checks, so a buffer of another size must
                // be refused here.
                if (int64_t(src.size()) != segment * 2)
                    return fail(QStringLiteral("The separation engine returned a chunk of the wrong length."));
                float *dst = out[s].data() + size_t(off) * 2;
                const float *from = src.data() + size_t(context) * 2;
                for (int64_t i = 0; i < chunk_length; ++i) {
                    // Weights are taken from the start of the triangle even for a short chunk.
                    // That is sound because sum_weight adds up the same values and they are
                    // divided out later.
                    const float w = weight[size_t(i)];
                    dst[size_t(i) * 2] += w * from[size_t(i) * 2];
                    dst[size_t(i) * 2 + 1] += w * from[size_t(i) * 2 + 1];
                }
            }
            // Added once per chunk rather than per source, because all sources share the same
            // weights.
            for (int64_t i = 0; i < chunk_length; ++i) sum_weight[size_t(off + i)] += weight[size_t(i)];
            ++done;
            if (progress) progress(done, total_chunks);
        }
        // Back to the unshifted timeline, in place (the read index is never
        // behind the write index), then averaged over the shifts.
        const int64_t skip = max_shift - shift_offset;
        for (size_t s = 0; s < sources; ++s) {
            std::vector<float> &o = out[s];
            for (int64_t i = 0; i < length; ++i) {
                // Dividing by the weight sum undoes the overlap, and multiplying it by the number
                // of runs turns the later sum into an average.
                const float w = sum_weight[size_t(skip + i)] * float(runs);
                o[size_t(i) * 2] = o[size_t(skip + i) * 2] / w;
                o[size_t(i) * 2 + 1] = o[size_t(skip + i) * 2 + 1] / w;
            }
            o.resize(size_t(length) * 2);
        }
        // A single run is already the finished answer, so the extra summing buffers are never
        // allocated.
        if (runs == 1) return out;
        if (result.empty()) result.assign(sources, std::vector<float>(size_t(length) * 2, 0.0f));
        for (size_t s = 0; s < sources; ++s)
            for (size_t i = 0; i < result[s].size(); ++i) result[s][i] += out[s][i];
    }
    return result;
}

} // namespace qv
