// One program per configuration folder: two would share one xPL identity and
// one source.cfg. The first start holds a lock on a file in the folder
// ("wedgecast.lock", holding its pid and its control socket's path) and
// listens on a control socket named after the folder in its private runtime
// folder (see runtime_folder.h); a later start finds the lock taken, asks the
// running program to show its window and ends. The config command finds the
// socket by the lock file, so it reaches the program whoever runs it (root,
// or the service's user without the service's environment).
#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

class ControlServer;

class SingleInstance : public QObject {
    Q_OBJECT

  public:
    // `hasWindow`: what the running program answers a later start (its
    // window is shown, or it runs headless).
    SingleInstance(const QString& configDir, bool hasWindow, QObject* parent = nullptr);
    ~SingleInstance() override;

    // Takes the folder's lock and starts listening. False when another
    // program holds the lock, or when the lock file is refused (refusal()
    // then says why); a folder that cannot be locked (read-only, say) is not
    // guarded, with a warning, and counts as claimed.
    bool claim();
    // One line: why the lock file was refused (it is a symbolic link); empty otherwise.
    QString refusal() const { return refusal_; }

    // After claim() failed: asks the running program to show its window and
    // returns the line to tell the user ("wedgecast: already running ...").
    QString askRunningToShow() const;

    // The running program's answer to a config command's request (a line of
    // JSON, see config_request.h).
    using ConfigHandler = std::function<QByteArray(const QByteArray& request)>;
    void setConfigHandler(ConfigHandler handler) { configHandler_ = std::move(handler); }

    // For the config command: takes the folder's lock without listening, so
    // no program starts on the folder while its settings are edited. False
    // when a program (or another config command) holds it, or when the lock
    // file is refused (see refusal()). Released with this object.
    bool lockFolder();
    // Hands a config request to the running program; its answer, or nothing
    // when no program answers.
    std::optional<QByteArray> askRunning(const QByteArray& request) const;
    // The running program's pid as its lock file names it; empty when unknown.
    QString runningPid() const;

  Q_SIGNALS:
    // A later start asked for the window.
    void showRequested();

  private:
    void listen();
    QByteArray answer(const QByteArray& request);
    QString lockPath() const;
    // The running program's control socket, as its lock file names it.
    QString runningSocketPath() const;
    // Reads one line of reply to `request`; empty when none came.
    QByteArray exchange(const QByteArray& request) const;

    QString configDir_;
    bool hasWindow_;
    int lockFd_ = -1;
    QString refusal_;
    ControlServer* server_ = nullptr;
    ConfigHandler configHandler_;
};
