// Resident memory of HTTP answers from a peer faster than the program, beside
// the same answers paced at 20 MB/s, in one run (server on 127.0.0.1 in this
// process, making its data as it sends, so only the client's memory grows):
//  - BM_EndlessEventStream/get and /post: a server-sent-events answer that
//    never ends, to a GET and to a POST with a small body (as every AI
//    service's answer is), streamed with a 3 s deadline: "fast_growth_mb" /
//    "paced_growth_mb", the rise of the peak resident size over the call
//    (target ratio <= 1.5, or a growth <= 16 MB; "resident_ratio" compares
//    the peaks themselves, beside "read_buffer_mb", the most a reply holds
//    unread), the bytes each call passed on ("fast_mb", "paced_mb"), how
//    many pieces ("fast_pieces", "paced_pieces") and when the first came
//    ("fast_first_s", "paced_first_s"), and when each call ended
//    ("fast_end_s", "paced_end_s", beside "deadline_s"; target <= deadline + 1 s).
//  - BM_KeptBody: a 32 MB answer kept whole: its growth beside its size.
//  - BM_StreamedDownload: a 1 GB download written to disk as it arrives, the
//    same figures (target ratio <= 1.5), and "fast_s" / "paced_s".
#include "core/net/http_client.h"

#include "bench_util.h"
#include "support/threaded_tcp_server.h"

#include <malloc.h>
#include <benchmark/benchmark.h>

#include <QElapsedTimer>
#include <QFile>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <atomic>

namespace {

using namespace qv;
using qv::bench::read_status_kb;

constexpr qint64 PACED_RATE = 20LL * 1000 * 1000;  // bytes a second
constexpr qint64 PIECE = 64 * 1024;
constexpr qint64 GIGABYTE = 1024LL * 1024 * 1024;
constexpr int DEADLINE_MS = 3000;

// Answers every request with one endless or sized body, made as it goes: at
// most a few pieces wait in the socket, and when paced the budget grows with
// the time since the answer started.
class StreamingServer {
public:
    // `total` < 0: a chunked stream of events that never ends.
    StreamingServer(qint64 total, qint64 rate) : total_(total), rate_(rate) {}
    QString url() const { return QStringLiteral("http://127.0.0.1:%1/stream").arg(server_.port()); }

private:
    // The head and the body it declares are in: a POST is answered once sent.
    static bool request_complete(const QByteArray &request) {
        const qsizetype end = request.indexOf("\r\n\r\n");
        if (end < 0) return false;
        qint64 length = 0;
        for (const QByteArray &line : request.left(end).split('\n'))
            if (line.toLower().startsWith("content-length:")) length = line.mid(15).trimmed().toLongLong();
        return request.size() >= end + 4 + length;
    }

    void serve(QTcpSocket *s) {
        struct Answer {
            QByteArray request;
            bool started = false;
            qint64 sent = 0;
            QElapsedTimer clock;
        };
        auto answer = std::make_shared<Answer>();
        auto *pacer = new QTimer(s);
        pacer->setInterval(5);
        const QByteArray event = "data: " + QByteArray(PIECE - 16, 'e') + "\n\n";
        const QByteArray chunk = QByteArray::number(event.size(), 16) + "\r\n" + event + "\r\n";
        const QByteArray zeros(PIECE, '\0');
        auto feed = [this, s, answer, chunk, zeros] {
            if (!answer->started) return;
            while (s->bytesToWrite() < 4 * PIECE) {
                if (total_ >= 0 && answer->sent >= total_) return;
                if (rate_ > 0 && answer->sent >= rate_ * answer->clock.nsecsElapsed() / 1000000000) return;
                const qint64 n = total_ < 0 ? chunk.size() : std::min<qint64>(PIECE, total_ - answer->sent);
                if (s->write(total_ < 0 ? chunk.constData() : zeros.constData(), n) != n) return;
                answer->sent += n;
            }
        };
        QObject::connect(s, &QTcpSocket::readyRead, s, [this, s, answer, pacer, feed] {
            answer->request += s->readAll();
            if (answer->started || !request_complete(answer->request)) return;
            answer->started = true;
            answer->clock.start();
            s->write(total_ < 0 ? QByteArray("HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\n"
                                             "Transfer-Encoding: chunked\r\n\r\n")
                                : "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                                      QByteArray::number(total_) + "\r\n\r\n");
            pacer->start();
            feed();
        });
        QObject::connect(s, &QTcpSocket::bytesWritten, s, feed);
        QObject::connect(pacer, &QTimer::timeout, s, feed);
        QObject::connect(s, &QTcpSocket::disconnected, s, &QObject::deleteLater);
    }

    qint64 total_, rate_;
    // Last: it goes first, with its connections, before what they read.
    test::ThreadedTcpServer server_{[this](QTcpSocket *s) { serve(s); }};
};

struct Run {
    double growth_mb = 0, peak_mb = 0, passed_mb = 0, seconds = 0, first_s = -1;
    int pieces = 0;
};

// One call against a server of `total` bytes (< 0: endless events) at `rate`
// (0: as fast as it goes); `sink`, when open, receives the body.
Run fetch(qint64 total, qint64 rate, QFile *sink, bool *ok, const QByteArray &method = "GET", bool kept = false) {
    StreamingServer server(total, rate);
    HttpCall call;
    call.method = method;
    call.url = server.url();
    if (method == "POST") call.body = R"({"model":"m","stream":true,"messages":[{"role":"user","content":"Hi"}]})";
    call.unbounded_stream = true;
    if (total < 0) call.deadline_ms = DEADLINE_MS;
    qint64 passed = 0;
    int pieces = 0;
    QElapsedTimer clock;
    double first_s = -1;
    if (kept) call.max_body_bytes = total;
    else
        call.on_data = [&](const QByteArray &piece) {
            if (pieces++ == 0) first_s = double(clock.nsecsElapsed()) / 1e9;
            passed += piece.size();
            return !sink || sink->write(piece) == piece.size();
        };
    // What earlier runs freed goes back to the system first, so each run's
    // growth is its own and not hidden in (or added to) the heap it inherits.
    malloc_trim(0);
    bench::reset_peak_rss();
    const long before = read_status_kb("VmRSS:");
    Run r;
    HttpResult result = fail(QString());
    clock.start();
    r.seconds = bench::timed([&] { result = CurlHttpClient().send(call); });
    const long peak = read_status_kb("VmHWM:");
    r.growth_mb = double(peak - before) / 1024.0;
    r.peak_mb = double(peak) / 1024.0;
    if (kept && result.ok()) passed = result->body.size();
    r.passed_mb = double(passed) / 1e6;
    r.pieces = pieces;
    r.first_s = first_s;
    // The endless stream ends at its deadline; the download and the kept body complete.
    *ok = total < 0 ? !result.ok() && is_http_timeout(result.error()) : result.ok() && passed == total;
    return r;
}

void report(benchmark::State &state, const Run &fast, const Run &paced, const char *time_suffix) {
    state.counters["fast_growth_mb"] = fast.growth_mb;
    state.counters["paced_growth_mb"] = paced.growth_mb;
    // A paced call may grow by nothing at all (-1: no ratio).
    state.counters["ratio"] = paced.growth_mb > 0 ? fast.growth_mb / paced.growth_mb : -1.0;
    state.counters["fast_peak_mb"] = fast.peak_mb;
    state.counters["paced_peak_mb"] = paced.peak_mb;
    state.counters["resident_ratio"] = paced.peak_mb > 0 ? fast.peak_mb / paced.peak_mb : 0.0;
    state.counters["read_buffer_mb"] = double(HTTP_READ_BUFFER_BYTES) / (1024 * 1024);
    state.counters["fast_mb"] = fast.passed_mb;
    state.counters["paced_mb"] = paced.passed_mb;
    state.counters[std::string("fast_") + time_suffix] = fast.seconds;
    state.counters[std::string("paced_") + time_suffix] = paced.seconds;
}

// A first call pays for what every later one shares (the network layer's
// threads and caches), so neither measured call carries it.
void warm_up() {
    bool ok = false;
    (void)fetch(PIECE, 0, nullptr, &ok);
}

void BM_EndlessEventStream(benchmark::State &state, const char *method) {
    warm_up();
    Run fast, paced;
    for (auto _ : state) {
        bool fast_ok = false, paced_ok = false;
        paced = fetch(-1, PACED_RATE, nullptr, &paced_ok, method);
        fast = fetch(-1, 0, nullptr, &fast_ok, method);
        if (!fast_ok || !paced_ok) state.SkipWithError("a stream did not end at its deadline");
    }
    report(state, fast, paced, "end_s");
    state.counters["deadline_s"] = DEADLINE_MS / 1000.0;
    state.counters["fast_pieces"] = fast.pieces;
    state.counters["paced_pieces"] = paced.pieces;
    state.counters["fast_first_s"] = fast.first_s;
    state.counters["paced_first_s"] = paced.first_s;
}
BENCHMARK_CAPTURE(BM_EndlessEventStream, get, "GET")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_EndlessEventStream, post, "POST")->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_StreamedDownload(benchmark::State &state) {
    warm_up();
    QTemporaryDir dir;
    Run fast, paced;
    for (auto _ : state) {
        bool fast_ok = false, paced_ok = false;
        for (auto [run, rate, ok] :
             {std::tuple{&paced, PACED_RATE, &paced_ok}, std::tuple{&fast, qint64(0), &fast_ok}}) {
            QFile file(dir.filePath(QStringLiteral("download.bin")));
            if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
                state.SkipWithError("cannot write the download");
                return;
            }
            *run = fetch(GIGABYTE, rate, &file, ok);
            file.close();
            file.remove();
        }
        if (!fast_ok || !paced_ok) state.SkipWithError("a download did not complete");
    }
    report(state, fast, paced, "s");
}
BENCHMARK(BM_StreamedDownload)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

// A 32 MB answer kept whole (an archive read into memory), as fast as
// loopback goes: "kept_growth_mb", the rise of the peak resident size over
// the call, beside "body_mb", the body itself (target: at most 1.5 times it).
void BM_KeptBody(benchmark::State &state) {
    warm_up();
    constexpr qint64 SIZE = 32LL * 1024 * 1024;
    Run kept;
    for (auto _ : state) {
        bool ok = false;
        kept = fetch(SIZE, 0, nullptr, &ok, "GET", true);
        if (!ok) state.SkipWithError("the body did not arrive whole");
    }
    state.counters["kept_growth_mb"] = kept.growth_mb;
    state.counters["body_mb"] = double(SIZE) / (1024 * 1024);
    state.counters["kept_s"] = kept.seconds;
}
BENCHMARK(BM_KeptBody)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

} // namespace
