// What wedgecast-productdb does for each command; each returns the exit status.
#pragma once

#include "server/server_options.h"

class ProductStore;

namespace ServerCommands {

// Runs the HTTP server until SIGINT or SIGTERM.
int serve(const ServerOptions& options, ProductStore& store);
int user(const ServerOptions& options, ProductStore& store);
int importFile(const ServerOptions& options, ProductStore& store);
int exportFile(const ServerOptions& options, ProductStore& store);

// Why `text` cannot be an account name or password (empty when it can): the
// client sends both in Windows-1252, so they must fit in it.
QString credentialProblem(const QString& text, const char* what, int maxChars);

}  // namespace ServerCommands
