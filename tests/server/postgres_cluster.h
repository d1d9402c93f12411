// A PostgreSQL server of the test's own: Debian's initdb into a temporary
// folder and pg_ctl listening only on a Unix socket in that folder (no TCP
// port, nothing of the machine's own server). As root, the server runs as
// "nobody", which owns the folder: PostgreSQL refuses to run as root.
#pragma once

#include <unistd.h>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

class PostgresCluster {
  public:
    PostgresCluster() = default;
    ~PostgresCluster() { stop(); }
    PostgresCluster(const PostgresCluster&) = delete;
    PostgresCluster& operator=(const PostgresCluster&) = delete;

    // Where Debian puts the server's programs; empty when not installed.
    static QString binDir() {
        const QDir versions(QStringLiteral("/usr/lib/postgresql"));
        const QStringList found =
            versions.entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::Reversed);
        for (const QString& version : found) {
            const QString bin = versions.filePath(version + u"/bin");
            if (QFile::exists(bin + u"/initdb") && QFile::exists(bin + u"/pg_ctl")) {
                return bin;
            }
        }
        return {};
    }

    // Makes the cluster and starts it; false with `error` set. With a
    // password, connections must give it (SCRAM), else none is asked.
    bool create(QString* error, const QString& password = {}) {
        password_ = password;
        bin_ = binDir();
        if (bin_.isEmpty()) {
            *error = QStringLiteral("PostgreSQL is not installed (Debian: postgresql)");
            return false;
        }
        if (!dir_.isValid()) {
            *error = QStringLiteral("no temporary folder");
            return false;
        }
        if (geteuid() == 0 &&
            !run(QStringLiteral("chown"), {QStringLiteral("nobody"), dir_.path()}, error, false)) {
            return false;
        }
        QStringList initdb{u"-D"_qs, dataDir(),  u"-U"_qs,         user(),
                           u"-E"_qs, u"UTF8"_qs, u"--locale=C"_qs, u"--no-sync"_qs};
        if (password.isEmpty()) {
            initdb << u"-A"_qs << u"trust"_qs;
        } else {
            const QString file = dir_.filePath(u"initdb-password"_qs);
            QFile out(file);
            if (!out.open(QIODevice::WriteOnly) || out.write(password.toUtf8() + '\n') < 0) {
                *error = u"cannot write "_qs + file;
                return false;
            }
            out.close();
            if (geteuid() == 0 &&
                !run(QStringLiteral("chown"), {QStringLiteral("nobody"), file}, error, false)) {
                return false;
            }
            initdb << u"-A"_qs << u"scram-sha-256"_qs << u"--pwfile"_qs << file;
        }
        if (!run(bin_ + u"/initdb", initdb, error)) {
            return false;
        }
        return start(error);
    }

    bool start(QString* error) {
        // No TCP at all; fsync off: a test's data need not survive a crash.
        return run(
            bin_ + u"/pg_ctl",
            {u"-D"_qs, dataDir(), u"-l"_qs, dir_.filePath(u"server.log"_qs), u"-w"_qs, u"-o"_qs,
             u"-c listen_addresses='' -k "_qs + dir_.path() + u" -F"_qs, u"start"_qs},
            error);
    }

    void stop() {
        if (!bin_.isEmpty() && QFile::exists(dataDir() + u"/postmaster.pid")) {
            QString ignored;
            run(bin_ + u"/pg_ctl",
                {u"-D"_qs, dataDir(), u"-m"_qs, u"fast"_qs, u"-w"_qs, u"stop"_qs}, &ignored);
        }
    }

    // Drops and makes anew the database `name`; false with `error` set.
    bool freshDatabase(const QString& name, QString* error) {
        return psql(u"DROP DATABASE IF EXISTS "_qs + name + u" WITH (FORCE)"_qs, error) &&
               psql(u"CREATE DATABASE "_qs + name, error);
    }

    bool psql(const QString& sql, QString* error, const QString& database = u"postgres"_qs) {
        query(sql, database, error);
        return error->isEmpty();
    }

    // What `sql` gives, unaligned; empty with `error` set when it fails.
    QString query(const QString& sql, const QString& database, QString* error) {
        QString output;
        error->clear();
        run(bin_ + u"/psql",
            {u"-X"_qs, u"-q"_qs, u"-At"_qs, u"-v"_qs, u"ON_ERROR_STOP=1"_qs, u"-h"_qs, dir_.path(),
             u"-U"_qs, user(), u"-d"_qs, database, u"-c"_qs, sql},
            error, false, &output);
        return output.trimmed();
    }

    QString uri(const QString& database) const {
        return u"postgresql:///"_qs + database + u"?host="_qs + dir_.path() + u"&user="_qs + user();
    }

    static QString user() { return QStringLiteral("wedgecast"); }

  private:
    QString dataDir() const { return dir_.filePath(QStringLiteral("data")); }

    // Runs `program`, as nobody when root and `asServer`.
    bool run(const QString& program, QStringList arguments, QString* error, bool asServer = true,
             QString* output = nullptr) const {
        QString command = program;
        if (asServer && geteuid() == 0) {
            arguments.prepend(program);
            arguments.prepend(u"--"_qs);
            arguments.prepend(u"nobody"_qs);
            arguments.prepend(u"-u"_qs);
            command = QStringLiteral("runuser");
        }
        QProcess process;
        process.setProcessChannelMode(output ? QProcess::SeparateChannels
                                             : QProcess::MergedChannels);
        process.setWorkingDirectory(dir_.path());
        if (!password_.isEmpty()) {
            QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
            environment.insert(u"PGPASSWORD"_qs, password_);
            process.setProcessEnvironment(environment);
        }
        process.start(command, arguments);
        if (!process.waitForFinished(120'000) || process.exitStatus() != QProcess::NormalExit ||
            process.exitCode() != 0) {
            *error = program + u" failed: "_qs + QString::fromLocal8Bit(process.readAll()) +
                     QString::fromLocal8Bit(process.readAllStandardError()) + process.errorString();
            return false;
        }
        if (output) {
            *output = QString::fromUtf8(process.readAllStandardOutput());
        }
        return true;
    }

    QTemporaryDir dir_;
    QString bin_;
    QString password_;
};
