// The file a dump (776) or diagnosis (777) request names: opened by the
// platform's one rule for dump files (qn/dump_target.h), which the global
// resource manager's dump follows as well.
#pragma once

#include "qn/dump_target.h"

using qn::DumpTarget;
using qn::kernelFileSystemName;
using qn::openDumpTarget;
using qn::standardOutputTarget;
