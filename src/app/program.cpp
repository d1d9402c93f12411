#include "app/program.h"

#include "app/app_log.h"
#include "app/app_shell.h"
#include "app/command_line.h"
#include "app/config_items.h"
#include "app/source_file.h"
#include "app/source_identity.h"
#include "xpl/xpl_component.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

Q_LOGGING_CATEGORY(lcApp, "wedgecast.app")

namespace {

constexpr int kTipLength = 64;

}  // namespace

QString trayTip(const QString& caption) {
    return caption.left(kTipLength);
}

Program::Program(XplComponent& xpl, AppShell& shell, StartupOptions options, QObject* parent)
    : QObject(parent), xpl_(xpl), shell_(shell), options_(std::move(options)) {}

QString Program::sourceFilePath() const {
    return QDir(options_.configDir).filePath(QLatin1StringView(SourceFile::kFileName));
}

bool Program::Form_Load() {
    TrayEnabled = !commandLineHidesTray(options_.arguments);

    settleSourceName();

    AppTitle = QStringLiteral("CueCat ");
    shell_.setCaption(caption());
    shell_.setRestoreCaption(SourceName);

    // The component may replace the identifier it is given; caption, restore
    // item and file keep ours until it tells us with SourceChanged.
    QString linkSource = SourceName;
    ConfiguredFlag = true;
    if (!xpl_.OpenLink(linkSource, ConfiguredFlag, ConfigItems::kHeartbeatMinutes)) {
        failure_ = u"cannot open the xPL link: " + xpl_.errorString();
        return false;
    }

    for (const ConfigItems::Item& item : ConfigItems::kItems) {
        xpl_.AddConfigItem(QLatin1StringView(item.name), QLatin1StringView(item.kind),
                           item.maxValues);
    }
    for (const ConfigItems::Item& item : ConfigItems::kItems) {
        if (item.defaultValue != nullptr) {
            xpl_.ConfigValue(QLatin1StringView(item.name), QLatin1StringView(item.defaultValue));
        }
    }
    xpl_.AddFilter(QStringLiteral("*.*.*.*.*.*"));
    xpl_.setPassHeartbeats(false);
    xpl_.setPassConfigMessages(false);
    xpl_.setPassOwnMessages(false);
    xpl_.setAppName(QString());
    xpl_.setAppVersion(QString());

    if (!xpl_.StartLink()) {
        failure_ = u"cannot start the xPL link: " + xpl_.errorString();
        return false;
    }
    if (options_.initUrlEncoding) {
        options_.initUrlEncoding();
    }

    shell_.showWindow();
    if (TrayEnabled) {
        shell_.trayAdd(trayTip(shell_.caption()));
    }
    return true;
}

void Program::Form_Unload() {
    if (TrayEnabled) {
        shell_.trayDelete();
    }
}

void Program::xPLSys_SourceChanged(const QString& newSource) {
    SourceName = newSource;
    shell_.setCaption(caption());
    if (TrayEnabled) {
        shell_.trayDelete();
        shell_.setRestoreCaption(SourceName);
        shell_.trayAdd(trayTip(shell_.caption()));
    }
    writeSourceFile();
}

void Program::settleSourceName() {
    SourceName = QLatin1StringView(SourceIdentity::kVendorDevice);
    const QString path = sourceFilePath();
    if (QFileInfo::exists(path)) {
        const std::optional<QString> stored = SourceFile::read(path);
        if (stored && SourceIdentity::isValid(*stored)) {
            SourceName = *stored;
            return;
        }
        keepAsideInvalidFile(stored ? QStringLiteral("holds no valid identifier")
                                    : QStringLiteral("cannot be read"));
    }
    SourceName = SourceIdentity::make(xpl_.HostText(), options_.clock());
    writeSourceFile();
}

void Program::keepAsideInvalidFile(const QString& why) {
    const QString path = sourceFilePath();
    QString aside = path + QStringLiteral(".bad");
    for (int n = 1; QFileInfo::exists(aside); ++n) {
        aside = path + QStringLiteral(".bad.%1").arg(n);
    }
    if (QFile::rename(path, aside)) {
        qCWarning(lcApp).noquote()
            << path << why << "- kept as" << aside << "and a new identifier is made";
    } else {
        qCWarning(lcApp).noquote() << path << why << "and cannot be moved aside;"
                                   << "a new identifier is made";
    }
}

void Program::writeSourceFile() {
    QString error;
    if (!SourceFile::write(sourceFilePath(), SourceName, &error)) {
        qCWarning(lcApp).noquote()
            << "cannot write" << sourceFilePath() << "(" << error << "); the identifier"
            << SourceName << "is used for this run only";
    }
}
