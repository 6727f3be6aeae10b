/* The public header compiles alone as C (strict C99, every warning an error). */
#include "norvexsql.h"

int norvexsqlHeaderCompilesAsC(void);
int norvexsqlHeaderCompilesAsC(void) { return 0; }
