/* Reads a text data file one row at a time: numDimensions coordinates and a
 * measure on each line, whitespace-separated. */
#ifndef HOLAP_DATA_LOADER_H
#define HOLAP_DATA_LOADER_H

#include <stdint.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LOADER_LINE_BUFFER_SIZE 1024
#define LOADER_TOKEN_BUFFER_SIZE 32

extern FILE* f;
extern int32_t lineNum;

int loadDataRowByRowInit(const char* path);
/* Adopts a stream that is already open, such as standard input. The row
 * loader then reads it like a file it opened; loadDataRowByRowExit closes it
 * unless it is stdin. */
int loadDataRowByRowInitStream(FILE* stream);
int getNextRow(int numDimensions, int32_t* coordinates, int32_t* measureOut);
int loadDataRowByRowExit(void);

#ifdef __cplusplus
}
#endif

#endif
