// Defines the logging category of the xPL component.
#include "xpl/xpl_log.h"

Q_LOGGING_CATEGORY(lcXpl, "wedgecast.xpl")
