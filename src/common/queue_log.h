// Logging category of the on-disk scan queues of the outputs.
#pragma once

#include <QLoggingCategory>

Q_DECLARE_LOGGING_CATEGORY(lcQueue)
