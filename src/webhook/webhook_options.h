// The command-line options of the webhook output: --webhook URL (repeatable)
// and --webhook-header 'Name: value' (repeatable).
#pragma once

#include "webhook/webhook_settings.h"

class QCommandLineParser;

void addWebhookOptions(QCommandLineParser& parser);
// After parsing: the settings (off without --webhook). False with `error`
// naming the option for a bad value; a header's value is never part of it.
bool readWebhookOptions(const QCommandLineParser& parser, WebhookSettings& settings,
                        QString& error);
