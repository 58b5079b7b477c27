// Feeds arbitrary bytes to every reply reader: none may crash, leak or hang, whatever the network hands back.
#include "sync/TDParser.h"

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray body = QByteArray::fromRawData(reinterpret_cast<const char *>(data), qsizetype(size));
    Error error;
    TDSimpleParser(body, QStringLiteral("token")).parseResults(&error);
    TDUserInfoParser(body).parseResults(&error);
    TDFoldersParser(body).parseResults(&error);
    TDContextsParser(body).parseResults(&error);
    TDNotesParser(body).parseResults(&error);
    TDTasksParser(body, [](const QString &title) -> qint64 { return title.size(); }).parseResults(&error);
    return 0;
}
