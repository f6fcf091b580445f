/* The database access group in one include. */
#ifndef INC_dbAccess_H
#define INC_dbAccess_H

#include "epicsTypes.h"
#include "epicsTime.h"
#include "dbDefs.h"
#include "ellLib.h"
#include "caeventmask.h"
#include "dbFldTypes.h"
#include "link.h"
#include "dbBase.h"
#include "dbAddr.h"
#include "dbAccessDefs.h"
#include "dbLock.h"
#include "recSup.h"

#endif /* INC_dbAccess_H */
