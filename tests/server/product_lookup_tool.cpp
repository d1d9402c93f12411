// Looks a barcode up with wedgecast's own product database client, as a scan
// would (never asking to register it), and prints the product name it gets
// (an empty line when there is none). For the admin page's browser test.
//   product_lookup_tool SERVER BARCODE
#include "productdb/modxpl.h"
#include "productdb/product_database_client.h"
#include "productdb/scripted_prompts.h"
#include "support/recording_xpl.h"

#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

int main(int argc, char* argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = QCoreApplication::arguments();
    if (args.size() != 3) {
        std::fprintf(stderr, "usage: product_lookup_tool SERVER BARCODE\n");
        return 2;
    }
    modxPL::InitURLSafe();
    RecordingXpl xpl;
    for (const char* name : {"SERVER", "USERNAME", "PASSWORD", "INTERACTIVE", "SERIALNUM"}) {
        xpl.AddConfigItem(QString::fromLatin1(name), QStringLiteral("OPTION"), 1);
    }
    xpl.ConfigValue(QStringLiteral("SERVER"), args[1]);
    xpl.ConfigValue(QStringLiteral("INTERACTIVE"), QStringLiteral("N"));
    ScriptedPrompts prompts;
    ProductDatabaseClient client(xpl, prompts);
    int status = 1;
    client.GetProduct(args[2], [&](const ProductAnswer& answer) {
        std::printf("%s\n", qUtf8Printable(answer.product));
        status = 0;
        QCoreApplication::quit();
    });
    QTimer::singleShot(30000, &app, &QCoreApplication::quit);
    QCoreApplication::exec();
    return status;
}
