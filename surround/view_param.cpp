/*
 * Defines the program's one pointer to the shared record, initially null.
 */
#include "surround/view_param.h"

ViewParam *pViewParam = nullptr;
