/* The encoder library: event rows, the QXT container and stream reader,
 * engine event data, common states and resource names. */
#ifndef QN_BRINEL_BRINEL_H
#define QN_BRINEL_BRINEL_H

#include "ixo_evt_row.h"
#include "ixo_evt_stream.h"
#include "ixo_qxt.h"
#include "ixo_resname.h"
#include "ixo_state.h"

#endif /* QN_BRINEL_BRINEL_H */
