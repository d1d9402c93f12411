#include "app/config_command.h"

#include "app/config_items.h"
#include "app/config_request.h"
#include "app/console.h"
#include "app/folder_owner.h"
#include "app/single_instance.h"
#include "app/source_file.h"
#include "app/source_identity.h"
#include "common/terminal_password.h"
#include "xpl/udp_xpl_component.h"
#include "xpl/xpl_config_rules.h"
#include "xpl/xpl_config_store.h"

#include <QDir>
#include <QElapsedTimer>
#include <QThread>
#include <algorithm>

namespace {

constexpr int kFailed = 1;
// A program that holds the folder's lock but does not answer yet may be
// starting (or another config command holds the lock for a moment).
constexpr qint64 kReachForMs = 5000;
constexpr unsigned long kReachPauseMs = 100;

const QStringList& standardItems() {
    static const QStringList names{QStringLiteral("newconf"), QStringLiteral("interval"),
                                   QStringLiteral("group"), QStringLiteral("filter")};
    return names;
}

QStringList itemNames() {
    QStringList names = standardItems();
    for (const ConfigItems::Item& item : ConfigItems::kItems) {
        names.append(QString::fromLatin1(item.name).toLower());
    }
    return names;
}

int fail(const QString& why) {
    writeStderr(u"wedgecast config: " + why + u'\n');
    return kFailed;
}

// The body of the config.response that sets `name` to `values`: one line per
// value; a single empty line empties the item.
XplBodyLines changeBody(const ConfigCommandOptions& options) {
    const QByteArray name = options.name.toUtf8();
    XplBodyLines body;
    if (options.clear) {
        body.append({name, QByteArray()});
    }
    for (const QString& value : options.values) {
        body.append({name, value.toUtf8()});
    }
    return body;
}

// The settings as the program would have them at its next start.
struct StoredSettings {
    explicit StoredSettings(const QString& configDir)
        : dir(configDir),
          store(dir.filePath(QString::fromLatin1(UdpXplComponent::kSettingsFileName))) {
        for (const ConfigItems::Item& item : ConfigItems::kItems) {
            store.declare(QString::fromLatin1(item.name), QString::fromLatin1(item.kind),
                          item.maxValues);
        }
        store.markSecret(QString::fromLatin1(ConfigItems::kSecretItem));
        store.load();
        for (const ConfigItems::Item& item : ConfigItems::kItems) {
            const XplConfigStore::Item* declared = store.item(QString::fromLatin1(item.name));
            if (item.defaultValue != nullptr && declared != nullptr && !declared->stored) {
                store.setValues(declared->name, {QString::fromLatin1(item.defaultValue)}, false);
            }
        }
        const std::optional<QString> stored =
            SourceFile::read(dir.filePath(QLatin1StringView(SourceFile::kFileName)));
        if (stored && SourceIdentity::isValid(*stored)) {
            source = *stored;
        }
    }

    QString sourcePath() const { return dir.filePath(QLatin1StringView(SourceFile::kFileName)); }
    // Empty for a folder whose program has never run: it makes one at its first start.
    QByteArray instance() const { return source.section(u'.', 1).toLower().toUtf8(); }
    int interval() const {
        return store.interval > 0 ? store.interval : ConfigItems::kHeartbeatMinutes;
    }
    QList<XplBodyLines> current() const {
        return configCurrentItems(store, instance(), interval());  // the password masked
    }

    QDir dir;
    XplConfigStore store;
    QString source;
};

int setStored(StoredSettings& settings, const ConfigCommandOptions& options) {
    XplMessage response;
    response.schema = "config.response";
    response.body = changeBody(options);
    const QStringList refused = refusedConfigValues(response, settings.store, settings.instance());
    if (!refused.isEmpty()) {
        return fail(u"refused " + refused.join(QStringLiteral(", ")) + u"; nothing changed");
    }
    const XplConfigOutcome outcome =
        applyConfigResponse(response, settings.store, settings.instance());
    if (!settings.store.save()) {
        return fail(settings.store.lastError() + u"; nothing changed");
    }
    if (!outcome.newInstance.isEmpty()) {
        // The program takes its identifier from source.cfg at its next start.
        const QString vendorDevice = settings.source.isEmpty()
                                         ? QString::fromLatin1(SourceIdentity::kVendorDevice)
                                         : settings.source.section(u'.', 0, 0);
        QString error;
        if (!SourceFile::write(settings.sourcePath(),
                               vendorDevice + u'.' + QString::fromUtf8(outcome.newInstance),
                               &error)) {
            return fail(error);
        }
    }
    writeStdout(QStringLiteral("%1 set in %2; the program uses it from its next start\n")
                    .arg(options.name, settings.store.filePath()));
    return 0;
}

int setRunning(const SingleInstance& folder, const ConfigRequest::Reply& reply,
               const ConfigCommandOptions& options) {
    if (!reply.error.isEmpty()) {
        return fail(u"the running program says: " + reply.error);
    }
    if (!reply.refused.isEmpty()) {
        return fail(u"refused " + reply.refused.join(QStringLiteral(", ")) + u"; nothing changed");
    }
    const QString pid = folder.runningPid();
    writeStdout(QStringLiteral("%1 set; the running program%2 uses it now\n")
                    .arg(options.name, pid.isEmpty() ? QString() : u" (pid " + pid + u')'));
    return 0;
}

int print(const QList<XplBodyLines>& items, const QString& name) {
    QString out;
    for (const XplBodyLines& item : items) {
        for (const auto& [itemName, value] : item) {
            if (name.isEmpty()) {
                out += QString::fromUtf8(itemName) + u'=' + QString::fromUtf8(value) + u'\n';
            } else if (itemName == name.toUtf8()) {
                out += QString::fromUtf8(value) + u'\n';
            }
        }
    }
    writeStdout(out);
    return 0;
}

// A request the rules cannot judge on their own: which name, how many values.
QString usageProblem(const ConfigCommandOptions& options) {
    if (!options.name.isEmpty() && !itemNames().contains(options.name)) {
        return QStringLiteral("no item %1; the items are %2")
            .arg(options.name, itemNames().join(QStringLiteral(", ")));
    }
    const bool single = options.name == u"newconf" || options.name == u"interval";
    if (single && options.clear) {
        return options.name + QStringLiteral(" cannot be emptied");
    }
    if (single && options.values.size() > 1) {
        return options.name + QStringLiteral(" takes one value");
    }
    if (options.clear && !options.values.isEmpty()) {
        return QStringLiteral("--clear takes no values");
    }
    if (options.clear && options.name.isEmpty()) {
        return QStringLiteral("--clear needs the name of an item");
    }
    if (options.name == QString::fromLatin1(ConfigItems::kSecretItem).toLower() &&
        !std::all_of(options.values.cbegin(), options.values.cend(),
                     xpl::isAcceptableSecretValue)) {
        return QStringLiteral("the password cannot be %1: that is how a set password is shown")
            .arg(QLatin1StringView(xpl::kSecretMask));
    }
    return {};
}

// Values given as "-" are read from standard input, one line each (without
// echo at a terminal), so a secret never stands on a command line.
bool readValuesFromInput(ConfigCommandOptions& options, QString* error) {
    for (QString& value : options.values) {
        if (value != u"-") {
            continue;
        }
        std::optional<QString> line =
            readPassword(QStringLiteral("%1: ").arg(options.name), PasswordPrompt::Once, error);
        if (!line) {
            *error = QStringLiteral("no value for %1 on standard input; nothing changed")
                         .arg(options.name);
            return false;
        }
        value = *line;
    }
    return true;
}

}  // namespace

QString configCommandHelp() {
    return QStringLiteral(
        "Usage: wedgecast config [--config-dir DIR] [NAME [VALUE...]]\n"
        "       wedgecast config [--config-dir DIR] NAME --clear\n"
        "\n"
        "Lists, shows or sets the xPL configuration of the program that uses the\n"
        "configuration folder, as an xPL configuration tool would.\n"
        "\n"
        "  (no NAME)        every item, one name=value line per value\n"
        "  NAME             that item's values, one per line\n"
        "  NAME VALUE...    sets the item: several values for commands, barcodes,\n"
        "                   group and filter (one per position; \"\" leaves a\n"
        "                   position empty, so a barcode stays paired with its command)\n"
        "  NAME --clear     empties the item\n"
        "\n"
        "A value given as - is read from standard input, one line per -, without\n"
        "echo at a terminal: wedgecast config password - keeps the password off\n"
        "the command line, where other users could read it.\n"
        "\n"
        "Items (any letter case): newconf (instance name), interval (heartbeat\n"
        "minutes, 1-60), group, filter, commands, barcodes, server, username,\n"
        "password, interactive, serialnum. The password is shown as ********\n"
        "(and so can never be that).\n"
        "\n"
        "When a program runs with the folder, it applies the change at once;\n"
        "otherwise the change is stored for its next start. Values follow the\n"
        "rules a configuration tool's values follow; a refused value changes\n"
        "nothing and the command exits with status 1. Run as root on a folder\n"
        "that belongs to another user (the service's), the command acts as that\n"
        "user, so the files it writes stay readable by the service.\n"
        "\n"
        "Options:\n"
        "  --config-dir DIR  the configuration folder (default as for the program)\n"
        "  --clear           empty the named item\n"
        "  -h, --help        this text\n"
        "A value starting with - can follow -- (wedgecast config barcodes -- -123).\n");
}

int runConfigCommand(const ConfigCommandOptions& given) {
    ConfigCommandOptions options = given;
    options.name = options.name.toLower();
    QString error;
    if (!actAsFolderOwner(options.configDir, &error)) {
        return fail(error);
    }
    if (!readValuesFromInput(options, &error)) {
        return fail(error);
    }
    if (const QString problem = usageProblem(options); !problem.isEmpty()) {
        return fail(problem);
    }
    const bool change = options.clear || !options.values.isEmpty();
    const QByteArray request =
        change ? ConfigRequest::setRequest(changeBody(options)) : ConfigRequest::listRequest();

    QElapsedTimer trying;
    trying.start();
    while (!trying.hasExpired(kReachForMs)) {
        SingleInstance folder(options.configDir, false);
        const bool locked = folder.lockFolder();
        if (!folder.refusal().isEmpty()) {
            return fail(folder.refusal());
        }
        if (locked) {
            // No program runs with the folder, and none starts while we hold its lock.
            StoredSettings settings(options.configDir);
            if (settings.store.unreadable()) {
                return fail(settings.store.lastError() + QStringLiteral("; nothing changed"));
            }
            return change ? setStored(settings, options) : print(settings.current(), options.name);
        }
        if (const std::optional<QByteArray> answer = folder.askRunning(request)) {
            const std::optional<ConfigRequest::Reply> reply = ConfigRequest::parseReply(*answer);
            if (!reply) {
                return fail(QStringLiteral("the program running with %1 gave no usable answer")
                                .arg(options.configDir));
            }
            return change ? setRunning(folder, *reply, options) : print(reply->items, options.name);
        }
        QThread::msleep(kReachPauseMs);
    }
    return fail(QStringLiteral("a program holds %1 but does not answer; nothing changed")
                    .arg(options.configDir));
}
