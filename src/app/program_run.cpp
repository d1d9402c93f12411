#include "app/program_run.h"

#include "app/console.h"
#include "app/program_options.h"
#include "productdb/modxpl.h"

#include <QCoreApplication>

namespace {

StartupOptions startupOptions(const ProgramOptions& options) {
    StartupOptions startup;
    startup.arguments = options.arguments;
    startup.configDir = options.configDir;
    startup.initUrlEncoding = &modxPL::InitURLSafe;
    return startup;
}

}  // namespace

ProgramRun::ProgramRun(const ProgramOptions& options, AppShell& shell, ScanView& view,
                       ProductPrompts& prompts, QObject* parent)
    : QObject(parent),
      xpl_(options.xpl, options.configDir),
      products_(xpl_, prompts),
      program_(xpl_, shell, startupOptions(options)),
      scans_(view, xpl_) {
    scans_.setProductLookup(&products_);
    connect(&xpl_, &XplComponent::SourceChanged, &program_, &Program::xPLSys_SourceChanged);
    // The component's other events (messages received, configuration done)
    // need no reaction: the program acts on no incoming xPL message.
}

bool ProgramRun::start() {
    if (program_.Form_Load()) {
        return true;
    }
    program_.Form_Unload();
    writeStderr(u"wedgecast: " + program_.failure() + u'\n');
    return false;
}

void ProgramRun::end() {
    if (ended_) {
        return;
    }
    ended_ = true;
    program_.Form_Unload();
    scans_.finish();
    xpl_.shutdown();
    QCoreApplication::quit();
}
