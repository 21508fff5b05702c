// libFuzzer entry for the browser driver's answers.
#include "core/browser/webdriver_driver.h"
#include "fuzz_support.h"

using namespace qv;

// Tries the same body under a success, a client error and a server error status; a failure must
// contain a colon and space.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const QByteArray body = fuzz::bytes_of(data, size);
    for (int status : {200, 404, 500}) {
        const auto r = browser::webdriver_reply(status, body);
        if (!r) fuzz::require(r.error().contains(QLatin1String(": ")));
    }
    return 0;
}
