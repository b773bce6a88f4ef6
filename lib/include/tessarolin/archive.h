/* The public interface of tessarolin: include this one header. */
#ifndef TESSAROLIN_ARCHIVE_H
#define TESSAROLIN_ARCHIVE_H

#include "tessarolin/handle.h"
#include "tessarolin/entry.h"
#include "tessarolin/disk.h"
#include "tessarolin/link_resolver.h"
#include "tessarolin/match.h"
#include "tessarolin/read.h"
#include "tessarolin/write.h"

#endif
