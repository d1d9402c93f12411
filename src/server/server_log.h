// Logging category of the product database server.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcServer)

// Keeps Qt HttpServer's debug lines off even when Qt's debug logging is on:
// they print request URLs, and a registration's URL holds its password.
void hideRequestDebugLines();
