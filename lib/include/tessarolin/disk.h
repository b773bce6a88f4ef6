/*
 * Disk access: the disk writer's extraction flags (and, as they arrive, the
 * disk reader and writer operations).
 */
#ifndef TESSAROLIN_DISK_H
#define TESSAROLIN_DISK_H

/* Extraction flags of the disk writer. */
#define EXTRACT_OWNER 0x1                       /* accepted; owners are not restored */
#define EXTRACT_PERM 0x2                        /* restore the mode */
#define EXTRACT_TIME 0x4                        /* restore access, modification and creation times */
#define EXTRACT_NO_OVERWRITE 0x8                /* leave an existing object alone, skip the entry */
#define EXTRACT_UNLINK 0x10                     /* remove what is in the way, also symbolic links on the path */
#define EXTRACT_ACL 0x20                        /* accepted; recorded for directories, never applied */
#define EXTRACT_FFLAGS 0x40                     /* restore Windows file attributes */
#define EXTRACT_XATTR 0x80                      /* accepted; warned about once */
#define EXTRACT_SECURE_SYMLINKS 0x100           /* refuse to extract through symbolic links */
#define EXTRACT_SECURE_NODOTDOT 0x200           /* refuse names with a ".." element */
#define EXTRACT_NO_AUTODIR 0x400                /* do not create missing parent directories */
#define EXTRACT_NO_OVERWRITE_NEWER 0x800        /* skip an entry whose disk copy is as new or newer */
#define EXTRACT_SPARSE 0x1000                   /* leave runs of zero bytes as holes */
#define EXTRACT_MAC_METADATA 0x2000             /* accepted; no effect */
#define EXTRACT_NO_HFS_COMPRESSION 0x4000       /* accepted; no effect */
#define EXTRACT_HFS_COMPRESSION_FORCED 0x8000   /* accepted; no effect */
#define EXTRACT_SECURE_NOABSOLUTEPATHS 0x10000  /* refuse absolute names */
#define EXTRACT_CLEAR_NOCHANGE_FFLAGS 0x20000   /* clear read-only before removing or replacing */
#define EXTRACT_SAFE_WRITES 0x40000             /* replace files through a temporary file */

#endif
