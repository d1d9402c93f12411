// libFuzzer target for the xPL parser (built with clang when it has libFuzzer):
// any input must parse or be refused without a fault, and an accepted message
// must write back to bytes that read the same.
#include "xpl/xpl_message.h"
#include "xpl/xpl_names.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    XplMessage first;
    const QByteArrayView input(reinterpret_cast<const char*>(data), qsizetype(size));
    if (parseXplMessage(input, first) != XplParseError::None) {
        return 0;
    }
    const QByteArray written = serializeXplMessage(first);
    XplMessage second;
    if (written.size() > xpl::kMaxDatagram ||
        parseXplMessage(written, second) != XplParseError::None) {
        std::abort();
    }
    for (auto& entry : first.body) {
        entry.second = xpl::sanitizedValue(entry.second);
    }
    if (first.type != second.type || first.hop != second.hop || first.source != second.source ||
        first.target != second.target || first.schema != second.schema ||
        first.body != second.body) {
        std::abort();
    }
    return 0;
}
