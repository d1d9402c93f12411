// Runs the wedgecast-hub program on 127.0.0.1 for a test, on a port it picks
// itself, and stops it when the test is done.
#pragma once

#include <QProcess>
#include <QStringList>

class HubProcess {
  public:
    HubProcess() = default;
    ~HubProcess();
    HubProcess(const HubProcess&) = delete;
    HubProcess& operator=(const HubProcess&) = delete;

    // Starts the hub with `extraArgs`; false with error() set when it did not come up.
    bool start(const QStringList& extraArgs = {});
    quint16 port() const { return port_; }
    QString error() const { return error_; }
    QProcess& process() { return process_; }

  private:
    QProcess process_;
    quint16 port_ = 0;
    QString error_;
};
