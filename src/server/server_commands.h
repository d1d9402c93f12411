// What wedgecast-productdb does for each command; each returns the exit status.
#pragma once

#include "server/server_options.h"
#include "server/store_workers.h"

class ProductStore;

namespace ServerCommands {

// The shortest password `user add` and `user passwd` take.
constexpr int kMinPasswordChars = 8;

// Runs the HTTP server until SIGINT or SIGTERM.
// Serves with `store` (checked at start) and the workers' connections from `opener`.
int serve(const ServerOptions& options, ProductStore& store, const StoreWorkers::Opener& opener);
int user(const ServerOptions& options, ProductStore& store);
int importFile(const ServerOptions& options, ProductStore& store);
int exportFile(const ServerOptions& options, ProductStore& store);

// Why `text` cannot be an account name or password (empty when it can): the
// client sends both in Windows-1252, so they must fit in it.
QString credentialProblem(const QString& text, const char* what, int maxChars);

}  // namespace ServerCommands
