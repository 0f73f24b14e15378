/*
 * Holds the trace pointer, null at start so users must test it, and the category table.
 */
#include "morvane/shell/DaemonTrace.h"

moxa_base::CTraceComponent* pTrace = nullptr;

const tr_category_description traceCategories[kTraceCategoryCount] = {
    {kCatErrors, "Errors", 1, 1},       {kCatInfo, "Info", 2, 0},   {kCatExceptions, "Exceptions", 2, 0},
    {kCatPublisher, "Publisher", 2, 0}, {kCatAudit, "Audit", 2, 0},
};
