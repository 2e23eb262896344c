/* The game library's entry source, compiled with every build: gathers the three modules' tables
 * (main, subsdk0, sdk) that the generator wrote into the one record the program looks up, with the
 * library id the build passes. */
#include "gamelib.h"

#ifndef GAMELIB_ID
#error "the build passes the library id as GAMELIB_ID"
#endif

extern const uint64_t main_addrs[], subsdk0_addrs[], sdk_addrs[];
extern const GuestFn main_fns[], subsdk0_fns[], sdk_fns[];
extern const uint64_t main_count, subsdk0_count, sdk_count;

/* The record's version: the program refuses a library whose record it does not know. */
#define GAMELIB_TABLES_VERSION 3

__attribute__((visibility("default"))) const struct GameTables* yqsgame_tables(void) {
    static const struct GameTables t = {GAMELIB_TABLES_VERSION, 0, GAMELIB_ID, main_addrs,
                                        subsdk0_addrs, main_fns, subsdk0_fns, &main_count,
                                        &subsdk0_count, sdk_addrs, sdk_fns, &sdk_count};
    return &t;
}
