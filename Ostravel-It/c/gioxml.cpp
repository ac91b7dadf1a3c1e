/*
 * Lets libxml2 pull its input from a gio, turning RC results into the ints it expects.
 */
#include "gioxml.h"

#include "trace.h"

static const char TRACE_MODULE[] = "Ostravel-It/c/gioxml";

int GioXmlInputReadCallback(void *context, char *buffer, int length)
{
    // Tested before the cast to size_t, which would turn -1 into a huge length.
    if (length <= 0)
        return 0;
    size_t count = 0;
    RC rc = GioRead((HGIO)context, buffer, (size_t)length, &count);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return 0;
    }
    return (int)count;
}

int GioXmlInputCloseCallback(void *context)
{
    RC rc = GioClose((HGIO)context);
    if (rc != RC_SUCCESS)
    {
        REPORT_RC(rc);
        return 1;
    }
    return 0;
}
