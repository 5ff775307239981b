/* SPDX-License-Identifier: MIT */
/*
 * The structure walk's inside, for the deep level, which runs it beside
 * its own decoding: neither exported nor installed.
 */
#ifndef QOR_JPG_WALK_H
#define QOR_JPG_WALK_H

#include <qor/jpg.h>

/* The bytes that the walk has taken, from the first one fed: all that it
 * was fed until its answer became final, and then those up to and with
 * the byte that decided it. */
uint64_t jpg_checker_taken(const jpg_checker *checker);

#endif
