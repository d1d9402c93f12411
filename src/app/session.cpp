#include "app/session.h"

#include "xpl/xpl_component.h"

Session::Session(XplComponent& xpl, AppShell& shell, ScanView& view, StartupOptions options,
                 QObject* parent)
    : QObject(parent), program_(xpl, shell, std::move(options)), scans_(view, xpl) {
    connect(&xpl, &XplComponent::SourceChanged, &program_, &Program::xPLSys_SourceChanged);
    // The component's other events (messages received, configuration done)
    // need no reaction: the program acts on no incoming xPL message.
}

bool Session::start() {
    return program_.Form_Load();
}

void Session::stop() {
    program_.Form_Unload();
    scans_.finish();
}
