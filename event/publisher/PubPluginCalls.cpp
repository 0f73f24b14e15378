// The calls a plug-in library makes back into the process that loads it
// (the recovery daemon, or a test program): linked whole into that
// program, this table makes sure every object that defines them is part
// of it, and plugin_calls.list exports them from it (qn_publisher_exports
// in CMakeLists.txt).
#include "ixo_evt_row.h"
#include "publisher/PubData.h"
#include "publisher/PubExternal.h"
#include "publisher/PubModule.h"
#include "publisher/PubStreamReader.h"
#include "publisher/pub_msg.h"

extern "C" {
// Never called: its entries only hold the definitions in the program.
__attribute__((used)) const void* const qn_publisher_plugin_calls[] = {
    reinterpret_cast<const void*>(&PubModule::readFileParam),
    reinterpret_cast<const void*>(&PubModule::isSecretKey),
    reinterpret_cast<const void*>(&PubExternal::programArgs),
    reinterpret_cast<const void*>(&pubWaitChild),
    reinterpret_cast<const void*>(&PubStreamReader::validRow),
    reinterpret_cast<const void*>(&PubData::createAutomationManagerEventAttributes),
    reinterpret_cast<const void*>(&releasePubData),
    reinterpret_cast<const void*>(&publisher_trace),
    reinterpret_cast<const void*>(&publisher_tracef),
    reinterpret_cast<const void*>(&publisher_pkgError),
    reinterpret_cast<const void*>(&ixo_evt_createTableRow),
    reinterpret_cast<const void*>(&ixo_evt_resetTableRow),
    reinterpret_cast<const void*>(&ixo_evt_deleteTableRow),
    reinterpret_cast<const void*>(&ixo_evt_getTableRowIntVal),
    reinterpret_cast<const void*>(&ixo_evt_getTableRowStrVal),
    reinterpret_cast<const void*>(&ixo_evt_setTableRowStrVal),
    reinterpret_cast<const void*>(&ixo_evt_addTableCol),
    reinterpret_cast<const void*>(&ixo_evt_setTableCol),
    reinterpret_cast<const void*>(&ixo_evt_getTableAttributeName),
    reinterpret_cast<const void*>(&ixo_evt_getPrintableTableRow),
    reinterpret_cast<const void*>(&ixo_evt_checkTableRow),
};
}
