/*
 * Defines the shared controller, group and migration pointers, initially null, and UpdCtl's empty
 * give-back calls.
 */
#include "Group.h"
#include "UpdCtl.h"
#include "ZENORMigration.h"

UpdCtl* gpUpdCtl = nullptr;
Group* gpGroup = nullptr;
ZENORMigration* gpZENORMigration = nullptr;

void UpdCtl::deleteResWork(WorkBlock* /*work*/) {}
void UpdCtl::deleteUpdWork(WorkBlock* /*work*/) {}
void UpdCtl::deleteResTime(TimeBlock* /*timer*/) {}
