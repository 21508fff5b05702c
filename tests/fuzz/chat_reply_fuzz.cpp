// libFuzzer entry for model answers, whole and streamed (server-sent events):
// the first byte chooses. A streamed answer is the pieces handed on, joined.
#include "core/net/llm_client.h"
#include "fuzz_support.h"

using namespace qv;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    (void)fuzz::home();
    auto &http = fuzz::scripted_http();
    http.body = fuzz::bytes_of(data + 1, size - 1);
    const bool streamed = data[0] & 1;
    http.status = streamed || !(data[0] & 2) ? 200 : 400;
    ChatOptions options;
    options.base_url = QStringLiteral("http://127.0.0.1:9/v1");
    options.json_schema = ojson{{"type", "object"}};
    QString pieces;
    if (streamed) options.token_callback = [&](const QString &piece) { pieces += piece; };
    const ChatResult r = chat_completion(QStringLiteral("key"), QStringLiteral("a/b"),
                                         ojson::array({{{"role", "user"}, {"content", "Hi"}}}), options);
    if (!r) {
        fuzz::require(!r.error().isEmpty());
        return 0;
    }
    fuzz::require(!r->isEmpty() && r->size() <= MAX_STREAMED_ANSWER_CHARS);
    if (streamed) fuzz::require(pieces == *r);
    return 0;
}
