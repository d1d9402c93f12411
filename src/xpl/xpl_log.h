// Logging category of the xPL component, its codec and its configuration store.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcXpl)
