// The mirror engine against the fake service and object store: message
// mapping, byte format, manifests, and the upload and download phases with
// their faults (statuses, drops, retries, expired addresses, bad digests).
#include "core/util/atomic_file.h"
#include "core/util/gzip.h"
#include "mirror_fixture.h"

#include <gtest/gtest.h>

using namespace qv;
using namespace qv::cloud;
using namespace qv::test;

TEST(MirrorMessages, StatusMapping) {
    // The common start of the 507 texts. A support code from the answer is inserted before the
    // ending; an empty code and a body that is not JSON both give the ending without one.
    const QString full = "Quivolt's cloud storage is temporarily full - this is on our side, not yours, and your "
                         "previous backups are safe. Please contact support (Help → Report a Problem)";
    // Follows the figures of a 413. An answer without readable figures gets a short sentence and
    // no advice.
    const QString room = ". Free up room by turning off “Include the Exports folder”, removing songs you don't need "
                         "backed up, or contact support to raise your limit.";
    struct Case {
        int status;
        QByteArray body;
        bool commit;
        QString want;
    };
    // The figures are turned into sizes: 1048576 bytes read 1.0 MB and 1536 read 2 KB. With
    // nothing incoming the part about the further need is dropped, and a missing quota reads 0 B.
    // A 409 has its own text just for the commit; elsewhere it is handled like other statuses,
    // with the name of the step and the number.
    const Case cases[] = {
        {507, R"({"support_code":"QX-42"})", false, full + " and quote code QX-42 so we can put it right."},
        {507, R"({"support_code":""})", false, full + " so we can put it right."},
        {507, "gateway", false, full + " so we can put it right."},
        {413, R"({"used_bytes":1048576,"quota_bytes":2097152,"incoming_bytes":1536})", false,
         "Cloud storage quota exceeded - using 1.0 MB of 2.0 MB, and this backup needs another 2 KB" + room},
        {413, R"({"used_bytes":512,"incoming_bytes":0})", false,
         "Cloud storage quota exceeded - using 512 B of 0 B" + room},
        {413, "<html>too big</html>", false, "Cloud storage quota exceeded."},
        {409, "{}", true, "Backup could not be finalised (files changed mid-backup). Please retry."},
        {409, "{}", false, "Backup pre-check failed (409)."},
        {500, "{}", false, "Backup pre-check failed (500)."},
    };
    for (const Case &c : cases)
        EXPECT_EQ(status_message(c.status, c.body, "Backup pre-check", c.commit), c.want) << c.status << c.body.constData();
}

// Bytes and KB are shown whole, larger units with one decimal, so 1536 bytes (1.5 KB) read 2 KB
// while 1572864 read 1.5 MB. The unit changes at 1024 exactly. TB is the last one, so larger
// values just grow, as in 2048.0 TB. An absent value reads like zero.
TEST(MirrorMessages, HumanBytes) {
    const std::pair<std::optional<qint64>, QString> cases[] = {
        {512, "512 B"},        {1536, "2 KB"},          {1572864, "1.5 MB"}, {0, "0 B"},
        {std::nullopt, "0 B"}, {1023, "1023 B"},        {1024, "1 KB"},      {3LL << 30, "3.0 GB"},
        {5LL << 40, "5.0 TB"}, {2048LL << 40, "2048.0 TB"},
    };
    for (const auto &[n, want] : cases) EXPECT_EQ(human_bytes(n), want) << n.value_or(-1);
}

// Paths are brought to one form before they are compared: backslashes become slashes, doubled and
// trailing slashes go, and dot parts are resolved. An empty path becomes a single dot.
TEST(MirrorPaths, ComparisonFormAndUnder) {
    EXPECT_EQ(comparison_form(""), ".");
    EXPECT_EQ(comparison_form("/a//b/./c/../d/"), "/a/b/d");
    EXPECT_EQ(comparison_form("C:\\Music\\Songs\\"), "C:/Music/Songs");
    // A root counts as under itself, and whole segments are compared, so /rx/a is not under /r.
    // The path is resolved first, which puts /r/../x outside. An empty root contains nothing,
    // although its comparison form is a dot.
    const std::tuple<QString, QString, bool> cases[] = {
        {"/r/a", "/r", true},       {"/r", "/r/", true},      {"/rx/a", "/r", false},
        {"/r/../x", "/r", false},   {"/r/a", "", false},      {"/r\\a", "/r", true},
    };
    for (const auto &[p, root, want] : cases) EXPECT_EQ(is_under(p, root), want) << p << " " << root;
}

TEST(MirrorManifest, FetchedManifestIsCheckedAndCapped) {
    Manifest m;
    m.device = "stage-pc";
    // Given in reverse order, to show that writing the manifest sorts the entries by path.
    m.entries = {{"project/b.wav", QString(64, 'b'), 3}, {"project/a.wav", QString(64, 'a'), 5}};
    const QByteArray gz = manifest_gzip(m);
    auto back = parse_manifest_gzip(gz);
    ASSERT_TRUE(back.ok()) << back.error();
    ASSERT_EQ(back->entries.size(), 2u);
    EXPECT_EQ(back->entries[0].p, "project/a.wav");  // sorted on the way out

    const QString bad = "The backup manifest could not be read.";
    // A manifest cut in half must be refused as a whole; the entries that could still be unpacked
    // must not pass for a complete backup.
    EXPECT_EQ(parse_manifest_gzip(gz.left(gz.size() / 2)).error(), bad);
    // A limit of 20 is too small for this manifest, so an intact one is refused too. The limit
    // keeps a small compressed answer from unpacking into an unbounded amount of memory.
    EXPECT_EQ(parse_manifest_gzip(gz, 20).error(), bad);
    // Wrong in turn: the document is an array, the entries are an object, a hash is not one, a
    // size is negative, the roots are text, and the input is not JSON. One bad entry spoils the
    // whole manifest, and the user sees the same message in each case.
    for (const char *doc : {R"([1,2])", R"({"entries":{}})", R"({"entries":[{"p":"x","h":"zz","s":1}]})",
                            R"({"entries":[{"p":"x","h":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","s":-1}]})",
                            R"({"entries":[], "roots":"x"})", "not json"})
        EXPECT_EQ(parse_manifest_gzip(gzip_compress(doc)).error(), bad) << doc;
}

class MirrorEngineTest : public MirrorFixture {};

// An empty list must still report, so a progress display hears of the stage. The total is 1 and
// not 0, and the service is not called at all.
TEST_F(MirrorEngineTest, NothingToUploadReportsOnce) {
    Reports r;
    auto sent = upload_all({}, r.fn(), nullptr);
    ASSERT_TRUE(sent.ok());
    EXPECT_EQ(*sent, 0);
    ASSERT_EQ(r.seen.size(), 1u);
    EXPECT_EQ(r.seen[0], std::make_tuple(QString("upload"), qint64(0), qint64(1)));
    EXPECT_EQ(mirror.call_count(), 0);
}

TEST_F(MirrorEngineTest, UploadsSendLengthAndChecksumAndCountLeftOutBlobs) {
    // The odd 7 bytes make the length no multiple of a round block size, so a last short block has
    // to be sent correctly as well.
    const QByteArray a = "first blob", b = QByteArray(3 * 1024 * 1024 + 7, 'x'), held = "already there";
    write_file("src/big.bin", b);
    // The presign answer leaves this blob out, which means that the cloud already holds it. It
    // must not be sent, yet its bytes count as done; otherwise the progress would stop short of
    // the total.
    mirror.omit_from_presign(sha256_hex(held));
    mirror.set_checksum_header("");  // answer without the field: the default header
    Reports r;
    // An item carries its bytes in memory or names a file to read. The first and third do the
    // former, the large one the latter, and both ways must produce the same kind of request.
    std::vector<UploadItem> items{{sha256_hex(a), a.size(), {}, a},
                                  {sha256_hex(b), b.size(), path("src/big.bin"), std::nullopt},
                                  {sha256_hex(held), held.size(), {}, held}};
    auto sent = upload_all(items, r.fn(), nullptr);
    ASSERT_TRUE(sent.ok()) << sent.error();
    EXPECT_EQ(*sent, a.size() + b.size() + held.size());
    EXPECT_EQ(store.put_count(), 2);
    EXPECT_TRUE(store.has_blob(sha256_hex(b)));
    EXPECT_FALSE(store.has_blob(sha256_hex(held)));
    for (const auto &req : store.server().requests()) {
        // A streamed file could easily go out in chunks without a length. The store needs the
        // exact length up front, so the header is compared with the bytes that arrived.
        EXPECT_TRUE(req.header("transfer-encoding").isEmpty());
        EXPECT_EQ(req.header("content-length").toLongLong(), req.body.size());
        EXPECT_EQ(req.header("content-type"), "application/octet-stream");
    }
    // The last progress report has to agree with the returned sum, including the blob that was
    // left out.
    EXPECT_EQ(std::get<1>(r.of("upload").back()), *sent);
}

// The service's answer decides which header carries the checksum. Both fakes are given the same
// name, so the blob is accepted when the client follows the answer and does not insist on its
// default.
TEST_F(MirrorEngineTest, NamedChecksumHeaderIsUsed) {
    mirror.set_checksum_header("x-checksum-custom");
    store.set_checksum_header("x-checksum-custom");
    const QByteArray a = "custom header";
    EXPECT_TRUE(upload_all({{sha256_hex(a), a.size(), {}, a}}, {}, nullptr).ok());
    EXPECT_TRUE(store.has_blob(sha256_hex(a)));
}

TEST_F(MirrorEngineTest, PutFaults) {
    const QByteArray a = "fault blob";
    const UploadItem good{sha256_hex(a), a.size(), {}, a};
    // The item announces the hash of the first content but carries other bytes, which the store
    // answers with a 400.
    const UploadItem wrong{sha256_hex(a), a.size(), {}, QByteArray("other bytes")};
    struct Case {
        const char *name;
        std::function<void()> arrange;
        UploadItem item;
        QString error;  // empty: success
        int puts;
    };
    // The last number counts the PUTs that reach the store. Drops and 503 answers are worth
    // another try: two 503s make 3 requests, and four use up the first try and three retries. A
    // 400 or 403 would come back the same, so it ends after one.
    const Case cases[] = {
        {"checksum mismatch fails at once", [] {}, wrong, "Upload failed (400).", 1},
        {"one drop is retried", [&] { store.drop_puts(1); }, good, "", 2},
        {"503 twice is retried", [&] { store.fail_with_503(2); }, good, "", 3},
        {"503 beyond the retries", [&] { store.fail_with_503(4); }, good, "Upload failed (503).", 4},
        {"expired address", [&] { store.set_url_lifetime(-10); }, good, "Upload failed (403).", 1},
    };
    // The store is shared by the cases. Requests are cleared so the counts start at zero, and the
    // lifetime is set back because one case makes addresses expire. Faults that were not used up
    // are disarmed at the end of the loop.
    for (const Case &c : cases) {
        store.server().clear_requests();
        store.set_url_lifetime(3600);
        c.arrange();
        auto sent = upload_all({c.item}, {}, nullptr);
        EXPECT_EQ(sent.ok() ? QString() : sent.error(), c.error) << c.name;
        EXPECT_EQ(store.put_count(), c.puts) << c.name;
        store.fail_with_503(0);
        store.drop_puts(0);
    }
}

// A hundred drops outlast the retries. The address carries a signature that grants access to the
// blob, so neither it nor the store's host may appear in a message that the user could copy into a
// report.
TEST_F(MirrorEngineTest, LastingDropFailsWithoutTheAddress) {
    const QByteArray a = "dropped blob";
    store.drop_puts(100);
    auto sent = upload_all({{sha256_hex(a), a.size(), {}, a}}, {}, nullptr);
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(sent.error().startsWith("Could not reach cloud storage")) << sent.error();
    EXPECT_FALSE(sent.error().contains("sig=")) << sent.error();
    EXPECT_FALSE(sent.error().contains(store.base_url())) << sent.error();
    // The client's retries, then one more PUT with its own retries; Qt's
    // network layer may resend a dropped idempotent request once by itself.
    EXPECT_GE(store.put_count(), 2 * (1 + STORAGE_RETRIES));
    // Two rounds of the first try plus its retries give the lower bound. If Qt sends each of them
    // twice, the number doubles. Three retries, for example, allow 8 to 16 requests.
    EXPECT_LE(store.put_count(), 2 * 2 * (1 + STORAGE_RETRIES));
}

TEST_F(MirrorEngineTest, OneFailingUploadStopsTheOthers) {
    // Seven uploads that the store never answers and one it rejects: the
    // rejection must end the phase, with its own message.
    std::vector<UploadItem> items;
    for (int i = 0; i < 7; ++i) {
        const QByteArray d = "stalled " + QByteArray::number(i);
        // The stall is tied to the hash, so these seven hang while the last item still gets its
        // answer.
        store.stall_puts_of(sha256_hex(d));
        items.push_back({sha256_hex(d), d.size(), {}, d});
    }
    const QByteArray bad = "rejected";
    items.push_back({sha256_hex(bad), bad.size(), {}, QByteArray("not what the hash says")});
    ThreadEvent cancel;
    auto sent = upload_all(items, {}, &cancel);
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error(), "Upload failed (400).");
    // The engine stops the other uploads by setting the caller's own event. After a failure it is
    // therefore set although nobody cancelled, and the returned error, not the event, tells the
    // two apart.
    EXPECT_TRUE(cancel.is_set());
}

// The event is set before the call, so the upload has to notice it without a signal arriving
// midway. The error must be recognisable as a cancel, and no partial blob may be left in the
// store.
TEST_F(MirrorEngineTest, CancelledUploadOfAFileStops) {
    write_file("src/f.bin", QByteArray(2 * 1024 * 1024, 'c'));
    const QByteArray body = read_all(path("src/f.bin"));
    ThreadEvent cancel;
    cancel.set();
    auto sent = upload_all({{sha256_hex(body), body.size(), path("src/f.bin"), std::nullopt}}, {}, &cancel);
    ASSERT_FALSE(sent.ok());
    EXPECT_TRUE(is_cancelled_error(sent.error()));
    EXPECT_FALSE(store.has_blob(sha256_hex(body)));
}

// A local file that is replaced is first moved aside. The first download turns version one into
// .bak; the second finds that name taken and stores version two as .bak.1, so the oldest copy
// stays as it was.
TEST_F(MirrorEngineTest, DownloadVerifiesAndKeepsOldCopies) {
    const QByteArray v1 = "version one", v2 = "version two", v3 = "version three";
    const QString dest = path("out/song/a.wav");
    write_file("out/song/a.wav", v1);
    const QString sha2 = put_cloud_blob(v2);
    ASSERT_TRUE(download_blob(sha2, dest, {}, nullptr, store.presign_get(sha2)).ok());
    EXPECT_EQ(read_all(dest), v2);
    EXPECT_EQ(read_all(dest + ".bak"), v1);
    const QString sha3 = put_cloud_blob(v3);
    ASSERT_TRUE(download_blob(sha3, dest, {}, nullptr, store.presign_get(sha3)).ok());
    EXPECT_EQ(read_all(dest), v3);
    EXPECT_EQ(read_all(dest + ".bak"), v1);  // an older copy is never overwritten
    EXPECT_EQ(read_all(dest + ".bak.1"), v2);
    // Through the service itself, without an address.
    QFile::remove(dest);
    // Without an address the blob is requested from the service itself, and the result must be the
    // same.
    ASSERT_TRUE(download_blob(sha2, dest).ok());
    EXPECT_EQ(read_all(dest), v2);
}

// A new file is written beside the target and takes its place after its hash has been checked.
// That is why a failure must leave the old content, no .part file and no .bak copy: nothing is
// moved aside before the new bytes have proved good.
TEST_F(MirrorEngineTest, FailedDownloadsLeaveTheTargetAndNoPart) {
    const QByteArray body(3 * 1024 * 1024, 'q');
    const QString sha = put_cloud_blob(body);
    const QString dest = path("out/b.wav");
    struct Case {
        const char *name;
        std::function<void()> arrange;
        QString url;
        QString error;
    };
    // One corrupted answer is enough to fail, so a hash mismatch is not retried; a second GET
    // would have been clean. The cut connection is armed a hundred times because it is retried.
    // The last row names another host over plain http, which is refused, unlike the store's own
    // address.
    const Case cases[] = {
        {"corrupted bytes", [&] { store.corrupt_gets(1); }, store.presign_get(sha), "Downloaded file failed verification."},
        {"cut off every time", [&] { store.cut_gets_after(1000, 100); }, store.presign_get(sha), "Could not reach cloud storage"},
        {"not found", [] {}, store.presign_get(QString(64, 'e')), "Download failed (404)."},
        {"plain http elsewhere", [] {}, "http://192.0.2.1/blobs/x?sig=1", "Cloud storage gave an address that is not secure."},
    };
    for (const Case &c : cases) {
        // The target is written again for each case, so damage done by one case cannot hide in the
        // next.
        write_file("out/b.wav", "local");
        c.arrange();
        const Status st = download_blob(sha, dest, {}, nullptr, c.url);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_TRUE(st.error().startsWith(c.error)) << c.name << ": " << st.error();
        EXPECT_FALSE(st.error().contains("sig=")) << c.name;
        EXPECT_EQ(read_all(dest), "local") << c.name;
        EXPECT_FALSE(QFileInfo::exists(dest + ".part")) << c.name;
        EXPECT_FALSE(QFileInfo::exists(dest + ".bak")) << c.name;
        store.cut_gets_after(0, 0);
    }
    // One cut is retried from the start of the file.
    store.cut_gets_after(1000, 1);
    ASSERT_TRUE(download_blob(sha, dest, {}, nullptr, store.presign_get(sha)).ok());
    // The first attempt broke off after 1000 bytes. If the retry appended to them, the file would
    // be 1000 bytes too long and its hash wrong.
    EXPECT_EQ(read_all(dest), body);
}

// When the old file cannot be moved aside, the download has to fail. Going on would destroy the
// single copy of the local content.
TEST_F(MirrorEngineTest, DestinationThatCannotBeMovedAsideStays) {
    const QByteArray v2 = "new content";
    const QString sha = put_cloud_blob(v2);
    const QString dest = path("out/c.wav");
    write_file("out/c.wav", "precious");
    FileOps ops = default_file_ops();
    // The real function is copied before it is replaced, so the new one can pass other renames on
    // to it.
    const auto real = ops.rename;
    ops.rename = [real](const QString &from, const QString &to, QString *err) {
        // Just the move to a .bak name fails. Other renames work normally, so the failure cannot
        // come from a different step.
        if (to.contains(".bak")) {
            if (err) *err = "denied";
            return false;
        }
        return real(from, to, err);
    };
    // Installs the altered operations for the rest of this scope, so later tests get the normal
    // ones back.
    ScopedFileOps scoped(ops);
    const Status st = download_blob(sha, dest, {}, nullptr, store.presign_get(sha));
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(read_all(dest), "precious");
    EXPECT_FALSE(QFileInfo::exists(dest + ".part"));
}

// Three items share two contents. The final progress counts the repeated one twice, 5 + 5 + 5 = 15
// bytes, because it is also fetched twice.
TEST_F(MirrorEngineTest, DownloadPhase) {
    const QByteArray a = "alpha", b = "bravo";
    const QString sa = put_cloud_blob(a), sb = put_cloud_blob(b);
    Reports r;
    std::vector<std::pair<ManifestEntry, QString>> items{{{"project/a", sa, a.size()}, path("d/a")},
                                                         {{"project/b", sb, b.size()}, path("d/b")},
                                                         {{"project/c", sa, a.size()}, path("d/c")}};
    ASSERT_TRUE(download_all(items, r.fn(), nullptr).ok());
    EXPECT_EQ(read_all(path("d/c")), a);
    EXPECT_EQ(std::get<1>(r.of("download").back()), 2 * a.size() + b.size());
    EXPECT_EQ(store.get_count(), 3);  // equal hashes each fetched on their own

    // The answer now lacks one hash. For a download this is an error, whereas an upload takes a
    // missing address to mean that nothing needs sending.
    mirror.omit_from_presign_get(sb);
    // Removed first, because the copy from the successful run would otherwise make the last check
    // meaningless.
    QFile::remove(path("d/b"));
    const Status st = download_all(items, {}, nullptr);
    EXPECT_EQ(st.error(), "A backed-up file is missing from cloud storage.");
    EXPECT_FALSE(QFileInfo::exists(path("d/b")));
}

// Each queued answer replaces one reply of the named route. The failures must come back as texts
// that name the step, and a manifest with a good status but unreadable bytes must fail like any
// other bad manifest.
TEST_F(MirrorEngineTest, ServiceRoutesMapFailures) {
    mirror.queue_response("check", HttpResponse::json(507, R"({"support_code":"Z9"})"));
    auto missing = check_missing({QString(64, 'a')});
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().endsWith(" and quote code Z9 so we can put it right."));
    mirror.queue_response("list", HttpResponse::json(500, "{}"));
    EXPECT_EQ(list_mirrors().error(), "Listing backups failed (500).");
    mirror.queue_response("manifest", HttpResponse::text(200, "\x1f\x8b\x08 truncated"));
    EXPECT_EQ(fetch_manifest("m1").error(), "The backup manifest could not be read.");
    auto usage = get_usage();
    ASSERT_TRUE(usage.ok());
    // The fallback of -1 separates a reported usage of zero from an absent value.
    EXPECT_EQ(usage->used_bytes.value_or(-1), 0);
}

// The service may answer a blob request with a redirect to the storage host. The client follows
// it, but the session token belongs to the service and must not travel along.
TEST_F(MirrorEngineTest, ServiceBlobHandedToStorageTravelsWithoutTheToken) {
    const QByteArray body = "settings and audio";
    const QString sha = put_cloud_blob(body);
    const QString dest = path("out/c.wav");
    // Builds a 302 answer whose Location header names the next address.
    auto moved = [](const QString &to) {
        HttpResponse r = HttpResponse::text(302, {});
        r.headers.append({"Location", to.toUtf8()});
        return r;
    };
    store.server().clear_requests();
    mirror.queue_response("blob", moved(store.presign_get(sha)));
    ASSERT_TRUE(download_blob(sha, dest).ok());
    EXPECT_EQ(read_all(dest), body);
    mirror.queue_response("blob", moved(store.presign_get(sha)));
    // The second way to fetch a blob returns the bytes in memory and does not write a file. It has
    // to follow the redirect under the same rules, so both ways are tried before the headers are
    // checked.
    EXPECT_EQ(fetch_service_blob(sha, "Settings download", 60).value_or(QByteArray()), body);
    ASSERT_EQ(store.get_count(), 2);
    for (const HttpRequest &r : store.server().requests()) EXPECT_TRUE(r.header("Authorization").isEmpty());

    // Two hosts sending each other on: stopped after a few hops.
    LoopbackHttpServer a, b;
    ASSERT_TRUE(a.start());
    ASSERT_TRUE(b.start());
    // Each server answers with the address of the other, so the chain has no natural end and the
    // client's own limit has to stop it.
    a.route("GET", "/x", [&](const HttpRequest &) { return moved(b.base_url() + "/x?sig=1"); });
    b.route("GET", "/x", [&](const HttpRequest &) { return moved(a.base_url() + "/x?sig=1"); });
    struct Case {
        const char *name;
        QString to;
        int hops;  // requests that reach the two hosts
    };
    // The plain http address is refused before a request goes out, hence 0. The endless chain is
    // followed for exactly BLOB_REDIRECTS requests; the first answer, from the service itself, is
    // not among them.
    const Case cases[] = {
        {"plain http elsewhere", "http://192.0.2.1/blobs/x?sig=1", 0},
        {"endless hops", a.base_url() + "/x?sig=1", BLOB_REDIRECTS},
    };
    for (const Case &c : cases) {
        write_file("out/c.wav", "local");
        a.clear_requests();
        b.clear_requests();
        mirror.queue_response("blob", moved(c.to));
        const Status st = download_blob(sha, dest);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_FALSE(st.error().contains("sig=")) << c.name << ": " << st.error();
        // The hops alternate between the two servers, so just the sum of their requests shows how
        // far the client went.
        EXPECT_EQ(int(a.requests().size() + b.requests().size()), c.hops) << c.name;
        EXPECT_EQ(read_all(dest), "local") << c.name;
        EXPECT_FALSE(QFileInfo::exists(dest + ".part")) << c.name;
    }
}
