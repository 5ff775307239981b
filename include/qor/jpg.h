/* SPDX-License-Identifier: MIT */
/*
 * The JPEG module: do a stream's next bytes begin a JPEG image (jpg_validate),
 * is the image whole (jpg_check, jpg_check_buffer, and the checker fed a
 * piece at a time, jpg_checker_*; at the deep level, jpg_check_deep and
 * jpg_deep_checker_*), and what does a file hold after it (jpg_check_file,
 * jpg_file_checker_*)?
 */
#ifndef QOR_JPG_H
#define QOR_JPG_H

#include <qor/qor_export.h>
#include <qor/qor_stream.h>
#include <qor/qor_version.h>

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Tells whether the stream's next two bytes are the JPEG start-of-image
 * marker, 0xFF 0xD8. It reads two bytes with one qor_stream_read and hands
 * every byte it got back with qor_stream_ungetc, last first, before it
 * answers, so the stream reads on from where it was, whatever the answer.
 *
 * Returns 0 when those two bytes are 0xFF 0xD8 and both went back, -1
 * otherwise: fewer than two bytes, other bytes, a failed read (nothing is
 * handed back), or a refused push-back (that byte and the ones before it
 * stay consumed). The library's own streams never refuse them: the probe
 * hands back no more bytes than its read took, so they always fit, however
 * many bytes taken back were waiting; only a stream layer of the caller's
 * making, standing in for this one, can refuse one.
 *
 * stream must be an open stream; it is not checked. Different streams may
 * be probed from different threads at once; nobody else may use a stream
 * while it is being probed. */
QOR_API int jpg_validate(qor_stream *stream);

/* The answers of jpg_check, jpg_check_buffer and the checker. */
#define JPG_WHOLE 0     /* a whole image: start-of-image to end-of-image */
#define JPG_TRUNCATED 1 /* JPEG, but the bytes end before end-of-image */
#define JPG_CORRUPT 2   /* JPEG, but its structure is broken: a decoder refuses it or guesses */
#define JPG_NOT_JPEG 3  /* no start-of-image marker first */
/* The name of JPG_TRUNCATED while more bytes may come: they may make the
 * image whole. */
#define JPG_NEED_MORE JPG_TRUNCATED

/* Walks the JPEG image at the stream's position without decoding it: the
 * start-of-image marker; every marker segment, by its length (so that an
 * Exif thumbnail, an image inside an APP segment, is stepped over); the
 * tables, frame and scan headers, whose lengths and fields it checks; the
 * entropy-coded data of every scan, stepping over stuffed bytes and over
 * restart markers, each of which must be the next of the cycle RST0 to
 * RST7 under a restart interval; to the end-of-image marker. To answer
 * JPG_WHOLE it reads the whole image, and takes no byte past it.
 *
 * It reads the tables and what each scan refers to as a decoder does: a
 * scan's components are the frame's, their quantisation tables and the
 * Huffman tables the scan codes with are defined by then (an image that
 * defines no Huffman table at all, as Motion-JPEG frames do, may use the
 * two standard ones, which decoders supply), a DC table holds no size past
 * 15 (16 in a lossless frame), a progressive scan refines each coefficient
 * by one bit from where the scan before it stopped, and no AC band comes
 * before its component's DC; every Huffman-coded scan, and every restart
 * interval of one that a restart marker ends, holds entropy-coded data.
 * A marker that no decoder reads, or out of its place, is corrupt: a
 * reserved code, one kept for extensions (JPG, JPG0 to JPG13), and EXP or
 * a differential frame (SOF5 to SOF7, SOF13 to SOF15) outside a
 * hierarchical image (one that DHP begins).
 *
 * It decides on structure, not on pixel data: a flipped bit inside the
 * entropy-coded data, which a decoder turns into wrong pixels, is not its
 * business, and such an image may still be JPG_WHOLE.
 *
 * Returns JPG_WHOLE, and leaves the stream just past end-of-image, so that
 * whatever follows the image can be read on; JPG_TRUNCATED when the stream
 * ends inside the image, having read it to its end; JPG_CORRUPT, having
 * read as far as the marker or segment at fault; JPG_NOT_JPEG when the
 * first two bytes are not 0xFF 0xD8 (an empty stream, or one byte, too),
 * having read those two at most; -1 when a read fails, with
 * qor_stream_error telling why, the stream left past the bytes read until
 * then. Called from a callback stream's own read function, it returns -1
 * with errno EBUSY, the stream unchanged and its error still 0.
 *
 * The check allocates nothing, nor do the stream's reads, and its memory
 * does not grow with the image. stream must be an open stream; it is not
 * checked. Different streams may be
 * checked from different threads at once; nobody else may use a stream
 * while it is being checked. */
QOR_API int jpg_check(qor_stream *stream);

/* jpg_check over the size bytes at data, for a caller with the bytes in
 * hand: no stream, no read, nothing allocated. data may be null only when
 * size is 0. Returns JPG_WHOLE when they begin with a whole image (bytes
 * after its end-of-image marker do not count), JPG_NEED_MORE when they end
 * before end-of-image (an empty buffer, or one that holds 0xFF alone, too),
 * JPG_CORRUPT, or JPG_NOT_JPEG, with jpg_check's meanings. It keeps nothing
 * between calls: asked again with a longer buffer, it walks again from the
 * first byte. A caller that gets its bytes a piece at a time (an event
 * loop, a non-blocking socket) feeds them to a jpg_checker instead, which
 * takes each byte once. */
QOR_API int jpg_check_buffer(const void *data, size_t size);

/* The state of the check fed a piece at a time, owned by the caller (on the
 * stack, in an object of its own): the library allocates nothing for it.
 * Its size, 2048 bytes, is fixed for the ABI, with room to spare, so that a
 * later release keeps it; only the library reads or writes its insides.
 * Different checkers may be fed from different threads at once; nobody
 * else may use a checker while it is being fed. Since 1.2 (QOR_1.2). */
typedef struct jpg_checker {
    uint64_t reserved_[256];
} jpg_checker;

/* Makes checker ready for the first byte of an image; it may also start
 * anew a checker used before. */
QOR_API void jpg_checker_init(jpg_checker *checker);

/* Feeds the next size bytes at data (data may be null only when size is 0)
 * to the check: jpg_check's walk, which keeps its place in checker between
 * feeds, so that each byte is taken once, however the bytes are cut into
 * pieces. Returns JPG_NEED_MORE while the bytes so far end before
 * end-of-image, else the final answer, JPG_WHOLE, JPG_CORRUPT or
 * JPG_NOT_JPEG, the answer jpg_check gives over the same bytes. Once the
 * answer is final, a feed takes nothing and returns it again: bytes after
 * end-of-image are not part of the image and do not change the answer. */
QOR_API int jpg_checker_feed(jpg_checker *checker, const void *data, size_t size);

/* The end of the bytes: returns the final answer. JPG_NEED_MORE becomes
 * JPG_TRUNCATED; when no bytes came, or the lone byte 0xFF, it is
 * JPG_NOT_JPEG, as jpg_check says of an empty stream. Feeds after it change
 * nothing. */
QOR_API int jpg_checker_finish(jpg_checker *checker);

/* Once the answer is JPG_WHOLE: the offset just past the end-of-image
 * marker, counted from the first byte fed, so that the bytes fed after it
 * are trailing bytes; 0 before, and for any other answer. */
QOR_API uint64_t jpg_checker_end(const jpg_checker *checker);

/* --- The deep level (since 1.3, QOR_1.3) ---------------------------------
 *
 * The deep level of the check walks the image as jpg_check does and also
 * decodes the Huffman- or arithmetic-coded data of every scan, without
 * dequantising, transforming or converting colour. It holds the data to
 * what libjpeg-turbo's full decode holds it to: every code is in its
 * table; each restart interval and each scan holds exactly the MCUs that
 * the frame and the scan ask for (fewer is libjpeg's "premature end of
 * data segment", more its "extraneous bytes before marker"); the restart
 * markers come in sequence; a progressive image's scans keep their
 * end-of-band runs and successive-approximation rules (a new coefficient
 * of a refinement has size 1), and each band of coefficients progresses
 * over the scans as libjpeg requires. An image that libjpeg decodes
 * without a warning is JPG_WHOLE; one that it warns about in the data or
 * the scans, or refuses, is JPG_CORRUPT; one whose bytes end inside it is
 * JPG_TRUNCATED. It decodes baseline, extended and progressive frames,
 * Huffman- and arithmetic-coded, of any sampling, of 1 to 10 components.
 *
 * Where libjpeg is more tolerant than the standard, both levels follow it:
 * - a scan's DC or AC table that the scan never reads (the AC table of a
 *   progressive DC scan, both tables of a DC refinement) may be out of
 *   range or undefined.
 * And the deep level follows it where only the data shows it:
 * - a run of zeros that takes a block past its last coefficient ends the
 *   block there, without a warning;
 * - the bits that pad the last byte of a scan or an interval are not read,
 *   nor are the bytes that libjpeg's reader has taken ahead (it holds up
 *   to 64 bits): up to 7 stray bytes before a scan's ending marker may go
 *   unseen, as libjpeg does not see them, where a whole stray byte before
 *   a restart marker is corrupt.
 *
 * Where the two differ on purpose: the deep level keeps every answer of
 * the structure level, which holds a few header fields to the format's
 * range where libjpeg takes more (arithmetic-coding tables 4 to 15, an
 * unused conditioning value out of range). It checks every code as
 * libjpeg's careful path does: libjpeg-turbo's fast path, which it takes
 * while its buffer holds 512 bytes a block of the MCU, lets a code that
 * no table holds pass without a warning, so that its verdict on such a code
 * hangs on how its caller hands it the bytes. It decodes 12-bit frames,
 * which libjpeg as Debian builds it refuses. What libjpeg cannot decode
 * at all, the deep level calls JPG_CORRUPT as libjpeg refuses it: a
 * lossless frame, a hierarchical image (at its DHP marker, cut short or
 * not), more than 10 components, a frame whose lines a DNL segment gives.
 *
 * What neither level sees: damage that still decodes. A flipped bit that
 * changes a coefficient's value, or a code into another valid code that
 * leaves the MCU count right, gives wrong pixels that libjpeg decodes
 * without a word; both levels call such an image whole.
 *
 * Memory: a progressive image's refinement scans need to know, for each
 * block, which coefficients earlier scans left non-zero: one bit a
 * coefficient, 8 bytes a block, allocated once its first scan comes and
 * freed with the checker or at the next image (a 24-megapixel photo at
 * 4:2:0 takes 4.5 MB, at 4:4:4 9 MB). A sequential image allocates
 * nothing beyond the checker (some 450 KB). */

/* Answers of the deep level, besides those of the structure level. */
#define JPG_TOO_LARGE                                                                              \
    4 /* deep level: a progressive image needs more memory than the limit; no verdict */
#define JPG_DEEP_MEMORY_DEFAULT ((size_t)256 << 20) /* memory_limit 0 means this */

/* How much of a damaged image decodes: filled by the deep level. An MCU
 * here is one of the image's MCUs when all its components are coded
 * together; a scan of one component counts its blocks in those MCUs'
 * terms, the MCU that holds them. */
typedef struct jpg_damage {
    uint64_t mcus;    /* MCUs in one pass over the image (a scan of all its components) */
    uint64_t decoded; /* MCUs decoded before the data went wrong: == mcus when whole */
    uint32_t row;     /* the MCU row in which it went wrong (0-based); == rows when whole */
    uint32_t rows;    /* MCU rows of the image */
    uint32_t scan;    /* the scan (1-based) in which it went wrong; 0 when whole */
} jpg_damage;

/* The deep level's checker, fed a piece at a time: allocated by the
 * library, opaque. Different checkers may be fed from different threads
 * at once; nobody else may use a checker while it is being fed. */
typedef struct jpg_deep_checker jpg_deep_checker;

/* A new checker, ready for the first byte of an image, that allocates no
 * more than memory_limit bytes for a progressive image's coefficients (0:
 * JPG_DEEP_MEMORY_DEFAULT). Returns NULL with errno ENOMEM when there is no
 * memory for it. */
QOR_API jpg_deep_checker *jpg_deep_checker_new(size_t memory_limit);

/* Makes checker ready for the first byte of a new image, freeing what the
 * last image allocated. */
QOR_API void jpg_deep_checker_reset(jpg_deep_checker *checker);

/* Feeds the next size bytes at data (data may be null only when size is
 * 0): the answers are jpg_checker_feed's, with the deep level's meanings,
 * plus JPG_TOO_LARGE, final, when a progressive frame's coefficients need
 * more memory than the limit; -1 with errno ENOMEM, final too, when memory
 * within the limit cannot be had. The answers and the damage are the
 * same however the bytes are cut into pieces. */
QOR_API int jpg_deep_checker_feed(jpg_deep_checker *checker, const void *data, size_t size);

/* The end of the bytes: returns the final answer, as jpg_checker_finish
 * does (JPG_NEED_MORE becomes JPG_TRUNCATED; no bytes, or the lone byte
 * 0xFF, is JPG_NOT_JPEG). Feeds after it change nothing. */
QOR_API int jpg_deep_checker_finish(jpg_deep_checker *checker);

/* Once the answer is JPG_WHOLE: the offset just past end-of-image, counted
 * from the first byte fed; 0 before, and for any other answer. */
QOR_API uint64_t jpg_deep_checker_end(const jpg_deep_checker *checker);

/* How much of the image decoded so far (after a final answer: before the
 * fault), into *damage. The image's MCUs and rows are 0 until its frame
 * header is read. */
QOR_API void jpg_deep_checker_damage(const jpg_deep_checker *checker, jpg_damage *damage);

/* Frees checker and what it allocated; NULL is fine. */
QOR_API void jpg_deep_checker_free(jpg_deep_checker *checker);

/* jpg_check at the deep level: reads the image at the stream's position
 * and answers as jpg_check does, with the deep level's meanings, plus
 * JPG_TOO_LARGE (having read as far as the frame's first scan), or -1 with
 * errno ENOMEM. On JPG_WHOLE the stream is left just past end-of-image.
 * When damage is not null it is filled as jpg_deep_checker_damage does. */
QOR_API int jpg_check_deep(qor_stream *stream, size_t memory_limit, jpg_damage *damage);

/* jpg_check_buffer at the deep level, over the size bytes at data (data
 * may be null only when size is 0), with jpg_check_deep's answers; damage
 * may be null. */
QOR_API int jpg_check_buffer_deep(const void *data, size_t size, size_t memory_limit,
                                  jpg_damage *damage);

/* --- The file check (since 1.3, QOR_1.3) ----------------------------------
 *
 * A file may hold more than its first image: an MPO's further images or an
 * Ultra HDR gain map, a Motion Photo's video, zero padding, or bytes that
 * have no business there (an archive, a script, the tail of an older image
 * written over). The file check reads a file to its end: it checks its
 * first image, at the structure or the deep level, and then names what
 * follows, checking each further image at the same level.
 *
 * After an image's end, zero bytes are skipped. At the first other byte:
 * - 0xFF 0xD8 0xFF begins another image, checked by a checker of its own.
 *   Where the first image holds an MPF index (an APP2 segment "MPF\0"
 *   whose MP Index IFD lists the images' sizes and offsets), each further
 *   image that it lists is looked for at its offset: the bytes before it
 *   are zero padding, or named as below and refused; an entry whose image
 *   would begin at or past the file's end makes the file JPG_TRUNCATED,
 *   and one where no image begins makes it JPG_CORRUPT. The sizes that
 *   the index gives are not held to.
 *   Past the images it lists, or without one, the next image is the one
 *   that begins after zero padding.
 * - "ftyp" at bytes 4 to 7 begins ISO-BMFF boxes (MP4), whose top-level
 *   boxes are stepped over by their sizes. They are a Motion Photo's
 *   video only where the first image's XMP (the APP1 segment
 *   "http://ns.adobe.com/xap/1.0/") puts the video, as
 *   GCamera:MicroVideoOffset or as the Length (and Padding) of the
 *   Container item of Semantic "MotionPhoto" and those after it, both
 *   counted back from the file's end: there a box, or a box's header, that
 *   runs past the file's end makes it JPG_TRUNCATED (the video cut short).
 *   Boxes elsewhere than the XMP puts the video are named
 *   JPG_TRAILING_OTHER; boxes where no XMP puts one are named
 *   JPG_TRAILING_MP4 but are no Motion Photo's video, since eight bytes of
 *   a box header can wrap anything: JPG_REJECT_TRAILING refuses both, and
 *   neither cuts the file short. After the last box, what follows is named
 *   anew.
 * - the signatures of a zip, rar, 7z, gzip archive, a PDF and a script
 *   name what follows; so does the tail of an older image: bytes to the
 *   end (zero padding aside) that end in 0xFF 0xD9, where each 0xFF is
 *   followed by 0x00, 0xFF, a restart marker or a marker that an image's
 *   middle holds (DHT, DAC, SOS, DQT, DRI, COM, APP0 to APP15), no
 *   start-of-image. Anything else is JPG_TRAILING_OTHER. Once such bytes
 *   are named, the rest of the file is not looked at.
 *
 * What it does not see: what an archive or a video holds (a video's boxes
 * are stepped over, not read), images inside a trailer it names (a JPEG
 * inside a zip), a file's bytes that a trailer of its own kind hides
 * (appended to a video's last box, whose size covers them; inside an APP
 * segment, which the image check steps over). A JPEG that begins after
 * bytes of another kind is not looked for, unless an MPF index puts it
 * there. The records that some cameras append after the image or the
 * video in a format of their own, and a video that such a record
 * introduces, are other bytes; an Extended XMP packet is not read. */

/* What follows a whole image in a file. */
#define JPG_TRAILING_NONE 0   /* nothing: the file ends with the image */
#define JPG_TRAILING_ZEROS 1  /* zero padding, to the end */
#define JPG_TRAILING_JPEG 2   /* further images: an MPO's, an Ultra HDR gain map, any JPEG */
#define JPG_TRAILING_MP4 3    /* ISO-BMFF boxes: a Motion Photo's video */
#define JPG_TRAILING_ZIP 4    /* "PK\3\4", "PK\5\6" or "PK\7\8" */
#define JPG_TRAILING_RAR 5    /* "Rar!\x1a\x07" */
#define JPG_TRAILING_7Z 6     /* "7z\xbc\xaf\x27\x1c" */
#define JPG_TRAILING_GZIP 7   /* "\x1f\x8b" */
#define JPG_TRAILING_PDF 8    /* "%PDF-" */
#define JPG_TRAILING_SCRIPT 9 /* "#!", "<?php", "<?=", "<%", "<script" (any case) */
/* The end of an older image: coded data ending in FF D9, no start. */
#define JPG_TRAILING_JPEG_TAIL 10
#define JPG_TRAILING_OTHER 11 /* anything else */

/* The file check's answer when the images are whole, but what follows
 * them is refused (JPG_REJECT_TRAILING). */
#define JPG_REJECTED 5

/* Flags of the file check. JPG_REJECT_TRAILING: answer JPG_REJECTED when
 * anything follows the images but zero padding, further images or a
 * Motion Photo's video (ISO-BMFF boxes where the first image's XMP puts it). */
#define JPG_DEEP 1u /* check every image at the deep level */
#define JPG_REJECT_TRAILING 2u

/* What the file check found after the first image: all 0 while the first
 * image is not whole, and for a file whose first image is not whole.
 * - size: the bytes after the first image's end, to the end of the file;
 * - kind: what comes first after the first image (zero padding skipped,
 *   unless it is all that follows);
 * - after: what follows the last image: JPG_TRAILING_NONE, _ZEROS, _MP4,
 *   or a kind that is refused;
 * - images: the images found, the first included (1 when no image
 *   follows it). */
typedef struct jpg_trailing {
    uint64_t size;
    int32_t kind;
    int32_t after;
    uint32_t images;
    uint32_t reserved_; /* 0 */
} jpg_trailing;

/* The file check fed a piece at a time: allocated by the library, opaque.
 * Different checkers may be fed from different threads at once; nobody
 * else may use a checker while it is being fed. */
typedef struct jpg_file_checker jpg_file_checker;

/* A new file checker, ready for a file's first byte, for flags (JPG_DEEP,
 * JPG_REJECT_TRAILING, or both, or 0: the structure level), that checks
 * at the deep level within memory_limit bytes (0: JPG_DEEP_MEMORY_DEFAULT;
 * unused at the structure level). Returns NULL with errno EINVAL for a flag
 * it does not know, ENOMEM when there is no memory for it. It holds the
 * image checker, reset for each image, and at most one APP segment of the
 * first image (64 KB), whatever the file's size. */
QOR_API jpg_file_checker *jpg_file_checker_new(unsigned flags, size_t memory_limit);

/* Makes checker ready for the first byte of a new file, with its flags and
 * memory limit. */
QOR_API void jpg_file_checker_reset(jpg_file_checker *checker);

/* Feeds the next size bytes of the file at data (data may be null only
 * when size is 0). Returns JPG_NEED_MORE until the answer is final: at
 * once, when the first image is corrupt, not JPEG or too large, or a
 * further image is corrupt (or missing where the MPF index puts it), as
 * the image checkers say it; -1 with errno ENOMEM, final too, when the
 * deep level cannot have memory within its limit. Once the first image is
 * whole, any other answer waits for finish. The answers and the trailing
 * are the same however the bytes are cut into pieces. Once the answer is
 * final, feeds return it again; those after a whole first image still
 * count their bytes into the trailing size. */
QOR_API int jpg_file_checker_feed(jpg_file_checker *checker, const void *data, size_t size);

/* The end of the file: returns the final answer. An image that the end
 * cuts short answers as its checker's finish says it (JPG_TRUNCATED; at
 * the deep level JPG_CORRUPT where its data went wrong before the cut;
 * for the first image, no bytes at all or the lone byte 0xFF is
 * JPG_NOT_JPEG). Past whole images: JPG_TRUNCATED when a video box, or an
 * image that the MPF index lists, is cut off by the end; else JPG_WHOLE,
 * or JPG_REJECTED under JPG_REJECT_TRAILING when bytes other than zero
 * padding, images or a Motion Photo's video (placed by the XMP) follow
 * the first image. Feeds after it change nothing. */
QOR_API int jpg_file_checker_finish(jpg_file_checker *checker);

/* Once the first image is whole (whatever the file's answer then): the
 * offset just past its end-of-image marker, counted from the first byte
 * fed; 0 before, and when the first image is not whole. */
QOR_API uint64_t jpg_file_checker_end(const jpg_file_checker *checker);

/* What follows the first image so far (after finish: in the whole file),
 * into *trailing. */
QOR_API void jpg_file_checker_trailing(const jpg_file_checker *checker, jpg_trailing *trailing);

/* At the deep level, how much of an image decoded, into *damage: the
 * image that made the answer JPG_CORRUPT or JPG_TRUNCATED, else the first
 * image; all 0 at the structure level. */
QOR_API void jpg_file_checker_damage(const jpg_file_checker *checker, jpg_damage *damage);

/* Frees checker and what it allocated; NULL is fine. */
QOR_API void jpg_file_checker_free(jpg_file_checker *checker);

/* The file check on the stream, from its position to its end: a file
 * checker fed the stream's bytes, with its answers, or -1: errno EINVAL
 * for an unknown flag, ENOMEM, or a failed read, with qor_stream_error
 * telling why (and EBUSY as jpg_check has it). Once the first image is
 * whole the stream is read to its end, even past a final answer, to
 * count the trailing bytes (a read that fails there fails the check); a
 * first image that is not whole ends the reading, the stream left past
 * the bytes read. trailing and damage, when not null, are filled as
 * jpg_file_checker_trailing and jpg_file_checker_damage fill them. */
QOR_API int jpg_check_file(qor_stream *stream, unsigned flags, size_t memory_limit,
                           jpg_trailing *trailing, jpg_damage *damage);

/* The file check over the size bytes at data (data may be null only when
 * size is 0): the file is those bytes. Answers as jpg_check_file does;
 * trailing and damage may be null. */
QOR_API int jpg_check_file_buffer(const void *data, size_t size, unsigned flags,
                                  size_t memory_limit, jpg_trailing *trailing, jpg_damage *damage);

#ifdef __cplusplus
}
#endif

#endif
